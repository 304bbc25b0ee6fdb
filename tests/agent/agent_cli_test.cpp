// mirlts-agent's command line, its example rules file and its unit, as the built binary takes them.
#include <gmock/gmock.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/e2e/e2e_harness.h"

namespace {

using e2e::Child;
using e2e::TempDir;

// Runs the built agent binary as a child process and checks its exit status and printed text, then
// holds the manual page and the service unit against it. The tests share no state: each starts its
// own children and writes what input it needs into its own temporary directory. A child is
// finished before its output is compared, so the whole text is there to compare. Status 0 stands
// for success, and 2 for both bad rules and bad usage.
TEST(AgentCli, CheckNamesEveryErrorAndTouchesNothing) {
    Child good(MIRLTS_AGENT_BIN, {"--check", MIRLTS_EXAMPLE_RULES});
    EXPECT_EQ(good.finish(), 0) << good.output;
    EXPECT_THAT(good.output, ::testing::HasSubstr("rules, no errors\n"));

    TempDir dir;
    e2e::write_file(dir.file("bad.conf"), "app name=viewer rx\nrx tcp remote 10.0.0.300\napp name= lowq\n");
    Child bad(MIRLTS_AGENT_BIN, {"--check", dir.file("bad.conf")});
    EXPECT_EQ(bad.finish(), 2);
    // The whole output is compared, not a part of it: one run reports both errors in file order
    // and prints nothing else.
    EXPECT_EQ(bad.output, dir.file("bad.conf") + ":2: rx: '10.0.0.300' is not an IPv4 or IPv6 address\n" +
                              dir.file("bad.conf") + ":3: 'name=' has an empty pattern, which no process can match\n");
    Child missing(MIRLTS_AGENT_BIN, {"--check", dir.file("none.conf")});
    EXPECT_EQ(missing.finish(), 2);
    EXPECT_THAT(missing.output, ::testing::HasSubstr("none.conf: cannot read it: No such file or directory"));
}

TEST(AgentCli, HelpAndUsageErrors) {
    Child help(MIRLTS_AGENT_BIN, {"--help"});
    EXPECT_EQ(help.finish(), 0);
    EXPECT_THAT(help.output, ::testing::HasSubstr("Usage: mirlts-agent [OPTIONS]"));
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"--rules"}, "option '--rules' needs a value"},
        {{"--metrics", "0.0.0.0:9464"}, "--metrics: 0.0.0.0 is not a loopback address; add --metrics-allow-remote"},
        {{"--web", "192.0.2.1:80"}, "--web: 192.0.2.1 is not a loopback address; add --web-allow-remote"},
        {{"--metrics", "127.0.0.1:99999"}, "--metrics: '99999' is not a port (1 to 65535)"},
        {{"--check", "x", "--force"}, "--check takes only the file to check"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        Child child(MIRLTS_AGENT_BIN, c.args);
        EXPECT_EQ(child.finish(), 2);
        EXPECT_THAT(child.output, ::testing::HasSubstr(c.error));
    }
}

// Every long option --help lists is in the manual page (mdoc writes "--name" as "Fl \-name").
TEST(AgentCli, ManualPageNamesEveryOption) {
    Child help(MIRLTS_AGENT_BIN, {"--help"});
    EXPECT_EQ(help.finish(), 0);
    std::ifstream in(std::string(MIRLTS_DOCS_DIR) + "/man/mirlts-agent.8");
    std::stringstream page;
    page << in.rdbuf();
    // Group 1 leaves out the two dashes and keeps inner ones, so "--metrics-allow-remote" is
    // stored as "metrics-allow-remote".
    std::regex option("--([a-z][a-z-]*)");
    std::set<std::string> options;
    for (auto it = std::sregex_iterator(help.output.begin(), help.output.end(), option); it != std::sregex_iterator();
         ++it)
        options.insert((*it)[1]);
    // Keeps the loop below from passing on an empty set, should the help text change its form and
    // the pattern match nothing.
    EXPECT_GT(options.size(), 8u);
    for (const auto& o : options) EXPECT_NE(page.str().find("\\-" + o), std::string::npos) << "--" << o;
}

TEST(AgentCli, SystemdAcceptsTheUnit) {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    std::ifstream in(MIRLTS_AGENT_UNIT);
    ASSERT_TRUE(in) << MIRLTS_AGENT_UNIT;
    std::stringstream text;
    text << in.rdbuf();
    std::string unit = text.str();
    // The newline at each end makes this match a complete line, so a commented-out or longer
    // setting does not count.
    EXPECT_THAT(unit, ::testing::HasSubstr("\nBindsTo=mirlts-host.service\n"));
    EXPECT_THAT(unit, ::testing::HasSubstr("\nAfter=mirlts-host.service\n"));
    EXPECT_THAT(unit, ::testing::HasSubstr("\nExecReload=/bin/kill -HUP $MAINPID\n"));
    EXPECT_THAT(unit, ::testing::HasSubstr("\nRuntimeDirectoryPreserve=yes\n"));
    std::string installed = MIRLTS_INSTALLED_AGENT;
    size_t at = unit.find("ExecStart=" + installed + " ");
    ASSERT_NE(at, std::string::npos) << unit;
    // "ExecStart=" is 10 characters long, so only the program's path is replaced and its arguments
    // stay as shipped. The checker wants the program to exist, and the installed path need not on
    // a build machine.
    unit.replace(at + 10, installed.size(), MIRLTS_AGENT_BIN);
    TempDir dir;
    e2e::write_file(dir.file("mirlts-agent.service"), unit);
    // The unit it binds to must be known to the checker: a minimal one beside it.
    e2e::write_file(dir.file("mirlts-host.service"), "[Service]\nExecStart=/bin/true\n");
    Child verify("/bin/sh",
                 {"-c", "cd '" + dir.path + "' && systemd-analyze verify --man=no ./mirlts-agent.service 2>&1"});
    EXPECT_EQ(verify.finish(), 0) << verify.output;
    // Any text fails the test, so a warning that leaves the exit status at 0 is caught too.
    EXPECT_EQ(verify.output, "");
}

}  // namespace
