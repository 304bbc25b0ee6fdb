/*
 * Adapts the Linux packet host to the generic backend interface. Starting translates the backend's
 * options into the host's own, points the platform's process lookups at /proc and launches the
 * host with a connection tracker. While the host exists, the queries copy its counters and flows
 * into the backend's types; without one they answer empty. Stopping undoes the start in reverse,
 * so the host is gone before the process lookups are reset. The wire sink has to be given before
 * starting, since it is copied into the host's options there.
 */
#include "linux/linux_backend.h"

#include <signal.h>
#include <unistd.h>
#include <cstring>

#include <cstdio>

#include "backend/backend.h"
#include "linux/linux_host.h"
#include "linux/proc_processes.h"
#include "linux/tracked_connections.h"

namespace mirlts::net {

namespace {

using linuxhost::LinuxHost;

// Every connection table's flows carry the endpoint handle the packet path gives them.
FlowInfo flow_info(FlowInfo f) {
    // Changes a by-value copy, so the host's own entry stays as it was.
    f.endpoint_handle = linuxhost::endpoint_handle_of(f.flow);
    return f;
}

void log_line(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// A null host_ means not running: before start(), after a failed one and after stop().
class LinuxBackend final : public Backend {
public:
    explicit LinuxBackend(const BackendOptions& options) : options_(options) {}
    // The qualified call makes plain that no virtual dispatch happens during destruction; after an
    // explicit stop() it does nothing.
    ~LinuxBackend() override { LinuxBackend::stop(); }

    const char* name() const override { return "linux"; }

    Result<Ok> start() override {
        // Tests the effective user id, so a process holding only network capabilities is refused
        // too.
        if (geteuid() != 0)
            return Result<Ok>::failure("the linux backend needs root (it binds a netfilter queue and installs rules)");
        linuxhost::LinuxHostOptions o;
        o.queue = options_.queue;
        o.queue_maxlen = options_.queue_maxlen;
        o.queues = options_.queues;
        o.interfaces = options_.interfaces;
        o.hold_queue = options_.hold_queue;
        o.hold_maxlen = options_.hold_maxlen;
        o.restore_rules = options_.restore_rules;
        // The host's own stop, as at SIGTERM: the serving loop ends and stops the backend cleanly.
        o.rules_gone = [] { kill(getpid(), SIGTERM); };
        o.log = log_line;
        o.wire = wire_;
        o.fast_path = options_.fast_path;
        o.ct_mark_mask = options_.ct_mark_mask;
        // Copies the 16 bytes as they lie, without swapping: on a little-endian machine, leading
        // bytes 01 02 03 04 give Data1 = 0x04030201.
        auto guid = [](const std::array<uint8_t, 16>& bytes) {
            GUID g;
            std::memcpy(&g, bytes.data(), sizeof g);
            return g;
        };
        for (const auto& d : options_.dormant) {
            platform::fwp::DormantCallout c{guid(d.callout), {}};
            for (const auto& a : d.active_with) c.active_with.push_back(guid(a));
            o.dormant.push_back(c);
        }
        std::string error;
        linuxhost::TrackedOptions t;
        t.interfaces = options_.interfaces;
        t.log = log_line;
        // The platform's process lookups (process names, per-process statistics) see /proc.
        platform::testing::SetProcessSource(linuxhost::proc_process_source());
        host_ = LinuxHost::start(o, std::make_unique<linuxhost::TrackedConnections>(t), error);
        if (!host_) {
            // stop() returns early without a host, so the process source has to be put back here.
            platform::testing::SetProcessSource(nullptr);
            return Result<Ok>::failure(error);
        }
        log_line("mirlts-host: linux backend ready on queue " + std::to_string(options_.queue));
        return Ok{};
    }

    // Keeps host_, so counters and flows can still be asked for until stop().
    void quiesce() override {
        if (!host_) return;
        if (std::string problems = host_->quiesce(); !problems.empty()) log_line("mirlts-host: stopping: " + problems);
    }

    void stop() override {
        if (!host_) return;
        std::string problems = host_->stop();
        if (!problems.empty()) log_line("mirlts-host: removing the queue rules: " + problems);
        host_.reset();
        platform::testing::SetProcessSource(nullptr);
    }

    void report_wire(WireSink* sink) override { wire_ = sink; }

    std::optional<QueueStats> queue_stats() const override {
        if (!host_) return std::nullopt;
        linuxhost::HostCounters c = host_->counters();
        QueueStats q;
        q.examined = c.examined;
        q.accepted = c.accepted;
        q.dropped = c.dropped;
        q.held = c.held;
        q.held_now = c.held_now;
        q.held_aside = c.held_aside;
        // The names cross over: the host's passed_unexamined is reported as overflowed, and its
        // overflowed as socket_full.
        q.overflowed = c.passed_unexamined;
        q.socket_full = c.overflowed;
        q.other_hooks = c.unexamined[(int)linuxhost::DecodeOutcome::Ok];
        for (int i = 1; i < linuxhost::kDecodeOutcomes; ++i) {
            std::string reason = linuxhost::outcome_name((linuxhost::DecodeOutcome)i);
            // Makes each reason a single word: "a b/c" would become "a_b_c".
            for (char& ch : reason)
                if (ch == ' ' || ch == '/') ch = '_';
            q.undecodable.emplace_back(reason, c.unexamined[i]);
        }
        // What the options asked for, not a state read from the host.
        q.fast_path = options_.fast_path;
        q.decided = c.fast_path.decided;
        q.bypassed = c.fast_path.bypassed;
        q.marks_written = c.fast_path.marks_written;
        q.mark_errors = c.fast_path.mark_errors;
        q.generation_moves = c.fast_path.generation_moves;
        q.generation_errors = c.fast_path.generation_errors;
        q.queue_full_samples = c.queue_full_samples;
        q.queue_waiting = c.queue_waiting;
        q.kernel_dropped = c.kernel_dropped;
        q.rules_gone = c.rules_gone;
        return q;
    }

    std::vector<FlowInfo> flows() const override {
        std::vector<FlowInfo> out;
        if (!host_) return out;
        for (const auto& c : host_->flows()) out.push_back(flow_info(c));
        return out;
    }

    std::optional<FlowInfo> flow(uint64_t flow) const override {
        if (!host_) return std::nullopt;
        // A linear search over the host's flows; only the match gets its endpoint handle filled
        // in.
        for (const auto& c : host_->flows())
            if (c.flow == flow) return flow_info(c);
        return std::nullopt;
    }

private:
    BackendOptions options_;
    std::unique_ptr<LinuxHost> host_;
    // Not owned; a sink set while the host runs takes effect at the next start().
    WireSink* wire_ = nullptr;
};

}  // namespace

// Nothing in the system is touched until start() is called on the result.
std::unique_ptr<Backend> make_linux_backend(const BackendOptions& options) {
    return std::make_unique<LinuxBackend>(options);
}

}  // namespace mirlts::net
