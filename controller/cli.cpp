/*
 * Turns argv into named options and plain operands in one left-to-right pass, looking each option
 * up in the caller's table. The first mistake fills error and returns at once, so what was
 * collected before it stays in the result. Short options are stored under their long name, so
 * callers compare one spelling.
 */
#include "controller/cli.h"

namespace mirlts::cli {

Parsed parse(int argc, char** argv, const std::vector<Option>& options) {
    Parsed p;
    auto by_long = [&](const std::string& n) -> const Option* {
        for (const Option& o : options)
            if (n == o.name) return &o;
        return nullptr;
    };
    auto by_short = [&](char c) -> const Option* {
        for (const Option& o : options)
            if (o.short_name && c == o.short_name) return &o;
        return nullptr;
    };
    bool only_operands = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The size test comes before a[1] is read further down, and it lets an empty word through
        // as an operand. A lone "-" is an operand too.
        if (only_operands || a == "-" || a.size() < 2 || a[0] != '-') {
            p.operands.push_back(a);
            continue;
        }
        if (a == "--") {
            only_operands = true;
            continue;
        }
        if (a[1] == '-') {
            // Only the first '=' splits: "--socket=a=b" has eq 8, so the name is the 6 characters
            // "socket" and the value is "a=b".
            size_t eq = a.find('=');
            std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const Option* o = by_long(name);
            if (!o) {
                p.error = "unknown option '--" + name + "'";
                return p;
            }
            Parsed::Item item{o->name, std::nullopt};
            if (eq != std::string::npos) {
                if (o->arg == Option::None) {
                    p.error = "--" + name + " takes no value";
                    return p;
                }
                item.value = a.substr(eq + 1);
            } else if (o->arg == Option::Required) {
                // A required value is the next word whatever it looks like, even one starting with
                // a dash.
                if (i + 1 >= argc) {
                    p.error = "--" + name + " needs a value";
                    return p;
                }
                item.value = argv[++i];
            } else if (o->arg == Option::Optional && i + 1 < argc && argv[i + 1][0] != '-') {
                item.value = argv[++i];
            }
            p.options.push_back(std::move(item));
            continue;
        }
        // Short options, possibly bundled; one that takes a value takes the rest of the word or the next.
        for (size_t k = 1; k < a.size(); ++k) {
            // With j a flag and s needing a value, "-js/tmp/x" stores j at k = 1, then s at k = 2
            // with "/tmp/x", and the break stops the value being read as more options.
            const Option* o = by_short(a[k]);
            if (!o) {
                p.error = std::string("unknown option '-") + a[k] + "'";
                return p;
            }
            Parsed::Item item{o->name, std::nullopt};
            if (o->arg == Option::Required) {
                if (k + 1 < a.size()) {
                    item.value = a.substr(k + 1);
                } else if (i + 1 < argc) {
                    item.value = argv[++i];
                } else {
                    p.error = std::string("-") + a[k] + " needs a value";
                    return p;
                }
                p.options.push_back(std::move(item));
                break;
            }
            p.options.push_back(std::move(item));
        }
    }
    return p;
}

}  // namespace mirlts::cli
