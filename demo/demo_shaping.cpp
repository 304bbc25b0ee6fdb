/*
 * Plays a fixed 30-second scene against a driver loaded into this process, on a virtual clock that
 * the scene moves itself. run_shaping_demo loads the driver, opens the flows through Scene and
 * hands them to Cycle, which feeds in traffic one tick at a time and turns the driver's debugger
 * lines into window rows. WireTap collects the packets the host reports; Cycle uses them to refill
 * the backup, and the pcap file is written from the same log. Counters are read while the
 * controller is still open, then the controller goes, then the driver, and the summary and files
 * come last. A failed step is counted in Scene and shows in the exit status.
 */
#include "demo/demo_shaping.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <span>

#include "controller/controller.h"
#include "demo/demo_outputs.h"
#include "demo/demo_pcap.h"
#include "demo/demo_setup.h"
#include "platform/loader.h"
#include "sim/net_host.h"

// run_shaping_demo passes this entry point to pt::LoadDriver; C linkage makes the name match the
// driver's unmangled symbol.
extern "C" DRIVER_INITIALIZE DriverEntry;

namespace mirlts::demo {

namespace {

namespace pt = platform::testing;

// The scene. Addresses are from the documentation ranges.
constexpr uint64_t kViewerPid = 1200, kBackupPid = 1300, kVoicePid = 1400;

constexpr int64_t kTick = 10 * pt::kTicksPerMillisecond;  // the scene moves in 10 ms steps
constexpr int64_t kDuration = 30 * pt::kTicksPerSecond;
// The burst limits are compared with the time since the driver was loaded, not since the first
// tick. print_phases repeats them as 5.0 and 15.0 and in its labels, so all of these change
// together.
constexpr int64_t kBurstStart = 5 * pt::kTicksPerSecond;
constexpr int64_t kBurstEnd = 15 * pt::kTicksPerSecond;

// download() charges 20 bytes more than this for each segment, 1468 in all, both against the rate
// and in the foreground byte count.
constexpr uint32_t kTcpPayload = 1448;
// One such datagram goes each way on every second tick, so 160 bytes per 20 ms, or 8000 payload
// bytes per second in each direction.
constexpr uint32_t kVoicePayload = 160;
constexpr double kCalmRate = 150000;      // foreground bytes per second before the burst
constexpr double kBurstRate = 1200000;    // during the burst
constexpr uint32_t kBackupInFlight = 64;  // packets the backup keeps outstanding

// The parse result is dereferenced without a check, so addr must be a valid address literal, as it
// is at the calls below.
net::Endpoint ep(const char* addr, uint16_t port) { return {*net::IpAddress::parse(addr), port}; }

// The whole wire log of the run, numbered as the host reports it: the demo keeps every entry.
class WireTap final : public net::WireSink {
public:
    void packet(const net::WirePacket& packet) override {
        all_.push_back(packet);
        // The sequence number becomes the entry's index in the log: the first packet gets 0,
        // because the size is already 1 when it is set.
        all_.back().seq = all_.size() - 1;
    }
    // The entries logged since the last take; valid until the next report.
    std::span<const net::WirePacket> take() {
        // Taking moves a mark and removes nothing. With 10 entries taken and 14 logged, the span
        // covers entries 10 to 13, and all() still holds the 14.
        size_t from = taken_;
        taken_ = all_.size();
        return std::span<const net::WirePacket>(all_).subspan(from);
    }
    const std::vector<net::WirePacket>& all() const { return all_; }

private:
    size_t taken_ = 0;
    std::vector<net::WirePacket> all_;
};

// The host together with what the demo remembers about it: flow details, program names, event
// counts and failures. The host holds a pointer to the tap inside this object, which is why a
// Scene cannot be copied.
class Scene {
public:
    Scene(net::NetHost& net, FILE* out) : net_(net), out_(out) { net_.report_wire(&tap_); }
    // The tap is a member and dies with the scene, while the host lives on, so the host must let
    // go of the pointer first.
    ~Scene() { net_.report_wire(nullptr); }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    net::NetHost& net() { return net_; }
    WireTap& tap() { return tap_; }
    double now_s() const { return double(net_.time() - t0_) / pt::kTicksPerSecond; }
    // Called right after the driver loads, so printed times and phases count from that moment.
    // Until then t0_ is 0.
    void start_clock() { t0_ = net_.time(); }
    int64_t elapsed() const { return net_.time() - t0_; }

