// mirlts-host driven as an outside suite would drive it: what the protocol promises about flows,
// the wire, the engine's objects, faults and the controller's buffers, checked on the real binary.
#include <optional>

#include "abi/control.h"
#include "protocol_harness.h"

namespace protocol_test {
namespace {

constexpr size_t kReadLen = 4 + 48 * sizeof(FLOW_RECORD);

// The little-endian u32 at byte `offset` of a hex string.
uint32_t u32_at(const std::string& hex, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint32_t>(std::stoul(hex.substr(2 * (offset + i), 2), nullptr, 16));
    return v;
}

class ProtocolContract : public StdioHostTest {
protected:
    Json flow_open(const char* proto, const char* dir, const char* local, const char* remote, uint64_t pid) {
        return must({{"op", "flow_open"},
                     {"proto", proto},
                     {"direction", dir},
                     {"local", local},
                     {"remote", remote},
                     {"pid", pid}});
    }
    uint64_t start_read(uint64_t handle) {
        Json r = must({{"op", "read"}, {"handle", handle}, {"len", kReadLen}});
        EXPECT_EQ(r["status"], kStatusPending) << r.dump();
        return r["request"];
    }
    Json read_result(uint64_t request) { return must({{"op", "read_result"}, {"request", request}}); }
    // Loads the driver with a controller whose rx and low-queue filters match every UDP v4 packet,
    // so that outbound ones are held for the worker.
    void hold_udp_v4() {
        TRAFFIC_RULE rule = {};
        rule.flags =
            RULE_VALID | RULE_HAS_PROTOCOL | RULE_IP_FAMILY_V4 << RULE_IP_FAMILY_SHIFT | 2u << RULE_TRANSPORT_SHIFT;
        add_filter(open_controller(), FLT_KIND_RX | FLT_KIND_TX_LOWQ, rule);
    }

