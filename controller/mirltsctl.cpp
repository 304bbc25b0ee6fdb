// mirltsctl: the driver's controller. Holds one handle for its lifetime and takes commands from a
// prompt, a script file or the command line.
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <editline/readline.h>

#include "controller/agent_client.h"
#include "controller/cli.h"
#include "controller/history_file.h"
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
    "`mirltsctl agent status|rules|apps|flows|reload|top` asks a running mirlts-agent instead (no\n"
    "driver handle is taken); `mirltsctl top` too shows the agent's application lines while an agent\n"
    "holds the driver.\n"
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
    "      --agent-socket=PATH  the agent's socket (default /run/mirlts/agent.sock for root,\n"
    "                       $XDG_RUNTIME_DIR/mirlts/agent.sock for anyone else)\n"
    "  -h, --help           show this help and exit\n"
    "  -V, --version        show the version and exit\n"
    "\n"
    "The prompt keeps its history in $XDG_STATE_HOME/mirlts/history (~/.local/state/mirlts/history),\n"
    "one command per line, so that it can be run again as a script.\n"
    "See mirltsctl(1). Exit status: 0 when every command succeeded, 1 when a command failed, 2 on a\n"
    "usage error or when the host or the driver cannot be used.\n";

// Shared by the signal handler, KeyReader and the Shell, which gets its address in Session. It is
// cleared before each command and each prompt, so an old Ctrl-C does not carry over to the next
// one.
std::atomic<bool> g_interrupted{false};

void on_sigint(int) { g_interrupted = true; }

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
    // Only absolute paths count: XDG_STATE_HOME=state is passed over, and HOME=/home/u then gives
    // /home/u/.local/state/mirlts/history.
    if (state && state[0] == '/')
        dir = state;
    else if (home && home[0] == '/')
        dir = std::filesystem::path(home) / ".local" / "state";
    else
        return "";
    dir /= "mirlts";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // HistoryFile takes an empty path as keeping nothing on disk, so the prompt still works
    // without the directory.
    if (ec) return "";
    ::chmod(dir.c_str(), 0700);
    return (dir / "history").string();
}

// Completion through libedit's readline interface: candidates come from the shell's grammar.
std::vector<std::string> g_candidates;

// Called over and over by rl_completion_matches: state is 0 on the first call for a word and
// nonzero after it, so index has to survive between calls. Each match is a malloc'ed copy that the
// library frees, and nullptr ends the list.
char* next_candidate(const char* text, int state) {
    static size_t index;
    if (state == 0) index = 0;
    size_t n = std::strlen(text);
    while (index < g_candidates.size()) {
        const std::string& c = g_candidates[index++];
        if (c.compare(0, n, text) == 0) return ::strdup(c.c_str());
    }
    return nullptr;
}

char** complete(const char* text, int start, int end) {
    (void)end;
    // The shell sees just the text before the word at start; next_candidate then filters its
    // answers by what is typed of the word itself.
    g_candidates = mirlts::ctl::Shell::complete(std::string(rl_line_buffer, static_cast<size_t>(start)));
    rl_attempted_completion_over = 1;  // no file names: every word has a grammar
    return rl_completion_matches(text, next_candidate);
}

