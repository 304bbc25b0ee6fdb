// The documentation against the programs it describes: the protocol document's example runs and
// answers as written, and the manual pages are well-formed and name every option the tools take.
#include <gmock/gmock.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "e2e_harness.h"

#ifndef MIRLTS_DOCS_DIR
#error "MIRLTS_DOCS_DIR must name the docs folder"
#endif

namespace e2e {
namespace {

// Holds the documentation to what the built programs do. The protocol test takes two fenced blocks
// out of protocol.md, gives the request lines to a host child as its standard input and compares
// each printed line with the reply shown at the same index. The manual tests run mandoc's lint
// over the pages and look in each tool's page for the long options that its --help prints. Both
// kinds rely on finish() having collected the child's output before they read it.
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    // A file that does not open contributes no characters, so the result is an empty string and
    // the caller's own checks have to notice it.
    s << f.rdbuf();
    return s.str();
}

// The lines of the first fenced block of `kind` (```kind ... ```).
std::vector<std::string> fenced(const std::string& text, const std::string& kind) {
    std::vector<std::string> out;
    std::istringstream in(text);
    bool inside = false, done = false;
    for (std::string line; !done && std::getline(in, line);) {
        if (!inside)
            inside = line == "```" + kind;
        else if (line == "```")
            done = true;
        else
            out.push_back(line);
    }
    return out;
}

// Every field the document shows is in the reply with that value; the host may add others.
void expect_shown(const Json& shown, const Json& got, const std::string& where) {
    // A failed ASSERT leaves only this level of the recursion, so the caller's loop goes on and
    // the sibling fields are still compared. The path grows on the way down, as in "reply.a[0].b".
    if (shown.is_object()) {
        ASSERT_TRUE(got.is_object()) << where;
        for (auto& [k, v] : shown.items()) {
            // This must come before got[k]: operator[] on a const Json needs the key to exist.
            ASSERT_TRUE(got.contains(k)) << where << ": no field '" << k << "' in " << got.dump();
            expect_shown(v, got[k], where + "." + k);
        }
    } else if (shown.is_array()) {
        ASSERT_TRUE(got.is_array()) << where;
        // Arrays get no allowance for extras: length and order must match.
        ASSERT_EQ(shown.size(), got.size()) << where;
        for (size_t i = 0; i < shown.size(); ++i) expect_shown(shown[i], got[i], where + "[" + std::to_string(i) + "]");
    } else {
        EXPECT_EQ(shown, got) << where;
    }
}

TEST(ProtocolDocument, ExampleRunsAndAnswersAsShown) {
    std::string doc = read_file(std::string(MIRLTS_DOCS_DIR) + "/protocol.md");
    std::vector<std::string> requests = fenced(doc, "jsonl"), replies = fenced(doc, "replies");
    ASSERT_FALSE(requests.empty());
    ASSERT_EQ(requests.size(), replies.size()) << "one reply shown per request";
    // It makes traffic with the operations a newcomer needs first.
    for (const char* op : {"process_add", "flow_open", "send", "recv", "wire", "advance"})
        EXPECT_THAT(doc, ::testing::HasSubstr(std::string("{\"op\": \"") + op + "\"")) << op;

    TempDir dir;
    std::string script = dir.file("example.jsonl");
    std::string text;
    for (const auto& r : requests) text += r + "\n";
    write_file(script, text);
    Child host(MIRLTS_HOST_BIN, {"--stdio"}, script);
    EXPECT_EQ(host.finish(), 0);
    std::istringstream out(host.output);
    std::vector<std::string> got;
    for (std::string l; std::getline(out, l);) got.push_back(l);
    // Child joins standard error to the output, so a diagnostic line from the host would also
    // upset this count.
    ASSERT_EQ(got.size(), replies.size()) << host.output;
    for (size_t i = 0; i < replies.size(); ++i) {
        SCOPED_TRACE(requests[i]);
        expect_shown(Json::parse(replies[i]), Json::parse(got[i]), "reply");
    }
}

std::vector<std::string> man_pages() {
    std::vector<std::string> pages;
    for (const auto& e : std::filesystem::directory_iterator(std::string(MIRLTS_DOCS_DIR) + "/man"))
        if (std::regex_match(e.path().filename().string(), std::regex(".*\\.[1-9]")))
            pages.push_back(e.path().string());
    std::sort(pages.begin(), pages.end());
    return pages;
}

TEST(ManualPages, AreWellFormed) {
    if (::access("/usr/bin/mandoc", X_OK) != 0)
        GTEST_SKIP() << "needs mandoc (Debian package mandoc) to check the pages";
    std::vector<std::string> pages = man_pages();
    std::set<std::string> names;
    for (const auto& p : pages) names.insert(std::filesystem::path(p).filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"mirlts-agent.8", "mirlts-host.1", "mirlts-protocol.7", "mirltsctl.1"}));
    for (const auto& page : pages) {
        SCOPED_TRACE(page);
        Child lint("/usr/bin/mandoc", {"-T", "lint", "-W", "warning", page});
        EXPECT_EQ(lint.finish(), 0) << lint.output;
        EXPECT_EQ(lint.output, "");
    }
}

// Every long option a tool's --help lists is in its manual page.
TEST(ManualPages, NameEveryOptionOfTheirTool) {
    struct Case {
        const char* bin;
        const char* page;
    } cases[] = {{MIRLTS_HOST_BIN, "mirlts-host.1"}, {MIRLTSCTL_BIN, "mirltsctl.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        Child help(c.bin, {"--help"});
        EXPECT_EQ(help.finish(), 0);
        // mdoc writes "--name" as "Fl \-name".
        std::string page = read_file(std::string(MIRLTS_DOCS_DIR) + "/man/" + c.page);
        std::regex option("--([a-z][a-z-]*)");
        std::set<std::string> options;
        for (auto it = std::sregex_iterator(help.output.begin(), help.output.end(), option);
             it != std::sregex_iterator(); ++it)
            options.insert((*it)[1]);
        EXPECT_GT(options.size(), 5u);
        for (const auto& o : options) EXPECT_THAT(page, ::testing::HasSubstr("Fl \\-" + o)) << "--" << o;
    }
}

}  // namespace
}  // namespace e2e
