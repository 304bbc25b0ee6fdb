// mirlts-host: a host with the driver inside (the simulated one, or this machine's network stack),
// driven through its JSON-lines protocol.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "backend/backend.h"
#include "controller/socket_path.h"
#include "demo/demo_shaping.h"
#include "demo/demo_traffic.h"
#include "demo/linux_demo.h"
#include "host/server.h"
#include "host/server_lines.h"
#include "host/server_socket.h"
#include "mirlts_version.h"
#ifdef MIRLTS_HAVE_LINUX_BACKEND
#include "linux/cleanup.h"
#include "linux/linux_backend.h"
#endif
#include "platform/ntdef.h"

// The driver's gates and what wakes them, as the driver defines them.
extern const GUID MIRLTS_CALLOUT_RX_GATE_V4, MIRLTS_CALLOUT_RX_GATE_V6, MIRLTS_CALLOUT_RX_HIGHQ_V4,
    MIRLTS_CALLOUT_RX_HIGHQ_V6;

namespace {

// Written out by hand: the ranges and defaults named here, such as 0 to 65535 for --queue or at
// least 6 seconds for --duration, repeat what the option parsing below enforces, so a change to
// one needs the same change in the other.
const char kUsage[] =
    "Usage: mirlts-host MODE [--backend sim|linux] [--clock virtual|real] [--verbose]\n"
    "       mirlts-host --listen [PATH] --traffic demo [--verbose]\n"
    "       mirlts-host --demo [--out DIR] [--no-plot] [--verbose]\n"
    "       mirlts-host --demo --backend linux [--out DIR] [--no-plot] [--verbose] [--duration S]\n"
    "       mirlts-host --backend linux --cleanup\n"
    "\n"
    "A host with the filtering driver inside it, driven by JSON requests, one object per line each\n"
    "way. The driver is not loaded at start; send {\"op\": \"load\"}.\n"
    "\n"
    "Modes (exactly one):\n"
    "  --stdio          serve requests on standard input, replies on standard output\n"
    "  --listen PATH    serve requests on a Unix stream socket at PATH, created with mode 0600;\n"
    "                   the directory of PATH is created with mode 0700 if missing and must\n"
    "                   otherwise be yours and not writable by others; only peers of your own\n"
    "                   user (or root) are served; a disconnect closes the handles it opened.\n"
    "                   PATH may be left out: then /run/mirlts/host.sock for root, else\n"
    "                   $XDG_RUNTIME_DIR/mirlts/host.sock, where mirltsctl looks by default\n"
    "  --script FILE    run the requests of FILE and print each reply; blank lines and lines\n"
    "                   starting with '#' are skipped\n"
    "  --demo           play the shaping cycle on the virtual clock and print its timeline;\n"
    "                   writes timeline.csv, wire.pcap and (with gnuplot) shaping.png. With\n"
    "                   --backend linux (root): the same cycle on real sockets between two network\n"
    "                   namespaces it creates and removes, wire.pcap captured on the far end\n"
    "  --cleanup        with --backend linux (root): remove what a killed run left in this network\n"
    "                   namespace (its own chains and tables, nothing else), say what was removed\n"
    "                   and exit; refused while a run is alive here\n"
    "\n"
    "Backends:\n"
    "  --backend sim    a simulated network whose traffic the requests make up (default)\n"
    "  --backend linux  this machine's own TCP and UDP traffic, through a netfilter queue; needs\n"
    "                   root and the real clock\n"
    "  --queue N        linux: the netfilter queue number (default 0)\n"
    "  --interface IF   linux: only traffic leaving or arriving on IF (repeatable; default every\n"
    "                   interface except loopback)\n"
    "  --queue-maxlen N linux: the kernel queue's length (default 8192)\n"
    "  --queues N|auto  linux: examined queues from --queue on, one reader thread each; a\n"
    "                   connection stays in one, chosen by its addresses (default 1; auto: the\n"
    "                   online CPUs, at most 8)\n"
    "  --fast-path on|off  linux: connections no filter can touch pass the queue by, marked in\n"
    "                   their conntrack mark (default on); off queues every packet\n"
    "  --ct-mark-mask M linux: the conntrack mark bits the fast path may use, at least 4\n"
    "                   (default 0x0ff00000)\n"
    "  --hold-queue N   linux: the netfilter queue where packets the driver holds wait, so that\n"
    "                   they never fill the examined queues (default the one after the last)\n"
    "  --hold-maxlen N  linux: the hold queue's length (default 8192; 0: hold in the examined queue)\n"
    "  --rules-gone restore|stop\n"
    "                   linux: when the queue rules are removed by someone else, put them back\n"
    "                   (default) or stop as at SIGTERM; checked every second\n"
    "\n"
    "Options:\n"
    "  --traffic demo   --listen on the simulated host: play the demo's programs (a download that\n"
    "                   speeds up and stops, an upload, a call) on the real clock, over and over,\n"
    "                   for a controller such as mirltsctl to watch and steer\n"
    "  --out DIR        where --demo writes its files (default demo-out)\n"
    "  --duration S     --demo --backend linux: seconds of the cycle (default 30, at least 6)\n"
    "  --no-plot        --demo without running gnuplot\n"
    "  --verbose        --listen: tell connections, requests and refusals on standard error;\n"
    "                   --demo: also print the driver's debugger log\n"
    "  --clock virtual  time moves only by {\"op\": \"advance\"} (default for --stdio, --script, --demo)\n"
    "  --clock real     the platform's clock follows the machine's (default for --listen and\n"
    "                   for --backend linux)\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n"
    "\n"
    "An option's value may follow as the next word or after '='. Requests longer than 1 MiB are\n"
    "refused with an error reply. Exit status: 0 on quit or end of input, 2 on a usage or start-up\n"
    "error.\n"
    "\n"
    "The protocol, with an example that makes traffic: docs/protocol.md in the source tree, or\n"
    "mirlts-protocol(7) once installed; this program: mirlts-host(1).\n";

// The inbound gate meters every packet once an rx filter exists, and lets all pass untouched
// before: the real host's fast path needs to know. Unused in a build without that host.
[[maybe_unused]] std::vector<mirlts::net::BackendOptions::DormantCallout> driver_gates() {
    // The GUID is copied as it lies in memory, so its multi-byte fields keep this machine's byte
    // order and differ from the usual printed form.
    auto bytes = [](const GUID& g) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &g, sizeof g);
        return b;
    };
    // Each gate is paired with the callout of its own IP version, so a filter on the V6 callout
    // has no bearing on the V4 gate.
    return {{bytes(MIRLTS_CALLOUT_RX_GATE_V4), {bytes(MIRLTS_CALLOUT_RX_HIGHQ_V4)}},
            {bytes(MIRLTS_CALLOUT_RX_GATE_V6), {bytes(MIRLTS_CALLOUT_RX_HIGHQ_V6)}}};
}

