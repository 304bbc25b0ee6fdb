// The rules file: what each kind of line means, and every error named FILE:LINE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/rules.h"

namespace {

using namespace mirlts::agent;
using mirlts::ctl::IpAddr;
using mirlts::ctl::Proto;

// One file holds every kind of line, so the test also shows how rules are numbered and cleaned up.
// A rule's line is its place in the file, counted from 1, while its index counts rules alone.
TEST(AgentRules, EachKindOfLine) {
    ParsedRules p = parse_rules(
        "# a comment\n"
        "\n"
        "rx tcp remote 10.0.0.2:443   # high queue for the mirror\n"
        "throttle window=1s \\\n"
        "    rate=500k/s step=5\n"
        "app name=backup* uid=1000 lowq tcp\n"
        "app exe=/usr/bin/voice unit=voice.service tx-prio 6 tag\n"
        "app name=viewer statis nic\n"
        "rx-cfg set slot_code=3\n"
        "tx-cfg set 0x10\n"
        "statis pid 12 udp\n",
        "rules.conf");
    ASSERT_TRUE(p.ok()) << ::testing::PrintToString(p.errors);
    // The text has eleven physical lines. The comment, the blank line and the throttle's
    // continuation make no rule of their own, which leaves eight.
    ASSERT_EQ(p.rules.size(), 8u);
    EXPECT_EQ(p.rules[0].line, 3u);
    // The stored text ends before the trailing comment, and the spaces in front of the # are gone
    // too.
    EXPECT_EQ(p.rules[0].text, "rx tcp remote 10.0.0.2:443");
    EXPECT_EQ(p.rules[1].line, 4u);
    // The backslash, the line break and the indentation after it come out as a single space.
    EXPECT_EQ(p.rules[1].text, "throttle window=1s rate=500k/s step=5");
    // A rate of 500k/s over a window of one second gives a budget of 500000, so k means 1000 and
    // not 1024.
    EXPECT_EQ(std::get<ThrottleRule>(p.rules[1].what).throttle.budget, 500000u);
    const AppRule& backup = std::get<AppRule>(p.rules[2].what);
    EXPECT_EQ(p.rules[2].line, 6u);
    // Only name= and uid= count as selectors. The tcp after the action is a rule word that narrows
    // the flows.
    EXPECT_EQ(backup.selectors.size(), 2u);
    EXPECT_EQ(backup.action.kind, FLT_KIND_TX_LOWQ);
    const AppRule& voice = std::get<AppRule>(p.rules[3].what);
    EXPECT_EQ(voice.action.rule.priority, 6u);
    EXPECT_TRUE(voice.action.rule.tag);
    EXPECT_TRUE(std::get<AppRule>(p.rules[4].what).action.rule.count_nic);
    EXPECT_EQ(std::get<TxCfgRule>(p.rules[6].what).value, 0x10u);
    EXPECT_EQ(std::get<DriverFilterRule>(p.rules[7].what).filter.rule.process_id, 12u);
}

TEST(AgentRules, ErrorsNameTheLineAndRefuseTheWholeFile) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"bogus tcp\n",
         "f:1: unknown word 'bogus' (app, rx, lowq, tx-prio, statis, throttle, rx-cfg set or tx-cfg set)"},
        {"rx tcp\nrx tcp remote 10.0.0.300\n", "f:2: rx: '10.0.0.300' is not an IPv4 or IPv6 address"},
        {"app name= rx\n", "f:1: 'name=' has an empty pattern, which no process can match"},
        {"app name=averyveryverylongname rx\n",
         "f:1: 'name=averyveryverylongname' can never match: a short name has at most 15 characters"},
        {"app exe=bin/sh rx\n", "f:1: 'exe=bin/sh' can never match: an executable's path starts with /"},
        {"app uid=x rx\n", "f:1: 'x' is not a user id"},
        {"app color=red rx\n", "f:1: unknown selector 'color=' (name=, exe=, uid= or unit=)"},
        {"app name=a name=b rx\n", "f:1: 'name=' is given twice"},
        {"app rx\n", "f:1: an app line starts with a selector (name=, exe=, uid= or unit=), not 'rx'"},
        {"app name=a\n", "f:1: an app line needs an action: rx, lowq, tx-prio 2|4|6 or statis"},
        {"app name=a drop\n", "f:1: unknown action 'drop' (rx, lowq, tx-prio or statis)"},
        {"app name=a tx-prio 5\n", "f:1: tx-prio: priority must be 2, 4 or 6, not '5'"},
        {"app name=a statis pid 4\n",
         "f:1: statis: an application's statis counts for each of its processes: give no pid"},
        {"statis tcp\n", "f:1: statis: give the process: statis pid PID ..."},
        {"throttle window=1s step=5\n", "f:1: throttle: window, budget (or rate) and step are needed"},
        {"# ok\n\\\nrx \\\n tcp bogus\n",
         "f:2: rx: unknown rule word 'bogus' (expected tcp, udp, v4, v6, remote, local, remote-port, local-port, tag "
         "or nic)"},
        {"rx tcp remote 10.0.0.1 # \xff\n", "f:1: the line is not valid UTF-8"},
        {"app name=\xc3\x28 rx\n", "f:1: the line is not valid UTF-8"},
        {"app name=\xed\xa0\x80 rx\n", "f:1: the line is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ParsedRules p = parse_rules(c.text, "f");
        EXPECT_FALSE(p.ok());
        // ElementsAre with one entry also fails on extra errors, so a bad line must not set off a
        // second message.
        EXPECT_THAT(p.errors, ::testing::ElementsAre(c.error));
    }
    // Every error is reported, not only the first.
    ParsedRules p = parse_rules("rx\nlowq v4\nrx bogus\n" + std::string(5000, 'x') + "\n", "r");
    EXPECT_THAT(p.errors, ::testing::ElementsAre(::testing::StartsWith("r:1: rx: an rx filter"),
                                                 ::testing::StartsWith("r:3: rx: unknown rule word"),
                                                 "r:4: the line is longer than 4096 bytes"));
    // Continuations count toward the length; a comment's final backslash continues nothing.
    std::string joined;
    for (int i = 0; i < 300; ++i) joined += "remote-port 1 \\\n";
    EXPECT_THAT(parse_rules("rx tcp " + joined + "\n", "r").errors,
                ::testing::ElementsAre("r:1: the line is longer than 4096 bytes"));
    EXPECT_TRUE(parse_rules("# rx \\\nlowq v4\n", "r").ok());
    // If the comment's backslash did continue the line, lowq would be swallowed by the comment and
    // there would be no rule at all.
    EXPECT_EQ(parse_rules("# rx \\\nlowq v4\n", "r").rules[0].line, 2u);
    EXPECT_TRUE(parse_rules("", "r").ok());
    // A backslash at the very end of the input has nothing to join, and the rule before it still
    // stands.
    EXPECT_TRUE(parse_rules("lowq v4 \\", "r").ok());
}

