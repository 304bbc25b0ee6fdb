// The command words shared by the prompt and the rules file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "controller/commands.h"
#include "controller/shell.h"

namespace {

using namespace mirlts::ctl;

// Runs command lines through the parse functions of commands.h and checks the structs they give,
// the text formatted back from them, or the CommandError thrown. The parsers take words and not
// raw text, so each line is split here first. The tests use no driver or controller and share no
// state, so their order does not matter.
std::vector<std::string> words(const std::string& line) { return split_words(line); }

// The lines must already be in the formatter's own form: its word order, and v4 or v6 spelled out
// where no address shows the family. A line that leaves the family out would parse, but print back
// with v4 added and fail the text check.
TEST(CommandWords, FilterCommandsReadBackAsWritten) {
    // Every kind and option: the formatted command parses to the same filter.
    const char* lines[] = {
        "rx tcp remote 10.0.0.2:443",
        "rx udp v6 local-port 53",
        "lowq tcp remote [2001:db8::2]:80 local 2001:db8::1",
        "lowq v4",
        "tx-prio 6 udp v4 local-port 5353 tag",
        "tx-prio 2 tcp v4 remote-port 22",
        "statis pid 1234 tcp remote 203.0.113.5:443 nic",
        "statis pid 7 udp v6",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        FilterCommand a = parse_filter_command(words(line));
        EXPECT_EQ(format_filter_command(a.kind, a.rule), line);
        FilterCommand b = parse_filter_command(words(format_filter_command(a.kind, a.rule)));
        EXPECT_EQ(b.kind, a.kind);
        EXPECT_EQ(b.rule, a.rule);
    }
}

// With ForFlows a statis line may leave out pid and protocol, and an rx line its protocol, which
// then stays unset in the rule. Naming them, as in 'statis pid 5 tcp', is an error in this mode.
TEST(CommandWords, ApplicationActionsTakeTheirEndsFromTheFlow) {
    FilterCommand s = parse_filter_command(words("statis nic"), FilterWords::ForFlows);
    EXPECT_EQ(s.kind, FLT_KIND_STATIS);
    EXPECT_TRUE(s.rule.count_nic);
    EXPECT_FALSE(s.rule.transport);
    EXPECT_EQ(parse_filter_command(words("rx remote-port 443"), FilterWords::ForFlows).rule.remote_port, 443);
    EXPECT_THROW(parse_filter_command(words("statis pid 5 tcp"), FilterWords::ForFlows), CommandError);
    // A driver line still needs its pid and protocol.
    EXPECT_THROW(parse_filter_command(words("statis tcp")), CommandError);
    EXPECT_THROW(parse_filter_command(words("rx remote 10.0.0.2")), CommandError);
}

TEST(CommandWords, RatesAndTheirBudget) {
    // The suffixes are decimal, and "/s" is required. "0/s" is a rate of zero, which differs from
    // nullopt, the answer for text that is no rate or does not fit 64 bits.
    struct Case {
        const char* text;
        std::optional<uint64_t> bytes;
    } cases[] = {
        {"500k/s", 500000},       {"2M/s", 2000000},
        {"1500/s", 1500},         {"0/s", 0},
        {"500k", std::nullopt},   {"k/s", std::nullopt},
        {"/s", std::nullopt},     {"1.5M/s", std::nullopt},
        {"0x10/s", std::nullopt}, {"5G/s", std::nullopt},
        {"-1/s", std::nullopt},   {"18446744073709551615k/s", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_rate(c.text), c.bytes);
    }
    // The budget is rate x window: 500000 bytes/s over 0.5 s gives 250000 bytes.
    ThrottleCommand t = parse_throttle_command(words("throttle window=500ms rate=500k/s step=5"));
    EXPECT_EQ(t.budget, 250000u);
    EXPECT_EQ(t.rate, 500000u);
    // The budget of a short window at a low rate rounds down; none at all is refused.
    EXPECT_EQ(parse_throttle_command(words("throttle window=3ms rate=1k/s step=5")).budget, 3u);
    // 999/s over 1 ms is 0.999 byte, which comes to nothing and is refused. 18446744073709M/s
    // still fits 64 bits as a rate, so it is the multiplication by the window that must catch the
    // overflow.
    struct Bad {
        const char* line;
        const char* error;
    } bad[] = {
        {"throttle window=1ms rate=999/s step=5", "rate x window is less than one byte"},
        {"throttle window=1s rate=1k/s budget=10 step=5", "give budget or rate, not both"},
        {"throttle window=1s step=5", "window, budget (or rate) and step are needed"},
        {"throttle window=1s rate=fast step=5", "'fast' is not a rate; give bytes per second: 500k/s, 2M/s, 1500/s"},
        {"throttle window=100000s rate=18446744073709M/s step=5", "rate x window does not fit a 64-bit budget"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.line);
        try {
            parse_throttle_command(words(b.line));
            ADD_FAILURE() << "accepted";
        } catch (const CommandError& e) {
            EXPECT_STREQ(e.what(), b.error);
            EXPECT_EQ(e.command, "throttle");
        }
    }
}

TEST(CommandWords, ThrottleReadsBackFromItsRecord) {
    ThrottleCommand t = parse_throttle_command(words("throttle window=500ms budget=250000 step=5 interval=20ms"));
    std::string text = format_throttle_command(t.record());
    EXPECT_EQ(text, "throttle window=500ms budget=250000 step=5 interval=20ms aux=2ms sample=3s max=522000 min=150000");
    ThrottleCommand back = parse_throttle_command(words(text));
    // The bytes are compared, any padding included, so record() has to fill the whole struct the
    // same way each time.
    TX_THROTTLE_CFG a = t.record(), b = back.record();
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(CommandWords, RxCfgSetChangesOnlyItsFields) {
    RxCfgFields f;
    f.base_rate = 77;
    parse_rx_cfg_set(words("rx-cfg set slot_code=3 span_units=255")).apply(f);
    EXPECT_EQ(f.slot_code, 3u);
    EXPECT_EQ(f.span_units, 255);
    EXPECT_EQ(f.base_rate, 77u);
    // slot_code has three bits, so 7 is its largest value; 8 is refused here and not cut down.
    EXPECT_THROW(parse_rx_cfg_set(words("rx-cfg set slot_code=8")), CommandError);
    EXPECT_THROW(parse_rx_cfg_set(words("rx-cfg set bogus=1")), CommandError);
    EXPECT_THROW(parse_rx_cfg_set(words("rx-cfg set")), CommandError);
    EXPECT_EQ(parse_tx_cfg_set(words("tx-cfg set 0x10")), 0x10u);
    EXPECT_THROW(parse_tx_cfg_set(words("tx-cfg set 0x100000000")), CommandError);
}

}  // namespace
