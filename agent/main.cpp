// mirlts-agent: the driver's controller as a service. Everything but the process's edges (signals,
// the loop, the optional live view) lives in the library, so that tests run the same code.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/options.h"
#include "agent/rules.h"
#include "agent/socket_server.h"
#include "controller/socket_path.h"
#include "mirlts_version.h"
#if MIRLTS_AGENT_LIVE
#include "live/options.h"
#include "live/server.h"
#endif

using namespace mirlts::agent;

namespace {

// Self-pipe between the signal handler and the loop: the handler writes to [1], the loop polls and
// drains [0]. Both stay -1 until install_signals runs.
int g_wake[2] = {-1, -1};
// The flags say what to do, while the byte in the pipe only ends the wait. They are atomic because
// the handler may interrupt the loop at any instruction.
std::atomic<bool> g_stop{false}, g_reload{false};

// Runs in signal context, so it keeps to atomic stores and write(), which are async-signal-safe;
// logging or taking the agent's lock here could deadlock.
void on_signal(int sig) {
    if (sig == SIGHUP)
        g_reload = true;
    else
        g_stop = true;
    char b = 0;
    // The result is dropped on purpose: the write fails with a full pipe only when unread bytes
    // already wait there, and those wake the loop just as well.
    [[maybe_unused]] ssize_t n = ::write(g_wake[1], &b, 1);
}

// Returns the process's exit status: 2 after printing each error to stderr, 0 with the rule count
// on stdout.
int check(const std::string& file) {
    ParsedRules parsed = parse_rules_file(file);
    for (const auto& e : parsed.errors) std::fprintf(stderr, "%s\n", e.c_str());
    if (!parsed.ok()) return 2;
    std::printf("%s: %zu rules, no errors\n", file.c_str(), parsed.rules.size());
    return 0;
}

void log_line(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// Answers one request by its op. Failure is reported by throwing, and `quit` is an out-parameter
// that main's loop tests after the current turn, so the requester's reply is formed before the
// process ends.
SocketServer::Json handle(Agent& agent, const std::string& op, bool& quit) {
    if (op == "status") return agent.status_json();
    if (op == "rules") return agent.rules_json();
    if (op == "apps") return agent.apps_json();
    if (op == "flows") return agent.flows_json();
    if (op == "reload") {
        std::vector<std::string> errors = agent.reload();
        if (!errors.empty()) {
            std::string all;
            // Joins the errors with newlines between them and none at the end: "a" and "b" become
            // "a\nb".
            for (const auto& e : errors) all += (all.empty() ? "" : "\n") + e;
            throw std::invalid_argument(all);
        }
        return agent.rules_json();
    }
    if (op == "quit") {
        quit = true;
        return SocketServer::Json::object();
    }
    throw std::invalid_argument("unknown op '" + op + "' (status, rules, apps, flows, reload or quit)");
}

// The agent's settings from its options: an exit status when they cannot be made.
std::optional<int> make_config(const Options& o, AgentConfig& cfg, std::string& listen) {
    cfg.host_socket = o.host_socket;
    if (cfg.host_socket.empty()) {
        mirlts::ctl::SocketPath def = mirlts::ctl::default_socket_path("--host-socket");
        if (def.path.empty()) {
            std::fprintf(stderr, "mirlts-agent: %s\n", def.problem.c_str());
            return 2;
        }
        cfg.host_socket = def.path;
    }
    cfg.rules_path =
        o.rules_named ? o.rules : default_rules_path(::geteuid(), std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
    // Only a file named with --rules has to exist; a missing default just means no rules.
    cfg.rules_required = o.rules_named;
    cfg.force = o.force;
    cfg.verbose = o.verbose;
    cfg.log = log_line;
    listen = o.listen.empty() ? default_listen_path(::geteuid(), std::getenv("XDG_RUNTIME_DIR")) : o.listen;
    if (listen.empty()) {
        std::fprintf(stderr,
                     "mirlts-agent: no default for the agent's socket: set XDG_RUNTIME_DIR or give --listen PATH\n");
        return 2;
    }
    return std::nullopt;
}

// Signals only write to the wake pipe; the loop does the work.
bool install_signals() {
    // Non-blocking on both ends: a full pipe can't hang the handler, and the loop's drain ends
    // once the pipe is empty. The pipe must exist before the handlers are installed, or an early
    // signal would write to descriptor -1.
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGHUP, SIGTERM, SIGINT}) ::sigaction(sig, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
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
    // Handled before any socket path is worked out, so a file can be checked on a machine with no
    // host and no runtime directory.
    if (o.check) return check(*o.check);
#if MIRLTS_AGENT_LIVE
    mirlts::live::CommandLine live_cl{o.metrics, o.web, o.metrics_allow_remote, o.web_allow_remote};
    std::string live_error;
    std::optional<mirlts::live::ServerOptions> live_options = mirlts::live::server_options(live_cl, live_error);
    if (!live_options) {
        std::fprintf(stderr, "mirlts-agent: %s\nTry 'mirlts-agent --help'.\n", live_error.c_str());
        return 2;
    }
#else
    if (!o.metrics.empty() || !o.web.empty()) {
        std::fprintf(stderr, "mirlts-agent: this build serves no metrics or dashboard (--metrics, --web)\n");
        return 2;
    }
#endif

    AgentConfig cfg;
    std::string listen;
    if (std::optional<int> status = make_config(o, cfg, listen)) return *status;
    // Installed before the agent starts, so a SIGTERM during start is remembered in g_stop and the
    // loop below is then never entered.
    if (!install_signals()) return 1;

    // Declared before the socket server and the live view, whose callbacks refer to it: locals are
    // destroyed in reverse order, so those two go first.
    Agent agent(cfg);
    try {
        agent.start();
    } catch (const StartError& e) {
        std::fprintf(stderr, "mirlts-agent: %s\n", e.what());
        return e.exit_code;
    }
    bool quit = false;
    std::unique_ptr<SocketServer> server;
    try {
        server = std::make_unique<SocketServer>(
            listen, [&](const std::string& op, const SocketServer::Json&) { return handle(agent, op, quit); });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mirlts-agent: %s\n", e.what());
        return 1;
    }
#if MIRLTS_AGENT_LIVE
    std::unique_ptr<mirlts::live::Server> live;
    if (live_options->metrics || live_options->web) {
        // The dashboard's token lives in the agent's runtime directory, beside its socket.
        const auto slash = listen.rfind('/');
        // /run/mirlts/agent.sock gives /run/mirlts/dashboard.token; a bare agent.sock gives
        // ./dashboard.token.
        live_options->token_path =
            (slash == std::string::npos ? std::string(".") : listen.substr(0, slash)) + "/dashboard.token";
        live = std::make_unique<mirlts::live::Server>(*live_options, [&agent] { return agent.snapshot(); });
        try {
            live->start();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "mirlts-agent: %s\n", e.what());
            return 1;
        }
        if (live_options->web) log_line("mirlts-agent: dashboard at " + live->dashboard_url());
    }
#endif
    log_line("mirlts-agent: ready, " + std::to_string(agent.rule_count()) + " rules from " + cfg.rules_path);
    while (!g_stop && !quit) {
        std::chrono::milliseconds wait = agent.step();
        // Sleeps for at most the time step() allowed, less if a signal's byte or the host's
        // descriptor becomes readable. wait_fd() is asked anew each turn because step() may have
        // reconnected.
        server->poll(wait, g_wake[0], agent.wait_fd());
        char drain[64];
        while (::read(g_wake[0], drain, sizeof drain) > 0) {}
        // Tested after the drain: a SIGHUP landing in between leaves its byte in the pipe, so the
        // next poll returns at once. The exchange folds several SIGHUPs into one reload, and one
        // that arrives during the reload sets the flag again for the next turn.
        if (g_reload.exchange(false)) agent.reload();
    }
    return 0;
}
