#include "live/options.h"

#include <cstring>

namespace mirlts::live {

Take take_option(int argc, char** argv, int& i, CommandLine& cl, std::string& error) {
    const std::string arg = argv[i];
    if (arg == "--metrics-allow-remote") {
        cl.metrics_allow_remote = true;
        return Take::taken;
    }
    if (arg == "--web-allow-remote") {
        cl.web_allow_remote = true;
        return Take::taken;
    }
    for (const auto& [name, slot] : {std::pair<const char*, std::string*>{"--metrics", &cl.metrics}, {"--web", &cl.web}}) {
        const size_t n = std::strlen(name);
        if (arg == name) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                error = std::string(name) + " needs ADDR:PORT";
                return Take::error;
            }
            *slot = argv[++i];
            return Take::taken;
        }
        if (arg.compare(0, n, name) == 0 && arg.size() > n && arg[n] == '=') {
            *slot = arg.substr(n + 1);
            if (slot->empty()) {
                error = std::string(name) + " needs ADDR:PORT";
                return Take::error;
            }
            return Take::taken;
        }
    }
    return Take::not_ours;
}

std::optional<ServerOptions> server_options(const CommandLine& cl, std::string& error) {
    ServerOptions out;
    struct Part {
        const char* option;
        const std::string& text;
        bool allow_remote;
        std::optional<Endpoint>& slot;
    };
    for (Part p : {Part{"--metrics", cl.metrics, cl.metrics_allow_remote, out.metrics},
                   Part{"--web", cl.web, cl.web_allow_remote, out.web}}) {
        if (p.text.empty()) continue;
        std::string why;
        auto ep = parse_endpoint(p.text, why);
        if (!ep) {
            error = std::string(p.option) + " " + why;
            return std::nullopt;
        }
        if (!ep->loopback && !p.allow_remote) {
            error = std::string(p.option) + " " + p.text + ": not a loopback address; add " + p.option +
                    "-allow-remote to serve other hosts";
            return std::nullopt;
        }
        p.slot = *ep;
    }
    if (cl.web.empty() && cl.web_allow_remote) {
        error = "--web-allow-remote without --web";
        return std::nullopt;
    }
    if (cl.metrics.empty() && cl.metrics_allow_remote) {
        error = "--metrics-allow-remote without --metrics";
        return std::nullopt;
    }
    return out;
}

}  // namespace mirlts::live
