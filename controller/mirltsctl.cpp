// mirltsctl: the driver's controller. Holds one handle for its lifetime and takes commands from a
// prompt, a script file or the command line.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "controller/shell.h"
#include "controller/transport_remote.h"

namespace {

const char kUsage[] =
    "Usage: mirltsctl --socket PATH [OPTIONS] [SCRIPT]\n"
    "\n"
    "Steers the MirlTS filtering driver inside a mirlts-host started with '--listen PATH'. It opens\n"
    "the control device once and keeps it open until it ends; the driver serves one controller per\n"
    "load and stops filtering when that handle closes.\n"
    "\n"
    "Commands come from SCRIPT (one per line, '#' starts a comment; '-' is standard input), from -e\n"
    "options, or else from a prompt. 'help' inside lists them.\n"
    "\n"
    "Options:\n"
    "  --socket PATH   the host's Unix socket (required)\n"
    "  -e COMMAND      run COMMAND (repeatable; runs before SCRIPT)\n"
    "  --json          print one JSON object per command and per flow event\n"
    "  --load          load the driver into the host first (a fresh host starts without it)\n"
    "  --reload        unload the driver if loaded, then load it (after an earlier controller)\n"
    "  --device PATH   the device to open (default \\\\.\\MirlTS)\n"
    "  --keep-going    in a script, go on after a failed command (the exit status is still 1)\n"
    "  -h, --help      show this help and exit\n"
    "\n"
    "Exit status: 0 when every command succeeded, 1 when a command failed, 2 on a usage error or\n"
    "when the host cannot be reached.\n";

std::atomic<bool> g_interrupted{false};

void on_sigint(int) { g_interrupted = true; }

int usage_error(const std::string& msg) {
    std::fprintf(stderr, "mirltsctl: %s\nTry 'mirltsctl --help'.\n", msg.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mirlts::ctl;
    std::string socket_path, device = kDefaultDevicePath, script;
    std::vector<std::string> commands;
    bool json = false, load = false, reload = false, keep_going = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--socket" || a == "--device" || a == "-e") {
            const char* v = value();
            if (!v) return usage_error(a + " needs an argument");
            if (a == "--socket") socket_path = v;
            else if (a == "--device") device = v;
            else commands.push_back(v);
        } else if (a == "--json") {
            json = true;
        } else if (a == "--load") {
            load = true;
        } else if (a == "--reload") {
            reload = true;
        } else if (a == "--keep-going") {
            keep_going = true;
        } else if (!a.empty() && a[0] == '-' && a != "-") {
            return usage_error("unknown option '" + a + "'");
        } else if (script.empty()) {
            script = a;
        } else {
            return usage_error("give only one script");
        }
    }
    if (socket_path.empty()) return usage_error("no host given: use --socket PATH");

    std::ifstream file;
    std::istream* in = nullptr;
    bool prompt = false;
    if (!script.empty() && script != "-") {
        file.open(script);
        if (!file) return usage_error("cannot read script '" + script + "': " + std::strerror(errno));
        in = &file;
    } else if (script == "-" || commands.empty()) {
        in = &std::cin;
        prompt = script.empty() && isatty(STDIN_FILENO);
    }

    struct sigaction sa = {};
    sa.sa_handler = on_sigint;
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        auto transport = std::make_unique<RemoteTransport>(socket_path);
        if (load || reload) {
            uint32_t status = reload ? transport->reload_driver() : transport->load_driver();
            if (!status_ok(status)) {
                std::fprintf(stderr, "mirltsctl: loading the driver failed: %s\n", describe_status(status).c_str());
                return 2;
            }
        }
        Controller ctl(std::move(transport), device);
        ShellOptions opt;
        opt.json = json;
        opt.interrupted = &g_interrupted;
        Shell shell(ctl, std::cout, opt);
        bool failed = false;
        auto run = [&](const std::string& line) {
            g_interrupted = false;
            Shell::Result r = shell.execute(line);
            if (r == Shell::Result::Error) failed = true;
            return r;
        };
        for (const auto& c : commands) {
            Shell::Result r = run(c);
            if (r == Shell::Result::Quit) return failed ? 1 : 0;
            if (r == Shell::Result::Error && !keep_going) return 1;
        }
        if (in) {
            std::string line;
            for (;;) {
                if (prompt) {
                    std::cout << "mirltsctl> " << std::flush;
                }
                if (!std::getline(*in, line)) {
                    if (prompt && g_interrupted) {
                        // Ctrl-C at the prompt ends only the line being typed.
                        std::cin.clear();
                        g_interrupted = false;
                        std::cout << "\n";
                        continue;
                    }
                    break;
                }
                Shell::Result r = run(line);
                if (r == Shell::Result::Quit) break;
                if (r == Shell::Result::Error && !prompt && !keep_going) return 1;
            }
            if (prompt) std::cout << "\n";
        }
        return failed ? 1 : 0;
    } catch (const StatusError& e) {
        std::fprintf(stderr, "mirltsctl: %s\n", e.what());
        if (!load && !reload)
            std::fprintf(stderr, "mirltsctl: the driver serves one controller per load; after an earlier controller "
                                 "has closed, start with --reload\n");
        return 2;
    } catch (const TransportError& e) {
        std::fprintf(stderr, "mirltsctl: %s\n", e.what());
        return 2;
    }
}