// Returns the status as well as printing, so a parser can end with "return usage_error(...)".
// Where the return type is an optional, or an optional inside another, the 2 fills every layer and
// so ends the run.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "mirlts-host: %s\nTry 'mirlts-host --help'.\n", message.c_str());
    return 2;
}

// A whole decimal number up to `max`.
std::optional<uint64_t> parse_count(const char* text, uint64_t max) {
    // Null is what Args::value() gives when the command line ends after the option, so callers may
    // pass its result straight on.
    if (!text || !*text) return std::nullopt;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return std::nullopt;
        // Tests the bound before multiplying, so that v cannot overflow on a long input. With max
        // 65535 and v at 6553, a next digit 5 gives (65535 - 5) / 10 = 6553 and passes, while a 6
        // gives 6552 and is refused.
        if (v > (max - static_cast<uint64_t>(*p - '0')) / 10) return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    }
    return v;
}

using mirlts::server::ClockMode;

// None is the state before any mode word is read; check_options() refuses it, so the code that
// runs a mode does not meet it.
enum class Mode { None, Stdio, Listen, Script, Demo, Cleanup };

// Everything the command line chose.
struct Options {
    Mode mode = Mode::None;
    std::string target;  // the socket or script path
    // Empty until --clock is given: serve() then picks the default that suits the mode, and
    // check_options() objects only to a clock that was asked for.
    std::optional<ClockMode> clock;
    mirlts::demo::DemoOptions demo;
    // Records that --out or --no-plot was given. The values in demo cannot tell this, since a user
    // may spell out the default.
    bool demo_options = false;
    std::string backend = "sim";
    mirlts::net::BackendOptions backend_options;
    // Set by any option that take_linux_option() accepts, for the same reason: a value equal to
    // the default must still be refused where it does not apply.
    bool linux_options = false;
    std::optional<double> duration;
    bool traffic = false;
    bool verbose = false;

