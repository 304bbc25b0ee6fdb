/*
 * Turns the command line into an Options value and works out the default paths, without opening a
 * file or socket. The parser goes through the arguments once, stops at the first error, and checks
 * the serving addresses and option conflicts only when all arguments have been read. Errors come
 * back as text and an empty default path means there is none, so the caller decides what to print
 * and how to exit. Environment values and the user id are passed in as parameters, so the path
 * functions depend on nothing else.
 */
#include "agent/options.h"

#include <cstdint>

#include "controller/rule.h"

namespace mirlts::agent {

// The default paths quoted here repeat what default_rules_path and default_listen_path return, so
// a change there needs one here.
const char kUsage[] =
    "Usage: mirlts-agent [OPTIONS]\n"
    "       mirlts-agent --check FILE\n"
    "\n"
    "Runs as the driver's controller inside a mirlts-host for as long as it lives: loads the driver,\n"
    "applies a rules file, and turns rules about applications (app name=backup lowq) into filters for\n"
    "exactly the flows those applications open. SIGHUP re-reads the file; SIGTERM ends it, and the\n"
    "driver then stops filtering.\n"
    "\n"
    "Options:\n"
    "      --host-socket=PATH  the host's Unix socket (default /run/mirlts/host.sock for root,\n"
    "                          $XDG_RUNTIME_DIR/mirlts/host.sock for anyone else)\n"
    "      --rules=FILE        the rules file (default /etc/mirlts/rules.conf for root,\n"
    "                          $XDG_CONFIG_HOME/mirlts/rules.conf otherwise; a missing default is no rules)\n"
    "      --listen=PATH       the agent's own socket, for mirltsctl agent (default\n"
    "                          /run/mirlts/agent.sock for root, $XDG_RUNTIME_DIR/mirlts/agent.sock)\n"
    "      --metrics=ADDR:PORT serve GET /metrics (loopback only unless --metrics-allow-remote)\n"
    "      --web=ADDR:PORT     serve the live dashboard (loopback only unless --web-allow-remote)\n"
    "      --force             cut off a controller that is attached to the driver\n"
    "      --verbose           log every filter added and deleted\n"
    "      --check=FILE        check FILE, print every error, touch nothing\n"
    "  -h, --help              show this help and exit\n"
    "  -V, --version           show the version and exit\n"
    "\n"
    "See mirlts-agent(8). Exit status: 0 after SIGTERM, SIGINT or a quit request; 2 for a usage error,\n"
    "a rules file with errors or a host that cannot be reached at start; 1 for a failure after start.\n";

// When `error` is set the options are only partly filled and must not be used. A repeated option
// with a value keeps the last one given.
ParsedOptions parse_options(const std::vector<std::string>& args) {
    ParsedOptions out;
    Options& o = out.options;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string a = args[i];
        std::optional<std::string> inline_value;
        // Splits at the first '=', so --rules=/a=b yields the value /a=b. Short options are not
        // split.
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            inline_value = a.substr(a.find('=') + 1);
            a = a.substr(0, a.find('='));
        }
        // Takes the text after '=' or else consumes the next argument, moving `i` so that the loop
        // skips it. That argument is taken whatever it looks like: in "--rules --force" the file
        // is named --force.
        auto value = [&]() -> std::optional<std::string> {
            if (inline_value) return inline_value;
            if (i + 1 < args.size()) return args[++i];
            out.error = "option '" + a + "' needs a value";
            return std::nullopt;
        };
        // Refuses an empty value such as --rules= because an empty string in Options stands for an
        // option that was not given.
        auto take = [&](std::string& into) {
            auto v = value();
            if (!v) return false;
            if (v->empty()) {
                out.error = "option '" + a + "' needs a value";
                return false;
            }
            into = *v;
            return true;
        };
        // False when a value was attached, so --force=yes matches none of the switches and falls
        // through to the error branch.
        bool flag = !inline_value;
        if ((a == "-h" || a == "--help") && flag)
            o.help = true;
        else if ((a == "-V" || a == "--version") && flag)
            o.version = true;
        else if (a == "--force" && flag)
            o.force = true;
        else if (a == "--verbose" && flag)
            o.verbose = true;
        else if (a == "--metrics-allow-remote" && flag)
            o.metrics_allow_remote = true;
        else if (a == "--web-allow-remote" && flag)
            o.web_allow_remote = true;
        else if (a == "--host-socket") {
            if (!take(o.host_socket)) return out;
        } else if (a == "--rules") {
            if (!take(o.rules)) return out;
            // Lets the caller tell a named file from the default one.
            o.rules_named = true;
        } else if (a == "--listen") {
            if (!take(o.listen)) return out;
        } else if (a == "--metrics") {
            if (!take(o.metrics)) return out;
        } else if (a == "--web") {
            if (!take(o.web)) return out;
        } else if (a == "--check") {
            std::string f;
            if (!take(f)) return out;
            o.check = f;
        } else {
            // args[i] is still the whole argument here, as value() has not run, so the message
            // shows --foo=1 just as it was typed.
            out.error = inline_value && (a == "--force" || a == "--verbose" || a == "--help")
                            ? "option '" + a + "' takes no value"
                            : "unknown option '" + args[i] + "'";
            return out;
        }
    }
    std::string why;
    struct Served {
        const std::string& text;
        bool allow;
        const char* name;
    };
    // Done after the loop so that order doesn't matter: --web-allow-remote may follow --web.
    for (const Served& s :
         {Served{o.metrics, o.metrics_allow_remote, "--metrics"}, Served{o.web, o.web_allow_remote, "--web"}}) {
        const std::string& text = s.text;
        bool allow = s.allow;
        const char* name = s.name;
        if (text.empty()) continue;
        // Parsed for its verdict only; Options keeps the text.
        auto addr = parse_listen_addr(text, &why);
        if (!addr) {
            out.error = std::string(name) + ": " + why;
            return out;
        }
        if (!addr->loopback && !allow) {
            out.error = std::string(name) + ": " + addr->host + " is not a loopback address; add " + name +
                        "-allow-remote to serve other machines";
            return out;
        }
    }
    if (o.check && (!o.rules.empty() || !o.listen.empty() || !o.host_socket.empty() || o.force))
        out.error = "--check takes only the file to check";
    return out;
}

