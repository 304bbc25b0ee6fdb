// mirlts-host over --stdio (and --script, --demo, --help): framing, errors, and each op's reply shape.
#include <cstring>
#include <fstream>

#include "abi/control.h"
#include "protocol_harness.h"

namespace protocol_test {
namespace {

// Control codes for reading and writing one 24-byte receive configuration. The tests pass it as 48
// hex digits, so what kRxSetCfg takes in, kRxGetCfg must give back as the same text.
constexpr uint64_t kRxGetCfg = 0x002200C3;
constexpr uint64_t kRxSetCfg = 0x002200C7;
// ad b5 12 00 | 13 00 00 0f | 10 00 00 00 | 40 42 0f 00 | 0a 00 00 00 | 9c 00 00 00
std::string default_rx_cfg() { return "adb512001300000f1000000040420f000a0000009c000000"; }

using ProtocolStdio = StdioHostTest;

TEST_F(ProtocolStdio, BadRequestsGetErrorsAndServingGoesOn) {
    struct Case {
        const char* line;
        const char* error;  // part of the error text
    } cases[] = {
        {"{not json", "malformed"},
        {"", "malformed"},
        {"[1, 2]", "must be a JSON object"},
        {R"({"id": 1})", "missing field 'op'"},
        {R"({"op": 7})", "field 'op' must be a string"},
        {R"({"op": "no-such-op"})", "unknown op 'no-such-op'"},
        {R"({"op": "advance"})", "missing field 'us'"},
        {R"({"op": "advance", "us": -1})", "'us' must be an integer >= 0"},
        {R"({"op": "advance", "us": 1.5})", "'us' must be an integer"},
        {R"({"op": "advance", "us": "10"})", "'us' must be an integer"},
        {R"({"op": "user_alloc", "len": 4294967296})", "'len' must be at most"},
        {R"({"op": "user_write", "addr": 1, "hex": "abc"})", "odd number of hex digits"},
        {R"({"op": "user_write", "addr": 1, "hex": "zz"})", "not hex"},
        {R"({"op": "user_write", "addr": 4096, "hex": "00"})", "not writable"},
        {R"({"op": "user_read", "addr": 4096, "len": 1})", "not readable"},
        {R"({"op": "user_free", "addr": 4096})", "not the start of a live user block"},
        {R"({"op": "close", "handle": 99})", "unknown handle 99"},
        {R"({"op": "ioctl", "handle": 99, "code": 1})", "unknown handle 99"},
        {R"({"op": "read_result", "request": 5})", "unknown request 5"},
        {R"({"op": "flow_close", "flow": 12345})", "unknown flow"},
        {R"({"op": "send", "flow": 12345})", "unknown flow"},
        {R"({"op": "flow_open", "proto": "tcp", "direction": "out", "local": "10.0.0.1", "remote": "10.0.0.2:1", "pid": 1})",
         "'local' must be"},
        {R"({"op": "flow_open", "proto": "sctp", "direction": "out", "local": "10.0.0.1:1", "remote": "10.0.0.2:1", "pid": 1})",
         "'proto'"},
        {R"({"op": "flow_open", "proto": "udp", "direction": "up", "local": "10.0.0.1:1", "remote": "10.0.0.2:1", "pid": 1})",
         "'direction'"},
        {R"({"op": "flow_open", "proto": "udp", "direction": "out", "local": "10.0.0.1:1", "remote": "[::1]:1", "pid": 1})",
         "family"},
        {R"({"op": "fault", "after": 1})", "missing field 'api'"},
        {R"({"op": "fault", "api": "IoCreateDevice", "status": 0})", "must be a failure status"},
        {R"({"op": "fault", "api": "IoCreateDeviceSecure", "status": 259})", "must be a failure status"},
        {R"({"op": "fault", "api": "PsCreateSystemThread", "status": 1073741824})", "must be a failure status"},
        {R"({"op": "fault", "api": "FwpsFlowAssociateContext0", "status": 259})", "must be a failure status"},
        {R"({"op": "fault", "api": "FwpsFlowAssociateContext0", "status": 0})", "must be a failure status"},
        {R"({"op": "process_add", "pid": 4, "image": null, "short": "sixteen-chars-xx"})", "at most 15"},
        {R"({"op": "unload"})", "not loaded"},
    };
    int id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(host.io.write_raw(std::string(c.line) + "\n"));
        Json reply = Json::parse(host.io.read_line());
        EXPECT_EQ(reply["ok"], false);
        EXPECT_NE(reply.value("error", std::string()).find(c.error), std::string::npos) << reply.dump();
        Json after = call({{"op", "time"}, {"id", ++id}});
        EXPECT_TRUE(ok(after));
        EXPECT_EQ(after["id"], id);
    }
}

// Clients may use whatever JSON value they like as an id, so scalars, null, an array and an object
// are tried, with the largest unsigned 64-bit integer among them. Failed requests must carry the
// id as well, or a client could not match an error to its request.
TEST_F(ProtocolStdio, IdIsEchoedAsGiven) {
    for (Json id : {Json(0), Json("x"), Json(nullptr), Json::array({1, "two"}), Json({{"k", 1}}),
                    Json(18446744073709551615ULL), Json(-5), Json(2.5)}) {
        SCOPED_TRACE(id.dump());
        EXPECT_EQ(call({{"op", "time"}, {"id", id}})["id"], id);
        EXPECT_EQ(call({{"op", "no-such-op"}, {"id", id}})["id"], id);
    }
    // Tested with contains because indexing a missing key would add it as null and hide the
    // difference between no id and a null one.
    EXPECT_FALSE(call({{"op", "time"}}).contains("id"));
}

// JSON numbers that do not fit 64 bits (or carry a fraction) would come back rounded; a NUL would
// end the request early and the rest of the line would go unread.
TEST_F(ProtocolStdio, IdsComeBackAsWrittenAndANulMakesALineMalformed) {
    struct Case {
        std::string line;
        std::string reply_starts;
    } cases[] = {
        {R"({"op":"time","id":123456789012345678901234567890})", R"({"ok":true,"id":123456789012345678901234567890,)"},
        {R"({"id": -98765432109876543210 , "op":"time"})", R"({"ok":true,"id":-98765432109876543210,)"},
        {R"({"op":"no-such-op","id":18446744073709551616})", R"({"ok":false,"id":18446744073709551616,"error")"},
        {R"({"op":"time","id":1.50})", R"({"ok":true,"id":1.50,)"},
        {R"({"op":"time","id":1e3,"id":2.25e1})", R"({"ok":true,"id":2.25e1,)"},
        {R"({"op":"time","x":{"id":5e30},"id":"s"})", R"({"ok":true,"id":"s",)"},
        {std::string(R"({"op":"time"})") + '\0' + "garbage",
         R"({"ok":false,"error":"malformed request: the line holds a NUL)"},
        {std::string(R"({"op":"time","id":1)") + '\0' + "}", R"({"ok":false,"error":"malformed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(host.io.write_raw(c.line + "\n"));
        std::string reply = host.io.read_line();
        EXPECT_EQ(reply.substr(0, c.reply_starts.size()), c.reply_starts) << reply;
        EXPECT_TRUE(Json::accept(reply)) << reply;
    }
    EXPECT_TRUE(ok(call({{"op", "time"}})));
}

// A fault that "succeeds" made the stand-in report success for work never done, and the load then
// crashed the host; such a fault is refused, and a real failure still fails the load.
TEST_F(ProtocolStdio, OnlyFailingFaultsAreArmed) {
    EXPECT_FALSE(ok(call({{"op", "fault"}, {"api", "IoCreateDevice"}, {"status", 0}})));
    // The load's own result is in "status", apart from "ok", which tells whether the host accepted
    // the request.
    EXPECT_EQ(must({{"op", "load"}})["status"], 0u) << "the refused fault was not armed";
    // A second load is refused while the driver is loaded, so it has to go before the failing load
    // can be tried.
    must({{"op", "unload"}});
    // 0x80000005 has the top bit set and so counts as a failure, which lets the fault be armed. It
    // must be armed before the load, as that is when the driver creates its device.
    must({{"op", "fault"}, {"api", "IoCreateDevice"}, {"status", 0x80000005u}});
    EXPECT_NE(must({{"op", "load"}})["status"], 0u);
    EXPECT_TRUE(ok(call({{"op", "time"}})));
}

// STATUS_OBJECT_NAME_EXISTS is the association's answer for a flow that holds a context already:
// the driver takes it quietly and frees its context, where a failure is reported. Either way the
// flow's context is not left behind.
TEST_F(ProtocolStdio, AnAssociationFaultBehavesAsItsStatus) {
    struct Case {
        uint64_t status;
        bool reported;  // the driver's error line
    } cases[] = {{0x40000000u, false}, {0xC0000001u, true}, {0xC000009Au, true}};
    must({{"op", "load"}});
    Json pool = must({{"op", "pool"}})["tags"];
    uint16_t port = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        must({{"op", "fault"}, {"api", "FwpsFlowAssociateContext0"}, {"status", c.status}});
        uint64_t since = must({{"op", "debug_log"}})["next"];
        Json flow = must({{"op", "flow_open"},
                          {"proto", "tcp"},
                          {"direction", "out"},
                          {"local", "10.0.0.1:" + std::to_string(++port)},
                          {"remote", "10.0.0.2:80"},
                          {"pid", 9}});
        EXPECT_EQ(must({{"op", "pool"}})["tags"], pool);
        std::string log = must({{"op", "debug_log"}, {"since", since}})["lines"].dump();
        char expected[48];
        std::snprintf(expected, sizeof expected, "fail to associate context[0x%08llx]",
                      static_cast<unsigned long long>(c.status));
        EXPECT_EQ(log.find(expected) != std::string::npos, c.reported) << log;
        EXPECT_EQ(log.find("fail to associate") != std::string::npos, c.reported) << log;
        must({{"op", "flow_close"}, {"flow", flow["flow"]}});
        must({{"op", "faults_clear"}});
    }
    EXPECT_EQ(must({{"op", "unload"}})["clean"], true);
    EXPECT_EQ(must({{"op", "pool"}})["tags"], Json::object());
}

// Two separate limits guard the parser, one on line length and one on nesting depth. Each input is
// built to trip one of them, and the host must go on serving afterwards.
TEST_F(ProtocolStdio, OverlongAndDeepLinesAreRefused) {
    // The padding alone is 1 << 20 = 1048576 characters, exactly the limit, so the JSON around it
    // takes the line over.
    std::string huge = R"({"op": "time", "pad": ")" + std::string(1 << 20, 'a') + "\"}\n";
    ASSERT_TRUE(host.io.write_raw(huge));
    Json reply = Json::parse(host.io.read_line());
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply["error"].get<std::string>().find("longer than 1048576 bytes"), std::string::npos);

    // 100000 brackets stay far below the length limit, so the depth check has to catch this one.
    // The brackets are not closed either, yet the error must name the depth, so the depth is
    // judged before the parser gets to the end of the line.
    ASSERT_TRUE(host.io.write_raw(R"({"op": "time", "id": )" + std::string(100000, '[') + "\n"));
    reply = Json::parse(host.io.read_line());
    EXPECT_NE(reply["error"].get<std::string>().find("nests deeper"), std::string::npos);
    EXPECT_TRUE(ok(call({{"op", "time"}})));
}