    // Notes a problem and lets the scene go on; the count turns the exit status into 1 at the end.
    void fail(const std::string& what) {
        std::fprintf(out_, "  !! %s\n", what.c_str());
        ++failures_;
    }
    int failures() const { return failures_; }

    // Returns the host's flow number, or 0 after recording a failure. Cycle takes a viewer number
    // of 0 to mean that there is no download to play.
    uint64_t open(uint8_t proto, net::Endpoint local, net::Endpoint remote, uint64_t pid) {
        net::FlowOpenRequest r;
        r.protocol = proto;
        r.direction = net::Direction::Out;
        r.local = local;
        r.remote = remote;
        r.pid = pid;
        auto opened = net_.flow_open(r);
        if (!opened) {
            fail("opening a flow failed: " + opened.error());
            return 0;
        }
        // Kept for good, even after the flow closes, because the pcap writer is given these
        // details at the very end, when the viewer's flow is long gone.
        if (auto info = net_.flow(opened->flow)) flows_[opened->flow] = *info;
        return opened->flow;
    }

    void close(uint64_t flow) {
        if (auto r = net_.flow_close(flow); !r) fail("closing a flow failed: " + r.error());
    }

    void process(uint64_t pid, const std::string& image, const std::string& short_name) {
        net_.process_add(pid, image, short_name);
        names_[pid] = short_name;
    }

    void recv(uint64_t flow, uint32_t payload, uint32_t count) {
        if (!count) return;
        net::RecvRequest r;
        r.flow = flow;
        r.payload = payload;
        r.count = count;
        if (auto res = net_.recv(r); !res) fail("recv failed: " + res.error());
    }

    void send(uint64_t flow, uint32_t payload, uint32_t count) {
        // A zero count sends nothing, but a zero payload goes through: download() uses it for its
        // bare ACKs.
        if (!count) return;
        net::SendRequest r;
        r.flow = flow;
        r.payload = payload;
        r.count = count;
        if (auto res = net_.send(r); !res) fail("send failed: " + res.error());
    }

    void events(ctl::FlowReader& reader) {
        std::vector<ctl::FlowEvent> got;
        try {
            got = reader.poll();
        } catch (const std::exception& e) {
            // A failed read is counted and this round gives no events; the traffic carries on.
            fail(std::string("flow read: ") + e.what());
            return;
        }
        for (const auto& e : got) {
            (e.start ? starts : ends) += 1;
            auto name = names_.find(e.pid);
            // A pid that was never registered through process() prints without a name.
            std::string who = name != names_.end() ? " (" + name->second + ")" : "";
            std::fprintf(out_, "  %6.2fs  flow %s%s\n", now_s(), ctl::format_event(e).c_str(), who.c_str());
        }
    }

    const std::map<uint64_t, net::FlowInfo>& flows() const { return flows_; }

    uint64_t starts = 0, ends = 0;

private:
    net::NetHost& net_;
    FILE* out_;
    int64_t t0_ = 0;
    std::map<uint64_t, net::FlowInfo> flows_;
    std::map<uint64_t, std::string> names_;
    int failures_ = 0;
    WireTap tap_;
};

// The three flows of the scene, 0 once closed.
struct SceneFlows {
    // Cycle works on this object by reference and sets viewer to 0 when it closes the download, so
    // wind_down has just the other two left to close.
    uint64_t viewer = 0, backup = 0, voice = 0;
};

void print_scene(FILE* out) {
    std::fprintf(out,
                 "mirlts-host demo: the shaping cycle on the virtual clock\n"
                 "\n"
                 "A host at 192.168.1.10 runs three programs:\n"
                 "  viewer.exe (pid %" PRIu64
                 ")  foreground: downloads from 203.0.113.5:443\n"
                 "  backup.exe (pid %" PRIu64
                 ")  background: uploads to 198.51.100.7:22 as fast as it may\n"
                 "  voice.exe  (pid %" PRIu64 ")  interactive: a UDP call with 198.51.100.20:3478\n\n",
                 kViewerPid, kBackupPid, kVoicePid);
}

// The pids must be the ones the flows are opened with, since events() finds a program's name by
// the pid in the event.
void add_processes(Scene& s) {
    s.process(kViewerPid, "\\Device\\HarddiskVolume2\\Programs\\viewer.exe", "viewer.exe");
    s.process(kBackupPid, "\\Device\\HarddiskVolume2\\Programs\\backup.exe", "backup.exe");
    s.process(kVoicePid, "\\Device\\HarddiskVolume2\\Programs\\voice.exe", "voice.exe");
}

// One run of the metering cycle: the traffic of every tick, and the windows the driver judged.
class Cycle {
public:
    Cycle(Scene& s, ctl::FlowReader& reader, SceneFlows& flows, DemoResult& result, FILE* out)
        : s_(s), host_(s.net()), reader_(reader), f_(flows), result_(result), out_(out), tap_(s.tap()) {}

