/*
 * Plays the shaping scene with real processes and sockets in two network namespaces.
 * run_linux_demo checks what it needs, then Run::play builds the topology, starts the far end, the
 * backend process and the viewer, lets an agent on its own thread hold the driver, adds the upload
 * and the call, and runs the cycle. The forked programs report through a shared TrafficState,
 * which also carries the download's rate and its order to finish. The agent's flow events cross to
 * the main thread in a locked queue. An error or signal leaves play() as an exception; stop_all
 * then takes down whatever exists, and the capture is read after that, once it is complete.
 */
#include "demo/linux_demo.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/agent.h"
#include "controller/commands.h"
#include "controller/controller.h"
#include "controller/status.h"
#include "controller/transport_remote.h"
#include "demo/capture.h"
#include "demo/demo_outputs.h"
#include "demo/demo_setup.h"
#include "demo/netns.h"
#include "demo/traffic.h"
#include "demo/vlan_tagger.h"

namespace mirlts::demo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint32_t kCalmRate = 150000;    // the download's bytes per second before the burst
constexpr uint32_t kBurstRate = 1200000;  // during it

// The signal's number, or 0 while none has come. This is the type that a handler may write and the
// interrupted code may read.
volatile sig_atomic_t g_interrupted = 0;

// Just stores the number, as little else is allowed in a handler; the waiting loops notice it
// through check_interrupt.
void on_signal(int sig) { g_interrupted = sig; }

// Ctrl-C and SIGTERM end the run early, through the same clean-up as a normal end.
class InterruptGuard {
public:
    InterruptGuard() {
        // Cleared first, so a signal from an earlier run in the same process does not end this
        // one.
        g_interrupted = 0;
        // Zeroed flags mean no SA_RESTART: a blocking call may return with EINTR, which the
        // backend's log reader allows for.
        struct sigaction sa = {};
        sa.sa_handler = on_signal;
        sigaction(SIGINT, &sa, &old_int_);
        sigaction(SIGTERM, &sa, &old_term_);
    }
    // Puts the previous handlers back. run_linux_demo creates the guard before Run, so it outlives
    // the clean-up, and a second Ctrl-C during that does no more than set the flag again.
    ~InterruptGuard() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGTERM, &old_term_, nullptr);
    }

private:
    struct sigaction old_int_ = {}, old_term_ = {};
};

// A type of its own so that run_linux_demo can tell a signal from a failure. It is also a
// std::exception, so its handler has to come first there.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// The flag stays set once a signal has come, so each later call throws again. Code that runs
// during clean-up must therefore not call this or the waits built on it.
void check_interrupt() {
    if (g_interrupted) throw Interrupted();
}

// Sleeps in short steps so that an interrupt is noticed.
void pause_for(std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    while (Clock::now() < end) {
        check_interrupt();
        // Sleeps for what is left, 20 ms at most. If the end passes between the two clock readings
        // the time is negative, and sleep_for returns at once.
        std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), 20ms));
    }
}

// Polls every 10 ms. The condition is tested before the time limit, so one that already holds
// costs no wait, and one that comes true during the last sleep still counts. A timeout throws and
// so ends play().
template <class Pred>
void wait_until(Pred pred, std::chrono::milliseconds timeout, const std::string& what) {
    auto end = Clock::now() + timeout;
    while (!pred()) {
        check_interrupt();
        if (Clock::now() > end) throw std::runtime_error("timed out waiting for " + what);
        std::this_thread::sleep_for(10ms);
    }
}