// `top` quits on 'q': the terminal goes to single keys without echo while it runs.
class KeyReader {
public:
    // True means quit, by q, Q or Ctrl-C; false means the timeout ran out. The first call on a
    // terminal saves its settings and switches modes, and it stays switched between calls until
    // restore.
    bool wait_quit(std::chrono::milliseconds timeout) {
        if (!raw_ && isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios t = saved_;
            // ISIG stays as it was, so Ctrl-C can still raise SIGINT while keys come one by one.
            t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
            t.c_cc[VMIN] = 0;
            t.c_cc[VTIME] = 0;
            raw_ = tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
        }
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (g_interrupted) return true;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (!raw_) {
                // Not a terminal: only Ctrl-C (or the count) ends it.
                ::poll(nullptr, 0, static_cast<int>(std::min<int64_t>(left.count(), 100)));
                continue;
            }
            pollfd p = {STDIN_FILENO, POLLIN, 0};
            // The wait goes in slices of at most 100 ms, so a Ctrl-C that lands between the test
            // of g_interrupted and poll is noticed within a slice. Other keys are read and
            // dropped, and the wait goes on to the same deadline.
            if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100))) > 0) {
                char c = 0;
                if (::read(STDIN_FILENO, &c, 1) == 1 && (c == 'q' || c == 'Q')) return true;
            }
        }
    }
    void restore() {
        // Writes the saved settings back only if they were changed, so a repeated call does
        // nothing more; a later wait_quit saves and switches again.
        if (raw_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        raw_ = false;
    }
    ~KeyReader() { restore(); }

private:
    termios saved_{};
    bool raw_ = false;
};

}  // namespace