    // Returns the whole wire log of the run.
    WireTap& run() {
        std::fprintf(out_,
                     "\n== the cycle (one line per metering window; 'over' lengthens the low-queue interval, "
                     "'under' shortens it)\n"
                     "%s\n",
                     kWindowHeader);
        // Debugger lines from loading and set-up are skipped, so the judgements start with the
        // cycle.
        debug_mark_ = pt::DebugLineCount();
        // Drops the packets of the set-up from the next take, so they are not counted as backup
        // traffic; they stay in the log for the pcap file.
        tap_.take();
        window_from_ = s_.elapsed();
        // 30 s in steps of 10 ms makes 3000 ticks. Here t counts from the start of the cycle and
        // sets the voice rhythm, while the phase follows the time since the driver loaded.
        for (int64_t t = 0; t < kDuration; t += kTick) tick(t);
        return tap_;
    }

private:
    // One 10 ms step: change phase if due, deliver inbound traffic, read the windows that it
    // closed, send, move the clock, then count what left. The backup is refilled from the counts
    // of the ticks before.
    void tick(int64_t t) {
        int64_t now = s_.elapsed();
        next_phase(now, t == 0);
        // Inbound first: a window closes when a packet arrives after it ran out.
        if (f_.viewer) download();
        bool voice_tick = (t / kTick) % 2 == 0;
        if (voice_tick) s_.recv(f_.voice, kVoicePayload, 1);
        read_windows(now);
        // Outbound: the call, and the backup refilling what has left.
        if (voice_tick) s_.send(f_.voice, kVoicePayload, 1);
        refill_backup();
        // The wire log is read after the clock has moved, so packets let out by this step are
        // counted now and replaced by the next tick's refill.
        host_.advance(static_cast<uint64_t>(kTick / 10));
        for (const auto& p : tap_.take()) {
            if (p.flow == f_.backup && p.dir == net::Direction::Out) {
                ++backup_left_;
                // Background bytes are counted as packets leave, not as the backup hands them
                // over, so a row shows what the low queue let through.
                bg_bytes_ += p.length;
            }
        }
        s_.events(reader_);
    }

    // phase_ starts at 0, so the first tick would look like no change; the flag makes it print the
    // opening note all the same.
    void next_phase(int64_t now, bool first) {
        // The limits are half open: exactly 5 s is already the burst, and exactly 15 s is already
        // after it.
        int new_phase = now < kBurstStart ? 0 : now < kBurstEnd ? 1 : 2;
        if (new_phase == phase_ && !first) return;
        const char* note[] = {"viewer.exe downloads at 150 kB/s, within the budget",
                              "viewer.exe speeds up to 1200 kB/s, over the budget",
                              "viewer.exe finishes its download; only the call remains inbound"};
        std::fprintf(out_, "  %6.2fs  -- %s\n", s_.now_s(), note[new_phase]);
        if (new_phase == 2 && f_.viewer) {
            s_.close(f_.viewer);
            // With the number cleared, tick() stops calling download() and the flow is not closed
            // a second time.
            f_.viewer = 0;
        }
        phase_ = new_phase;
    }

    void download() {
        // Bytes fall due at the phase's rate and whole segments are taken from them, the rest
        // carrying over. Calm: 1500 bytes a tick give one segment of 1468 and leave 32, so the
        // 46th tick yields two. Burst: 12000 bytes give 8 segments and leave 256. Without the
        // carry the download would run below its rate.
        fg_credit_ += (phase_ == 0 ? kCalmRate : kBurstRate) * double(kTick) / pt::kTicksPerSecond;
        auto n = static_cast<uint32_t>(fg_credit_ / (kTcpPayload + 20));
        fg_credit_ -= n * double(kTcpPayload + 20);
        fg_bytes_ += n * double(kTcpPayload + 20);
        // The receiver acknowledges every second segment with a bare ACK, as each pair arrives.
        while (n) {
            // Tops up the current pair. With one segment waiting and n = 3, the parts are 1 and 2,
            // each followed by an ACK. unacked_ is 0 or 1 here, so a part is at least 1 and the
            // loop ends.
            uint32_t part = std::min(n, 2 - unacked_);
            s_.recv(f_.viewer, kTcpPayload, part);
            n -= part;
            unacked_ += part;
            if (unacked_ == 2) {
                s_.send(f_.viewer, 0, 1);
                unacked_ = 0;
            }
        }
    }