    // One batch request with one add item; the new filter's id is stored at `ids` + kind's slot.
    uint64_t add_filter(uint64_t handle, uint32_t kinds, const TRAFFIC_RULE& rule) {
        uint64_t ids = must({{"op", "user_alloc"}, {"len", 32}})["addr"];
        FLT_SET_IN in = {};
        in.item_count = 1;
        in.items[0].add = 1;
        in.items[0].kinds = kinds;
        in.items[0].rule = rule;
        FLT_SET_OUT out = {};
        out.results[0].rx_id_addr = ids;
        out.results[0].tx_prio_id_addr = ids + 8;
        out.results[0].tx_lowq_id_addr = ids + 16;
        out.results[0].statis_id_addr = ids + 24;
        uint64_t out_addr = must({{"op", "user_alloc"}, {"len", sizeof out}})["addr"];
        must({{"op", "user_write"}, {"addr", out_addr}, {"hex", hex_of(&out, sizeof out)}});
        Json set = must({{"op", "ioctl"},
                         {"handle", handle},
                         {"code", GEN_TERVANE_FLTS_SET},
                         {"in", hex_of(&in, sizeof in)},
                         {"out_addr", out_addr},
                         {"out_len", sizeof out}});
        EXPECT_EQ(set["status"], 0u) << set.dump();
        return ids;
    }
};

// A flow is reported to the controller only when its local address is unicast and not loopback, so
// the flow records show the loopback flag and the address type that the host gave the flow.
// flow_open and flow_close reply only after their classifies and flow-delete calls.
TEST_F(ProtocolContract, FlowRecordsFollowTheLoopbackFlagAndAddressType) {
    struct Case {
        const char* name;
        const char* proto;
        const char* dir;
        const char* local;
        const char* remote;
        uint32_t row_type;  // 0: not reported
        size_t pid_offset;  // of the process id in the record
    } cases[] = {
        {"tcp v4 out", "tcp", "out", "10.0.0.1:40000", "10.0.0.2:443", FLOW_ROW_TCP_V4, 28},
        {"udp v4 link-local in", "udp", "in", "169.254.7.8:5353", "10.0.0.2:53", FLOW_ROW_UDP_V4, 16},
        {"tcp v6 link-local out", "tcp", "out", "[fe80::1]:443", "[fe80::2]:50000", FLOW_ROW_TCP_V6, 60},
        {"udp v6 global in", "udp", "in", "[2001:db8::1]:53", "[2001:db8::2]:5353", FLOW_ROW_UDP_V6, 32},
        {"loopback v4", "tcp", "out", "127.0.0.1:1000", "127.0.0.1:2000", 0, 0},
        {"loopback v4 anywhere in 127/8", "udp", "out", "127.1.2.3:1000", "10.0.0.2:2000", 0, 0},
        {"loopback v6", "tcp", "in", "[::1]:1000", "[::1]:2000", 0, 0},
    };
    uint64_t h = open_controller();
    uint64_t pending = start_read(h);
    uint64_t pid = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++pid;  // never added by process_add
        Json f = flow_open(c.proto, c.dir, c.local, c.remote, pid);
        Json r = read_result(pending);
        ASSERT_EQ(r["done"], c.row_type != 0) << r.dump();
        if (c.row_type) {
            std::string data = r["data"];
            EXPECT_EQ(r["status"], 0u);
            EXPECT_EQ(r["information"], 4 + sizeof(FLOW_RECORD));
            ASSERT_EQ(data.size(), 2 * kReadLen);
            EXPECT_EQ(u32_at(data, 0), 1u) << "one record";
            EXPECT_EQ(u32_at(data, 4), FLOW_RECORD_ADD);
            EXPECT_EQ(u32_at(data, 8), c.row_type);
            EXPECT_EQ(u32_at(data, 4 + c.pid_offset), pid);
            pending = start_read(h);
        }
        must({{"op", "flow_close"}, {"flow", f["flow"]}});
        r = read_result(pending);
        ASSERT_EQ(r["done"], c.row_type != 0) << r.dump();
        if (c.row_type) {
            EXPECT_EQ(u32_at(r["data"], 4), FLOW_RECORD_DEL);
            EXPECT_EQ(u32_at(r["data"], 8), c.row_type);
            pending = start_read(h);
        }
    }
}

// Re-authorization of the connections that exist when the controller connects is engine work for
// later: it has run by the time the next advance returns, and not before.
TEST_F(ProtocolContract, ExistingFlowsAreReportedByTheNextAdvance) {
    flow_open("udp", "out", "10.0.0.1:5000", "10.0.0.2:80", 77);
    uint64_t h = open_controller();
    uint64_t pending = start_read(h);
    EXPECT_EQ(read_result(pending)["done"], false);
    must({{"op", "advance"}, {"us", 0}});
    Json r = read_result(pending);
    ASSERT_EQ(r["done"], true);
    EXPECT_EQ(u32_at(r["data"], 4), FLOW_RECORD_ADD);
    EXPECT_EQ(u32_at(r["data"], 8), FLOW_ROW_UDP_V4);
    EXPECT_EQ(u32_at(r["data"], 4 + 16), 77u);
}

// A tagging filter as the engine shows it (weight, conditions in the order given, 16-byte values in
// lowercase hex), then the 802.1Q priority its packets leave with, which depends on `payload` and
// `tcp_header` exactly as the classify sees them.
TEST_F(ProtocolContract, TaggingFilterInTheEngineAndOnTheWire) {
    uint64_t h = open_controller();
    TRAFFIC_RULE rule = {};
    rule.flags = RULE_VALID | RULE_HAS_PROTOCOL | RULE_HAS_REMOTE_ADDR | RULE_HAS_LOCAL_ADDR | RULE_HAS_REMOTE_PORT |
                 RULE_HAS_LOCAL_PORT | 2u << RULE_IP_FAMILY_SHIFT | RULE_TRANSPORT_TCP << RULE_TRANSPORT_SHIFT |
                 RULE_TAG_PRIORITY;
    const uint8_t remote[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0xab, 0xcd, 0xef, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t local[16] = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0xab, 0xcd, 0xef, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(rule.remote_addr, remote, 16);
    std::memcpy(rule.local_addr, local, 16);
    rule.remote_port[0] = 0x01, rule.remote_port[1] = 0xbb;  // 443
    rule.local_port[0] = 0x9c, rule.local_port[1] = 0x40;    // 40000
    rule.priority = 4;
    uint64_t ids = add_filter(h, FLT_KIND_TX_PRIO, rule);

    Json engine = must({{"op", "engine"}});
    std::optional<Json> tx;
    for (const Json& f : engine["filters"]) {
        if (f["layer"] == "ALE_FLOW_ESTABLISHED_V4") {
            EXPECT_TRUE(f["weight"].is_null()) << "empty weight: " << f.dump();
        }
        if (f["layer"] == "OUTBOUND_TRANSPORT_V6" && f["name"] == "Transport Tervane TX Filter") tx = f;
    }
    ASSERT_TRUE(tx) << engine.dump();
    EXPECT_EQ((*tx)["weight"], 15u);
    EXPECT_EQ((*tx)["action"], "CALLOUT_TERMINATING");
    EXPECT_TRUE((*tx)["callout_key"].is_string());
    Json expected = Json::parse(R"([
        {"field": "IP_PROTOCOL", "match": "EQUAL", "type": "UINT8", "value": 6},
        {"field": "IP_REMOTE_ADDRESS", "match": "EQUAL", "type": "BYTE_ARRAY16_TYPE", "value": "20010db800abcdef0000000000000002"},
        {"field": "IP_LOCAL_ADDRESS", "match": "EQUAL", "type": "BYTE_ARRAY16_TYPE", "value": "20010db800abcdef0000000000000001"},
        {"field": "IP_REMOTE_PORT", "match": "EQUAL", "type": "UINT16", "value": 443},
        {"field": "IP_LOCAL_PORT", "match": "EQUAL", "type": "UINT16", "value": 40000}])");
    EXPECT_EQ((*tx)["conditions"], expected);
    uint64_t id = (*tx)["id"];
    EXPECT_EQ(must({{"op", "user_read"}, {"addr", ids + 8}, {"len", 8}})["hex"], hex_of(&id, 8))
        << "the id stored for the controller";

    uint64_t match = flow_open("tcp", "out", "[2001:db8:ab:cdef::1]:40000", "[2001:db8:ab:cdef::2]:443", 5)["flow"];
    uint64_t other = flow_open("tcp", "out", "[2001:db8:ab:cdef::1]:40000", "[2001:db8:ab:cdef::2]:80", 5)["flow"];
    struct Send {
        const char* name;
        uint64_t flow;
        uint64_t payload;
        std::optional<uint64_t> tcp_header;
        uint64_t length;
        uint64_t priority;
    } sends[] = {
        {"data segment", match, 100, 20, 120, 4},
        {"bare segment", match, 0, 20, 20, 6},
        {"bare segment, default header", match, 0, std::nullopt, 20, 6},
        {"options, no payload", match, 0, 32, 32, 4},
        {"another port", other, 100, 20, 120, 0},
    };
    uint64_t next = must({{"op", "wire"}})["next"];
    for (const Send& s : sends) {
        SCOPED_TRACE(s.name);
        Json req = {{"op", "send"}, {"flow", s.flow}, {"payload", s.payload}};
        if (s.tcp_header) req["tcp_header"] = *s.tcp_header;
        Json sent = must(req);
        EXPECT_EQ(sent["permitted"], 1u) << sent.dump();
        Json wire = must({{"op", "wire"}, {"since", next}});
        ASSERT_EQ(wire["packets"].size(), 1u) << wire.dump();
        const Json& p = wire["packets"][0];
        EXPECT_EQ(p["seq"], next);
        EXPECT_EQ(p["dir"], "out");
        EXPECT_EQ(p["flow"], s.flow);
        EXPECT_EQ(p["length"], s.length);
        EXPECT_EQ(p["priority"], s.priority);
        EXPECT_EQ(p["injected"], false);
        EXPECT_EQ(p["time"], kVirtualStart);
        next = wire["next"];
    }
}

// Held packets of two flows leave as injected clones, each logged with the flow it was cloned from
// and its own length, when the worker's interval has passed.
TEST_F(ProtocolContract, InjectedClonesCarryTheirFlowAndLength) {
    hold_udp_v4();
    uint64_t a = flow_open("udp", "out", "10.0.0.1:5000", "10.0.0.2:53", 1)["flow"];
    uint64_t b = flow_open("udp", "out", "10.0.0.3:6000", "10.0.0.4:53", 2)["flow"];
    uint64_t next = must({{"op", "wire"}})["next"];
    EXPECT_EQ(must({{"op", "send"}, {"flow", a}, {"payload", 10}})["absorbed"], 1u);
    EXPECT_EQ(must({{"op", "send"}, {"flow", b}, {"payload", 30}})["absorbed"], 1u);
    EXPECT_EQ(must({{"op", "wire"}, {"since", next}})["packets"], Json::array()) << "held while time stands still";

    struct Leave {
        uint64_t flow;
        uint64_t length;
    } leaves[] = {{a, 18}, {b, 38}};
    for (const Leave& l : leaves) {
        SCOPED_TRACE(l.flow);
        uint64_t now = must({{"op", "advance"}, {"us", 64000}})["system_time"];
        Json wire = must({{"op", "wire"}, {"since", next}});
        ASSERT_EQ(wire["packets"].size(), 1u) << wire.dump();
        const Json& p = wire["packets"][0];
        EXPECT_EQ(p["flow"], l.flow);
        EXPECT_EQ(p["length"], l.length);
        EXPECT_EQ(p["injected"], true);
        EXPECT_EQ(p["dir"], "out");
        EXPECT_GT(p["time"].get<uint64_t>(), kVirtualStart);
        EXPECT_LE(p["time"].get<uint64_t>(), now);
        next = wire["next"];
    }
}

// An unload that waits for a worker asleep on the virtual clock lets the clock jump to the worker's
// deadline instead of hanging; the held packet is dropped, not sent.
TEST_F(ProtocolContract, UnloadWaitingOnTheClockLetsItJump) {
    hold_udp_v4();
    uint64_t a = flow_open("udp", "out", "10.0.0.1:5000", "10.0.0.2:53", 1)["flow"];
    uint64_t next = must({{"op", "wire"}})["next"];
    ASSERT_EQ(must({{"op", "send"}, {"flow", a}})["absorbed"], 1u);  // wakes the worker into its 64 ms pace
    uint64_t before = must({{"op", "time"}})["system_time"];
    // No close first: the unload lets the worker settle into its sleep before it tears down.
    Json unload = must({{"op", "unload"}});
    EXPECT_EQ(unload["clean"], true) << unload.dump();
    EXPECT_EQ(must({{"op", "time"}})["system_time"], before + 640000);
    EXPECT_EQ(must({{"op", "wire"}, {"since", next}})["packets"], Json::array());
}

// Inbound packets are logged as delivered: one entry per NET_BUFFER_LIST of a chain, with the
// priority they carry after the classify (an rx filter marks its flow's packets 7).
TEST_F(ProtocolContract, DeliveredPacketsCarryThePriorityTheyLeftTheClassifyWith) {
    uint64_t h = open_controller();
    TRAFFIC_RULE rule = {};
    rule.flags = RULE_VALID | RULE_IP_FAMILY_V4 << RULE_IP_FAMILY_SHIFT | 2u << RULE_TRANSPORT_SHIFT;  // every UDP v4
    add_filter(h, FLT_KIND_RX, rule);
    uint64_t udp = flow_open("udp", "in", "10.0.0.1:53", "10.0.0.2:5353", 1)["flow"];
    uint64_t tcp = flow_open("tcp", "in", "10.0.0.1:80", "10.0.0.2:50000", 1)["flow"];
    struct Case {
        const char* name;
        Json fields;
        std::vector<std::pair<uint64_t, uint64_t>> delivered;  // (length, priority)
    } cases[] = {
        {"marked", {{"flow", udp}, {"payload", 12}, {"priority", 3}}, {{20, 7}}},
        // The classify marks the list it is given: the head of the chain.
        {"marked chain", {{"flow", udp}, {"chain", {100, 0, 1500}}}, {{100, 7}, {0, 0}, {1500, 0}}},
        {"not matched", {{"flow", tcp}, {"payload", 5}, {"priority", 3}}, {{25, 3}}},
        {"not matched, twice", {{"flow", tcp}, {"count", 2}}, {{20, 0}, {20, 0}}},
    };
    uint64_t next = must({{"op", "wire"}})["next"];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json req = {{"op", "recv"}};
        for (auto& [k, v] : c.fields.items()) req[k] = v;
        Json got = must(req);
        EXPECT_EQ(got["permitted"], c.fields.value("count", 1u));
        EXPECT_EQ(got["blocked"], 0u);
        Json wire = must({{"op", "wire"}, {"since", next}});
        ASSERT_EQ(wire["packets"].size(), c.delivered.size()) << wire.dump();
        for (size_t i = 0; i < c.delivered.size(); ++i) {
            const Json& p = wire["packets"][i];
            EXPECT_EQ(p["dir"], "in");
            EXPECT_EQ(p["flow"], c.fields["flow"]);
            EXPECT_EQ(p["length"], c.delivered[i].first);
            EXPECT_EQ(p["priority"], c.delivered[i].second);
            EXPECT_EQ(p["injected"], false);
        }
        next = wire["next"];
    }
}

