// mirltsctl: the driver's controller. Holds one handle for its lifetime and takes commands from a
// prompt, a script file or the command line.
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <editline/readline.h>

#include "controller/cli.h"
#include "controller/shell.h"
#include "controller/socket_path.h"
#include "controller/transport_remote.h"
#include "mirlts_version.h"

namespace {

const char kUsage[] =
    "Usage: mirltsctl [OPTIONS] [COMMAND [WORD...] | SCRIPT]\n"
    "\n"
    "Steers the MirlTS filtering driver inside a running mirlts-host. It opens the control device\n"
    "once and keeps it open until it ends; the driver serves one controller per load and stops\n"
    "filtering when that handle closes.\n"
    "\n"
    "Commands come from the words after the options (`mirltsctl top`, `mirltsctl filters`), from\n"
    "SCRIPT (one command per line, '#' starts a comment; '-' is standard input), from -e options,\n"
    "or else from a prompt with line editing, history and completion. 'help' inside lists them.\n"
    "\n"
    "Options:\n"
    "  -s, --socket=PATH    the host's Unix socket (default /run/mirlts/host.sock for root,\n"
    "                       $XDG_RUNTIME_DIR/mirlts/host.sock for anyone else)\n"
    "  -e, --execute=CMD    run CMD (repeatable; runs before SCRIPT)\n"
    "  -j, --json           print one JSON object per command and per flow event\n"
    "  -v, --verbose        show statistics filters' full ids beside their short handles\n"
    "      --load           load the driver into the host first (a fresh host starts without it)\n"
    "      --reload         unload the driver if loaded, then load it (after an earlier controller)\n"
    "      --force          let --reload cut off a controller that is still attached\n"
    "      --device=PATH    the device to open (default \\\\.\\MirlTS)\n"
    "  -k, --keep-going     in a script, go on after a failed command (the exit status is still 1)\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "The prompt keeps its history in $XDG_STATE_HOME/mirlts/history (~/.local/state/mirlts/history).\n"
    "See mirltsctl(1). Exit status: 0 when every command succeeded, 1 when a command failed, 2 on a\n"
    "usage error or when the host or the driver cannot be used.\n";

// Set by the signal handler and polled by wait_quit and, through ShellOptions, by the shell. It is
// cleared before each prompt and each command.
std::atomic<bool> g_interrupted{false};

// Only sets the flag, as little else is allowed in a signal handler; the loops that watch it do
// the stopping.
void on_sigint(int) { g_interrupted = true; }

// For mistakes on the command line. It returns the exit status so that main can report and leave
// in one statement; failure does the same without pointing to the help.
int usage_error(const std::string& msg) {
    std::fprintf(stderr, "mirltsctl: %s\nTry 'mirltsctl --help'.\n", msg.c_str());
    return 2;
}

int failure(const std::string& msg) {
    std::fprintf(stderr, "mirltsctl: %s\n", msg.c_str());
    return 2;
}

// The prompt's history file, its directory made private if missing; empty without a home.
std::string history_path() {
    std::filesystem::path dir;
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    // Relative paths are ignored for both variables, so the history does not end up under the
    // current directory. With HOME=/home/u and no XDG_STATE_HOME the directory is
    // /home/u/.local/state/mirlts.
    if (state && state[0] == '/') dir = state;
    else if (home && home[0] == '/') dir = std::filesystem::path(home) / ".local" / "state";
    else return "";
    dir /= "mirlts";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // A directory that already exists is no error here. If it cannot be made, the empty path makes
    // the prompt run without reading or writing history.
    if (ec) return "";
    ::chmod(dir.c_str(), 0700);
    return (dir / "history").string();
}

// Completion through libedit's readline interface: candidates come from the shell's grammar.
std::vector<std::string> g_candidates;

// Readline calls this repeatedly for one word, with state 0 on the first call, until it returns
// null. The static index carries the position between calls: for "fi" with candidates "filters"
// and "top", the first call returns "filters", the second skips "top" and ends the list.
char* next_candidate(const char* text, int state) {
    static size_t index;
    if (state == 0) index = 0;
    size_t n = std::strlen(text);
    while (index < g_candidates.size()) {
        const std::string& c = g_candidates[index++];
        // A candidate shorter than the typed text compares unequal. The copy must come from
        // malloc, because readline frees it.
        if (c.compare(0, n, text) == 0) return ::strdup(c.c_str());
    }
    return nullptr;
}

char** complete(const char* text, int start, int end) {
    (void)end;
    // Only the text before the word being completed is passed on; the word itself is matched
    // later, in next_candidate.
    g_candidates = mirlts::ctl::Shell::complete(std::string(rl_line_buffer, static_cast<size_t>(start)));
    rl_attempted_completion_over = 1;  // no file names: every word has a grammar
    return rl_completion_matches(text, next_candidate);
}

// `top` quits on 'q': the terminal goes to single keys without echo while it runs.
class KeyReader {
public:
    // Returns true when the user wants to stop, by q or Ctrl-C, and false when the time is up. The
    // first call on a terminal switches it to single keys, and it stays so between calls until
    // restore, so a key pressed between two refreshes is neither echoed nor held back until Enter.
    bool wait_quit(std::chrono::milliseconds timeout) {
        if (!raw_ && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios t = saved_;
            // ISIG is left on, so Ctrl-C still raises SIGINT and reaches on_sigint.
            t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
            // With VMIN and VTIME both 0, read returns at once even if no byte is there.
            t.c_cc[VMIN] = 0;
            t.c_cc[VTIME] = 0;
            // raw_ becomes true only if the switch worked, so restore never writes back settings
            // that were not replaced.
            raw_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
        }
        // The deadline is fixed once, so keys other than q do not lengthen the wait; the steady
        // clock keeps it clear of changes to the system time.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (g_interrupted) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The cast drops fractions, so less than one millisecond left counts as the end.
            if (left.count() <= 0) return false;
            if (!raw_) {
                // Not a terminal: only Ctrl-C (or the count) ends it.
                ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left.count(), 100)));
                continue;
            }
            pollfd p = {STDIN_FILENO, POLLIN, 0};
            // Waiting in slices of at most 100 ms bounds how late an interrupt is noticed if it
            // lands just before poll: 250 ms becomes about 100, 100 and 50. A poll broken off by
            // the signal returns -1 and the loop goes back to the flag.
            if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) > 0) {
                char c = 0;
                if (::read(STDIN_FILENO, &c, 1) == 1 && (c == 'q' || c == 'Q')) return true;
            }
        }
    }
    // May be called at any time and more than once; after it, the next wait_quit saves and
    // switches the terminal afresh.
    void restore() {
        if (raw_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        raw_ = false;
    }
    // Covers the ways out of main that do not pass through end_wait, so the user's shell gets its
    // terminal back.
    ~KeyReader() { restore(); }

private:
    termios saved_{};
    bool raw_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace mirlts::ctl;
    namespace cli = mirlts::cli;
    const std::vector<cli::Option> options = {
        {"socket", 's', cli::Option::Required},  {"execute", 'e', cli::Option::Required},
        {"json", 'j', cli::Option::None},         {"verbose", 'v', cli::Option::None},
        {"load", 0, cli::Option::None},           {"reload", 0, cli::Option::None},
        {"force", 0, cli::Option::None},          {"device", 0, cli::Option::Required},
        {"keep-going", 'k', cli::Option::None},   {"help", 'h', cli::Option::None},
        {"version", 'V', cli::Option::None},
    };
    cli::Parsed parsed = cli::parse(argc, argv, options);
    if (!parsed.error.empty()) return usage_error(parsed.error);

    std::string socket_path, device = kDefaultDevicePath, script;
    std::vector<std::string> commands;
    bool json = false, verbose = false, load = false, reload = false, force = false, keep_going = false;
    // Handled in the order given, but only after the whole line has parsed: --help beside an
    // unknown option still ends in the usage error.
    for (const auto& o : parsed.options) {
        if (o.name == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (o.name == "version") {
            std::printf("mirltsctl %s\n", MIRLTS_VERSION);
            return 0;
        } else if (o.name == "socket") {
            // The value is present for every option marked Required, since parse reports an error
            // when it is missing.
            socket_path = *o.value;
        } else if (o.name == "execute") {
            commands.push_back(*o.value);
        } else if (o.name == "device") {
            device = *o.value;
        } else {
            // The chain ends in keep_going, so a new flag in the table needs its own branch here
            // or it would switch that on.
            bool& flag = o.name == "json" ? json : o.name == "verbose" ? verbose : o.name == "load" ? load
                       : o.name == "reload" ? reload : o.name == "force" ? force : keep_going;
            flag = true;
        }
    }
    if (load && reload) return usage_error("give --load or --reload, not both");
    if (force && !reload) return usage_error("--force goes with --reload");
    // Words after the options are one command when they start with a command's name; otherwise
    // the one word is a script.
    if (!parsed.operands.empty()) {
        // A command name wins over a script of the same name; such a script can be given with a
        // path, as in ./top.
        if (Shell::is_command(parsed.operands[0])) {
            std::string c;
            // The words are joined with single spaces into one line, so "top" and "5" reach the
            // shell as "top 5", as if typed at the prompt.
            for (const auto& w : parsed.operands) c += (c.empty() ? "" : " ") + w;
            // Added behind the -e commands, so it runs after them.
            commands.push_back(c);
        } else if (parsed.operands.size() == 1) {
            script = parsed.operands[0];
        } else {
            return usage_error("'" + parsed.operands[0] + "' is no command, and only one script can be given");
        }
    }
    if (socket_path.empty()) {
        SocketPath def = default_socket_path("--socket");
        if (def.path.empty()) return usage_error(def.problem);
        socket_path = def.path;
    }

    std::ifstream file;
    // Stays null when commands were given without a script; the program then ends after them and
    // does not wait on standard input.
    std::istream* in = nullptr;
    bool prompt = false;
    if (!script.empty() && script != "-") {
        file.open(script);
        if (!file) return usage_error("cannot read script '" + script + "': " + std::strerror(errno));
        in = &file;
    } else if (script == "-" || commands.empty()) {
        in = &std::cin;
        // An explicit "-" reads plain lines even from a terminal; the prompt needs both no script
        // and a terminal.
        prompt = script.empty() && isatty(STDIN_FILENO);
    }

    // The zeroed flags leave out SA_RESTART, so Ctrl-C breaks off a blocking poll and the flag is
    // looked at promptly.
    struct sigaction sa = {};
    sa.sa_handler = on_sigint;
    sigaction(SIGINT, &sa, nullptr);
    // Writing to a closed pipe or socket then fails with an error the code can handle, where the
    // default action would kill the process before its destructors run.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        auto transport = std::make_unique<RemoteTransport>(socket_path);
        // A second controller on the same load would end both when either closes.
        bool attached = transport->controller_attached();
        if (attached && !(reload && force)) {
            return failure(std::string("another controller is attached to the driver. The driver serves one controller "
                                       "per load: ") +
                           (reload ? "--reload would cut the other one off; add --force to do that"
                                   : "quit the other one first, or take over with --reload --force, which cuts it off"));
        }
        if (load) {
            try {
                uint32_t status = transport->load_driver();
                if (!status_ok(status)) return failure("loading the driver failed: " + describe_status(status));
            } catch (const TransportError& e) {
                // This case is told apart only by the message's wording, so that text and this
                // test must change together. Other transport errors go on to the outer handler.
                if (std::string(e.what()).find("already loaded") == std::string::npos) throw;
                return failure("the driver is already loaded in this host: leave out --load to use this load, or "
                               "start a fresh one with --reload");
            }
        } else if (reload) {
            uint32_t status = transport->reload_driver();
            if (!status_ok(status)) return failure("loading the driver failed: " + describe_status(status));
        }
        std::unique_ptr<Controller> ctl_owner;
        try {
            // The controller takes over the transport, so loading and reloading through it has to
            // be finished by now.
            ctl_owner = std::make_unique<Controller>(std::move(transport), device);
        } catch (const StatusError& e) {
            std::fprintf(stderr, "mirltsctl: %s\n", e.what());
            // The advice to load fits only the default path; with --device the path itself may be
            // what is wrong. After a load or reload neither hint applies, and the message already
            // printed has to do.
            if (e.status() == 0xC0000034u && device == kDefaultDevicePath && !load && !reload)
                return failure("the driver is not loaded in this host: start with --load");
            if (!load && !reload)
                return failure("the driver serves one controller per load, and this load's controller has come and "
                               "gone: start with --reload for a fresh load");
            return 2;
        }
        Controller& ctl = *ctl_owner;
        // Declared before the options and the shell because the callbacks hold a reference to it.
        // Destruction runs in reverse: the shell goes first, then the terminal is restored, and
        // the controller closes its handle last.
        KeyReader keys;
        ShellOptions opt;
        opt.json = json;
        opt.verbose = verbose;
        opt.interrupted = &g_interrupted;
        opt.wait_quit = [&](std::chrono::milliseconds t) { return keys.wait_quit(t); };
        opt.end_wait = [&] { keys.restore(); };
        // False for redirected output and for JSON, even when JSON goes to a terminal.
        opt.terminal = isatty(STDOUT_FILENO) && !json;
        Shell shell(ctl, std::cout, opt);
        bool failed = false;
        // Every command passes through here, whatever its source. failed is never reset, so one
        // error gives exit status 1 even if later commands succeed.
        auto run = [&](const std::string& line) {
            // Otherwise a Ctrl-C that stopped the previous command would stop this one as well.
            g_interrupted = false;
            Shell::Result r = shell.execute(line);
            if (r == Shell::Result::Error) failed = true;
            return r;
        };
        for (const auto& c : commands) {
            Shell::Result r = run(c);
            // A quit among these commands ends the program, so a script given beside them is not
            // run.
            if (r == Shell::Result::Quit) return failed ? 1 : 0;
            if (r == Shell::Result::Error && !keep_going) return 1;
        }
        if (prompt) {
            std::string history = history_path();
            rl_readline_name = "mirltsctl";
            rl_attempted_completion_function = complete;
            using_history();
            stifle_history(1000);
            if (!history.empty()) read_history(history.c_str());
            for (;;) {
                g_interrupted = false;
                char* raw = readline("mirltsctl> ");
                if (!raw) {
                    // A null line means either end of input or an interrupted read; the flag,
                    // cleared just before the call, tells them apart.
                    if (g_interrupted) {
                        // Ctrl-C at the prompt ends only the line being typed.
                        std::cout << "\n";
                        continue;
                    }
                    break;
                }
                std::string line = raw;
                // readline hands over a malloc'd buffer, which is released once the text has been
                // copied.
                std::free(raw);
                // Blank lines are kept out of the history but still go to the shell.
                if (line.find_first_not_of(" \t") != std::string::npos) {
                    add_history(line.c_str());
                    // Saved before the command runs, so the line survives if the command never
                    // returns.
                    if (!history.empty()) write_history(history.c_str());
                }
                // An error does not end the prompt, whatever --keep-going says; it only shows in
                // the exit status.
                if (run(line) == Shell::Result::Quit) break;
            }
            std::cout << "\n";
        } else if (in) {
            std::string line;
            while (std::getline(*in, line)) {
                Shell::Result r = run(line);
                // Quit ends the script but keeps the status of earlier failures: with
                // --keep-going, one failed line followed by quit still exits with 1.
                if (r == Shell::Result::Quit) break;
                if (r == Shell::Result::Error && !keep_going) return 1;
            }
        }
        return failed ? 1 : 0;
    } catch (const StatusError& e) {
        // Reached when setup or a command lets the exception out. By then unwinding has restored
        // the terminal and closed the handle, and the exit status is 2, not the 1 of a failed
        // command.
        return failure(e.what());
    } catch (const TransportError& e) {
        return failure(e.what());
    }
}