// Reading the time twice gives the same value, so serving requests does not itself move the clock.
TEST_F(ProtocolStdio, VirtualClockMovesOnlyByAdvance) {
    EXPECT_EQ(must({{"op", "time"}})["system_time"], kVirtualStart);
    EXPECT_EQ(must({{"op", "time"}})["system_time"], kVirtualStart);
    // system_time counts units of 100 ns, ten to a microsecond, so 1500 us adds 15000.
    EXPECT_EQ(must({{"op", "advance"}, {"us", 1500}})["system_time"], kVirtualStart + 15000);
    EXPECT_EQ(must({{"op", "advance"}, {"us", 0}})["system_time"], kVirtualStart + 15000);
    // 2^64 - 1 microseconds times ten does not fit in 64 bits. The request must be refused, as a
    // wrapped product would set the clock to a wrong time.
    EXPECT_FALSE(ok(call({{"op", "advance"}, {"us", 18446744073709551615ULL}})));
}

// Starts its own host because the clock is chosen on the command line. Real time cannot be pushed
// forward by request, so advance is an error here.
TEST(ProtocolStdioRealClock, AdvanceIsRefused) {
    HostProcess host({"--stdio", "--clock", "real"});
    Json reply = host.call({{"op", "advance"}, {"us", 10}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply["error"].get<std::string>().find("virtual clock"), std::string::npos);
    uint64_t t1 = host.call({{"op", "time"}})["system_time"];
    EXPECT_GT(t1, kVirtualStart);
}

TEST_F(ProtocolStdio, LoadReadsBackDefaultConfigurationAndUnloadsClean) {
    uint64_t h = open_controller();
    Json cfg = must({{"op", "ioctl"}, {"handle", h}, {"code", kRxGetCfg}, {"out_len", 24}});
    EXPECT_EQ(cfg["status"], 0u);
    EXPECT_EQ(cfg["information"], 24u);
    EXPECT_EQ(cfg["out"], default_rx_cfg());

    // A null output is not read back.
    Json null_out = must({{"op", "ioctl"}, {"handle", h}, {"code", kRxGetCfg}, {"out_len", 24}, {"out_null", true}});
    EXPECT_NE(null_out["status"], 0u);
    EXPECT_FALSE(null_out.contains("out"));

    EXPECT_EQ(must({{"op", "irp"}, {"handle", h}, {"major", 9}})["status"], 0u);
    EXPECT_FALSE(ok(call({{"op", "load"}})));
    must({{"op", "close"}, {"handle", h}});
    EXPECT_FALSE(ok(call({{"op", "close"}, {"handle", h}})));
    Json unload = must({{"op", "unload"}});
    EXPECT_EQ(unload["clean"], true) << unload.dump();
    EXPECT_EQ(must({{"op", "pool"}})["tags"], Json::object());

    Json log = must({{"op", "debug_log"}});
    ASSERT_GT(log["lines"].size(), 0u);
    EXPECT_EQ(log["next"], log["lines"].size());
    EXPECT_EQ(log["dropped"], 0u);
    Json tail = must({{"op", "debug_log"}, {"since", log["next"]}});
    EXPECT_EQ(tail["lines"], Json::array());
    EXPECT_EQ(tail["next"], log["next"]);
    Json two = must({{"op", "debug_log"}, {"since", 1}, {"limit", 2}});
    ASSERT_EQ(two["lines"].size(), std::min<size_t>(2, log["lines"].size() - 1)) << two.dump();
    EXPECT_EQ(two["lines"][0], log["lines"][1]);
    EXPECT_EQ(two["next"], 1 + two["lines"].size());
    EXPECT_FALSE(call({{"op", "debug_log"}, {"limit", 65537}})["ok"]) << "a limit past the ring";
    Json asserts = must({{"op", "asserts"}});
    EXPECT_EQ(asserts["asserts"], Json::array());
    EXPECT_EQ(asserts["next"], 0u);
}

// ioctl_user: the user writes go first, the call, then the reads, in one request; a write refused
// stops the request before the call.
TEST_F(ProtocolStdio, IoctlUserWritesCallsAndReadsInOneRequest) {
    uint64_t h = open_controller();
    uint64_t block = must({{"op", "user_alloc"}, {"len", 24}})["addr"];
    std::string changed = "00000000" + default_rx_cfg().substr(8);
    Json set = must({{"op", "ioctl_user"},
                     {"handle", h},
                     {"code", kRxSetCfg},
                     {"in_addr", block},
                     {"in_len", 24},
                     {"out_null", true},
                     {"writes", {{{"addr", block}, {"hex", changed}}}},
                     {"reads", {{{"addr", block}, {"len", 4}}}}});
    EXPECT_EQ(set["status"], 0u);
    EXPECT_EQ(set["reads"], Json::array({"00000000"}));
    Json get = must({{"op", "ioctl_user"},
                     {"handle", h},
                     {"code", kRxGetCfg},
                     {"out_addr", block},
                     {"out_len", 24},
                     {"writes", {{{"addr", block}, {"hex", std::string(48, 'a')}}}},
                     {"reads", {{{"addr", block}, {"len", 24}}, {{"addr", block + 20}, {"len", 4}}}}});
    EXPECT_EQ(get["reads"], Json::array({changed, changed.substr(40)}));

    Json refused = call({{"op", "ioctl_user"},
                         {"handle", h},
                         {"code", kRxSetCfg},
                         {"in_addr", block},
                         {"in_len", 24},
                         {"out_null", true},
                         {"writes", {{{"addr", block}, {"hex", default_rx_cfg()}}, {{"addr", 4096}, {"hex", "00"}}}}});
    EXPECT_FALSE(ok(refused)) << refused.dump();
    EXPECT_EQ(must({{"op", "ioctl"}, {"handle", h}, {"code", kRxGetCfg}, {"out_len", 24}})["out"], changed)
        << "the call was not made";
    EXPECT_FALSE(ok(call({{"op", "ioctl_user"}, {"handle", h}, {"code", kRxGetCfg}, {"reads", "all"}})));
}

// What the verifier raises while the driver runs is there to ask for, not only on stderr: a listing
// with no filter fails the driver's assertion, which comes back as a record of kind "assertion".
TEST_F(ProtocolStdio, ViolationsRaisedOutsideAnUnloadAreReported) {
    // The list starts empty with its cursor at 0, so the record found below must come from the
    // listing request.
    Json none = must({{"op", "violations"}});
    EXPECT_EQ(none["violations"], Json::array());
    EXPECT_EQ(none["next"], 0u);
    uint64_t h = open_controller();
    constexpr uint64_t kRxList = 0x00220187;
    // The failed assertion does not fail the request: the status is still 0, and the violations op
    // is where the problem shows.
    EXPECT_EQ(must({{"op", "ioctl"}, {"handle", h}, {"code", kRxList}, {"out_len", 8}})["status"], 0u);
    Json got = must({{"op", "violations"}, {"since", 0}});
    ASSERT_EQ(got["violations"].size(), 1u) << got.dump();
    EXPECT_EQ(got["violations"][0]["kind"], "assertion");
    // A partial match, so whatever follows the file name in the text is left free.
    EXPECT_NE(got["violations"][0]["text"].get<std::string>().find(
                  "Assertion failed: !d2list_empty(&Tervane_flt.rx_filters_in_use), file rx_filter.cpp"),
              std::string::npos);
    EXPECT_EQ(got["next"], 1u);
    Json later = must({{"op", "violations"}, {"since", got["next"]}});
    EXPECT_EQ(later["violations"], Json::array());
    EXPECT_EQ(later["next"], 1u);
    // A cursor beyond the end comes back as the real count, 1, not as the 99 that was sent.
    EXPECT_EQ(must({{"op", "violations"}, {"since", 99}})["next"], 1u);
}

// Buffers can be given inline as hex or as addresses from user_alloc. Both ways must reach the
// driver with the same result, and a bad address must be reported as the ioctl's status.
TEST_F(ProtocolStdio, IoctlBuffersByAddressAndProbeFailures) {
    uint64_t h = open_controller();
    uint64_t out = must({{"op", "user_alloc"}, {"len", 24}})["addr"];
    Json by_addr = must({{"op", "ioctl"}, {"handle", h}, {"code", kRxGetCfg}, {"out_addr", out}, {"out_len", 24}});
    EXPECT_EQ(by_addr["status"], 0u);
    // With out_addr the driver writes into the caller's block, so the reply carries no data and
    // the bytes are fetched with user_read.
    EXPECT_FALSE(by_addr.contains("out"));
    EXPECT_EQ(must({{"op", "user_read"}, {"addr", out}, {"len", 24}})["hex"], default_rx_cfg());

    // A configuration written inline reads back; an address outside user memory fails its probe.
    std::string cfg = "01020304050607080900000000000000000000000a0b0c0d";
    EXPECT_EQ(must({{"op", "ioctl"}, {"handle", h}, {"code", kRxSetCfg}, {"in", cfg}})["status"], 0u);
    EXPECT_EQ(must({{"op", "ioctl"}, {"handle", h}, {"code", kRxGetCfg}, {"out_len", 24}})["out"], cfg);
    // The request itself is well formed, so the host accepts it and the failure appears in
    // "status". The next check shows that the failed set left the earlier configuration as it was.
    Json bad = must({{"op", "ioctl"}, {"handle", h}, {"code", kRxSetCfg}, {"in_addr", 4096}, {"in_len", 24}});
    EXPECT_EQ(bad["status"], kStatusAccessViolation);
    EXPECT_EQ(must({{"op", "ioctl"}, {"handle", h}, {"code", kRxGetCfg}, {"out_len", 24}})["out"], cfg);
    // Giving both an inline input and an input address is ambiguous, so the request is refused
    // before the question of which to use arises.
    EXPECT_FALSE(ok(call({{"op", "ioctl"}, {"handle", h}, {"code", kRxSetCfg}, {"in", cfg}, {"in_addr", out}})));
}

// A new block reads as zeros: 16 bytes give 32 '0' digits.
TEST_F(ProtocolStdio, UserMemoryRoundTrip) {
    uint64_t a = must({{"op", "user_alloc"}, {"len", 16}})["addr"];
    EXPECT_EQ(must({{"op", "user_read"}, {"addr", a}, {"len", 16}})["hex"], std::string(32, '0'));
    // Writes three bytes at offset 2, in mixed case. Reading six bytes from the start gives 00 00,
    // then 00 ff a5, then an untouched 00, with the digits in lower case.
    must({{"op", "user_write"}, {"addr", a + 2}, {"hex", "00FFa5"}});
    EXPECT_EQ(must({{"op", "user_read"}, {"addr", a}, {"len", 6}})["hex"], "000000ffa500");
    // A read of length 0 in a live block is valid and gives an empty string.
    EXPECT_EQ(must({{"op", "user_read"}, {"addr", a}, {"len", 0}})["hex"], "");
    must({{"op", "user_free"}, {"addr", a}});
    // After the free, the old address can neither be read nor freed again.
    EXPECT_FALSE(ok(call({{"op", "user_read"}, {"addr", a}, {"len", 1}})));
    EXPECT_FALSE(ok(call({{"op", "user_free"}, {"addr", a}})));
}

// With no packet to deliver the read stays pending, and its "request" number is what read_result
// asks about later. Closing the handle must complete it as cancelled, or the request would be left
// waiting for good.
TEST_F(ProtocolStdio, PendingReadIsCancelledByClose) {
    uint64_t h = open_controller();
    Json r = must({{"op", "read"}, {"handle", h}, {"len", 3076}});
    ASSERT_EQ(r["status"], kStatusPending) << r.dump();
    EXPECT_FALSE(r.contains("data"));
    Json pending = must({{"op", "read_result"}, {"request", r["request"]}});
    EXPECT_EQ(pending["done"], false);
    // A pending request has no final status yet, so the field is left out until "done" is true.
    EXPECT_FALSE(pending.contains("status"));
    must({{"op", "close"}, {"handle", h}});
    Json done = must({{"op", "read_result"}, {"request", r["request"]}});
    EXPECT_EQ(done["done"], true);
    EXPECT_EQ(done["status"], kStatusCancelled);
    EXPECT_EQ(done["information"], 0u);
    // The full 3076-byte buffer comes back, two hex digits per byte, although "information" says
    // that 0 bytes were filled. Clients must go by "information", not by the length of "data".
    EXPECT_EQ(done["data"].get<std::string>().size(), 2u * 3076);
}

TEST_F(ProtocolStdio, ProcessesFaultsAndEngine) {
    must({{"op", "process_add"}, {"pid", 4242}, {"image", "\\Device\\HarddiskVolume2\\app.exe"}, {"short", "app.exe"}});
    must({{"op", "process_add"}, {"pid", 7}, {"image", nullptr}, {"short", "System"}});
    // The first pool allocation fails: the load fails, leaving nothing behind.
    must({{"op", "fault"}, {"api", "ExAllocatePoolWithTag"}});
    Json load = must({{"op", "load"}});
    EXPECT_NE(load["status"], 0u);
    EXPECT_EQ(must({{"op", "engine"}})["engine_open"], false);
    must({{"op", "faults_clear"}});
    EXPECT_EQ(must({{"op", "load"}})["status"], 0u);
    Json engine = must({{"op", "engine"}});
    EXPECT_EQ(engine["engine_open"], true);
    EXPECT_EQ(engine["sublayers"].size(), 1u);
    ASSERT_FALSE(engine["callouts"].empty());
    for (const char* k : {"id", "key", "layer", "name", "description"})
        EXPECT_TRUE(engine["callouts"][0].contains(k)) << k;
    for (const char* k : {"key", "name", "description", "weight"}) EXPECT_TRUE(engine["sublayers"][0].contains(k)) << k;
    ASSERT_FALSE(engine["filters"].empty());
    for (const char* k : {"id", "layer", "sublayer", "weight", "action", "callout_key", "raw_context", "name",
                          "description", "conditions"})
        EXPECT_TRUE(engine["filters"][0].contains(k)) << k;
}

TEST_F(ProtocolStdio, FlowsPacketsAndWire) {
    must({{"op", "load"}});
    Json f = must({{"op", "flow_open"},
                   {"proto", "udp"},
                   {"direction", "out"},
                   {"local", "10.0.0.1:5000"},
                   {"remote", "10.0.0.2:53"},
                   {"pid", 99}});
    EXPECT_TRUE(f["flow"].is_number_integer());
    EXPECT_TRUE(f["flow_handle"].is_number_integer());
    Json sent = must({{"op", "send"}, {"flow", f["flow"]}, {"payload", 100}, {"count", 3}});
    EXPECT_EQ(sent["permitted"], 3u);
    EXPECT_EQ(sent["blocked"], 0u);
    EXPECT_EQ(sent["absorbed"], 0u);
    Json got = must({{"op", "recv"}, {"flow", f["flow"]}, {"payload", 10}, {"priority", 3}});
    EXPECT_EQ(got["permitted"], 1u);
    must({{"op", "advance"}, {"us", 10}});
    Json wire = must({{"op", "wire"}});
    ASSERT_EQ(wire["packets"].size(), 4u);
    EXPECT_EQ(wire["next"], 4u);
    const Json& out = wire["packets"][0];
    EXPECT_EQ(out["dir"], "out");
    EXPECT_EQ(out["flow"], f["flow"]);
    EXPECT_EQ(out["length"], 108u);
    EXPECT_EQ(out["priority"], 0u);
    EXPECT_EQ(out["injected"], false);
    EXPECT_EQ(out["time"], kVirtualStart);
    EXPECT_EQ(wire["packets"][3]["dir"], "in");
    EXPECT_EQ(wire["packets"][3]["length"], 18u);
    EXPECT_EQ(must({{"op", "wire"}, {"since", 4}})["packets"], Json::array());
    must({{"op", "flow_close"}, {"flow", f["flow"]}});
    EXPECT_FALSE(ok(call({{"op", "send"}, {"flow", f["flow"]}})));

    Json tcp6 = must({{"op", "flow_open"},
                      {"proto", 6},
                      {"direction", "in"},
                      {"local", "[fe80::1]:443"},
                      {"remote", "[fe80::2]:50000"},
                      {"pid", 99}});
    EXPECT_EQ(must({{"op", "send"}, {"flow", tcp6["flow"]}, {"tcp_header", 32}})["permitted"], 1u);
    EXPECT_EQ(must({{"op", "recv"}, {"flow", tcp6["flow"]}, {"chain", {100, 200}}})["permitted"], 1u);
    Json w = must({{"op", "wire"}, {"since", 4}});
    ASSERT_GE(w["packets"].size(), 2u);
    EXPECT_EQ(w["packets"][0]["length"], 32u);
}

// The low-queue worker only runs when the clock moves: held packets leave one per interval.
TEST_F(ProtocolStdio, AdvanceWakesTheWorkerThatSendsHeldPackets) {
    uint64_t h = open_controller();
    uint64_t ids = must({{"op", "user_alloc"}, {"len", 16}})["addr"];
    FLT_SET_IN in = {};
    in.item_count = 1;
    in.items[0].add = 1;
    in.items[0].kinds = FLT_KIND_RX | FLT_KIND_TX_LOWQ;
    in.items[0].rule.flags =
        RULE_VALID | RULE_HAS_PROTOCOL | RULE_IP_FAMILY_V4 << RULE_IP_FAMILY_SHIFT | 2u << RULE_TRANSPORT_SHIFT;
    FLT_SET_OUT out = {};
    out.results[0].rx_id_addr = ids;
    out.results[0].tx_lowq_id_addr = ids + 8;
    uint64_t out_addr = must({{"op", "user_alloc"}, {"len", sizeof out}})["addr"];
    must({{"op", "user_write"}, {"addr", out_addr}, {"hex", hex_of(&out, sizeof out)}});
    Json set = must({{"op", "ioctl"},
                     {"handle", h},
                     {"code", GEN_TERVANE_FLTS_SET},
                     {"in", hex_of(&in, sizeof in)},
                     {"out_addr", out_addr},
                     {"out_len", sizeof out}});
    ASSERT_EQ(set["status"], 0u) << set.dump();

    Json f = must({{"op", "flow_open"},
                   {"proto", "udp"},
                   {"direction", "out"},
                   {"local", "10.0.0.1:5000"},
                   {"remote", "10.0.0.2:53"},
                   {"pid", 99}});
    uint64_t wire0 = must({{"op", "wire"}})["next"];
    Json sent = must({{"op", "send"}, {"flow", f["flow"]}, {"payload", 10}, {"count", 3}});
    EXPECT_EQ(sent["absorbed"], 3u) << sent.dump();
    auto injected = [&] {
        size_t n = 0;
        Json wire = must({{"op", "wire"}, {"since", wire0}});
        for (const Json& p : wire["packets"]) n += p["injected"] == true;
        return n;
    };
    EXPECT_EQ(injected(), 0u) << "nothing leaves while time stands still";
    must({{"op", "advance"}, {"us", 64000}});  // one default interval: 64 ms
    EXPECT_EQ(injected(), 1u);
    must({{"op", "advance"}, {"us", 128000}});
    EXPECT_EQ(injected(), 3u);
}

TEST(ProtocolScript, RunsRequestsAndPrintsReplies) {
    TempDir dir;
    std::string path = dir.path + "/requests.jsonl";
    std::ofstream(path)
        << "# a comment\n\n{\"op\": \"time\", \"id\": 1}\n{bad\n{\"op\": \"quit\"}\n{\"op\": \"time\"}\n";
    HostProcess host({"--script", path});
    Json first = Json::parse(host.io.read_line());
    EXPECT_EQ(first["id"], 1);
    EXPECT_EQ(first["system_time"], kVirtualStart);
    EXPECT_EQ(Json::parse(host.io.read_line())["ok"], false);
    EXPECT_EQ(Json::parse(host.io.read_line())["ok"], true);
    bool eof = false;
    host.io.read_line(&eof);
    EXPECT_TRUE(eof) << "requests after quit are not served";
    EXPECT_EQ(host.wait_exit(), 0);

    HostProcess missing({"--script", dir.path + "/none"});
    EXPECT_EQ(missing.wait_exit(), 2);
}

// A script's line is measured while it is read: an overlong one is refused without being held
// whole, and the script goes on. A NUL makes a line malformed here too.
TEST(ProtocolScript, OverlongLinesAreRefusedWhileReading) {
    TempDir dir;
    std::string path = dir.path + "/long.jsonl";
    constexpr size_t kLine = 64u << 20;
    {
        std::ofstream f(path, std::ios::binary);
        f << "{\"op\": \"time\", \"pad\": \"" << std::string(kLine, 'a') << "\"}\n";
        f << std::string("{\"op\": \"time\"}") << '\0' << "x\n";
        f << "{\"op\": \"time\", \"id\": 2}";  // the last line has no line end
    }
    // The same script without the long line, for the host's own resident size.
    std::string short_path = dir.path + "/short.jsonl";
    std::ofstream(short_path) << "{\"op\": \"time\"}\n{\"op\": \"time\", \"id\": 2}";
    HostProcess baseline({"--script", short_path});
    EXPECT_EQ(Json::parse(baseline.io.read_line())["ok"], true);
    EXPECT_EQ(baseline.wait_exit(), 0);

    HostProcess host({"--script", path});
    Json refused = Json::parse(host.io.read_line());
    EXPECT_NE(refused.value("error", std::string()).find("longer than 1048576 bytes"), std::string::npos)
        << refused.dump();
    Json nul = Json::parse(host.io.read_line());
    EXPECT_NE(nul.value("error", std::string()).find("NUL"), std::string::npos) << nul.dump();
    EXPECT_EQ(Json::parse(host.io.read_line())["id"], 2);
    EXPECT_EQ(host.wait_exit(), 0);
    // Holding the line whole would take at least its size.
    EXPECT_LT(host.max_rss_kb() - baseline.max_rss_kb(), static_cast<long>(kLine / 1024 / 2))
        << "resident kB: " << host.max_rss_kb() << " against " << baseline.max_rss_kb();
}

// Each signal ends its host, so a new one is started per round. The driver is loaded first, so the
// stop has to deal with a running driver too.
TEST(ProtocolStdioSignals, StopSignalsEndServingCleanly) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        HostProcess host({"--stdio"});
        ASSERT_EQ(host.call({{"op", "load"}})["status"], 0u);
        host.signal(sig);
        // Input stays open, so the signal and not the end of input must be what stops the host.
        // Exit code 0 shows an orderly stop, as a process killed by the signal would not return
        // it.
        EXPECT_EQ(host.wait_exit(/*close_input=*/false), 0);
    }
}