// A fault fails the `count` calls after `after` more of the driver's calls, with `status`.
TEST_F(ProtocolContract, FaultAfterCountAndStatus) {
    struct Case {
        const char* api;
        uint64_t after;
        int64_t count;
        std::optional<uint64_t> status;
        uint64_t load;  // what the load returns
    } cases[] = {
        {"FwpsCalloutRegister0", 21, 1, std::nullopt, kStatusUnsuccessful},  // the last of 22
        {"FwpsCalloutRegister0", 22, 1, std::nullopt, 0},
        {"FwpmFilterAdd0", 3, 1, std::nullopt, kStatusUnsuccessful},  // the last of 4
        {"FwpmFilterAdd0", 4, 1, std::nullopt, 0},
        {"FwpmFilterAdd0", 0, 0, std::nullopt, 0},
        {"PsCreateSystemThread", 0, 1, kStatusNoResources, kStatusNoResources},
        {"FwpsInjectionHandleCreate0", 0, 1, kStatusAccessDenied, kStatusAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.api) + " after " + std::to_string(c.after));
        Json fault = {{"op", "fault"}, {"api", c.api}, {"after", c.after}, {"count", c.count}};
        if (c.status) fault["status"] = *c.status;
        must(fault);
        EXPECT_EQ(must({{"op", "load"}})["status"], c.load);
        if (c.load == 0) {
            EXPECT_EQ(must({{"op", "unload"}})["clean"], true);
        }
        EXPECT_EQ(must({{"op", "pool"}})["tags"], Json::object());
        must({{"op", "faults_clear"}});
    }
    must({{"op", "fault"}, {"api", "PsCreateSystemThread"}, {"count", 2}});
    for (uint64_t expected : {kStatusUnsuccessful, kStatusUnsuccessful, uint64_t{0}})
        EXPECT_EQ(must({{"op", "load"}})["status"], expected);
}