    bool real_host() const { return backend == "linux"; }
    // The first mode stays and a second is turned down, even when it is the same one: "--stdio
    // --stdio" is an error.
    bool set_mode(Mode m) {
        if (mode != Mode::None) return false;
        mode = m;
        return true;
    }
};

// One word of the command line and its value, taken where it is needed.
class Args {
public:
    Args(int argc, char** argv) : argc_(argc), argv_(argv) {}
    // The index starts at 0 and is advanced before use, so the first call reads argv[1] and skips
    // the program's name. Clearing attached_ and took_ keeps one option's value from leaking into
    // the next.
    bool next() {
        if (++i_ >= argc_) return false;
        arg_ = argv_[i_];
        attached_.reset();
        took_ = false;
        // "--name=value" is "--name value".
        if (size_t eq = arg_.find('='); arg_.rfind("--", 0) == 0 && eq != std::string::npos) {
            // Copied out before the resize below cuts it off. The split is at the first '=', so
            // "--out=a=b" becomes the option "--out" with the value "a=b".
            attached_ = arg_.substr(eq + 1);
            arg_.resize(eq);
        }
        return true;
    }
    const std::string& arg() const { return arg_; }
    // Without an attached value this steps over the following word, so next() will not read that
    // word as an option; call it once per option, or a second word is swallowed. The word is taken
    // whatever it looks like: "--out --no-plot" names a directory "--no-plot". The result is null
    // at the end of the command line, and an attached value's pointer holds only until next() is
    // called again.
    const char* value() {
        took_ = true;
        if (attached_) return attached_->c_str();
        return i_ + 1 < argc_ ? argv_[++i_] : nullptr;
    }
    // The next word is an option (or there is none): an option's value may be left out.
    bool value_left_out() const { return !attached_ && (i_ + 1 >= argc_ || argv_[i_ + 1][0] == '-'); }
    // True for "--verbose=x", where a value was attached but the option's branch did not ask for
    // one.
    bool value_unused() const { return attached_ && !took_; }

private:
    int argc_;
    char** argv_;
    int i_ = 0;
    std::string arg_;
    // An optional rather than a plain string, so that "--out=" (an empty value) differs from
    // "--out" (the value is the next word).
    std::optional<std::string> attached_;
    bool took_ = false;
};

