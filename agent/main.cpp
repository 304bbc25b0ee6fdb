// mirlts-agent: the driver's controller as a service. Everything but the process's edges lives in
// the library, so that tests run the same code.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/options.h"
#include "agent/rules.h"
#include "mirlts_version.h"

using namespace mirlts::agent;

namespace {

int check(const std::string& file) {
    ParsedRules parsed = parse_rules_file(file);
    for (const auto& e : parsed.errors) std::fprintf(stderr, "%s\n", e.c_str());
    if (!parsed.ok()) return 2;
    std::printf("%s: %zu rules, no errors\n", file.c_str(), parsed.rules.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ParsedOptions parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "mirlts-agent: %s\nTry 'mirlts-agent --help'.\n", parsed.error.c_str());
        return 2;
    }
    const Options& o = parsed.options;
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (o.version) {
        std::printf("mirlts-agent %s\n", MIRLTS_VERSION);
        return 0;
    }
    if (o.check) return check(*o.check);
    std::fprintf(stderr, "mirlts-agent: only --check is available in this build\n");
    return 2;
}