    void read_windows(int64_t now) {
        auto lines = pt::DebugLines(debug_mark_);
        // Moves past the lines just read, so that no judgement is fed in twice.
        debug_mark_ += lines.size();
        for (const Judgement& j : judge_.feed(lines)) {
            double secs = double(now - window_from_) / pt::kTicksPerSecond;
            WindowRow row = window_row(++index_, s_.now_s(), j, secs, bg_bytes_, fg_bytes_);
            // The row above has taken all the bytes and time gathered so far; the next window
            // starts from zero at this tick.
            bg_bytes_ = 0;
            fg_bytes_ = 0;
            window_from_ = now;
            std::fprintf(out_, "%s\n", window_line(row).c_str());
            result_.windows.push_back(row);
        }
    }

    // Keeps 64 packets outstanding. The first tick sends all 64; if 5 of them leave, 59 are in
    // flight and the next refill sends 5, which brings backup_sent_ to 69.
    void refill_backup() {
        // Both totals only grow. The subtraction is unsigned, so it relies on no more backup
        // packets being logged as leaving than were sent.
        uint64_t in_flight = backup_sent_ - backup_left_;
        if (in_flight < kBackupInFlight) {
            s_.send(f_.backup, kTcpPayload, static_cast<uint32_t>(kBackupInFlight - in_flight));
            backup_sent_ += kBackupInFlight - in_flight;
        }
    }