TEST(ProtocolCommandLine, HelpAndUsageErrors) {
    HostProcess help({"--help"});
    std::string text;
    for (bool eof = false; !eof;) text += help.io.read_line(&eof) + "\n";
    for (const char* opt : {"--stdio", "--listen PATH", "--script FILE", "--demo", "--clock virtual", "--clock real",
                            "--backend sim", "--backend linux", "--queue N", "--interface IF", "--queue-maxlen N"})
        EXPECT_NE(text.find(opt), std::string::npos) << opt;
    EXPECT_EQ(help.wait_exit(), 0);
    for (std::vector<std::string> args : {std::vector<std::string>{},
                                          {"--bogus"},
                                          {"--stdio", "--demo"},
                                          {"--stdio", "--clock", "sundial"},
                                          {"--script"},
                                          {"--listen", "--stdio"},
                                          {"--listen="}}) {
        // (--listen alone serves the default socket, so it is no usage error.)
        HostProcess bad(args);
        EXPECT_EQ(bad.wait_exit(), 2);
    }
}

TEST(ProtocolCommandLine, BackendChoiceAndItsOptions) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--stdio", "--backend", "abacus"}, "unknown backend 'abacus'"},
        {{"--stdio", "--backend"}, "--backend needs"},
        {{"--stdio", "--backend", "linux", "--clock", "virtual"}, "real clock"},
        {{"--demo", "--backend", "linux", "--duration", "1"}, "--duration needs"},
        {{"--demo", "--backend", "linux", "--queue", "3"}, "go with --backend linux"},
        {{"--stdio", "--queue", "3"}, "go with --backend linux"},
        {{"--stdio", "--interface", "eth0"}, "go with --backend linux"},
        {{"--stdio", "--backend", "linux", "--queue", "65536"}, "queue number from 0 to 65535"},
        {{"--stdio", "--backend", "linux", "--queue", "-1"}, "queue number from 0 to 65535"},
        {{"--stdio", "--backend", "linux", "--queue-maxlen", "0"}, "length from 1"},
        {{"--stdio", "--backend", "linux", "--queue-maxlen", "99999999999"}, "length from 1"},
        {{"--stdio", "--backend", "linux", "--interface", ""}, "needs an interface name"},
        {{"--stdio", "--queues", "2"}, "go with --backend linux"},
        {{"--stdio", "--backend", "linux", "--queues", "4", "--hold-queue", "3"}, "outside the examined queues"},
        {{"--stdio", "--backend", "linux", "--queues", "0"}, "--queues needs 'auto' or a count from 1 to 64"},
        {{"--stdio", "--backend", "linux", "--queues", "65"}, "--queues needs 'auto' or a count from 1 to 64"},
        {{"--stdio", "--backend", "linux", "--queues", "many"}, "--queues needs 'auto' or a count from 1 to 64"},
#ifndef MIRLTS_HAVE_LINUX_BACKEND
        {{"--stdio", "--backend", "linux"}, "no linux backend"},
        {{"--demo", "--backend", "linux"}, "no linux backend"},
#endif
    };
    for (const Case& c : cases) {
        std::string cmd;
        for (const auto& a : c.args) cmd += a + " ";
        SCOPED_TRACE(cmd);
        HostProcess bad(c.args);
        EXPECT_EQ(bad.wait_exit(), 2);
        std::string err;
        for (bool eof = false; !eof;) err += bad.err.read_line(&eof) + "\n";
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
    }
    // The simulated host is the default and says so by serving the made-up ops.
    HostProcess sim({"--stdio", "--backend", "sim"});
    EXPECT_EQ(sim.call({{"op", "flow_open"},
                        {"proto", "udp"},
                        {"direction", "out"},
                        {"local", "10.0.0.1:1"},
                        {"remote", "10.0.0.2:2"},
                        {"pid", 1}})["ok"],
              true);
    EXPECT_EQ(sim.wait_exit(), 0);
}

}  // namespace
}  // namespace protocol_test