namespace {

using namespace mirlts::ctl;
namespace cli = mirlts::cli;

struct Options {
    std::string socket_path, agent_socket, device = kDefaultDevicePath, script;
    std::vector<std::string> commands;
    bool agent = false;  // `mirltsctl agent OP`: the agent's socket, not the driver
    std::vector<std::string> agent_words;
    bool json = false, verbose = false, load = false, reload = false, force = false, keep_going = false;
    bool top = false;  // the only command is `top`: an agent may be what holds the driver
};

// Levenshtein distance with a single row instead of a table: before round i, row[j] holds the
// distance from the first i-1 letters of a to the first j of b. A swap of two letters costs 2, as
// in "tpo" against "top".
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is the upper left neighbour of the next column, so it is saved before
            // it is overwritten.
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

std::string nearest_command(const std::string& word) {
    std::vector<std::string> names = Shell::complete("");
    names.push_back("agent");
    std::string best;
    size_t best_d = SIZE_MAX;
    // Ties go to a command with the same first letter: a typo seldom starts the word.
    for (const auto& n : names) {
        // Doubling leaves the first letter to decide ties only: distance 1 scores 2 with the same
        // first letter and 3 with another, while distance 2 scores at least 4.
        size_t d = edit_distance(word, n) * 2 + (n[0] != word[0]);
        if (d < best_d) best = n, best_d = d;
    }
    return best;
}

// Words after the options: a command, `agent OP`, or one script file.
int take_operands(const std::vector<std::string>& operands, Options& o) {
    if (operands.empty()) return -1;
    const std::string& first = operands[0];
    if (first == "agent") {
        o.agent = true;
        o.agent_words.assign(operands.begin() + 1, operands.end());
        return -1;
    }
    // Commands are tried before files, so a script named like a command is not run by its bare
    // name.
    if (Shell::is_command(first)) {
        std::string c;
        for (const auto& w : operands) c += (c.empty() ? "" : " ") + w;
        // Appended behind any -e commands: `-e filters top` runs filters, then top.
        o.commands.push_back(c);
        return -1;
    }
    std::error_code ec;
    // With ec given, a path that cannot be examined counts as missing instead of throwing.
    if (operands.size() == 1 && (first == "-" || std::filesystem::exists(first, ec))) {
        o.script = first;
        return -1;
    }
    return usage_error("unknown command '" + first +
                       "' (no script file of that name either); the nearest command is '" + nearest_command(first) +
                       "', and 'mirltsctl help' lists them all");
}

// Returns -1 to go on, else the exit status.
int parse_options(int argc, char** argv, Options& o) {
    const std::vector<cli::Option> options = {
        {"socket", 's', cli::Option::Required}, {"execute", 'e', cli::Option::Required},
        {"json", 'j', cli::Option::None},       {"verbose", 'v', cli::Option::None},
        {"load", 0, cli::Option::None},         {"reload", 0, cli::Option::None},
        {"force", 0, cli::Option::None},        {"device", 0, cli::Option::Required},
        {"keep-going", 'k', cli::Option::None}, {"help", 'h', cli::Option::None},
        {"version", 'V', cli::Option::None},    {"agent-socket", 0, cli::Option::Required},
    };
    cli::Parsed parsed = cli::parse(argc, argv, options);
    if (!parsed.error.empty()) return usage_error(parsed.error);
    for (const auto& opt : parsed.options) {
        // Options are taken in command-line order and --help or --version ends the program at
        // once, but a parse error has been reported before either gets its turn.
        if (opt.name == "help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (opt.name == "version") {
            std::printf("mirltsctl %s\n", MIRLTS_VERSION);
            return 0;
        } else if (opt.name == "socket") {
            o.socket_path = *opt.value;
        } else if (opt.name == "agent-socket") {
            o.agent_socket = *opt.value;
        } else if (opt.name == "execute") {
            o.commands.push_back(*opt.value);
        } else if (opt.name == "device") {
            o.device = *opt.value;
        } else {
            // The chain ends in keep_going, so a new option without a value needs its own arm
            // here, or it sets that flag.
            bool& flag = opt.name == "json"      ? o.json
                         : opt.name == "verbose" ? o.verbose
                         : opt.name == "load"    ? o.load
                         : opt.name == "reload"  ? o.reload
                         : opt.name == "force"   ? o.force
                                                 : o.keep_going;
            flag = true;
        }
    }
    if (o.load && o.reload) return usage_error("give --load or --reload, not both");
    if (o.force && !o.reload) return usage_error("--force goes with --reload");
    if (int rc = take_operands(parsed.operands, o); rc >= 0) return rc;
    o.top = o.commands.size() == 1 && o.script.empty() && split_words(o.commands[0]).front() == "top";
    return -1;
}

std::string agent_socket_of(const Options& o, std::string& problem) {
    if (!o.agent_socket.empty()) return o.agent_socket;
    SocketPath def = default_socket_path("--agent-socket", kAgentSocketName);
    problem = def.problem;
    return def.path;
}

std::optional<int> run_agent_top(const Options& o, const std::vector<std::string>& w, KeyReader& keys, bool required);

// `mirltsctl agent OP`: one request to the agent's socket; the driver is not touched.
int run_agent(const Options& o, KeyReader& keys) {
    // With required set, each return path of run_agent_top carries a value, so the optional can be
    // dereferenced.
    if (!o.agent_words.empty() && o.agent_words[0] == "top") return *run_agent_top(o, o.agent_words, keys, true);
    if (o.agent_words.size() != 1 ||
        std::find(agent_ops().begin(), agent_ops().end(), o.agent_words[0]) == agent_ops().end())
        return usage_error(o.agent_words.empty() ? "'agent' needs one of: status rules apps flows reload top"
                                                 : "'agent' takes one of: status rules apps flows reload top");
    std::string problem;
    std::string path = agent_socket_of(o, problem);
    if (path.empty()) return usage_error(problem);
    try {
        AgentClient agent(path);
        AgentClient::Json reply = agent.call(o.agent_words[0]);
        if (o.json)
            std::cout << reply.dump() << "\n";
        else
            for (const auto& l : format_agent_reply(o.agent_words[0], reply)) std::cout << l << "\n";
        return 0;
    } catch (const AgentError& e) {
        // A refusal by an agent that was reached is a failed command, exit status 1; not reaching
        // it gives 2, as for the host.
        std::fprintf(stderr, "mirltsctl: the agent refused '%s': %s\n", o.agent_words[0].c_str(), e.what());
        return 1;
    } catch (const TransportError& e) {
        return failure(std::string("agent: ") + e.what());
    }
}

// `top` (words `w`) from the agent's socket; nullopt when no agent answers and none is `required`.
std::optional<int> run_agent_top(const Options& o, const std::vector<std::string>& w, KeyReader& keys, bool required) {
    std::string problem;
    std::string path = agent_socket_of(o, problem);
    if (path.empty()) return required ? std::optional<int>(usage_error(problem)) : std::nullopt;
    std::unique_ptr<AgentClient> agent;
    try {
        agent = std::make_unique<AgentClient>(path);
        // This call shows that an agent answers, not just that the socket accepts. Without
        // required, a failure here becomes nullopt, and main goes on to open the driver.
        agent->call("status");
    } catch (const std::exception& e) {
        return required ? std::optional<int>(failure(std::string("agent: ") + e.what())) : std::nullopt;
    }
    AgentTopOptions opt;
    for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "every" && i + 1 < w.size()) {
            auto every = parse_duration(w[++i]);
            // Durations are in units of 100 ns here: 10ms is 100000 and 1h is 36000000000.
            // Dividing by 10000 gives milliseconds, so 1s goes from 10000000 to 1000.
            if (!every || *every < 100000 || *every > 36000000000ull)
                return usage_error("'" + w[i] + "' is not a duration from 10ms to 1h, like 1s or 500ms");
            opt.every = std::chrono::milliseconds(*every / 10000);
        } else if (!opt.count && !w[i].empty() && w[i].find_first_not_of("0123456789") == std::string::npos) {
            // Digits only, and just one count: in `top 5 6` the 6 falls through to the usage
            // error, as does an `every` with nothing after it.
            opt.count = std::strtoull(w[i].c_str(), nullptr, 10);
        } else {
            return usage_error("top takes [COUNT] [every DURATION], not '" + w[i] + "'");
        }
    }
    opt.json = o.json;
    opt.terminal = isatty(STDOUT_FILENO) && !o.json;
    opt.wait_quit = [&](std::chrono::milliseconds t) { return keys.wait_quit(t); };
    try {
        agent_top(*agent, std::cout, opt);
    } catch (const std::exception& e) {
        // Echo and line mode come back before the message is printed.
        keys.restore();
        return failure(std::string("agent: ") + e.what());
    }
    keys.restore();
    return 0;
}