// mirlts-host --backend linux --listen PATH in the shaped namespace, its standard error collected.
class BackendProcess {
public:
    BackendProcess(Topology& topo, const std::string& binary, const std::string& socket_path) : topo_(topo) {
        int fds[2];
        // Both ends close on exec. The copies that dup2 makes as 1 and 2 do not inherit that flag,
        // so the backend keeps just those.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        std::string bin = binary;
        pid_ = topo.spawn(topo.host_ns(), "mirlts-host", [bin, socket_path, w = fds[1]] {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(w, 1);
            ::dup2(w, 2);
            // Owns the strings that argv points into, so it has to stay alive until execv; the
            // pointer list must end in null.
            std::vector<std::string> args = {bin, "--backend", "linux", "--listen", socket_path};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(bin.c_str(), argv.data());
            // Reached when execv fails. Standard error is the pipe by now, so the message ends up
            // in log(); 127 is the shell's usual status for a command that cannot be run.
            std::fprintf(stderr, "cannot run %s: %s\n", bin.c_str(), std::strerror(errno));
            return 127;
        });
        ::close(fds[1]);
        // The parent has closed its own write end, so read returns 0 once the backend's side is
        // closed, and that ends this thread. If the parent kept its end open, the join in the
        // destructor would never return.
        reader_ = std::thread([this, r = fds[0]] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(r, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                // mu_ guards log_ and closed_, which this thread writes while the main thread
                // reads them.
                std::lock_guard lock(mu_);
                log_.append(buf, static_cast<size_t>(n));
                cv_.notify_all();
            }
            ::close(r);
            std::lock_guard lock(mu_);
            closed_ = true;
            cv_.notify_all();
        });
    }
    ~BackendProcess() {
        // The process has to end before the join, because the reader thread runs until the pipe
        // closes.
        finish(0);
        if (reader_.joinable()) reader_.join();
    }

    // Waits for the backend's ready line; false when it ended or the time ran out first.
    bool wait_ready(std::chrono::milliseconds timeout) {
        // Wakes at least every 50 ms, since a signal handler cannot notify the condition variable.
        // A false result may thus also mean an interrupt, which the caller has to check for.
        std::unique_lock lock(mu_);
        auto end = Clock::now() + timeout;
        // Searches the whole log, because the ready line may arrive split over two reads.
        auto ready = [&] { return log_.find("linux backend ready") != std::string::npos; };
        while (!ready() && !closed_ && !g_interrupted && Clock::now() < end) cv_.wait_for(lock, 50ms);
        return ready();
    }

    // Returns a copy taken under the lock, as the reader thread may still be appending.
    std::string log() {
        std::lock_guard lock(mu_);
        return log_;
    }

    // Asks without waiting; a negative status means still running. The status is stored once it is
    // known, so the process is not waited for again after it has ended.
    bool running() { return status_ < 0 && (status_ = topo_.wait(pid_, 0)) < 0; }

    // Waits up to `timeout_ms` for the backend to end by itself, then stops it; its exit status.
    int finish(int timeout_ms) {
        // Makes a second call harmless: the destructor calls finish again after stop_all has done
        // so.
        if (status_ >= 0) return status_;
        status_ = topo_.wait(pid_, timeout_ms);
        if (status_ < 0) status_ = topo_.stop(pid_, 10000);
        return status_;
    }

private:
    Topology& topo_;
    pid_t pid_ = -1;
    int status_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::string log_;
    bool closed_ = false;
};

// Tries again every 20 ms for about 5 s, then lets the last error through to the caller. An
// interrupt leaves through pause_for as Interrupted.
std::unique_ptr<ctl::RemoteTransport> connect(const std::string& path) {
    auto end = Clock::now() + 5s;
    for (;;) {
        try {
            return std::make_unique<ctl::RemoteTransport>(path);
        } catch (const std::exception&) {
            if (Clock::now() > end) throw;
        }
        pause_for(20ms);
    }
}

// The path of the running program, used when no host binary is given in the options; empty if the
// link cannot be read.
std::string self_binary() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

uint32_t v4(const char* a) {
    in_addr x{};
    ::inet_pton(AF_INET, a, &x);
    // In host byte order, the form in which write_files compares it with a captured frame's
    // source.
    return ntohl(x.s_addr);
}

// One run and all it started. play() may throw at any step, so members are filled as their step
// succeeds and stop_all() tests each before using it. Apart from the agent's thread, everything
// here runs on the caller's thread.
class Run {
public:
    Run(const LinuxDemoOptions& opt, FILE* out, LinuxDemoResult& result) : opt_(opt), out_(out), r_(result) {}

    void play();  // the steps below, in order
    // Records a problem without stopping the run; a step that cannot go on throws instead.
    void fail(const std::string& what) {
        std::fprintf(out_, "  !! %s\n", what.c_str());
        ++failures_;
    }
    int failures() const { return failures_; }
    void stop_all();  // ends what play() started, in order, whatever happened
    void write_files();

private:
    double now_s() const { return std::chrono::duration<double>(Clock::now() - t0_).count(); }
    std::vector<std::string> debug_lines();
    void events();
    std::string name_of(uint32_t pid);

    void intro();
    void set_up_far_end();
    void start_backend(const std::string& bin);
    void start_viewer();
    void start_agent();
    void start_backup_and_voice();
    void run_cycle(double cycle_from);
    void wind_down();
    void summary();
    bool agent_holds(size_t filters, std::chrono::milliseconds timeout);

    const LinuxDemoOptions& opt_;
    FILE* out_;
    LinuxDemoResult& r_;
    int failures_ = 0;
    Clock::time_point t0_ = Clock::now();

