// The tools' command lines and the default socket path they share.
#include <gmock/gmock.h>

#include "controller/cli.h"
#include "controller/socket_path.h"

namespace {

using mirlts::cli::Option;
using mirlts::cli::parse;
using mirlts::cli::Parsed;

// The second field is the short letter. "listen" has 0 there, and the cases reach it by its long
// name alone.
const std::vector<Option> kOptions = {
    {"socket", 's', Option::Required}, {"json", 'j', Option::None}, {"verbose", 'v', Option::None},
    {"listen", 0, Option::Optional},   {"execute", 'e', Option::Required},
};

// "--socket=a" -> "socket=a"; flags alone; operands after "|".
std::string shape(const std::vector<std::string>& args) {
    // argv needs writable char pointers, so they point into prog and a copy of args. Both stay
    // unchanged until this function returns, which keeps the pointers valid while the result is
    // read.
    std::vector<char*> argv;
    std::string prog = "tool";
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    Parsed p = parse(static_cast<int>(argv.size()), argv.data(), kOptions);
    if (!p.error.empty()) return "error: " + p.error;
    std::string s;
    // The '=' appears when a value is present, even an empty one, so "--socket=" gives "socket="
    // while a bare "--listen" gives "listen".
    for (const auto& o : p.options) s += (s.empty() ? "" : " ") + o.name + (o.value ? "=" + *o.value : "");
    // The bar is added even without options, which is why such results start with a space, as in "
    // | --json -".
    s += " |";
    for (const auto& o : p.operands) s += " " + o;
    return s;
}

// Short letters can share a word. In "-je list x", j takes no value, so e is read next; nothing
// follows it in the word, so it takes "list" and x is left as an operand.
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

// Uid 0 gets the fixed /run path whatever the variable holds. Another uid needs an absolute
// runtime directory, and a trailing slash on it must not double up in the result.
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
        // Building a std::string from a null pointer is undefined, so an unset variable gets a
        // printable substitute.
        SCOPED_TRACE(std::to_string(c.uid) + " " + (c.xdg ? c.xdg : "(unset)"));
        auto p = default_socket_path(c.uid, c.xdg, "--socket");
        EXPECT_EQ(p.path, c.path);
        // A refusal is an empty path plus a problem text, which must name the variable, an example
        // directory for uid 1000 and the option passed as the third argument.
        if (p.path.empty()) {
            EXPECT_THAT(p.problem, ::testing::HasSubstr("set XDG_RUNTIME_DIR"));
            EXPECT_THAT(p.problem, ::testing::HasSubstr("/run/user/1000"));
            EXPECT_THAT(p.problem, ::testing::HasSubstr("--socket PATH"));
        }
    }
}

}  // namespace