// The stand-in's own work (the host's flows and packets, user memory, a failed open) never takes a
// call off an armed fault: the driver's first allocation still fails, and only that one.
TEST_F(ProtocolContract, FaultsCountOnlyTheDriversCalls) {
    must({{"op", "fault"}, {"api", "ExAllocatePoolWithTag"}});
    must({{"op", "fault"}, {"api", "PsLookupProcessByProcessId"}});
    must({{"op", "process_add"}, {"pid", 9}, {"image", nullptr}, {"short", "svc"}});
    uint64_t f = flow_open("tcp", "out", "10.0.0.1:1", "10.0.0.2:2", 9)["flow"];
    must({{"op", "send"}, {"flow", f}, {"count", 3}});
    must({{"op", "recv"}, {"flow", f}, {"chain", {10, 20}}});
    must({{"op", "advance"}, {"us", 1000}});
    must({{"op", "user_free"}, {"addr", must({{"op", "user_alloc"}, {"len", 8}})["addr"]}});
    EXPECT_EQ(must({{"op", "open"}})["status"], kStatusNameNotFound);
    must({{"op", "flow_close"}, {"flow", f}});
    EXPECT_NE(must({{"op", "load"}})["status"], 0u);
    EXPECT_EQ(must({{"op", "load"}})["status"], 0u);
}

