#include "controller/records.h"

#include <cstring>

namespace mirlts::ctl {

std::string to_hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

std::optional<Bytes> from_hex(const std::string& hex) {
    if (hex.size() % 2) return std::nullopt;
    // Gives -1 for a character that is no hex digit, which the loop tests before combining: "3F"
    // gives 3 and 15, then 3 << 4 | 15 = 0x3F. Both letter cases are read.
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes b(hex.size() / 2);
    for (size_t i = 0; i < b.size(); ++i) {
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        b[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return b;
}

BatchItem delete_item(uint32_t kind, uint64_t id) {
    BatchItem item;
    item.add = false;
    item.kinds = kind;
    switch (kind) {
        case FLT_KIND_RX:
            item.ids.rx = id;
            break;
        case FLT_KIND_TX_PRIO:
            item.ids.tx_prio = id;
            break;
        case FLT_KIND_TX_LOWQ:
            item.ids.tx_lowq = id;
            break;
        default:
            item.ids.statis = id;
            break;
    }
    return item;
}

Bytes encode_set_in(const std::vector<BatchItem>& items) {
    FLT_SET_IN in;
    // to_bytes copies the struct as it lies in memory, so padding, reserved bytes and unused items
    // have to be zeroed first or stack contents would go into the request.
    std::memset(&in, 0, sizeof in);
    size_t n = std::min<size_t>(items.size(), MAX_ITEM_PER_QUERY);
    in.item_count = static_cast<uint32_t>(n);
    for (size_t i = 0; i < n; ++i) {
        FLT_SET_ITEM& it = in.items[i];
        it.add = items[i].add ? 1u : 0u;
        it.kinds = items[i].kinds;
        if (items[i].add) {
            it.rule = items[i].rule;
        } else {
            it.del.rx_id = items[i].ids.rx.value_or(0);
            it.del.tx_prio_id = items[i].ids.tx_prio.value_or(0);
            it.del.tx_lowq_id = items[i].ids.tx_lowq.value_or(0);
            it.del.statis_id = items[i].ids.statis.value_or(0);
        }
    }
    return to_bytes(in);
}

// A result address stays 0 for a kind that is not selected and for a whole delete item. The block
// at ids_base still needs 32 bytes per item, deletes included.
Bytes encode_set_out(const std::vector<BatchItem>& items, uint64_t ids_base) {
    FLT_SET_OUT out;
    std::memset(&out, 0, sizeof out);
    size_t n = std::min<size_t>(items.size(), MAX_ITEM_PER_QUERY);
    for (size_t i = 0; i < n; ++i) {
        if (!items[i].add) continue;
        // The slot depends on the item's index alone, so ids can be found by position: with
        // ids_base 0x1000, item 2 starts at 0x1040 and its tx prio id belongs at 0x1048.
        uint64_t slot = ids_base + i * kIdSlotsPerItem * sizeof(uint64_t);
        FLT_SET_RESULT& r = out.results[i];
        uint32_t k = items[i].kinds;
        if (k & FLT_KIND_RX) r.rx_id_addr = slot;
        if (k & FLT_KIND_TX_PRIO) r.tx_prio_id_addr = slot + 8;
        if (k & FLT_KIND_TX_LOWQ) r.tx_lowq_id_addr = slot + 16;
        if (k & FLT_KIND_STATIS) r.statis_id_addr = slot + 24;
    }
    return to_bytes(out);
}

// The struct's reserved bytes have no field here, so a caller that reads, changes and writes a
// configuration has to carry them over itself, as cmd_rx_cfg does.
RxCfgFields decode_rx_cfg(const RX_SHAPING_CFG& cfg) {
    RxCfgFields f;
    f.slot_code = rx_cfg_get(cfg.word0, RX_CFG_SLOT_CODE);
    f.mask_code = rx_cfg_get(cfg.word0, RX_CFG_MASK_CODE);
    f.part_code = rx_cfg_get(cfg.word0, RX_CFG_PART_CODE);
    f.option_bits = rx_cfg_get(cfg.word0, RX_CFG_OPTION_BITS);
    f.rate_select = rx_cfg_get(cfg.word0, RX_CFG_RATE_SELECT);
    f.high_volume = rx_cfg_get(cfg.word0, RX_CFG_HIGH_VOLUME);
    f.low_volume = rx_cfg_get(cfg.word1, RX_CFG_LOW_VOLUME);
    f.slot_count = rx_cfg_get(cfg.word1, RX_CFG_SLOT_COUNT);
    // The top four bits are kept as they are so that encode_rx_cfg can put them back.
    f.word1_reserved = cfg.word1 >> 28;
    f.span_units = cfg.span_units;
    f.base_rate = cfg.base_rate;
    f.low_rate = cfg.low_rate;
    f.high_rate = cfg.high_rate;
    return f;
}

RX_SHAPING_CFG encode_rx_cfg(const RxCfgFields& f) {
    RX_SHAPING_CFG c;
    std::memset(&c, 0, sizeof c);
    uint32_t w0 = 0;
    w0 = rx_cfg_set(w0, RX_CFG_SLOT_CODE, f.slot_code);
    w0 = rx_cfg_set(w0, RX_CFG_MASK_CODE, f.mask_code);
    w0 = rx_cfg_set(w0, RX_CFG_PART_CODE, f.part_code);
    w0 = rx_cfg_set(w0, RX_CFG_OPTION_BITS, f.option_bits);
    w0 = rx_cfg_set(w0, RX_CFG_RATE_SELECT, f.rate_select);
    w0 = rx_cfg_set(w0, RX_CFG_HIGH_VOLUME, f.high_volume);
    uint32_t w1 = 0;
    w1 = rx_cfg_set(w1, RX_CFG_LOW_VOLUME, f.low_volume);
    w1 = rx_cfg_set(w1, RX_CFG_SLOT_COUNT, f.slot_count);
    w1 |= (f.word1_reserved & 0xFu) << 28;
    c.word0 = w0;
    c.word1 = w1;
    c.span_units = f.span_units;
    c.base_rate = f.base_rate;
    c.low_rate = f.low_rate;
    c.high_rate = f.high_rate;
    return c;
}

std::vector<RX_FILTER_RECORD> parse_rx_list(const Bytes& bytes) {
    if (bytes.size() % sizeof(RX_FILTER_RECORD))
        throw TransportError("rx filter listing is not a whole number of records");
    std::vector<RX_FILTER_RECORD> out;
    for (size_t off = 0; off < bytes.size(); off += sizeof(RX_FILTER_RECORD))
        out.push_back(from_bytes<RX_FILTER_RECORD>(bytes, off));
    return out;
}

std::string parse_proc_name(const Bytes& bytes) {
    std::string out;
    // Appends one code point as UTF-8, with six payload bits in each continuation byte: U+00E9
    // becomes C3 A9 and U+20AC becomes E2 82 AC.
    auto put = [&](uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | cp >> 6));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | cp >> 12));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | cp >> 18));
            out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    };
    // Steps through two-byte units; an odd byte at the end is ignored, and text without a
    // terminating zero ends with the buffer.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        uint32_t u = bytes[i] | bytes[i + 1] << 8;
        if (u == 0) break;
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            uint32_t lo = bytes[i + 2] | bytes[i + 3] << 8;
            if (lo >= 0xDC00 && lo < 0xE000) {
                // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600. The extra i += 2 skips the low half, which would otherwise be read
                // again as a lone surrogate.
                put(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A lone surrogate cannot be shown; U+FFFD stands in for it.
        put(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
    return out;
}

namespace {

// Going through memory gives the same port on hosts of either byte order: bytes 01 BB are 1 * 256
// + 187 = 443.
uint16_t port_of(uint32_t field) {
    // The port's two network-order bytes sit first in memory.
    uint8_t b[4];
    std::memcpy(b, &field, 4);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// Leaves v6 false and the last twelve bytes zero, which the comparison of IpAddr values relies on
// since it looks at all sixteen.
IpAddr addr_of(uint32_t field) {
    IpAddr a;
    std::memcpy(a.bytes.data(), &field, 4);
    return a;
}

// The array reference makes the row's field type pick this overload over the IPv4 one, so the
// take_ templates need no family test.
IpAddr addr_of(const uint8_t (&bytes)[16]) {
    IpAddr a;
    a.v6 = true;
    std::memcpy(a.bytes.data(), bytes, 16);
    return a;
}

// What every row has; the TCP rows add the remote end and the state.
template <class Row>
void take_local(FlowEvent& e, const Row& row) {
    e.local_addr = addr_of(row.local_addr);
    e.local_port = port_of(row.local_port);
    e.pid = row.process_id;
}

template <class Row>
void take_tcp(FlowEvent& e, const Row& row) {
    take_local(e, row);
    e.remote_addr = addr_of(row.remote_addr);
    e.remote_port = port_of(row.remote_port);
    e.state = row.state;
}

}  // namespace

FlowEvent parse_flow_record(const FLOW_RECORD& r) {
    FlowEvent e;
    e.raw = r;
    e.start = r.add_or_del != FLOW_RECORD_DEL;
    e.row_type = r.row_type;
    switch (r.row_type) {
        case FLOW_ROW_TCP_V4:
            e.transport = Proto::Tcp;
            take_tcp(e, r.row.tcp4);
            break;
        case FLOW_ROW_UDP_V4:
            e.transport = Proto::Udp;
            take_local(e, r.row.udp4);
            break;
        case FLOW_ROW_TCP_V6:
            e.transport = Proto::Tcp;
            e.ipv6 = true;
            take_tcp(e, r.row.tcp6);
            break;
        case FLOW_ROW_UDP_V6:
            e.transport = Proto::Udp;
            e.ipv6 = true;
            take_local(e, r.row.udp6);
            break;
        default:
            // Zero tells later code that the typed fields hold defaults; the number the driver
            // sent stays in raw.row_type for display.
            e.row_type = 0;
            break;
    }
    return e;
}

std::string format_endpoint(const IpAddr& a, uint16_t port) {
    return a.v6 ? "[" + a.to_string() + "]:" + std::to_string(port) : a.to_string() + ":" + std::to_string(port);
}

std::string format_event(const FlowEvent& e) {
    std::string s = e.start ? "start " : "end   ";
    if (e.row_type == 0) return s + "unknown row type " + std::to_string(e.raw.row_type);
    s += e.transport == Proto::Tcp ? "tcp " : "udp ";
    s += format_endpoint(e.local_addr, e.local_port);
    if (e.remote_addr) s += " -> " + format_endpoint(*e.remote_addr, e.remote_port.value_or(0));
    s += " pid " + std::to_string(e.pid);
    return s;
}

std::vector<FlowEvent> parse_flow_reply(const Bytes& buffer, uint64_t transferred) {
    if (transferred < FLOW_READ_COUNT_SIZE || buffer.size() < FLOW_READ_COUNT_SIZE)
        throw TransportError("flow read returned no record count");
    uint32_t n = from_bytes<uint32_t>(buffer, 0);
    if (n > MAX_FLOW_RECORDS_PER_READ)
        throw TransportError("flow read reports " + std::to_string(n) + " records, more than 48");
    uint64_t need = FLOW_READ_COUNT_SIZE + uint64_t(n) * sizeof(FLOW_RECORD);
    if (need > transferred || need > buffer.size())
        throw TransportError("flow read reports " + std::to_string(n) + " records but transferred " +
                             std::to_string(transferred) + " bytes");
    std::vector<FlowEvent> out;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i)
        out.push_back(
            parse_flow_record(from_bytes<FLOW_RECORD>(buffer, FLOW_READ_COUNT_SIZE + i * sizeof(FLOW_RECORD))));
    return out;
}

}  // namespace mirlts::ctl
