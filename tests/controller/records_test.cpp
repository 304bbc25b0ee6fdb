// The records the controller builds and parses, against known bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "controller/records.h"
#include "controller/rule.h"
#include "controller/shell.h"

namespace {

using namespace mirlts::ctl;

// Checks the binary layouts exchanged with the driver by writing the expected bytes as hex text,
// where spaces only group the digits. Rules, batches and configuration words are encoded and
// compared byte for byte; flow rows, listings and process names go the other way, from hex through
// record_from or directly into the parsers. The readable rule syntax, durations and status texts
// are tested alongside, since they produce or print the same values. No driver is loaded.
Bytes hex(const std::string& h) {
    std::string clean;
    for (char c : h)
        if (c != ' ') clean += c;
    auto b = from_hex(clean);
    // Malformed hex marks the test as failed and yields empty bytes, so the caller goes on with a
    // wrong size and not with half a record.
    EXPECT_TRUE(b.has_value()) << h;
    return b.value_or(Bytes{});
}

template <class T>
T record_from(const std::string& h) {
    Bytes b = hex(h);
    // The size check catches a miscounted literal: the hex must cover the whole struct, trailing
    // zeros included.
    EXPECT_EQ(b.size(), sizeof(T));
    return from_bytes<T>(b);
}

// Byte order is mixed within the record. Ports and addresses are in network order, so 443 is 01bb
// and 53 is 0035, while flags, priority and process id are little-endian: flags 0x977 come out as
// 77090000. The remote address and port stand before the local ones.
TEST(RuleRecord, EncodesIpv4RuleByteForByte) {
    Rule r;
    r.transport = Proto::Tcp;
    r.remote_addr = IpAddr::parse("192.168.1.10");
    r.local_port = 53;
    r.remote_port = 443;
    r.priority = 6;
    r.tag = true;
    r.process_id = 0x1122334455667788ull;
    // flags: valid, protocol, remote addr, remote port, local port, v4 (0x40), tcp (0x100), tag (0x800)
    EXPECT_EQ(to_hex(to_bytes(encode_rule(r))),
              "77090000"
              "c0a8010a000000000000000000000000"
              "00000000000000000000000000000000"
              "01bb0035"
              "06000000"
              "00000000"
              "8877665544332211");
}

// The flags add up to 0x60b: valid 1, protocol 2, local address 8, udp 0x200 and nic 0x400. The
// unused remote address stays zero, and so do both ports, because no flag claims them.
TEST(RuleRecord, EncodesIpv6UdpRuleWithAllSixteenBytes) {
    Rule r;
    r.transport = Proto::Udp;
    r.ipv6 = true;
    r.local_addr = IpAddr::parse("2001:db8::2");
    r.count_nic = true;
    // valid, protocol, local addr; family 0 (v6); transport 2 (udp); nic
    EXPECT_EQ(to_hex(to_bytes(encode_rule(r))),
              "0b060000"
              "00000000000000000000000000000000"
              "20010db8000000000000000000000002"
              "00000000"
              "00000000"
              "00000000"
              "0000000000000000");
}

// The flags word is 0xf051, of which 1, 0x10 and 0x40 have a meaning here. Both address fields and
// the local port are filled with bytes that must be ignored, since a clear flag means "matches
// anything" whatever the field holds.
TEST(RuleRecord, DecodeReadsOnlyWhatTheFlagsSay) {
    // Address bytes and reserved bits present but their flags clear: wildcards.
    auto raw = record_from<TRAFFIC_RULE>(
        "51f00000"  // valid, remote port, v4, tcp-less transport 0, bits 12+ set
        "0a000002ffffffffffffffffffffffff"
        "c0a8010affffffffffffffffffffffff"
        "1f90ffff"
        "02000000"
        "a5a5a5a5"
        "0400000000000000");
    Rule r = decode_rule(raw);
    EXPECT_FALSE(r.ipv6);
    EXPECT_FALSE(r.transport.has_value());
    EXPECT_FALSE(r.remote_addr.has_value());
    EXPECT_FALSE(r.local_addr.has_value());
    ASSERT_TRUE(r.remote_port.has_value());
    // The port bytes 1f90 are in network order: 0x1f90 is 8080.
    EXPECT_EQ(*r.remote_port, 8080);
    EXPECT_FALSE(r.local_port.has_value());
    EXPECT_EQ(r.priority, 2u);
    EXPECT_EQ(r.process_id, 4u);
    // The text leaves out priority and process id, although the decoded rule holds 2 and 4;
    // format_rule covers only the matching part and the options.
    EXPECT_EQ(format_rule(r), "v4 remote-port 8080");
}

// The second column shows the canonical form. Protocol comes first, then the family if no address
// shows it, then remote before local, whatever order was typed. Without a family word or address
// the rule is IPv4, so the empty text becomes "v4". Mixed families fail, whether they come from
// two addresses or from a family word and an address.
TEST(RuleSyntax, ParsesTheReadableForms) {
    struct Case {
        const char* text;
        const char* formatted;  // nullptr: must fail
    } cases[] = {
        {"tcp remote 10.0.0.2:443", "tcp remote 10.0.0.2:443"},
        {"udp local-port 5353 tag", "udp v4 local-port 5353 tag"},
        {"tcp remote [2001:db8::2]:80", "tcp remote [2001:db8::2]:80"},
        {"tcp remote 2001:db8::2", "tcp remote 2001:db8::2"},
        {"tcp nic", "tcp v4 nic"},
        {"v6 udp remote-port 53", "udp v6 remote-port 53"},
        {"local 192.168.1.10:5000 remote 10.0.0.1", "remote 10.0.0.1 local 192.168.1.10:5000"},
        {"", "v4"},
        {"tcp udp", nullptr},
        {"remote 10.0.0.300", nullptr},
        {"remote 10.0.0.1:70000", nullptr},
        {"remote [2001:db8::2:80", nullptr},
        {"remote 10.0.0.1 local 2001:db8::1", nullptr},
        {"v6 remote 10.0.0.1", nullptr},
        {"remote", nullptr},
        {"local-port x", nullptr},
        {"bogus", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto rule = parse_rule(split_words(c.text), &error);
        if (c.formatted) {
            ASSERT_TRUE(rule.has_value()) << error;
            EXPECT_EQ(format_rule(*rule), c.formatted);
            // What goes to the driver reads back as the same rule.
            EXPECT_EQ(decode_rule(encode_rule(*rule)), *rule);
        } else {
            EXPECT_FALSE(rule.has_value());
            // A refusal must come with a message, since the shell shows it to the user.
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(RuleSyntax, RefusesWhatItCannotMatchWithAHint) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        // Both "2001:db8::1:443" and "2001:db8::1" port 443 are readings: refused, never guessed.
        {"tcp remote 2001:db8::1:443",
         "'2001:db8::1:443' is ambiguous: an IPv6 address with a port needs brackets, like [2001:db8::1]:443 "
         "(or [2001:db8::1:443] for the address alone)"},
        {"udp local ::1:53",
         "'::1:53' is ambiguous: an IPv6 address with a port needs brackets, like [::1]:53 "
         "(or [::1:53] for the address alone)"},
        {"tcp remote 10.0.0.0/8", "'10.0.0.0/8': rules match one address; prefixes are not supported"},
        {"tcp remote 10.0.0.0/8:80", "'10.0.0.0/8:80': rules match one address; prefixes are not supported"},
        {"tcp remote 2001:db8::/32", "'2001:db8::/32': rules match one address; prefixes are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(parse_rule(split_words(c.text), &error).has_value());
        // The whole message is compared, because it quotes the user's word and, for an ambiguous
        // address, spells out both bracketed readings.
        EXPECT_EQ(error, c.error);
    }
    // Where only one reading is an address, that one holds.
    struct Fine {
        const char* text;
        const char* formatted;
    } fine[] = {
        {"tcp remote [2001:db8::1]:443", "tcp remote [2001:db8::1]:443"},
        {"tcp remote [2001:db8::1:443]", "tcp remote 2001:db8::1:443"},
        {"tcp remote fe80::1", "tcp remote fe80::1"},
        {"tcp remote 2001:db8::1:abcd", "tcp remote 2001:db8::1:abcd"},
        {"tcp remote 2001:db8:0:0:0:0:0:1", "tcp remote 2001:db8::1"},
    };
    for (const auto& c : fine) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto rule = parse_rule(split_words(c.text), &error);
        ASSERT_TRUE(rule.has_value()) << error;
        EXPECT_EQ(format_rule(*rule), c.formatted);
    }
}

// One unit is 100 ns, so 64 ms is 64 x 10000 = 640000 units. 150 ns would be one and a half units
// and is refused, not rounded. A bare number, a bare unit and a value too large for the result
// give nullopt as well.
TEST(Durations, TakeAUnitAndCountIn100Ns) {
    EXPECT_EQ(parse_duration("64ms"), 640000u);
    EXPECT_EQ(parse_duration("2us"), 20u);
    EXPECT_EQ(parse_duration("1s"), 10000000u);
    EXPECT_EQ(parse_duration("300ns"), 3u);
    EXPECT_EQ(parse_duration("150ns"), std::nullopt);
    EXPECT_EQ(parse_duration("64"), std::nullopt);
    EXPECT_EQ(parse_duration("ms"), std::nullopt);
    EXPECT_EQ(parse_duration("99999999999999999999s"), std::nullopt);
}

// The request has a fixed size whatever the item count: an 8-byte header and 48 slots of 72 bytes
// make 3464. Within a slot the rule of an add and the ids of a delete start at the same offset,
// 16, so the add field decides how those bytes are read.
TEST(BatchRecords, SetInCarriesAddRulesAndDeleteIds) {
    BatchItem add;
    add.add = true;
    add.kinds = FLT_KIND_RX | FLT_KIND_TX_PRIO;
    add.rule.flags = 0x41;
    add.rule.priority = 4;
    BatchItem del;
    del.add = false;
    del.kinds = FLT_KIND_TX_LOWQ | FLT_KIND_STATIS;
    del.ids.tx_lowq = 0x0102030405060708ull;
    del.ids.statis = 9;
    Bytes in = encode_set_in({add, del});
    // This has to stop the test on a mismatch, since the checks below index into the buffer at
    // fixed offsets.
    ASSERT_EQ(in.size(), 3464u);
    EXPECT_EQ(to_hex(Bytes(in.begin(), in.begin() + 8)), "0200000000000000");
    // item 0: add 1, kinds 3, the rule from offset 16
    EXPECT_EQ(to_hex(Bytes(in.begin() + 8, in.begin() + 24)), "01000000000000000300000000000000");
    EXPECT_EQ(to_hex(Bytes(in.begin() + 24, in.begin() + 28)), "41000000");
    // Priority is at offset 40 of the rule: 4 bytes of flags, 32 of addresses and 4 of ports come
    // before it.
    EXPECT_EQ(to_hex(Bytes(in.begin() + 24 + 40, in.begin() + 24 + 44)), "04000000");
    // item 1: delete, kinds 0xC, ids at 16 (rx), 24 (prio), 32 (lowq), 40 (statis)
    size_t i1 = 8 + 72;
    EXPECT_EQ(to_hex(Bytes(in.begin() + i1, in.begin() + i1 + 72)),
              "00000000000000000c00000000000000"
              "0000000000000000"
              "0000000000000000"
              "0807060504030201"
              "0900000000000000"
              "0000000000000000"
              "00000000000000000000000000000000");
    // Nothing beyond the two items.
    EXPECT_TRUE(std::all_of(in.begin() + 8 + 2 * 72, in.end(), [](uint8_t b) { return b == 0; }));
}

// The reply buffer is also of fixed size: 8 + 48 x 40 = 1928 bytes. Each item owns 32 bytes of id
// slots from the base address, one 8-byte slot per kind. Deletes use up their 32 bytes too, so the
// position of an item alone fixes its addresses.
TEST(BatchRecords, SetOutPointsOnlyTheAddedKindsAtTheirIdSlots) {
    BatchItem a;
    a.add = true;
    a.kinds = FLT_KIND_RX | FLT_KIND_STATIS;
    BatchItem d;
    d.add = false;
    d.kinds = FLT_KIND_RX;
    BatchItem b;
    b.add = true;
    b.kinds = FLT_KIND_TX_LOWQ | 0x30;  // bits above 0x8 mean nothing
    Bytes out = encode_set_out({a, d, b}, 0x10000);
    ASSERT_EQ(out.size(), 1928u);
    auto result = [&](size_t i) { return from_bytes<FLT_SET_RESULT>(out, 8 + 40 * i); };
    EXPECT_EQ(result(0).rx_id_addr, 0x10000u);
    EXPECT_EQ(result(0).tx_prio_id_addr, 0u);
    EXPECT_EQ(result(0).tx_lowq_id_addr, 0u);
    // statis is the fourth kind, so its slot is 3 x 8 = 0x18 past the item's base.
    EXPECT_EQ(result(0).statis_id_addr, 0x10018u);
    EXPECT_EQ(to_hex(Bytes(out.begin() + 48, out.begin() + 88)), std::string(80, '0'));  // a delete reads none
    // The third item starts 2 x 32 = 64 bytes in, and lowq is the third slot, 2 x 8 = 16 further.
    EXPECT_EQ(result(2).tx_lowq_id_addr, 0x10000u + 64 + 16);
    EXPECT_EQ(result(2).rx_id_addr, 0u);
    EXPECT_EQ(from_bytes<uint32_t>(out, 0), 0u);  // count is the driver's to write
}

// The first word is 0x0012b5ad: its low three bits give slot_code 5, and the bits from 12 up give
// 0x12b = 299 for high_volume. The second word, 0x0f000013, holds low_volume 19 at the bottom and
// slot_count 15 near the top. Encoding must give the same bytes back, so no bit may be lost on the
// way.
TEST(ConfigRecords, DefaultRxRecordDecodesAndEncodesBack) {
    const char* kDefault = "adb51200 1300000f 10000000 40420f00 0a000000 9c000000";
    auto cfg = record_from<RX_SHAPING_CFG>(kDefault);
    RxCfgFields f = decode_rx_cfg(cfg);
    EXPECT_EQ(f.slot_code, 5u);
    EXPECT_EQ(f.mask_code, 1u);
    EXPECT_EQ(f.part_code, 1u);
    EXPECT_EQ(f.option_bits, 0xBu);
    EXPECT_EQ(f.rate_select, 0u);
    EXPECT_EQ(f.high_volume, 299u);
    EXPECT_EQ(f.low_volume, 19u);
    EXPECT_EQ(f.slot_count, 15u);
    EXPECT_EQ(f.span_units, 16u);
    EXPECT_EQ(f.base_rate, 1000000u);
    EXPECT_EQ(f.low_rate, 10u);
    EXPECT_EQ(f.high_rate, 156u);
    EXPECT_EQ(to_hex(to_bytes(encode_rx_cfg(f))), to_hex(hex(kDefault)));
}

// Too large a value is cut without an error and must not spill into its neighbours: 0xF becomes 7,
// and 0x1FFFFF becomes 0xFFFFF at bit 12. Range errors are for the command parser to report. The
// reserved bits, the top four of the second word, are written out as given.
TEST(ConfigRecords, EncodeCutsFieldsToTheirBits) {
    RxCfgFields f;
    f.slot_code = 0xF;         // 3 bits
    f.high_volume = 0x1FFFFF;  // 20 bits
    f.word1_reserved = 0xA;
    RX_SHAPING_CFG c = encode_rx_cfg(f);
    EXPECT_EQ(c.word0, 0x7u | (0xFFFFFu << 12));
    EXPECT_EQ(c.word1, 0xA0000000u);
}

// Every record takes 64 bytes, padded with zeros. The first word tells start (1) from end (0), the
// second the row type, which decides where the other fields lie: the state comes before the
// addresses in a tcp4 row but after them in tcp6. An unknown type still gives an event that can be
// printed, not an exception.
TEST(FlowRecords, ParsesEachRowType) {
    struct Case {
        const char* name;
        std::string hex;
        const char* text;
    } cases[] = {
        {"tcp4", "01000000 01000000 05000000 c0a8010a 00500000 cb007105 01bb0000 b0040000" + std::string(64, '0'),
         "start tcp 192.168.1.10:80 -> 203.0.113.5:443 pid 1200"},
        {"udp4", "00000000 02000000 c0a8010a 14e90000 78050000" + std::string(88, '0'),
         "end   udp 192.168.1.10:5353 pid 1400"},
        {"tcp6",
         "01000000 03000000 fe800000000000000000000000000001 00000000 c3500000 "
         "20010db8000000000000000000000002 00000000 00500000 05000000 14050000",
         "start tcp [fe80::1]:50000 -> [2001:db8::2]:80 pid 1300"},
        {"udp6", "01000000 04000000 20010db8000000000000000000000010 00000000 00350000 07000000" + std::string(56, '0'),
         "start udp [2001:db8::10]:53 pid 7"},
        {"unknown", "01000000 09000000" + std::string(112, '0'), "start unknown row type 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowEvent e = parse_flow_record(record_from<FLOW_RECORD>(c.hex));
        EXPECT_EQ(format_event(e), c.text);
    }
    FlowEvent tcp = parse_flow_record(record_from<FLOW_RECORD>(cases[0].hex));
    EXPECT_EQ(tcp.state, 5u);
    EXPECT_EQ(tcp.local_port, 80);
    // UDP rows carry a local end only, so the remote address is absent rather than zero.
    EXPECT_FALSE(parse_flow_record(record_from<FLOW_RECORD>(cases[1].hex)).remote_addr.has_value());
}

// A reply is a 4-byte count followed by 64-byte records, so the second record starts at 68. The
// parser must check the count against the bytes transferred, not against the buffer size, as stale
// bytes may follow.
TEST(FlowRecords, ReplyCountMustFitTheTransfer) {
    Bytes buf(FLOW_READ_MIN_LENGTH, 0);
    buf[0] = 2;
    buf[4] = 1;
    buf[8] = FLOW_ROW_UDP_V4;
    buf[4 + 64] = 0;
    buf[8 + 64] = FLOW_ROW_TCP_V4;
    auto events = parse_flow_reply(buf, 4 + 2 * 64);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].start);
    EXPECT_EQ(events[0].transport, Proto::Udp);
    EXPECT_FALSE(events[1].start);
    EXPECT_EQ(events[1].transport, Proto::Tcp);
    EXPECT_THROW(parse_flow_reply(buf, 4 + 64), TransportError);  // two records claimed, one sent
    // 49 records would take 4 + 49 x 64 = 3140 bytes, more than this transfer is allowed to carry.
    buf[0] = 49;
    EXPECT_THROW(parse_flow_reply(buf, FLOW_READ_MIN_LENGTH), TransportError);
    // Two bytes cannot even hold the count.
    EXPECT_THROW(parse_flow_reply(buf, 2), TransportError);
    buf[0] = 0;
    EXPECT_TRUE(parse_flow_reply(buf, 4).empty());
}

TEST(Answers, RxListingRecordsAndProcessNames) {
    Bytes list =
        hex("55000000 0a000002 000000000000000000000000 00000000000000000000000000000000 01bb0000 00000000 00000000 "
            "0000000000000000"
            "02000000 00000000 2a00000000000000" +
            std::string(64, '0'));
    auto recs = parse_rx_list(list);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].rx_filter_id, 42u);
    EXPECT_EQ(recs[0].installed, RX_FILTER_INSTALLED);
    EXPECT_EQ(format_rule(decode_rule(recs[0].rule)), "remote 10.0.0.2:443");
    // A listing entry takes 104 bytes, so 103 cannot be a whole number of entries.
    EXPECT_THROW(parse_rx_list(Bytes(103)), TransportError);