    std::optional<Topology> topo_;
    // Dereferenced twice below: once for the optional and once for the shared state it holds.
    std::optional<SharedTraffic> traffic_;
    std::string sock_dir_;
    // -1 until started; the loops that match or stop programs skip such values.
    pid_t capture_ = -1, viewer_ = -1, backup_ = -1, voice_ = -1;
    std::optional<BackendProcess> backend_;
    std::unique_ptr<ctl::RemoteTransport> host_;  // the demo's own connection: the debugger log, flows, stop
    ctl::RemoteTransport* remote_ = nullptr;      // host_, under the name the reading code uses
    // The agent holds the driver, on a thread of its own; the flow events it reads wait here for events().
    std::unique_ptr<agent::Agent> agent_;
    // Must be joined before a Run is destroyed, as destroying a joinable std::thread terminates
    // the program. stop_all() does that.
    std::thread agent_thread_;
    std::atomic<bool> agent_stop_{false};
    // Guards pending_events_, which the agent's callback fills and events() empties.
    std::mutex events_mu_;
    std::vector<ctl::FlowEvent> pending_events_;
    uint64_t debug_mark_ = 0;
    std::vector<std::string> all_debug_;
    std::map<uint32_t, std::string> names_;
    double filters_from_ = 0;  // when the batch was in place, in capture time (seconds since the epoch)
};

// Returns the driver's debugger lines since the last call and moves the mark past them. Calling it
// and dropping the result is how the code skips lines that it does not want judged.
std::vector<std::string> Run::debug_lines() {
    ctl::RemoteTransport::Json req = {{"op", "debug_log"}, {"since", debug_mark_}};
    auto reply = remote_->request(req);
    std::vector<std::string> lines = reply.value("lines", std::vector<std::string>{});
    // Without a "next" in the reply the mark moves by the number of lines received, so they are
    // not read again.
    debug_mark_ = reply.value("next", debug_mark_ + lines.size());
    if (opt_.verbose) all_debug_.insert(all_debug_.end(), lines.begin(), lines.end());
    return lines;
}

std::string Run::name_of(uint32_t pid) {
    auto it = names_.find(pid);
    if (it != names_.end()) return it->second;
    std::string name;
    try {
        // The driver's own answer, from /proc through the backend.
        name = agent_->with_controller([&](ctl::Controller& c) { return c.process_name(pid); });
    } catch (const std::exception&) {}
    // An empty name from a failed lookup is kept as well, so the same pid is not asked about for
    // each of its events.
    names_[pid] = name;
    return name;
}

void Run::events() {
    std::vector<ctl::FlowEvent> got;
    {
        std::lock_guard lock(events_mu_);
        // Swapping keeps the lock short. The loop below prints and may ask the agent for a name,
        // which should not happen under a lock that the agent's own callback takes.
        got.swap(pending_events_);
    }
    for (const auto& e : got) {
        (e.start ? r_.flow_starts : r_.flow_ends) += 1;
        // The driver names the image, the same for all three (they are this program, forked and
        // renamed): the pid tells which program the flow belongs to.
        std::string image = name_of(e.pid), program;
        for (auto [name, pid] :
             {std::pair{"viewer", viewer_}, std::pair{"backup", backup_}, std::pair{"voice", voice_}})
            if (pid > 0 && e.pid == static_cast<uint32_t>(pid)) program = name;
        // The pid of the latest start is kept for each program, for the caller to compare.
        if (e.start && !program.empty()) r_.flow_pids[program] = e.pid;
        // With both known this gives "viewer, image NAME"; with one of them, just that one; with
        // neither, nothing is added to the line.
        std::string who = program.empty() ? image : image.empty() ? program : program + ", image " + image;
        std::fprintf(out_, "  %6.2fs  flow %s%s\n", now_s(), ctl::format_event(e).c_str(),
                     who.empty() ? "" : (" (" + who + ")").c_str());
    }
}

void Run::intro() {
    std::fprintf(out_,
                 "mirlts-host demo: the shaping cycle on real sockets and the real clock\n"
                 "\n"
                 "Two network namespaces joined by a veth pair. The shaped host (%s) runs three programs:\n"
                 "  viewer  foreground: downloads from %s:%u\n"
                 "  backup  background: uploads to %s:%u as fast as it may\n"
                 "  voice   interactive: a UDP call with %s:%u\n"
                 "The far end plays all three servers and captures what arrives on its interface.\n"
                 "mirlts-agent holds the driver and shapes each program by its name.\n\n",
                 DemoAddresses::kHost, DemoAddresses::kDownloadServer, DemoPorts::kDownloadServer,
                 DemoAddresses::kUploadSink, DemoPorts::kUploadSink, DemoAddresses::kCallPeer, DemoPorts::kCallPeer);
}