// The options of the real host's backend; nullopt when `a` is none of them.
std::optional<std::optional<int>> take_linux_option(Args& a, Options& o) {
    // This refers to the option's name inside Args, which value() leaves alone, so it is still
    // right in error messages written after the value was taken.
    const std::string& arg = a.arg();
    auto& bo = o.backend_options;
    if (arg == "--queue" || arg == "--queue-maxlen" || arg == "--hold-queue" || arg == "--hold-maxlen") {
        bool queue = arg == "--queue" || arg == "--hold-queue";
        // Zero is a valid queue number, and a zero --hold-maxlen means that packets are held in
        // the examined queue. Only --queue-maxlen has no use for it.
        bool zero_ok = arg != "--queue-maxlen";
        // The two limits are the largest values of the 16-bit and 32-bit fields assigned below, so
        // the casts there lose nothing.
        auto n = parse_count(a.value(), queue ? 65535 : 0xFFFFFFFFu);
        if (!n || (!zero_ok && *n == 0))
            return usage_error(arg + (queue     ? " needs a queue number from 0 to 65535"
                                      : zero_ok ? " needs a length from 0 to 4294967295"
                                                : " needs a length from 1 to 4294967295"));
        if (arg == "--queue")
            bo.queue = static_cast<uint16_t>(*n);
        else if (arg == "--queue-maxlen")
            bo.queue_maxlen = static_cast<uint32_t>(*n);
        else if (arg == "--hold-queue")
            bo.hold_queue = static_cast<uint16_t>(*n);
        else
            bo.hold_maxlen = static_cast<uint32_t>(*n);
    } else if (arg == "--queues") {
        const char* v = a.value();
        std::optional<uint64_t> n;
        // sysconf() returns -1 when it cannot tell, which the clamp turns into 1 queue; 4 CPUs
        // give 4 and 32 give 8.
        if (v && std::strcmp(v, "auto") == 0)
            n = std::clamp<long>(sysconf(_SC_NPROCESSORS_ONLN), 1, 8);
        else
            n = parse_count(v, mirlts::net::kMaxQueues);
        // A missing value went through parse_count() as null and came back as no number, so the
        // same message covers a missing value, a malformed one and zero.
        if (!n || *n == 0)
            return usage_error("--queues needs 'auto' or a count from 1 to " + std::to_string(mirlts::net::kMaxQueues));
        bo.queues = static_cast<uint16_t>(*n);
    } else if (arg == "--fast-path") {
        const char* v = a.value();
        if (!v || (std::strcmp(v, "on") != 0 && std::strcmp(v, "off") != 0))
            return usage_error("--fast-path needs 'on' or 'off'");
        // The check above let only "on" and "off" through, so one comparison settles it.
        bo.fast_path = std::strcmp(v, "on") == 0;
    } else if (arg == "--ct-mark-mask") {
        const char* v = a.value();
        char* end = nullptr;
        // strtoul() sets errno on overflow but does not clear it on success; a value left from an
        // earlier call would make a good mask look bad.
        errno = 0;
        unsigned long m = v ? std::strtoul(v, &end, 0) : 0;
        // The null test has to come first, because end is still null when there was no value to
        // parse. The range test comes before the cast, which would drop high bits where unsigned
        // long has 64. The set bits need not be adjacent: 0x0ff00000 has eight and 15 has four,
        // but 7 has three and is refused.
        if (!v || !*v || *end || errno || m > 0xFFFFFFFFul || std::popcount((uint32_t)m) < 4)
            return usage_error("--ct-mark-mask needs a 32-bit mask with at least 4 bits set, such as 0x0ff00000");
        bo.ct_mark_mask = (uint32_t)m;
    } else if (arg == "--rules-gone") {
        const char* v = a.value();
        if (!v || (std::strcmp(v, "restore") != 0 && std::strcmp(v, "stop") != 0))
            return usage_error("--rules-gone needs 'restore' or 'stop'");
        bo.restore_rules = std::strcmp(v, "restore") == 0;
    } else if (arg == "--interface") {
        const char* v = a.value();
        if (!v || !*v) return usage_error("--interface needs an interface name");
        // Repeats add to the list, whereas for the other options here the last one given wins.
        bo.interfaces.emplace_back(v);
    } else {
        // No value has been taken at this point, so whoever looks at the option next can still ask
        // for it.
        return std::nullopt;
    }
    o.linux_options = true;
    // An empty optional inside a filled one: the option was recognised and parsing goes on.
    // Returning std::nullopt instead would say that the option is not one of these, and
    // take_option() would go on to report it as unknown.
    return std::optional<int>();
}