// Splits at the last colon because IPv6 addresses contain colons themselves: [::1]:9464 gives host
// ::1 and port 9464. `why` must not be null and is written only on failure.
std::optional<ListenAddr> parse_listen_addr(const std::string& text, std::string* why) {
    size_t colon = text.rfind(':');
    // A leading colon is refused too, so :9464 doesn't pass as "every address"; the host has to be
    // spelled out.
    if (colon == std::string::npos || colon == 0) {
        *why = "'" + text + "' is not ADDR:PORT, like 127.0.0.1:9464";
        return std::nullopt;
    }
    ListenAddr a;
    a.host = text.substr(0, colon);
    std::string port = text.substr(colon + 1);
    if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']')
        a.host = a.host.substr(1, a.host.size() - 2);
    uint64_t p = 0;
    // The digit and length tests come first so that std::stoull can neither throw nor overflow.
    // Five digits may still be too large, as in 70000, hence the range test; 0 is refused.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        (p = std::stoull(port)) == 0 || p > 65535) {
        *why = "'" + port + "' is not a port (1 to 65535)";
        return std::nullopt;
    }
    a.port = static_cast<uint16_t>(p);
    // The one name accepted. It is not resolved and stays in `host` as text; any other name fails
    // the IP parse below.
    if (a.host == "localhost") {
        a.loopback = true;
        return a;
    }
    auto ip = ctl::IpAddr::parse(a.host);
    if (!ip) {
        *why = "'" + a.host + "' is not an IP address";
        return std::nullopt;
    }
    a.loopback = ip->v6 ? *ip == *ctl::IpAddr::parse("::1") : ip->bytes[0] == 127;
    return a;
}

// Root gets the system file whatever the environment says; others get XDG_CONFIG_HOME, then HOME,
// so HOME=/home/u gives /home/u/.config/mirlts/rules.conf. Either pointer may be null, and a
// relative or empty value is passed over.
std::string default_rules_path(unsigned uid, const char* xdg_config_home, const char* home) {
    if (uid == 0) return "/etc/mirlts/rules.conf";
    if (xdg_config_home && xdg_config_home[0] == '/') return std::string(xdg_config_home) + "/mirlts/rules.conf";
    if (home && home[0] == '/') return std::string(home) + "/.config/mirlts/rules.conf";
    return "";
}

// Unlike the rules path this has no fallback to HOME: without an absolute XDG_RUNTIME_DIR the
// result is empty, and main then asks for --listen and exits with 2.
std::string default_listen_path(unsigned uid, const char* xdg_runtime_dir) {
    if (uid == 0) return "/run/mirlts/agent.sock";
    if (xdg_runtime_dir && xdg_runtime_dir[0] == '/') return std::string(xdg_runtime_dir) + "/mirlts/agent.sock";
    return "";
}

}  // namespace mirlts::agent