TEST_F(ProtocolContract, OpenByPathAndPrivilege) {
    struct Case {
        const char* name;
        bool load_first;
        std::optional<std::string> path;
        bool privileged;
        uint64_t status;
    } cases[] = {
        {"nothing loaded", false, std::nullopt, true, kStatusNameNotFound},
        {"not an administrator", true, std::nullopt, false, kStatusAccessDenied},
        {"another name", false, "\\\\.\\NoSuchDevice", true, kStatusNameNotFound},
        {"the default path", false, std::nullopt, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.load_first) must({{"op", "load"}});
        Json req = {{"op", "open"}, {"privileged", c.privileged}};
        if (c.path) req["path"] = *c.path;
        Json o = must(req);
        EXPECT_EQ(o["status"], c.status);
        EXPECT_EQ(o.contains("handle"), c.status == 0) << o.dump();
    }
}

// `in_len` defaults to the length of `in` and may differ from it: a longer one is zero-filled, a
// shorter one is what the driver sees. An `in_addr` range is probed as given.
TEST_F(ProtocolContract, IoctlInputLengthRules) {
    uint64_t h = open_controller();
    const std::string twelve = "0102030405060708090a0b0c";
    uint64_t block = must({{"op", "user_alloc"}, {"len", 24}})["addr"];
    must({{"op", "user_write"}, {"addr", block}, {"hex", twelve + twelve}});
    struct Case {
        const char* name;
        Json fields;
        uint64_t status;
        const char* config;  // read back afterwards
    } cases[] = {
        {"in_len longer than in",
         {{"in", twelve}, {"in_len", 24}},
         0,
         "0102030405060708090a0b0c000000000000000000000000"},
        {"in_len shorter than in", {{"in", twelve + twelve}, {"in_len", 23}}, kStatusInfoLengthMismatch, nullptr},
        {"no input at all", Json::object(), kStatusInfoLengthMismatch, nullptr},
        {"in_addr", {{"in_addr", block}, {"in_len", 24}}, 0, "0102030405060708090a0b0c0102030405060708090a0b0c"},
        {"in_addr running past its block", {{"in_addr", block + 1}, {"in_len", 24}}, kStatusAccessViolation, nullptr},
    };
    std::string config;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json req = {{"op", "ioctl"}, {"handle", h}, {"code", GEN_TERVANE_RX_SET_CFG}};
        for (auto& [k, v] : c.fields.items()) req[k] = v;
        EXPECT_EQ(must(req)["status"], c.status);
        if (c.config) config = c.config;
        if (!config.empty()) {
            EXPECT_EQ(must({{"op", "ioctl"}, {"handle", h}, {"code", GEN_TERVANE_RX_GET_CFG}, {"out_len", 24}})["out"],
                      config);
        }
    }
}