// A mode's word; nullopt when `a` is none of them.
std::optional<std::optional<int>> take_mode(Args& a, Options& o) {
    const std::string& arg = a.arg();
    if (arg == "--stdio" || arg == "--demo" || arg == "--cleanup") {
        Mode m = arg == "--stdio" ? Mode::Stdio : arg == "--demo" ? Mode::Demo : Mode::Cleanup;
        if (!o.set_mode(m)) return usage_error("give only one mode");
    } else if (arg == "--listen" && a.value_left_out()) {
        // No path: the one both tools agree on.
        if (!o.set_mode(Mode::Listen)) return usage_error("give only one mode");
        // Gives either a path or, with an empty path, the text of what stands in the way, which
        // becomes the usage error.
        mirlts::ctl::SocketPath def = mirlts::ctl::default_socket_path("--listen");
        if (def.path.empty()) return usage_error(def.problem);
        o.target = def.path;
    } else if (arg == "--listen" || arg == "--script") {
        // For --listen, a path that starts with '-' gets here only when attached, as in
        // "--listen=-x"; as a separate word it counts as the next option and the default path is
        // used. An attached but empty value is refused here.
        const char* v = a.value();
        if (!v || !*v) return usage_error(arg + " needs an argument");
        if (!o.set_mode(arg == "--listen" ? Mode::Listen : Mode::Script)) return usage_error("give only one mode");
        o.target = v;
    } else {
        return std::nullopt;
    }
    return std::optional<int>();
}

// Any other option; an exit status when it ends the run (help, version, a usage error).
std::optional<int> take_option(Args& a, Options& o) {
    const std::string& arg = a.arg();
    // Unwraps the outer layer only: an empty inner optional goes back to main() as "carry on", a
    // filled one as the exit status.
    if (auto r = take_mode(a, o)) return *r;
    if (auto r = take_linux_option(a, o)) return *r;
    if (arg == "-h" || arg == "--help") {
        std::fputs(kUsage, stdout);
        // Ends the run at once, so words after --help are not looked at and check_options() is not
        // reached. A bad option before it is still reported first.
        return 0;
    } else if (arg == "-V" || arg == "--version") {
        std::printf("mirlts-host %s\n", MIRLTS_VERSION);
        return 0;
    } else if (arg == "--out") {
        const char* v = a.value();
        if (!v) return usage_error("--out needs a directory");
        o.demo.out_dir = v;
        o.demo_options = true;
    } else if (arg == "--no-plot") {
        o.demo.plot = false;
        o.demo_options = true;
    } else if (arg == "--verbose") {
        // Kept twice because the demo sees only its own options, while serve() and check_options()
        // read the general flag.
        o.demo.verbose = o.verbose = true;
    } else if (arg == "--duration") {
        const char* v = a.value();
        char* end = nullptr;
        double d = v ? std::strtod(v, &end) : 0;
        // end == v means that no number was read, and a non-zero *end means that something follows
        // it, as in "30s". The range is tested in negated form because strtod() accepts "nan", for
        // which both comparisons are false; "d < 6 || d > 3600" would let it pass.
        if (!v || end == v || *end || !(d >= 6 && d <= 3600))
            return usage_error("--duration needs a number of seconds from 6 to 3600");
        o.duration = d;
    } else if (arg == "--traffic") {
        const char* v = a.value();
        if (!v || std::strcmp(v, "demo") != 0) return usage_error("--traffic takes 'demo', the demo's programs");
        o.traffic = true;
    } else if (arg == "--backend") {
        const char* v = a.value();
        if (!v) return usage_error("--backend needs 'sim' or 'linux'");
        o.backend = v;
        if (o.backend != "sim" && o.backend != "linux")
            return usage_error("unknown backend '" + o.backend + "'; use 'sim' or 'linux'");
    } else if (arg == "--clock") {
        const char* v = a.value();
        if (!v) return usage_error("--clock needs 'virtual' or 'real'");
        if (std::strcmp(v, "virtual") == 0)
            o.clock = ClockMode::Virtual;
        else if (std::strcmp(v, "real") == 0)
            o.clock = ClockMode::Real;
        else
            return usage_error(std::string("unknown clock '") + v + "'; use 'virtual' or 'real'");
    } else {
        return usage_error("unknown option '" + arg + "'");
    }
    // Reached after the branches above that did not return, so "--no-plot=yes" is refused here
    // instead of quietly dropping the "yes".
    if (a.value_unused()) return usage_error(arg + " takes no value");
    return std::nullopt;
}

