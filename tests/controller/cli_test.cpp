// The tools' command lines, the default socket path they share, and the prompt's history file.
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "controller/cli.h"
#include "controller/history_file.h"
#include "controller/socket_path.h"

namespace {

using mirlts::cli::Option;
using mirlts::cli::parse;
using mirlts::cli::Parsed;

// Each entry gives the long name, the short letter and whether a value is taken. A letter of 0
// means there is no short form, as with listen.
const std::vector<Option> kOptions = {
    {"socket", 's', Option::Required}, {"json", 'j', Option::None},        {"verbose", 'v', Option::None},
    {"listen", 0, Option::Optional},   {"execute", 'e', Option::Required},
};

// "--socket=a" -> "socket=a"; flags alone; operands after "|".
std::string shape(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string prog = "tool";
    argv.push_back(prog.data());
    // The parser takes char pointers that are not const, so the arguments are copied first. The
    // pointers go into the copy, which must not change or go away before the parse is done.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    Parsed p = parse(static_cast<int>(argv.size()), argv.data(), kOptions);
    if (!p.error.empty()) return "error: " + p.error;
    std::string s;
    // An option without a value and one with an empty value look different: "listen" against
    // "socket=".
    for (const auto& o : p.options) s += (s.empty() ? "" : " ") + o.name + (o.value ? "=" + *o.value : "");
    s += " |";
    for (const auto& o : p.operands) s += " " + o;
    return s;
}

// In a group such as -je, the last letter may take the next word as its value, so "list" goes to
// execute and "x" is left as an operand. An empty value after = is accepted, while a missing one
// is an error. After -- everything is an operand, and a lone - is one too.
TEST(CommandLine, TakesTheUsualForms) {
    struct Case {
        std::vector<std::string> args;
        const char* parsed;
    } cases[] = {
        {{"--socket", "/run/a.sock"}, "socket=/run/a.sock |"},
        {{"--socket=/run/a.sock"}, "socket=/run/a.sock |"},
        {{"-s", "/run/a.sock"}, "socket=/run/a.sock |"},
        {{"-s/run/a.sock"}, "socket=/run/a.sock |"},
        {{"-jv", "top"}, "json verbose | top"},
        {{"-je", "list", "x"}, "json execute=list | x"},
        {{"--execute=rx tcp"}, "execute=rx tcp |"},
        {{"--socket="}, "socket= |"},
        // An optional value: after '=', or the next word when it is no option.
        {{"--listen"}, "listen |"},
        {{"--listen", "--json"}, "listen json |"},
        {{"--listen", "/tmp/h.sock"}, "listen=/tmp/h.sock |"},
        {{"--listen=/tmp/h.sock"}, "listen=/tmp/h.sock |"},
        {{"--", "--json", "-"}, " | --json -"},
        {{"-", "script.txt"}, " | - script.txt"},
        {{"--bogus"}, "error: unknown option '--bogus'"},
        {{"-x"}, "error: unknown option '-x'"},
        {{"--json=yes"}, "error: --json takes no value"},
        {{"--socket"}, "error: --socket needs a value"},
        {{"-s"}, "error: -s needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(shape(c.args), c.parsed);
    }
}

// For uid 0 the path is fixed and XDG_RUNTIME_DIR is ignored. Other users need it set to an
// absolute path, and a slash at its end is not doubled.
TEST(DefaultSocketPath, RootRuntimeDirOrAClearRefusal) {
    using mirlts::ctl::default_socket_path;
    struct Case {
        uid_t uid;
        const char* xdg;
        const char* path;  // "" when refused
    } cases[] = {
        {0, nullptr, "/run/mirlts/host.sock"},
        {0, "/run/user/0", "/run/mirlts/host.sock"},
        {1000, "/run/user/1000", "/run/user/1000/mirlts/host.sock"},
        {1000, "/run/user/1000/", "/run/user/1000/mirlts/host.sock"},
        // Never a socket at the filesystem root or relative to wherever the tool was started.
        {1000, nullptr, ""},
        {1000, "", ""},
        {1000, "run/user/1000", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.uid) + " " + (c.xdg ? c.xdg : "(unset)"));
        auto p = default_socket_path(c.uid, c.xdg, "--socket");
        EXPECT_EQ(p.path, c.path);
        // A refusal leaves the path empty and explains itself: the variable to set, a sample
        // directory for this uid, and the option that gets by without it.
        if (p.path.empty()) {
            EXPECT_THAT(p.problem, ::testing::HasSubstr("set XDG_RUNTIME_DIR"));
            EXPECT_THAT(p.problem, ::testing::HasSubstr("/run/user/1000"));
            EXPECT_THAT(p.problem, ::testing::HasSubstr("--socket PATH"));
        }
    }
    // The agent's socket sits beside the host's, by the same rule.
    EXPECT_EQ(default_socket_path(0, nullptr, "--agent-socket", mirlts::ctl::kAgentSocketName).path,
              "/run/mirlts/agent.sock");
    EXPECT_EQ(default_socket_path(1000, "/run/user/1000", "--agent-socket", mirlts::ctl::kAgentSocketName).path,
              "/run/user/1000/mirlts/agent.sock");
    // The option named in the message is the one the caller passed in, so each tool's user is told
    // the right one.
    EXPECT_THAT(default_socket_path(1000, nullptr, "--agent-socket", mirlts::ctl::kAgentSocketName).problem,
                ::testing::HasSubstr("--agent-socket PATH"));
}

}  // namespace

namespace {

TEST(HistoryFile, PlainLinesThatRunAgainAsAScript) {
    // mkdtemp writes the finished name over the X's, so this has to be a writable array and not a
    // string literal.
    char dir_template[] = "/tmp/mirlts-history-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    std::string path = std::string(dir_template) + "/history";
    {
        // The inner block closes the stream, so the text is in the file before HistoryFile reads
        // it.
        std::ofstream old(path);
        // What libedit itself wrote before: a header, spaces and backslashes escaped.
        old << "_HiStOrY_V2_\nrx\\040tcp\\040remote\\04010.0.0.2:443\ntx-cfg\\040set\\0400x10\nback\\\\slash\n";
    }
    mirlts::ctl::HistoryFile h(path, 3);
    // The header line is not a command and is dropped. \040 is the octal code for a space, and a
    // doubled backslash becomes a single one.
    EXPECT_EQ(h.lines(), (std::vector<std::string>{"rx tcp remote 10.0.0.2:443", "tx-cfg set 0x10", "back\\slash"}));
    // A line of nothing but spaces is not kept, so it does not push out an older command.
    EXPECT_FALSE(h.add("   "));
    EXPECT_TRUE(h.add("lowq tcp remote 198.51.100.7:22"));
    std::ifstream in(path);
    // The file is read back while h still exists, so add must have written it already and not
    // leave that to the destructor.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The oldest goes once more are kept than asked; what is written is the commands themselves.
    EXPECT_EQ(text, "tx-cfg set 0x10\nback\\slash\nlowq tcp remote 198.51.100.7:22\n");
    struct stat st = {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Commands can name hosts and processes, so only the owner may read the file, even though the
    // old one was created here with default permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The rewritten file has no header, and reading it again must give the same number of lines.
    EXPECT_EQ(mirlts::ctl::HistoryFile(path).lines().size(), 3u);
    std::filesystem::remove_all(dir_template);
}

}  // namespace