// Loads as asked and opens the device; one message naming the option that works when it cannot.
std::unique_ptr<Controller> open_controller(const Options& o, int& rc) {
    auto transport = std::make_unique<RemoteTransport>(o.socket_path);
    // A second controller on the same load would end both when either closes.
    if (transport->controller_attached() && !(o.reload && o.force)) {
        rc = failure(
            std::string("another controller is attached to the driver. The driver serves one controller per load: ") +
            (o.reload ? "--reload would cut the other one off; add --force to do that"
                      : "quit the other one first, or take over with --reload --force, which cuts it off"));
        return nullptr;
    }
    bool was_loaded = false;
    if (o.load) {
        try {
            uint32_t status = transport->load_driver();
            if (!status_ok(status))
                return rc = failure("loading the driver failed: " + describe_status(status)), nullptr;
        } catch (const TransportError& e) {
            // This refusal is told from other errors by its text alone, so the string has to match
            // the wording in the message. Any other TransportError goes on to main.
            if (std::string(e.what()).find("already loaded") == std::string::npos) throw;
            was_loaded = true;  // use this load if its one controller is still to come
        }
    } else if (o.reload) {
        uint32_t status = transport->reload_driver();
        if (!status_ok(status)) return rc = failure("loading the driver failed: " + describe_status(status)), nullptr;
    }
    try {
        // The transport moves into the controller and is destroyed with it if the open throws, so
        // the handler below must not use it.
        return std::make_unique<Controller>(std::move(transport), o.device);
    } catch (const StatusError& e) {
        std::string why = " (opening " + o.device + " answered " + describe_status(e.status()) + ")";
        // The advice to use --load is kept for the default device and for runs without a load
        // option; a run that gave --load gets the --reload advice instead, with was_loaded
        // choosing its opening words.
        if (e.status() == 0xC0000034u && o.device == kDefaultDevicePath && !o.load && !o.reload)
            rc = failure("the driver is not loaded in this host" + why + ": start with --load");
        else if (!o.reload)
            rc = failure(std::string(was_loaded ? "the driver is loaded in this host already, and " : "") +
                         "this load of the driver has served its one controller" + why +
                         ": start with --reload for a fresh load");
        else
            rc = failure(e.what());
        return nullptr;
    }
}

