// What `make install` puts down: stripped programs, tab completion for both tools, the service
// running the binary from the prefix installed to, and one manifest that an uninstall can read
// after installs under several prefixes (staged under DESTDIR, as packagers do).
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <cstring>

#include "controller/shell.h"
#include "e2e_harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

Child install_into(const std::string& destdir, const std::string& prefix) {
    return Child("/bin/sh", {"-c", "DESTDIR=" + shell_quote(destdir) + " " + shell_quote(MIRLTS_CMAKE) + " --install " +
                                       shell_quote(MIRLTS_BUILD_DIR) + " --prefix " + prefix + " --strip 2>&1"});
}

std::set<std::string> manifest() {
    std::ifstream in(std::string(MIRLTS_BUILD_DIR) + "/install_manifest.txt");
    std::set<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.insert(l);
    return lines;
}

TEST(Install, StrippedProgramsCompletionAndOneManifestAcrossPrefixes) {
    TempDir stage;
    for (const char* prefix : {"/opt/mirlts-a", "/opt/mirlts-b"}) {
        SCOPED_TRACE(prefix);
        Child install = install_into(stage.path, prefix);
        ASSERT_EQ(install.finish(), 0) << install.output;
        std::string root = stage.path + prefix;
        for (const char* tool : {"mirlts-host", "mirltsctl"}) {
            SCOPED_TRACE(tool);
            std::string bin = root + "/bin/" + tool;
            ASSERT_TRUE(fs::exists(bin));
            Child sections("/bin/sh", {"-c", "readelf -S " + shell_quote(bin) + " 2>&1"});
            sections.finish();
            EXPECT_THAT(sections.output, ::testing::HasSubstr(".text"));
            EXPECT_THAT(sections.output, ::testing::Not(::testing::HasSubstr(".debug_info")));
            EXPECT_THAT(sections.output, ::testing::Not(::testing::HasSubstr(".symtab")));
            EXPECT_TRUE(fs::exists(root + "/share/bash-completion/completions/" + tool));
        }
        // Installed under a prefix the build was not configured with: the unit runs the binary there.
        std::ifstream unit(root + "/lib/systemd/system/mirlts-host.service");
        std::stringstream text;
        text << unit.rdbuf();
        EXPECT_THAT(text.str(),
                    ::testing::HasSubstr("\nExecStart=" + std::string(prefix) + "/bin/mirlts-host --backend linux "));
    }
    // Both installs stay listed, so that `xargs rm < install_manifest.txt` removes both.
    std::set<std::string> listed = manifest();
    for (const char* file : {"/opt/mirlts-a/bin/mirlts-host", "/opt/mirlts-b/bin/mirlts-host",
                             "/opt/mirlts-a/share/bash-completion/completions/mirltsctl"})
        EXPECT_EQ(listed.count(file), 1u) << file;
}

// Completion as bash runs it: COMP_WORDS as typed, COMPREPLY read back.
std::string complete(const char* script, const char* function, const std::vector<std::string>& words) {
    std::string line = "source " + shell_quote(std::string(MIRLTS_COMPLETION_DIR) + "/" + script) + "; COMP_WORDS=(";
    for (const auto& w : words) line += shell_quote(w) + " ";
    line += "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; " + function + "; echo \"${COMPREPLY[*]}\"";
    Child bash("/bin/bash", {"--norc", "-c", line});
    bash.finish();
    return bash.output;
}

TEST(Install, CompletionOffersOptionsValuesAndCommands) {
    struct Case {
        const char* script;
        std::vector<std::string> words;
        const char* offered;  // all of these words, in this order
    } cases[] = {
        {"mirlts-host", {MIRLTS_HOST_BIN, "--back"}, "--backend"},
        {"mirlts-host", {MIRLTS_HOST_BIN, "--cle"}, "--cleanup"},
        {"mirlts-host", {MIRLTS_HOST_BIN, "--backend", ""}, "sim linux"},
        {"mirlts-host", {MIRLTS_HOST_BIN, "--clock", "r"}, "real"},
        {"mirlts-host", {MIRLTS_HOST_BIN, "--traffic", ""}, "demo"},
        {"mirltsctl", {MIRLTSCTL_BIN, "--rel"}, "--reload"},
        {"mirltsctl", {MIRLTSCTL_BIN, "-j", "--lo"}, "--load"},
        {"mirltsctl", {MIRLTSCTL_BIN, "thr"}, "throttle"},
        {"mirltsctl", {MIRLTSCTL_BIN, "--socket", "/x", "agent", "st"}, "status"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        std::string fn = std::string("_") + (std::string(c.script) == "mirltsctl" ? "mirltsctl" : "mirlts_host");
        EXPECT_THAT(complete(c.script, fn.c_str(), c.words), ::testing::HasSubstr(c.offered));
    }
}

// The script's first words are the prompt's own commands, and `agent`.
TEST(Install, MirltsctlCompletionKnowsEveryCommand) {
    std::ifstream in(std::string(MIRLTS_COMPLETION_DIR) + "/mirltsctl");
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    size_t at = s.find("local commands='");
    ASSERT_NE(at, std::string::npos);
    at += std::strlen("local commands='");
    std::istringstream words(s.substr(at, s.find('\'', at) - at));
    std::set<std::string> listed;
    for (std::string w; words >> w;) listed.insert(w);
    std::set<std::string> known{"agent"};
    for (const auto& w : mirlts::ctl::Shell::complete("")) known.insert(w);
    EXPECT_EQ(listed, known);
}

}  // namespace
}  // namespace e2e