// Only blocks from user_alloc are freed by request; a pending read's buffer is the server's own.
TEST_F(ProtocolContract, UserFreeTakesOnlyUserAllocBlocks) {
    uint64_t h = open_controller();
    uint64_t a = must({{"op", "user_alloc"}, {"len", 8}})["addr"];
    must({{"op", "user_free"}, {"addr", a}});
    uint64_t pending = start_read(h);  // its buffer may take the freed block's place
    Json refused = call({{"op", "user_free"}, {"addr", a}});
    EXPECT_FALSE(ok(refused)) << refused.dump();
    flow_open("udp", "out", "10.0.0.1:5000", "10.0.0.2:80", 3);
    Json r = read_result(pending);
    ASSERT_EQ(r["done"], true) << r.dump();
    EXPECT_EQ(r["status"], 0u);
    EXPECT_EQ(u32_at(r["data"], 0), 1u);
}

// Finished reads stay answerable, but only the most recent 1024: a long session stays bounded.
TEST_F(ProtocolContract, OnlyRecentFinishedReadsAreKept) {
    uint64_t h = open_controller();
    const int kReads = 1030;  // a short buffer fails at once, so every read finishes
    uint64_t first = 0, last = 0;
    for (int i = 0; i < kReads; ++i) {
        Json r = must({{"op", "read"}, {"handle", h}, {"len", 4}});
        ASSERT_EQ(r["status"], 0xC0000023u) << r.dump();  // STATUS_BUFFER_TOO_SMALL
        (i == 0 ? first : last) = r["request"];
    }
    EXPECT_FALSE(ok(call({{"op", "read_result"}, {"request", first}})));
    Json kept = must({{"op", "read_result"}, {"request", last}});
    EXPECT_EQ(kept["done"], true);
    EXPECT_EQ(kept["status"], 0xC0000023u);
}

// A fault on a name no call checks is armed as asked, with a warning that tells a typo.
TEST_F(ProtocolContract, FaultOnAnUnknownNameWarns) {
    Json typo = must({{"op", "fault"}, {"api", "FwpmFilterAdd"}});
    EXPECT_NE(typo.value("warning", ""), "") << typo.dump();
    Json known = must({{"op", "fault"}, {"api", "ExAllocatePoolWithTag:mirl"}});
    EXPECT_FALSE(known.contains("warning")) << known.dump();
}