std::string cut_off_cause(Controller& ctl) {
    // Null for another kind of transport; the loop is then skipped and the unload is named as the
    // cause.
    auto* remote = dynamic_cast<RemoteTransport*>(&ctl.transport());
    try {
        // A reload's open follows its unload and load, and the unload waits for the driver's worker: on a
        // busy machine that took over a second, so the one who reloaded gets up to 3 s to attach.
        for (int i = 0; remote && i < 60; ++i) {
            // Tested before the first sleep, so a controller already attached is named at once;
            // otherwise 60 rounds of 50 ms make up the 3 s.
            if (remote->controller_attached())
                return "another controller took the driver over (mirltsctl --reload --force, or mirlts-agent --force) "
                       "and holds it now";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (const TransportError&) {
        return "the host went away";
    }
    return "the driver was unloaded in the host";
}

// Runs one invocation's commands through one Shell and works out the exit status. It borrows the
// controller, the options, the script stream and the key reader, which must outlive it. One of the
// shell's callbacks captures this, so a session must stay where it was built.
class Session {
public:
    Session(Controller& ctl, const Options& o, std::istream* script, KeyReader& keys)
        : ctl_(ctl), o_(o), script_(script) {
        ShellOptions opt;
        opt.json = o.json;
        opt.verbose = o.verbose;
        opt.interrupted = &g_interrupted;
        opt.wait_quit = [&keys](std::chrono::milliseconds t) { return keys.wait_quit(t); };
        opt.end_wait = [&keys] { keys.restore(); };
        opt.terminal = isatty(STDOUT_FILENO) && !o.json;
        opt.cut_off_cause = [this] { return cut_off_cause(ctl_); };
        shell_ = std::make_unique<Shell>(ctl, std::cout, opt);
    }

    // The -e commands come first, then at most one source: the script file, standard input for
    // "-", or, with no commands given, the prompt on a terminal and plain lines otherwise. Thus
    // `-e filters` alone ends without a prompt.
    int run() {
        for (const auto& c : o_.commands) {
            Shell::Result r = one(c, "");
            if (r == Shell::Result::Quit) return status();
            if (r == Shell::Result::Error && !o_.keep_going) return 1;
        }
        if (script_) {
            if (!lines(*script_, o_.script)) return 1;
        } else if (o_.script == "-") {
            if (!lines(std::cin, "-")) return 1;
        } else if (o_.commands.empty() && isatty(STDIN_FILENO)) {
            prompt();
        } else if (o_.commands.empty()) {
            if (!lines(std::cin, "")) return 1;
        }
        // A batch left open counts as a failure, because its collected items were not sent; an
        // explicit quit is taken as giving them up.
        if (!quit_ && shell_->batch_open()) {
            std::cout
                << "warning: a batch of " << shell_->batch_size()
                << " item(s) was still being collected when the commands ended; it was not sent ('commit' sends it)\n";
            failed_ = true;
        }
        return status();
    }

private:
    // A cut-off session exits with 1 even if no command failed.
    int status() const { return failed_ || shell_->cut_off() ? 1 : 0; }

    Shell::Result one(const std::string& line, const std::string& where) {
        // A Ctrl-C left from the last command would make wait_quit return at once in this one.
        g_interrupted = false;
        Shell::Result r = shell_->execute(line, where);
        // Nothing resets it, so under --keep-going one failure still makes the exit status 1.
        if (r == Shell::Result::Error) failed_ = true;
        if (r == Shell::Result::Quit) quit_ = true;
        return r;
    }

    // A script's lines; false when one failed and the script stops there.
    bool lines(std::istream& in, const std::string& name) {
        std::string line;
        // n counts each line read, blank ones and comments too, so an error on the third line of
        // setup.txt is placed at setup.txt:3.
        for (size_t n = 1; std::getline(in, line); ++n) {
            Shell::Result r = one(line, name.empty() ? "" : name + ":" + std::to_string(n));
            // Quit is a normal end: the result is still true, and quit_ keeps run from warning
            // about an open batch.
            if (r == Shell::Result::Quit) break;
            if (r == Shell::Result::Error && !o_.keep_going) return false;
        }
        return true;
    }

    void prompt() {
        HistoryFile history(history_path());
        using_history();
        stifle_history(1000);
        for (const auto& l : history.lines()) add_history(l.c_str());
        rl_readline_name = "mirltsctl";
        rl_attempted_completion_function = complete;
        for (;;) {
            g_interrupted = false;
            char* raw = readline("mirltsctl> ");
            if (!raw) {
                // A null line stands for the end of input as well as for an interrupted read; the
                // flag, cleared just before the call, tells them apart.
                if (g_interrupted) {
                    // Ctrl-C at the prompt ends only the line being typed.
                    std::cout << "\n";
                    continue;
                }
                break;
            }
            std::string line = raw;
            std::free(raw);
            // Recorded before it runs, so a command that fails can still be recalled; a blank line
            // goes into neither list.
            if (history.add(line)) add_history(line.c_str());
            if (one(line, "") == Shell::Result::Quit) break;
        }
        std::cout << "\n";
    }

    Controller& ctl_;
    const Options& o_;
    std::istream* script_;
    std::unique_ptr<Shell> shell_;
    bool failed_ = false, quit_ = false;
};

}  // namespace

// Errors in the options, the socket path or the script end the program with 2 before a connection
// is made. ctl is declared after keys, so the driver's handle closes first and the key reader goes
// last.
int main(int argc, char** argv) {
    Options o;
    if (int rc = parse_options(argc, argv, o); rc >= 0) return rc;
    if (o.socket_path.empty() && !o.agent) {
        SocketPath def = default_socket_path("--socket");
        if (def.path.empty()) return usage_error(def.problem);
        o.socket_path = def.path;
    }
    // Read before the host is touched: a missing script must not use up the driver's one load.
    std::ifstream script;
    if (!o.script.empty() && o.script != "-") {
        script.open(o.script);
        if (!script) return usage_error("cannot read script '" + o.script + "': " + std::strerror(errno));
    }
    // sa_flags stays 0, without SA_RESTART, so a blocked read returns with EINTR on Ctrl-C instead
    // of starting over.
    struct sigaction sa = {};
    sa.sa_handler = on_sigint;
    sigaction(SIGINT, &sa, nullptr);
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process, so
    // destructors still run and restore the terminal.
    std::signal(SIGPIPE, SIG_IGN);
    KeyReader keys;
    if (o.agent) return run_agent(o, keys);
    try {
        // This connection is a temporary, gone before open_controller makes its own. If no agent
        // answers, the normal path goes on, and open_controller reports a controller that is still
        // attached.
        if (o.top && !o.load && !o.reload && RemoteTransport(o.socket_path).controller_attached())
            if (auto rc = run_agent_top(o, split_words(o.commands[0]), keys, false)) return *rc;
        int rc = 2;
        std::unique_ptr<Controller> ctl = open_controller(o, rc);
        if (!ctl) return rc;
        // The session is a temporary that ends with this statement, before ctl closes the device.
        return Session(*ctl, o, script.is_open() ? &script : nullptr, keys).run();
    } catch (const StatusError& e) {
        return failure(e.what());
    } catch (const TransportError& e) {
        return failure(e.what());
    }
}