// The pattern must cover the whole text, so "viewer" does not match "viewer2" and "a*" does not
// match "ba". A star may stand for nothing, a question mark needs exactly one character. In
// "xxaxxcxxb" no c follows the b, so "*a*b*c" fails although all three letters are there.
TEST(AgentRules, GlobsTakeStarAndQuestionMark) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"viewer", "viewer", true},
        {"viewer", "viewer2", false},
        {"view*", "viewer", true},
        {"*er", "viewer", true},
        {"v?ewer", "viewer", true},
        {"v?ewer", "vewer", false},
        {"*", "", true},
        {"?", "", false},
        {"*a*b*c", "xxaxxbxxc", true},
        {"*a*b*c", "xxaxxcxxb", false},
        {"/usr/*/voice", "/usr/bin/voice", true},
        {"a*", "ba", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
    }
}

// A line matches when all its selectors fit the process and all its rule words fit the flow. With
// uid=0 the viewer's name still fits, but the line does not match.
TEST(AgentRules, SelectorsAndRuleWordsNarrowTheFlows) {
    ProcessInfo viewer{"viewer", "/opt/viewer/bin/viewer", 1000, "viewer.service"};
    ProcessInfo other{"other", "/usr/bin/other", 0, ""};
    FlowKey tcp443{Proto::Tcp, false, *IpAddr::parse("10.0.0.1"), 40000, *IpAddr::parse("10.0.0.2"), 443};
    // This flow has no remote end. A line that asks for remote-port 443 must therefore not match
    // it, while one that asks only for local-port 53 does.
    FlowKey udp53{Proto::Udp, false, *IpAddr::parse("10.0.0.1"), 53, std::nullopt, std::nullopt};
    // A line without v4 or v6 takes both families, so this flow matches the plain viewer line as
    // well as the v6 one.
    FlowKey tcp6{Proto::Tcp, true, *IpAddr::parse("fd00::1"), 40000, *IpAddr::parse("fd00::2"), 443};
    struct Case {
        const char* line;
        const ProcessInfo* process;
        const FlowKey* flow;
        bool match;
    } cases[] = {
        {"app name=viewer rx", &viewer, &tcp443, true},
        {"app name=viewer rx", &other, &tcp443, false},
        {"app name=viewer uid=1000 rx", &viewer, &udp53, true},
        {"app name=viewer uid=0 rx", &viewer, &tcp443, false},
        {"app exe=/opt/*/viewer rx", &viewer, &tcp443, true},
        {"app unit=viewer.service rx", &viewer, &tcp443, true},
        {"app unit=*.service rx", &other, &tcp443, false},  // no unit: nothing matches it
        {"app name=viewer rx udp", &viewer, &tcp443, false},
        {"app name=viewer rx udp", &viewer, &udp53, true},
        {"app name=viewer rx remote-port 443", &viewer, &tcp443, true},
        {"app name=viewer rx remote-port 443", &viewer, &udp53, false},
        {"app name=viewer rx remote 10.0.0.2", &viewer, &tcp443, true},
        {"app name=viewer rx local-port 53", &viewer, &udp53, true},
        {"app name=viewer rx v6", &viewer, &tcp443, false},
        {"app name=viewer rx v6", &viewer, &tcp6, true},
        {"app name=viewer rx", &viewer, &tcp6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ParsedRules p = parse_rules(c.line, "f");
        // The check must be fatal, since a refused line may leave no rules[0] to read below.
        ASSERT_TRUE(p.ok()) << ::testing::PrintToString(p.errors);
        EXPECT_EQ(std::get<AppRule>(p.rules[0].what).matches(*c.process, *c.flow), c.match);
    }
    // The filter is for exactly that flow, with the line's options.
    ParsedRules p = parse_rules("app name=voice tx-prio 6 tag", "f");
    // The line itself names no protocol, address or port. Those come from the flow, and only the
    // priority and the tag come from the line.
    mirlts::ctl::Rule r = std::get<AppRule>(p.rules[0].what).filter_for(tcp443);
    EXPECT_EQ(r.transport, Proto::Tcp);
    EXPECT_EQ(r.local_port, 40000);
    EXPECT_EQ(r.remote_addr, IpAddr::parse("10.0.0.2"));
    EXPECT_EQ(r.remote_port, 443);
    EXPECT_EQ(r.priority, 6u);
    EXPECT_TRUE(r.tag);
}

}  // namespace
