// Building and reading the records that cross the control interface, as byte strings: what the
// controller sends and what the driver answers.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "abi/control.h"
#include "controller/rule.h"

namespace mirlts::ctl {

using Bytes = std::vector<uint8_t>;

template <class T>
Bytes to_bytes(const T& record) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &record, sizeof(T));
    return b;
}

// Copies a record out of a buffer; throws TransportError when the buffer is shorter.
template <class T>
T from_bytes(const Bytes& b, size_t offset = 0);

std::string to_hex(const Bytes& b);
// nullopt on an odd length or a non-hex digit.
std::optional<Bytes> from_hex(const std::string& hex);

// ---------------------------------------------------------------------------------------------
// Batch filter request

// The filter kinds of one item, as in FLT_SET_ITEM.kinds.
struct FilterIds {
    std::optional<uint64_t> rx, tx_prio, tx_lowq, statis;
};

struct BatchItem {
    bool add = true;
    uint32_t kinds = 0;   // FLT_KIND_* bits
    TRAFFIC_RULE rule{};  // add
    FilterIds ids;        // delete: the ids of the selected kinds (unset ones are sent as 0)
};

// The item that deletes one filter of `kind` (one FLT_KIND_* bit) by its id.
BatchItem delete_item(uint32_t kind, uint64_t id);

// FLT_SET_IN with the items in order; items beyond the count and every reserved byte are zero.
Bytes encode_set_in(const std::vector<BatchItem>& items);

// FLT_SET_OUT whose result i points at four consecutive u64 slots starting at
// ids_base + 32 * i (rx, tx prio, tx low queue, statistics), only for the kinds item i adds.
Bytes encode_set_out(const std::vector<BatchItem>& items, uint64_t ids_base);
inline constexpr size_t kIdSlotsPerItem = 4;
inline constexpr size_t kIdBlockBytes = MAX_ITEM_PER_QUERY * kIdSlotsPerItem * sizeof(uint64_t);

// ---------------------------------------------------------------------------------------------
// Configuration records

struct RxCfgFields {
    uint32_t slot_code = 0, mask_code = 0, part_code = 0, option_bits = 0, rate_select = 0, high_volume = 0;
    uint32_t low_volume = 0, slot_count = 0, word1_reserved = 0;
    uint8_t span_units = 0;
    uint32_t base_rate = 0, low_rate = 0, high_rate = 0;
};
RxCfgFields decode_rx_cfg(const RX_SHAPING_CFG& cfg);
// Fields wider than their bits are cut to them; reserved bytes are zero.
RX_SHAPING_CFG encode_rx_cfg(const RxCfgFields& f);

// ---------------------------------------------------------------------------------------------
// Answers

// GEN_TERVANE_RX_LIST_FILTER: the records of `bytes` (its length must be a multiple of 104).
std::vector<RX_FILTER_RECORD> parse_rx_list(const Bytes& bytes);

// GEN_TERVANE_GET_PROC_NAME: the UTF-16LE text up to its terminating zero, as UTF-8.
std::string parse_proc_name(const Bytes& bytes);

// A flow event read from the driver.
struct FlowEvent {
    bool start = true;      // false: the flow ended
    uint32_t row_type = 0;  // FLOW_ROW_*; 0 for an unknown row type (raw kept)
    Proto transport = Proto::Tcp;
    bool ipv6 = false;
    IpAddr local_addr;
    uint16_t local_port = 0;
    std::optional<IpAddr> remote_addr;  // TCP rows only
    std::optional<uint16_t> remote_port;
    uint32_t pid = 0;
    uint32_t state = 0;  // TCP rows: 5 (established)
    FLOW_RECORD raw{};
};

FlowEvent parse_flow_record(const FLOW_RECORD& record);
// "start tcp 192.168.1.10:50100 -> 203.0.113.5:443 pid 1200"; UDP rows have no remote end.
std::string format_event(const FlowEvent& e);
// "10.0.0.2:443" or "[2001:db8::2]:80".
std::string format_endpoint(const IpAddr& a, uint16_t port);
// The read reply: count at offset 0, records from offset 4. Throws TransportError when the count
// is above 48 or the records run past `transferred` bytes.
std::vector<FlowEvent> parse_flow_reply(const Bytes& buffer, uint64_t transferred);

}  // namespace mirlts::ctl

#include "controller/status.h"

namespace mirlts::ctl {
template <class T>
T from_bytes(const Bytes& b, size_t offset) {
    if (b.size() < offset + sizeof(T)) throw TransportError("answer shorter than its record");
    T r;
    std::memcpy(&r, b.data() + offset, sizeof(T));
    return r;
}
}  // namespace mirlts::ctl