void Run::set_up_far_end() {
    std::fprintf(out_, "== setup\n");
    // What an earlier run left behind goes first, before the new topology is created.
    Topology::remove_stale();
    topo_.emplace("demo");
    // Created before any program is spawned, because the children forked below must share this
    // state with the parent.
    traffic_.emplace();
    TrafficState& s = **traffic_;
    std::fprintf(out_, "  %6.2fs  namespaces %s and %s, joined by %s <-> %s\n", now_s(), topo_->host_ns().c_str(),
                 topo_->far_ns().c_str(), Topology::kHostIf, Topology::kFarIf);

    // A network namespace belongs to a thread, so a short-lived thread enters the host's and the
    // main thread stays where it is. An exception must not leave that thread, so its text comes
    // back in this string, read after the join.
    std::string tag_error;
    std::thread([&] {
        try {
            enter_netns(topo_->host_ns());
            tag_error = attach_priority_tagger(Topology::kHostIf);
        } catch (const std::exception& e) {
            tag_error = e.what();
        }
    }).join();
    if (!tag_error.empty()) throw std::runtime_error("the priority tagger: " + tag_error);
    std::fprintf(out_, "  %6.2fs  %s egress writes each packet's priority into an 802.1Q tag\n", now_s(),
                 Topology::kHostIf);

    // The pid is kept because the capture must be stopped separately, after the programs. The
    // three servers below need no pid: they end with the topology.
    capture_ =
        topo_->spawn(topo_->far_ns(), "capture", [&] { return capture_to_file(Topology::kFarIf, r_.pcap_path, s); });
    topo_->spawn(topo_->far_ns(), "server", [&] { return download_server(s); });
    topo_->spawn(topo_->far_ns(), "sink", [&] { return upload_sink(s); });
    topo_->spawn(topo_->far_ns(), "peer", [&] { return call_peer(s); });
    // The three listeners are the download server, the upload sink and the call's peer. Waiting
    // for the capture as well means that the file misses none of the viewer's first packets.
    wait_until([&] { return s.capture_ready.load() && s.listening.load() == 3; }, 5000ms, "the far end's servers");
    std::fprintf(out_, "  %6.2fs  far end: servers listening, capture on %s running\n", now_s(), Topology::kFarIf);
}

void Run::start_backend(const std::string& bin) {
    // mkdtemp replaces the six X in place, so this must be a writable array. The folder it makes
    // is open to its owner alone.
    char tmpl[] = "/tmp/mirlts-demo-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    // Set once the folder exists, as stop_all removes whatever this names.
    sock_dir_ = tmpl;
    backend_.emplace(*topo_, bin, sock_dir_ + "/host.sock");
    if (!backend_->wait_ready(15000ms)) {
        // wait_ready also returns false on a signal; checking here keeps an interrupt from being
        // reported as a failed start.
        check_interrupt();
        throw std::runtime_error("the Linux backend did not start:\n" + backend_->log());
    }
    std::fprintf(out_, "  %6.2fs  mirlts-host --backend linux running in %s\n", now_s(), topo_->host_ns().c_str());
    host_ = connect(sock_dir_ + "/host.sock");
    remote_ = host_.get();
}

void Run::start_viewer() {
    // The download exists before the agent starts: re-authorization reports it.
    TrafficState& s = **traffic_;
    // Set before the viewer starts, so the download begins at the calm rate.
    s.download_rate = kCalmRate;
    viewer_ = topo_->spawn(topo_->host_ns(), "viewer", [&] { return viewer(s); });
    // Received bytes prove that the connection is up, so the agent is sure to meet a flow that is
    // older than itself.
    wait_until([&] { return s.download_received.load() > 0; }, 5000ms, "the download to start");
    std::fprintf(out_, "  %6.2fs  viewer (pid %d) downloading\n", now_s(), viewer_);
}

// The story's rules, by application: no address, port or pid is written down.
std::string demo_rules() {
    TX_THROTTLE_CFG th = demo_throttle();
    // The call's inbound packets are high queue too: once the download ends they keep an rx filter
    // in force, without which the driver holds nothing back.
    return "app name=viewer rx\n"
           "app name=viewer tx-prio 4 tag\n"
           "app name=backup lowq\n"
           "app name=voice tx-prio 6 tag\n"
           "app name=voice rx\n"
           "app name=viewer statis nic\n"
           "app name=backup statis\n" +
           ctl::format_throttle_command(th) + "\n";
}

// Polls the agent's status until it holds at least this many filters; false when the time runs
// out. An interrupt throws.
bool Run::agent_holds(size_t filters, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (agent_->status_json()["filters"].get<size_t>() < filters) {
        if (Clock::now() > end) return false;
        pause_for(20ms);
    }
    return true;
}