// One request can neither hang the host nor exhaust its memory: outsized asks are refused plainly.
TEST_F(ProtocolContract, OutsizedRequestsAreRefused) {
    uint64_t h = open_controller();
    uint64_t flow = flow_open("tcp", "out", "10.0.0.1:5000", "10.0.0.2:80", 3)["flow"];
    const Json cases[] = {
        {{"op", "send"}, {"flow", flow}, {"count", 1000001}},
        {{"op", "send"}, {"flow", flow}, {"payload", 65536}},
        {{"op", "send"}, {"flow", flow}, {"tcp_header", 61}},
        {{"op", "recv"}, {"flow", flow}, {"chain", {1, 65536}}},
        {{"op", "user_alloc"}, {"len", 16777217}},
        {{"op", "read"}, {"handle", h}, {"len", 16777217}},
        {{"op", "ioctl"}, {"handle", h}, {"code", 0x002200C3}, {"in_len", 4294967295u}, {"out_null", true}},
    };
    for (const Json& c : cases) {
        Json r = call(c);
        EXPECT_FALSE(ok(r)) << c.dump() << " -> " << r.dump();
        EXPECT_NE(r.value("error", ""), "") << c.dump();
    }
    // The largest allowed values still work.
    EXPECT_TRUE(ok(call({{"op", "send"}, {"flow", flow}, {"payload", 65535}, {"tcp_header", 60}})));
}

// The flows the host knows now, and the wire log as a ring of its newest entries: a reader that fell
// behind learns how many it missed, and a limit bounds every reply.
TEST_F(ProtocolContract, FlowsListingAndTheWireRing) {
    uint64_t udp = flow_open("udp", "out", "10.0.0.1:5000", "10.0.0.2:53", 11)["flow"];
    Json tcp = flow_open("tcp", "in", "[2001:db8::1]:443", "[2001:db8::2]:50000", 12);
    uint64_t closed = flow_open("tcp", "out", "10.0.0.1:5001", "10.0.0.2:80", 11)["flow"];
    must({{"op", "flow_close"}, {"flow", closed}});
    must({{"op", "flow_open"},
          {"proto", 47},
          {"direction", "out"},
          {"local", "10.0.0.1:0"},
          {"remote", "10.0.0.3:0"},
          {"pid", 13}});
    Json flows = must({{"op", "flows"}})["flows"];
    ASSERT_EQ(flows.size(), 3u) << flows.dump();
    EXPECT_EQ(flows[2]["protocol"], 47) << "other protocols by number, as flow_open takes them";
    EXPECT_EQ(flows[0]["flow"], udp);
    EXPECT_EQ(flows[0]["protocol"], "udp");
    EXPECT_EQ(flows[0]["direction"], "out");
    EXPECT_EQ(flows[0]["pid"], 11u);
    EXPECT_EQ(flows[1], (Json{{"flow", tcp["flow"]},
                              {"protocol", "tcp"},
                              {"direction", "in"},
                              {"local", "[2001:db8::1]:443"},
                              {"remote", "[2001:db8::2]:50000"},
                              {"pid", 12},
                              {"flow_handle", tcp["flow_handle"]}}));

    constexpr uint64_t kSent = 70000, kKept = 65536, kLost = kSent - kKept;
    EXPECT_EQ(must({{"op", "send"}, {"flow", udp}, {"payload", 4}, {"count", kSent}})["permitted"], kSent);
    struct Case {
        Json request;
        uint64_t first, count, next, dropped;
    } cases[] = {
        {{{"op", "wire"}}, kLost, kKept, kSent, kLost},
        {{{"op", "wire"}, {"since", 10}, {"limit", 3}}, kLost, 3, kLost + 3, kLost - 10},
        {{{"op", "wire"}, {"since", kSent - 2}, {"limit", 5}}, kSent - 2, 2, kSent, 0},
        {{{"op", "wire"}, {"since", kSent}}, 0, 0, kSent, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        Json w = must(c.request);
        ASSERT_EQ(w["packets"].size(), c.count);
        if (c.count) {
            EXPECT_EQ(w["packets"][0]["seq"], c.first);
            EXPECT_EQ(w["packets"][0]["length"], 12u);
            EXPECT_FALSE(w["packets"][0].contains("verdict")) << "the simulated host logs only what left";
        }
        EXPECT_EQ(w["next"], c.next);
        EXPECT_EQ(w["dropped"], c.dropped);
    }
    EXPECT_FALSE(ok(call({{"op", "wire"}, {"limit", kKept + 1}})));
}

}  // namespace
}  // namespace protocol_test