    // "C:\é" then the terminator, then bytes that must not be read.
    EXPECT_EQ(parse_proc_name(hex("43003a005c00e90000004100")), "C:\\\xc3\xa9");
    // A surrogate pair, and a lone surrogate shown as U+FFFD.
    EXPECT_EQ(parse_proc_name(hex("3dd800de00d80000")), "\xf0\x9f\x98\x80\xef\xbf\xbd");
    // A name that starts with the terminator is empty, which is no error.
    EXPECT_EQ(parse_proc_name(Bytes(260, 0)), "");
}

// An unknown code is shown as its number alone. Pending counts as success, so a caller that tests
// status_ok does not report a request still under way as failed.
TEST(Statuses, CarryNameAndMeaning) {
    EXPECT_EQ(describe_status(0xC00000BBu), "STATUS_NOT_SUPPORTED (0xC00000BB): the request is not supported");
    EXPECT_EQ(describe_status(0xC0ABCDEFu), "status 0xC0ABCDEF");
    StatusError e("adding the rx filter", 0xC000009Au);
    EXPECT_EQ(e.status(), 0xC000009Au);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("adding the rx filter failed: STATUS_INSUFFICIENT_RESOURCES"));
    EXPECT_TRUE(status_ok(kStatusPending));
    EXPECT_FALSE(status_ok(kStatusUnsuccessful));
}

}  // namespace