void Run::start_agent() {
    std::string rules = demo_rules();
    std::string path = sock_dir_ + "/rules.conf";
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when the agent reads it.
    std::ofstream(path) << rules;
    agent::AgentConfig cfg;
    cfg.host_socket = sock_dir_ + "/host.sock";
    cfg.rules_path = path;
    cfg.rules_required = true;
    cfg.log = [this](const std::string& line) {
        if (opt_.verbose) std::fprintf(out_, "  %6.2fs  %s\n", now_s(), line.c_str());
    };
    // Called by the agent, so it does no more than queue the event; the main thread prints it in
    // events().
    cfg.on_event = [this](const ctl::FlowEvent& e) {
        std::lock_guard lock(events_mu_);
        pending_events_.push_back(e);
    };
    agent_ = std::make_unique<agent::Agent>(cfg);
    try {
        agent_->start();
    } catch (const agent::StartError& e) {
        // Passed on as a plain error: without an agent nothing is shaped, so play() ends here.
        throw std::runtime_error(std::string("the agent did not start: ") + e.what());
    }
    debug_lines();  // the load's banner is not part of the cycle
    // Lets the agent work, then waits until it is due again, but 100 ms at most, so that
    // agent_stop_ is noticed soon even when the agent has nothing to do.
    agent_thread_ = std::thread([this] {
        while (!agent_stop_) agent_->wait(std::min(agent_->step(), std::chrono::milliseconds(100)));
    });
    std::fprintf(out_, "  %6.2fs  mirlts-agent holds the driver (loaded afresh), with these rules:\n", now_s());
    size_t from = 0;
    // Prints one rule a line. demo_rules ends its last line with a newline too, and without that
    // the last rule would not be shown.
    for (size_t nl; (nl = rules.find('\n', from)) != std::string::npos; from = nl + 1)
        std::fprintf(out_, "            %s\n", rules.substr(from, nl - from).c_str());
    // viewer's download: rx, tx-prio and statis.
    if (!agent_holds(3, 5000ms)) fail("the agent gave the viewer's download no filters");
    events();
}