// Options that do not go together; an exit status when they do not.
std::optional<int> check_options(const Options& o) {
    // Runs once the whole command line is read, so the options may come in any order; a test made
    // while parsing would depend on which was seen first.
    const auto& bo = o.backend_options;
    if (o.mode == Mode::None)
        return usage_error("no mode given: use --stdio, --listen PATH, --script FILE, --demo or --cleanup");
    if (o.demo_options && o.mode != Mode::Demo) return usage_error("--out and --no-plot go with --demo");
    if (o.verbose && o.mode != Mode::Demo && o.mode != Mode::Listen)
        return usage_error("--verbose goes with --listen or --demo");
    if (o.mode == Mode::Cleanup && !o.real_host())
        return usage_error("--cleanup goes with --backend linux: the simulated host leaves nothing behind");
    // --queue stays allowed because run_cleanup() passes the queue number on.
    if (o.mode == Mode::Cleanup && (o.clock || o.traffic || o.duration || (o.linux_options && bo.interfaces.size())))
        return usage_error("--cleanup takes only --backend linux (and --queue)");
    // The numbers may be equal when --hold-maxlen is 0, as no packet then waits in a hold queue.
    // With the examined queue at 0, "--hold-queue 0" is refused, but "--hold-queue 0 --hold-maxlen
    // 0" passes.
    if (bo.hold_queue && *bo.hold_queue == bo.queue && bo.hold_maxlen)
        return usage_error("--hold-queue must differ from --queue");
    if (o.linux_options && !o.real_host())
        return usage_error(
            "--queue, --queue-maxlen, --interface, --fast-path and --ct-mark-mask go with --backend linux");
    // An empty clock does not compare equal to Virtual, so leaving --clock out passes.
    if (o.real_host() && o.clock == ClockMode::Virtual)
        return usage_error("--backend linux runs on the real clock; leave out --clock virtual");
    if (o.duration && !(o.mode == Mode::Demo && o.real_host()))
        return usage_error("--duration goes with --demo --backend linux");
    if (o.traffic && (o.mode != Mode::Listen || o.real_host()))
        return usage_error("--traffic demo goes with --listen on the simulated host (the real host brings its own)");
    if (o.traffic && o.clock == ClockMode::Virtual)
        return usage_error("--traffic demo plays on the real clock; leave out --clock virtual");
    // Only the linux backend is left here, since the simulated one was refused above. run_demo()
    // does not hand the backend options on, so accepting them would ignore them silently.
    if (o.linux_options && o.mode == Mode::Demo)
        return usage_error(
            "--queue, --queue-maxlen, --interface, --fast-path and --ct-mark-mask go with --backend linux serving");
    return std::nullopt;
}

// Marked as possibly unused because its callers are compiled only when the linux backend is not
// built in.
[[maybe_unused]] int no_linux_backend(const char* what) {
    std::fprintf(stderr, "mirlts-host: this build has no linux backend; %s\n", what);
    return 2;
}

int run_demo(const Options& o) {
    // The demo builds its own host on the virtual clock.
    if (!o.real_host()) return mirlts::demo::run_shaping_demo(o.demo, stdout).exit_status;
#ifndef MIRLTS_HAVE_LINUX_BACKEND
    return no_linux_backend("the real-socket demo needs it");
#else
    // The real-socket demo runs the backend as a child of its own, in the namespace it makes.
    mirlts::demo::LinuxDemoOptions opt;
    opt.out_dir = o.demo.out_dir;
    opt.plot = o.demo.plot;
    opt.verbose = o.demo.verbose;
    // Without --duration the demo's own default stays, so the number is not repeated here.
    opt.duration_s = o.duration.value_or(opt.duration_s);
    return mirlts::demo::run_linux_demo(opt, stdout).exit_status;
#endif
}

