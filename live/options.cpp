/*
 * Turns the raw option strings into ServerOptions, handling the metrics and dashboard addresses by
 * the same steps. The first problem found ends the check with a message that names the option.
 */
#include "live/options.h"

namespace mirlts::live {

std::optional<ServerOptions> server_options(const CommandLine& cl, std::string& error) {
    ServerOptions out;
    struct Part {
        const char* option;
        const std::string& text;
        bool allow_remote;
        std::optional<Endpoint>& slot;
    };
    // The Parts are copies, but their slot is a reference, so the assignment at the end of the
    // loop lands in out. An empty text leaves its slot unset, which means that part is off.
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
    // Reached only when every address given was accepted; a permission without its address would
    // have no effect, so it is an error.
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