void Run::start_backup_and_voice() {
    TrafficState& s = **traffic_;
    backup_ = topo_->spawn(topo_->host_ns(), "backup", [&] { return backup(s); });
    voice_ = topo_->spawn(topo_->host_ns(), "voice", [&] { return voice(s); });
    // Three connections: the viewer's, which is already up, the upload's and the call's.
    wait_until([&] { return s.connected.load() == 3; }, 5000ms, "the upload and the call");
    // Three for the viewer, two for the backup, two for the call, each as its flow starts.
    if (!agent_holds(7, 5000ms)) fail("the agent did not give every program its filters");
    pause_for(300ms);
    events();
    // Counts the flows that the backend could tie to a process; a missing or zero pid does not
    // count.
    auto flows = remote_->request({{"op", "flows"}});
    if (flows.contains("flows"))
        for (const auto& f : flows["flows"]) r_.owned_flows += f.value("pid", uint64_t{0}) != 0;
    agent::Json rules = agent_->rules_json();
    for (const auto& line : rules["rules"])
        std::fprintf(out_, "  %6.2fs  line %u holds %u filter(s): %s\n", now_s(), line["line"].get<unsigned>(),
                     line["filters"].get<unsigned>(), line["text"].get<std::string>().c_str());
    // Wall-clock time, since it is compared with the capture's time stamps. Frames sent before
    // this moment may lack their filter's priority, so write_files leaves them out.
    filters_from_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs on the time scale of now_s(), starting at cycle_from. It changes the download's rate
// through the shared state and, about every 100 ms, collects judgements and flow events.
void Run::run_cycle(double cycle_from) {
    TrafficState& s = **traffic_;
    const double d = opt_.duration_s;
    // The burst keeps the same share of any duration: a 30 s cycle that starts at 4 s has its
    // burst from 9 s to 19 s, and a 6 s cycle has one of 2 s.
    r_.burst_from_s = cycle_from + d / 6;
    r_.burst_to_s = cycle_from + d / 2;
    r_.download_asked_Bps = kBurstRate;
    std::fprintf(out_,
                 "\n== the cycle (one line per metering window; 'over' lengthens the low-queue interval, "
                 "'under' shortens it)\n%s\n",
                 kWindowHeader);
    ctl::JudgementReader judge;
    debug_lines();  // judgements start with the throttle in force
    // The programs' counters only grow, so a window's bytes are the difference from the values
    // marked when the window before it was read.
    uint64_t up_mark = s.upload_received, down_mark = s.download_received;
    auto window_from = Clock::now();
    uint64_t burst_bytes = 0;
    double burst_secs = 0;
    // Matches no phase, so the first pass prints the opening note.
    int phase = -1;
    int index = 0;
    while (now_s() < cycle_from + d) {
        check_interrupt();
        int new_phase = now_s() < r_.burst_from_s ? 0 : now_s() < r_.burst_to_s ? 1 : 2;
        if (new_phase != phase) {
            const char* note[] = {"viewer downloads at 150 kB/s, within the budget",
                                  "viewer speeds up to 1200 kB/s, over the budget",
                                  "viewer finishes its download; only the call remains inbound"};
            std::fprintf(out_, "  %6.2fs  -- %s\n", now_s(), note[new_phase]);
            if (new_phase == 1) s.download_rate = kBurstRate;
            // Asks for the end of the download through the shared state; the viewer is not stopped
            // from here, and wind_down gives it time to finish.
            if (new_phase == 2) s.download_finish = 1;
            phase = new_phase;
        }
        for (const Judgement& j : judge.feed(debug_lines())) {
            auto now = Clock::now();
            // Measured between the moments at which this loop sees the judgements, so it can
            // differ from the driver's own window by about one 100 ms pass.
            double secs = std::chrono::duration<double>(now - window_from).count();
            uint64_t up = s.upload_received, down = s.download_received;
            WindowRow row = window_row(++index, now_s(), j, secs, double(up - up_mark), double(down - down_mark));
            // Whole windows inside the burst say what the driver let the download have.
            double start = row.end_s - secs;
            // The half second lets the new rate settle. With a burst from 9 s to 19 s, a window
            // that starts at 9.2 s is left out and one from 9.6 s to 10.6 s counts.
            if (start >= r_.burst_from_s + 0.5 && row.end_s <= r_.burst_to_s) {
                burst_bytes += down - down_mark;
                burst_secs += secs;
            }
            up_mark = up;
            down_mark = down;
            window_from = now;
            std::fprintf(out_, "%s\n", window_line(row).c_str());
            r_.windows.push_back(row);
        }
        events();
        // Without the backend there is nothing left to measure. The failure carries its log, and
        // play() goes on to the wind-down.
        if (!backend_->running()) {
            fail("the Linux backend ended during the cycle:\n" + backend_->log());
            return;
        }
        pause_for(100ms);
    }
    // Total bytes over total time, so longer windows weigh more. If no window fitted inside the
    // burst, the value is left alone.
    if (burst_secs > 0) r_.download_burst_Bps = double(burst_bytes) / burst_secs;
}

void Run::wind_down() {
    // The upload and the call end; their flows' ends arrive (UDP within 5 s), and the agent drops
    // their filters.
    std::fprintf(out_, "  %6.2fs  -- backup and voice end\n", now_s());
    // These two would go on without end, so they are stopped; the viewer was asked to finish and
    // gets up to 2 s to do so.
    topo_->stop(backup_);
    topo_->stop(voice_);
    topo_->wait(viewer_, 2000);
    auto end = Clock::now() + 7s;
    // Stops early once each start seen has its end. The 7 s limit leaves room for the 5 s that the
    // call's flow may take.
    while (r_.flow_ends < r_.flow_starts && Clock::now() < end) {
        pause_for(200ms);
        events();
    }
    std::fprintf(out_, "  %6.2fs  the agent holds %zu filter(s) now\n", now_s(),
                 agent_->status_json()["filters"].get<size_t>());
}

void Run::summary() {
    TrafficState& s = **traffic_;
    std::fprintf(out_, "\n== summary\n");
    try {
        agent_->with_controller([&](ctl::Controller& c) {
            // Printed before the per-process figures are read, so this line remains even when
            // those are no longer there and the call throws.
            FRAME_STATISTICS fs = c.frame_statistics();
            std::fprintf(out_,
                         "  frame statistics: high queue %" PRIu64 " frames / %" PRIu64 " bytes, low queue %" PRIu64
                         " frames / %" PRIu64 " bytes\n",
                         fs.highq_frames, fs.highq_bytes, fs.lowq_frames, fs.lowq_bytes);
            auto v = c.process_counters(static_cast<uint64_t>(viewer_));
            auto b = c.process_counters(static_cast<uint64_t>(backup_));
            std::fprintf(out_,
                         "  per process: viewer rx %" PRIu64 " tx %" PRIu64 " bytes; backup rx %" PRIu64 " tx %" PRIu64
                         " bytes; adapter inbound %" PRIu64 " bytes\n",
                         v.rx_bytes, v.tx_bytes, b.rx_bytes, b.tx_bytes, c.adapter_bytes());
            return 0;
        });
    } catch (const ctl::StatusError&) {
        // The programs' statistics went with their last flow's filters.
    } catch (const std::exception& e) {
        fail(e.what());
    }
    // backup counts a send once it returns, so one that its stop cut short is received, not counted.
    std::fprintf(out_,
                 "  programs: viewer received %" PRIu64 " of %" PRIu64 " bytes sent; backup's socket took %" PRIu64
                 " upload bytes, the far end received %" PRIu64 "; call %" PRIu64 " datagrams, %" PRIu64 " echoed\n",
                 s.download_received.load(), s.download_sent.load(), s.upload_sent.load(), s.upload_received.load(),
                 s.call_sent.load(), s.call_received.load());
    std::fprintf(out_, "  flow events: %" PRIu64 " starts, %" PRIu64 " ends\n", r_.flow_starts, r_.flow_ends);
    if (r_.download_burst_Bps > 0)
        std::fprintf(out_, "  download while over the budget: %.1f kB/s received, %.1f kB/s sent\n",
                     r_.download_burst_Bps / 1000, r_.download_asked_Bps / 1000);
}

// The order matters: the far end listens before anything connects, the download is running before
// the agent arrives, and the agent is in place before the upload and the call start, so that it
// sees both as new flows.
void Run::play() {
    intro();
    set_up_far_end();
    start_backend(opt_.host_binary.empty() ? self_binary() : opt_.host_binary);
    start_viewer();
    start_agent();
    start_backup_and_voice();
    run_cycle(now_s());
    wind_down();
    summary();
}

// Called after play() whether it finished or not, and outside any try block, so it records
// failures instead of throwing them. It takes things down from the agent outwards to the
// namespaces.
void Run::stop_all() {
    if (agent_) {
        // The thread uses the agent, so it is stopped and joined before the agent is destroyed. If
        // the agent failed to start there is no thread to join.
        agent_stop_ = true;
        if (agent_thread_.joinable()) agent_thread_.join();
        agent_.reset();  // its handle closes: the driver stops its filtering work
    }
    if (host_) {
        try {
            // The driver is unloaded first, while the backend still runs to answer, and then the
            // backend is told to quit.
            host_->request({{"op", "unload"}});
            host_->request({{"op", "quit"}});
        } catch (const std::exception& e) {
            fail(std::string("ending the host: ") + e.what());
        }
        host_.reset();
        remote_ = nullptr;
    }
    if (backend_) {
        // Gives the backend 10 s to end by itself and stops it after that. If the demo never
        // connected, no quit was sent and the stop is what ends it.
        int rc = backend_->finish(10000);
        if (rc == 0)
            std::fprintf(out_,
                         "  backend stopped cleanly: driver unloaded, held packets released, its rules removed\n");
        else
            fail("the backend ended with status " + std::to_string(rc) + ":\n" + backend_->log());
        if (opt_.verbose) std::fprintf(out_, "\n== the backend's own lines\n%s", backend_->log().c_str());
        backend_.reset();
    }
    if (topo_) {
        // The programs first, then the capture, so its file holds their last packets.
        for (pid_t p : {viewer_, backup_, voice_})
            if (p > 0) topo_->stop(p);
        if (capture_ > 0) {
            // A plain sleep rather than pause_for, which would throw again after an interrupt and
            // cut the clean-up short.
            std::this_thread::sleep_for(200ms);
            if (topo_->stop(capture_) != 0) fail("the capture did not end cleanly");
        }
    }
    if (!sock_dir_.empty()) {
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not stop the rest.
        std::error_code ec;
        std::filesystem::remove_all(sock_dir_, ec);
    }
    topo_.reset();  // the namespaces, the veth pair and every child still running
    // Released last, once the children that use this shared state are gone.
    traffic_.reset();
}

// Runs after stop_all, when the capture has ended and its file is complete.
void Run::write_files() {
    std::vector<CapturedFrame> frames;
    try {
        frames = read_capture(r_.pcap_path);
    } catch (const std::exception& e) {
        // An unreadable capture leaves no frames to count, but the CSV and the plot are still
        // written from the windows in memory.
        fail(e.what());
    }
    const uint32_t host = v4(DemoAddresses::kHost);
    // Each program sends from a fixed port, so the source port tells whose frame it is.
    std::map<uint16_t, const char*> program = {
        {DemoPorts::kViewer, "viewer"}, {DemoPorts::kBackup, "backup"}, {DemoPorts::kVoice, "voice"}};
    for (const auto& f : frames) {
        if (f.src != host || f.time < filters_from_) continue;
        auto it = program.find(f.sport);
        if (it != program.end()) r_.captured_priorities[it->second][f.priority] += 1;
    }
    std::fprintf(
        out_, "  wire.pcap, captured on the far end's %s: %zu frames; from the shaped host once the filters were in:\n",
        Topology::kFarIf, frames.size());
    const char* what[] = {"backup (upload)", "voice (call)", "viewer (the download's ACKs)"};
    // Linux ACKs carry timestamp options (a 32-byte header), so they are not the 20-byte bare
    // segments that the driver lifts to 6: they keep their filter's priority.
    const char* key[] = {"backup", "voice", "viewer"};
    // what and key are parallel: the label and the map key at one index belong to the same
    // program. A program with no frames gets an empty line, and a negative priority stands for a
    // frame without a tag.
    for (int i = 0; i < 3; ++i) {
        std::fprintf(out_, "    %-30s", what[i]);
        for (const auto& [prio, n] : r_.captured_priorities[key[i]])
            std::fprintf(out_, " priority %s: %" PRIu64, prio < 0 ? "untagged" : std::to_string(prio).c_str(), n);
        std::fprintf(out_, "\n");
    }
    std::fprintf(
        out_,
        "    (the ACKs carry TCP timestamps, so they are not the 20-byte bare segments the driver lifts to 6;\n"
        "     inbound priority 7 is the driver's own mark inside the shaped host, never on the wire)\n");

    std::string err = write_timeline_csv(r_.csv_path, r_.windows);
    if (!err.empty())
        fail(err);
    else
        std::fprintf(out_, "  wrote %s (%zu windows)\n", r_.csv_path.c_str(), r_.windows.size());
    std::fprintf(out_, "  wrote %s\n", r_.pcap_path.c_str());
    if (opt_.plot) {
        // A missing plot is reported but does not count as a failure.
        err = plot_timeline(opt_.out_dir, r_.png_path, r_.windows);
        if (err.empty())
            std::fprintf(out_, "  wrote %s\n", r_.png_path.c_str());
        else
            std::fprintf(out_, "  no plot: %s\n", err.c_str());
    }
    if (opt_.verbose && !all_debug_.empty()) {
        std::fprintf(out_, "\n== debugger log (from the cycle on)\n");
        for (const auto& line : all_debug_) std::fprintf(out_, "   | %s\n", line.c_str());
    }
}

}  // namespace