// Exit status 2 means that nothing was tried (no backend or not root), 1 that the clean-up
// reported an error, and 0 that it finished, also when there was nothing to remove.
int run_cleanup(const Options& o) {
#ifndef MIRLTS_HAVE_LINUX_BACKEND
    (void)o;
    return no_linux_backend("there is nothing of it to clean up");
#else
    if (::geteuid() != 0) {
        std::fprintf(stderr, "mirlts-host: --cleanup needs root: it changes the firewall\n");
        return 2;
    }
    auto r = mirlts::linuxhost::clean_up_dead_run(o.backend_options.queue);
    // Printed before the error is looked at, so that a clean-up which failed halfway still tells
    // what it had removed.
    for (const auto& name : r.removed) std::printf("removed %s\n", name.c_str());
    if (!r.error.empty()) {
        std::fprintf(stderr, "mirlts-host: --cleanup: %s\n", r.error.c_str());
        return 1;
    }
    if (r.removed.empty()) std::printf("nothing to remove: no chain or table of mirlts-host is left here\n");
    return 0;
#endif
}

// Serves the protocol as the mode says, once the backend has started.
int serve(const Options& o) {
    using namespace mirlts::server;
    BackendFactory make_backend;
    // A copy, because the options are const here and the driver's gates have to be added. The
    // factory below holds it by reference, so it must outlive the server; being declared earlier
    // in this function, it is destroyed later.
    mirlts::net::BackendOptions backend_options = o.backend_options;
    if (o.real_host()) {
#ifdef MIRLTS_HAVE_LINUX_BACKEND
        backend_options.dormant = driver_gates();
        make_backend = [&backend_options] { return mirlts::net::make_linux_backend(backend_options); };
#else
        return no_linux_backend("use --backend sim");
#endif
    }
    // Before the backend changes anything (the real host's firewall): a path that cannot be served.
    BoundSocket bound;
    if (o.mode == Mode::Listen) {
        std::string problem;
        bound = bind_socket(o.target, &problem);
        // No server exists yet, so there is nothing to shut down before returning.
        if (bound.fd < 0) {
            std::fprintf(stderr, "mirlts-host: --listen %s: %s\n", o.target.c_str(), problem.c_str());
            return 2;
        }
    }
    // A peer that goes away must not kill the host: writes report the error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Virtual remains only for --stdio and --script on the simulated host. An explicit --clock
    // overrides this on the next line, and check_options() has already refused the virtual clock
    // for the real host.
    ClockMode default_clock = o.mode == Mode::Listen || o.real_host() ? ClockMode::Real : ClockMode::Virtual;
    Server server(o.clock.value_or(default_clock), make_backend);
    if (auto started = server.start(); !started) {
        std::fprintf(stderr, "mirlts-host: %s\n", started.error().c_str());
        // Otherwise serve_socket() is handed the socket, but it is not reached on this path. In
        // the other modes the value is still as constructed.
        release_socket(bound);
        server.shutdown();
        return 2;
    }
    switch (o.mode) {
        case Mode::Stdio:
            return serve_stream(server, STDIN_FILENO, STDOUT_FILENO);
        case Mode::Listen: {
            // The empty braces stand for the callback that the traffic player supplies below:
            // without --traffic there is nothing to play.
            if (!o.traffic) return serve_socket(server, bound, {}, o.verbose);
            // The player is one more client of the server, with a session of its own.
            Session player_session;
            // The lambda refers to the server and the session, so both must live as long as the
            // player; serve_socket() does not return until serving is over, and all three are
            // still in scope until then.
            mirlts::demo::DemoTraffic player([&](const Json& req) { return server.serve(req, player_session); });
            return serve_socket(
                server, bound, [&] { return player.tick(); }, o.verbose);
        }
        case Mode::Script:
            return run_script(server, o.target, stdout);
        // main() sends Demo and Cleanup elsewhere and check_options() refuses None, so no command
        // line leads here.
        default:
            return 2;
    }
}

}  // namespace

// Options are taken from left to right until one ends the run, then checked together, and only
// then does anything start. The demo and the clean-up branch off before serve(), as neither uses
// the server set up there. What the chosen function returns is the process's exit status.
int main(int argc, char** argv) {
    Options o;
    Args a(argc, argv);
    while (a.next())
        if (auto done = take_option(a, o)) return *done;
    if (auto bad = check_options(o)) return *bad;
    if (o.mode == Mode::Demo) return run_demo(o);
    if (o.mode == Mode::Cleanup) return run_cleanup(o);
    return serve(o);
}