    Scene& s_;
    net::NetHost& host_;
    ctl::FlowReader& reader_;
    SceneFlows& f_;
    DemoResult& result_;
    FILE* out_;
    ctl::JudgementReader judge_;
    size_t debug_mark_ = 0;
    WireTap& tap_;
    // Download bytes due but not yet delivered; less than one segment once download() returns.
    double fg_credit_ = 0;
    uint32_t unacked_ = 0;
    uint64_t backup_sent_ = 0, backup_left_ = 0;
    double bg_bytes_ = 0, fg_bytes_ = 0;
    int64_t window_from_ = 0;
    int phase_ = 0;
    int index_ = 0;
};

// What the controller reads back once the traffic has stopped.
struct Counters {
    FRAME_STATISTICS fs{};
    // Left empty when the statistics filters were not set up or could not be read; print_summary
    // then prints a line saying so instead of figures.
    std::optional<STATIS_PID_COUNTERS> viewer, backup;
    uint64_t nic = 0;
};

// Needs the open controller, so it runs before the handle is closed. If a read throws, the values
// read before it are kept, the rest stay at their defaults, and the failure is counted.
Counters read_counters(ctl::Controller& c, bool statis_ok, Scene& s) {
    Counters k;
    try {
        k.fs = c.frame_statistics();
        if (statis_ok) {
            k.viewer = c.process_counters(kViewerPid);
            k.backup = c.process_counters(kBackupPid);
            k.nic = c.adapter_bytes();
        }
    } catch (const std::exception& e) {
        s.fail(e.what());
    }
    return k;
}

// The interval and background rate at the start and end of each phase; a window belongs to the
// phase of its middle.
void print_phases(const std::vector<WindowRow>& windows, FILE* out) {
    auto phase_of = [](const WindowRow& w) {
        // Half the window's length in seconds is its milliseconds divided by 2000. A 1000 ms
        // window that ends at 5.4 s has its middle at 4.9 s and so belongs to the first phase.
        double mid = w.end_s - double(w.elapsed_ms) / 2000;
        return mid < 5.0 ? 0 : mid < 15.0 ? 1 : 2;
    };
    // Null for a phase without a window, which the printing loop skips. The pointers reach into
    // windows, which does not change here.
    const WindowRow* first[3] = {};
    const WindowRow* last[3] = {};
    for (const auto& w : windows) {
        int p = phase_of(w);
        if (!first[p]) first[p] = &w;
        last[p] = &w;
    }
    const char* phase_name[] = {"0-5 s, within budget ", "5-15 s, over budget  ", "15-30 s, after       "};
    for (int p = 0; p < 3; ++p) {
        if (!first[p]) continue;
        std::fprintf(out, "  %s interval %s -> %s, background %.1f -> %.1f kB/s\n", phase_name[p],
                     ms(first[p]->interval_us).c_str(), ms(last[p]->interval_us).c_str(),
                     first[p]->background_Bps / 1000, last[p]->background_Bps / 1000);
    }
}

// Besides printing, this fills result.wire_priorities, counting both directions together.
void print_wire(const std::vector<net::WirePacket>& wire, DemoResult& result, FILE* out) {
    std::map<std::pair<int, int>, uint64_t> prio;  // (dir, priority) -> packets
    uint64_t injected = 0;
    for (const auto& p : wire) {
        // Out is 0 and in is 1, so the sorted map prints the outbound priorities first, each
        // direction in rising order.
        prio[{p.dir == net::Direction::Out ? 0 : 1, p.priority}] += 1;
        result.wire_priorities[p.priority] += 1;
        injected += p.injected;
    }
    std::fprintf(out, "  wire: %zu packets;", wire.size());
    for (const auto& [k, n] : prio)
        std::fprintf(out, " %s priority %d: %" PRIu64 ";", k.first == 0 ? "out" : "in", k.second, n);
    std::fprintf(out, " re-sent by the low queue: %" PRIu64 "\n", injected);
}

void print_summary(const std::vector<net::WirePacket>& wire, const Counters& k, const Scene& s,
                   const pt::UnloadReport& unload, DemoResult& result, FILE* out) {
    std::fprintf(out, "\n== summary\n");
    print_phases(result.windows, out);
    print_wire(wire, result, out);
    const FRAME_STATISTICS& fs = k.fs;
    std::fprintf(out,
                 "  frame statistics: high queue %" PRIu64 " frames / %" PRIu64 " bytes, low queue %" PRIu64
                 " frames / %" PRIu64 " bytes\n",
                 fs.highq_frames, fs.highq_bytes, fs.lowq_frames, fs.lowq_bytes);
    if (k.viewer && k.backup)
        std::fprintf(out,
                     "  per process: viewer.exe rx %" PRIu64 " tx %" PRIu64 " bytes; backup.exe rx %" PRIu64
                     " tx %" PRIu64 " bytes; adapter inbound %" PRIu64 " bytes\n",
                     k.viewer->rx_bytes, k.viewer->tx_bytes, k.backup->rx_bytes, k.backup->tx_bytes, k.nic);
    else
        std::fprintf(out, "  per process: statistics filters were not available\n");
    std::fprintf(out, "  flow events: %" PRIu64 " starts, %" PRIu64 " ends\n", s.starts, s.ends);
    std::fprintf(out, "  unload: %s\n", unload.clean() ? "clean (no pool block, IRP or thread left)" : "PROBLEMS");
    for (const auto& p : unload.problems) std::fprintf(out, "    %s\n", p.c_str());
}

// The outputs do not depend on each other: a failed CSV is counted and the pcap file is still
// tried.
void write_files(const DemoOptions& opt, const std::vector<net::WirePacket>& wire, Scene& s, DemoResult& result,
                 FILE* out) {
    std::error_code ec;
    std::filesystem::create_directories(opt.out_dir, ec);
    // Without the folder nothing can be written, and the paths in the result stay empty. A folder
    // that already exists is no error.
    if (ec) {
        s.fail("cannot create " + opt.out_dir + ": " + ec.message());
        return;
    }
    result.csv_path = (std::filesystem::path(opt.out_dir) / "timeline.csv").string();
    result.pcap_path = (std::filesystem::path(opt.out_dir) / "wire.pcap").string();
    result.png_path = (std::filesystem::path(opt.out_dir) / "shaping.png").string();
    std::string err = write_timeline_csv(result.csv_path, result.windows);
    if (!err.empty())
        s.fail(err);
    else
        std::fprintf(out, "  wrote %s (%zu windows)\n", result.csv_path.c_str(), result.windows.size());
    err = write_wire_pcap(result.pcap_path, wire, s.flows());
    if (!err.empty())
        s.fail(err);
    else
        std::fprintf(out, "  wrote %s (%zu packets, 802.1Q tags carry the priorities)\n", result.pcap_path.c_str(),
                     wire.size());
    if (opt.plot) {
        err = plot_timeline(opt.out_dir, result.png_path, result.windows);
        // A missing plot is reported but is not a failure, as gnuplot may not be installed.
        result.plotted = err.empty();
        if (err.empty())
            std::fprintf(out, "  wrote %s\n", result.png_path.c_str());
        else
            std::fprintf(out, "  no plot: %s\n", err.c_str());
    }
}

// The flows that remain end, and their end records arrive: each read completes with what is
// queued when it arrives, so a few rounds collect the rest.
void wind_down(Scene& s, ctl::FlowReader& reader, const SceneFlows& f) {
    s.close(f.backup);
    s.close(f.voice);
    for (int i = 0; i < 4; ++i) {
        s.net().advance(1000);
        s.events(reader);
    }
}

// The controller connects with the download already under way, and the other two flows open.
// Returns the shaping set-up's statistics result.
bool start_scene(Scene& s, ctl::Controller& c, ctl::FlowReader& reader, SceneFlows& f, FILE* out) {
    // A read is outstanding before the clock moves, so the report of the viewer's existing flow
    // has somewhere to arrive.
    reader.start();
    std::fprintf(out, "  %6.2fs  controller connected, one flow read outstanding\n", s.now_s());
    s.net().advance(1000);
    s.events(reader);

    f.backup = s.open(net::kProtoTcp, ep("192.168.1.10", 50200), ep("198.51.100.7", 22), kBackupPid);
    f.voice = s.open(net::kProtoUdp, ep("192.168.1.10", 50300), ep("198.51.100.20", 3478), kVoicePid);
    s.net().advance(1000);
    s.events(reader);

    ShapingSetup setup = set_up_shaping(c, kViewerPid, kBackupPid, s.now_s(), out);
    // Set-up failures are counted but do not stop the scene, which runs on with whatever was put
    // in place.
    for (const auto& failure : setup.failures) s.fail(failure);
    return setup.statis_ok;
}

}  // namespace

DemoResult run_shaping_demo(const DemoOptions& opt, FILE* out) {
    DemoResult result;
    // The simulated platform is cleared and put on the virtual clock before the host and the
    // driver come to life on it.
    pt::Reset();
    pt::UseVirtualClock();
    // Declared before the scene, so it is destroyed after it: the scene's destructor still calls
    // the host.
    net::NetHost host;
    Scene s(host, out);

    print_scene(out);
    add_processes(s);
    NTSTATUS load = pt::LoadDriver(DriverEntry);
    if (!NT_SUCCESS(load)) {
        std::fprintf(out, "loading the driver failed: %s\n", ctl::describe_status(static_cast<uint32_t>(load)).c_str());
        result.exit_status = 1;
        return result;
    }
    s.start_clock();
    std::fprintf(out, "== setup\n  %6.2fs  driver loaded\n", s.now_s());

    // The download exists before the controller connects: the open reports it all the same.
    SceneFlows flows;
    flows.viewer = s.open(net::kProtoTcp, ep("192.168.1.10", 50100), ep("203.0.113.5", 443), kViewerPid);

    // An optional, so the handle can be closed at a chosen point, before the driver is unloaded,
    // rather than at the end of the function.
    std::optional<ctl::Controller> controller;
    try {
        controller.emplace(ctl::make_local_transport());
    } catch (const std::exception& e) {
        std::fprintf(out, "opening the controller failed: %s\n", e.what());
        // The driver is already loaded at this point, so this early return has to unload it.
        pt::UnloadDriver();
        result.exit_status = 1;
        return result;
    }
    ctl::FlowReader reader(*controller);
    bool statis_ok = start_scene(s, *controller, reader, flows, out);

    Cycle cycle(s, reader, flows, result, out);
    WireTap& tap = cycle.run();
    wind_down(s, reader, flows);

    Counters counters = read_counters(*controller, statis_ok, s);
    // A reference into the tap, not a copy: packets logged while the handle closes and the driver
    // unloads are part of the summary and the pcap file too.
    const std::vector<net::WirePacket>& wire = tap.all();
    controller.reset();  // cleanup of the handle: the driver stops its filtering work
    pt::UnloadReport unload = pt::UnloadDriver();

    print_summary(wire, counters, s, unload, result, out);
    write_files(opt, wire, s, result, out);
    if (opt.verbose) {
        std::fprintf(out, "\n== debugger log\n");
        for (const auto& line : pt::DebugLines(0)) std::fprintf(out, "   | %s\n", line.c_str());
    }
    result.flow_starts = s.starts;
    result.flow_ends = s.ends;
    // Comes after the report is printed but before the exit status is set, so leftovers make the
    // run fail.
    if (!unload.clean()) s.fail("the driver left something behind at unload");
    result.exit_status = s.failures() ? 1 : 0;
    return result;
}

}  // namespace mirlts::demo