// Exit status 2 means that the run was refused before anything was set up, 1 that something failed
// on the way, 0 success, and 128 plus the signal's number an interrupt.
LinuxDemoResult run_linux_demo(const LinuxDemoOptions& opt, FILE* out) {
    LinuxDemoResult result;
    // It plays in real time: each line as it happens, also into a pipe.
    std::setvbuf(out, nullptr, _IOLBF, 0);
    std::string why = netns_unavailable_reason();
    if (!why.empty()) {
        std::fprintf(stderr, "mirlts-host: %s\n", why.c_str());
        result.exit_status = 2;
        return result;
    }
    // Written as a negation so that NaN is refused as well, since a comparison with NaN is false.
    if (!(opt.duration_s >= 6)) {
        std::fprintf(stderr,
                     "mirlts-host: --duration must be at least 6 seconds (one window each side of the burst)\n");
        result.exit_status = 2;
        return result;
    }
    std::error_code ec;
    std::filesystem::create_directories(opt.out_dir, ec);
    if (ec) {
        std::fprintf(stderr, "mirlts-host: cannot create %s: %s\n", opt.out_dir.c_str(), ec.message().c_str());
        result.exit_status = 2;
        return result;
    }
    // Absolute paths keep their meaning whatever the working directory of the process that opens
    // them.
    auto abs = std::filesystem::absolute(opt.out_dir);
    result.csv_path = (abs / "timeline.csv").string();
    result.pcap_path = (abs / "wire.pcap").string();
    result.png_path = (abs / "shaping.png").string();

    // Declared before run, so the signal handlers stay in place until everything the run made is
    // gone.
    InterruptGuard guard;
    Run run(opt, out, result);
    bool played = false;
    int interrupted = 0;
    try {
        run.play();
        played = true;
    } catch (const Interrupted&) {
        interrupted = g_interrupted;
        run.fail("interrupted; removing everything the demo made");
    } catch (const std::exception& e) {
        run.fail(e.what());
    }
    run.stop_all();
    // Skipped after an error or interrupt: the capture and the windows would cover just part of
    // the cycle.
    if (played) run.write_files();
    std::fprintf(out, "  namespaces removed\n");
    // An interrupted run ends as the signal would have ended it, after cleaning up.
    result.exit_status = interrupted ? 128 + interrupted : run.failures() ? 1 : 0;
    return result;
}

}  // namespace mirlts::demo
