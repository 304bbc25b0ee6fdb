// The agent's engine: one controller on a host, the rules in force, the flows the driver reported
// and the filters held for them. Single-threaded by design (the main loop drives it); every public
// call takes the one lock, so that another thread may read a snapshot meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/procinfo.h"
#include "agent/rules.h"
#include "controller/controller.h"
#include "controller/throttle_log.h"
#include "controller/transport_remote.h"
#if MIRLTS_AGENT_LIVE
#include "live/snapshot.h"
#endif

namespace mirlts::agent {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

enum class Processes { Auto, Procfs, Driver };

struct AgentConfig {
    std::string host_socket;
    std::string rules_path;       // empty: no rules
    bool rules_required = false;  // a missing file is an error (named with --rules)
    bool force = false;
    bool verbose = false;
    Processes processes = Processes::Auto;  // Auto: /proc on a real host, the driver's names on a simulated one
    std::string proc_root = "/proc";
    std::function<void(const std::string&)> log;  // one line, without its end
    std::chrono::milliseconds host_check{1000};   // how often the host's flow list is compared
    // Each flow event as the driver reported it, on the agent's thread, under its lock: the callee
    // must not call the agent back.
    std::function<void(const ctl::FlowEvent&)> on_event;
};

// A failure at start: the exit status and the message.
struct StartError : std::runtime_error {
    StartError(int code, const std::string& msg) : std::runtime_error(msg), exit_code(code) {}
    int exit_code;
};

// One point in time of the agent, as live/ and the status request read it.
struct AgentCounts {
    uint64_t flow_starts = 0, flow_ends = 0, windows_over = 0, windows_under = 0;
    uint64_t stale_ends = 0;                    // flows ended because the host no longer listed them
    uint64_t requests = 0;                      // filter requests sent to the driver (batch requests)
    uint64_t filter_adds = 0, filter_dels = 0;  // filters asked for in them
};

class Agent {
public:
    explicit Agent(AgentConfig config);
    ~Agent();

    // Reads the rules, reaches the host, reloads the driver and applies everything. Throws
    // StartError (exit 2: bad rules, no host, a controller attached without force).
    void start();
    // One turn of work: the driver's flow events, retries, the periodic checks, a reconnect when
    // the host went away. Never throws for the host's sake. Returns how long the caller may wait
    // before the next turn.
    std::chrono::milliseconds step();
    // Readable when the host has word of the driver's flow read, which step() then takes; -1 when
    // the host cannot tell (step() asks for a turn soon then).
    int wait_fd();
    // For a caller with nothing else to wait on: until wait_fd() is readable or `timeout` passes.
    void wait(std::chrono::milliseconds timeout);

    // Re-reads the rules file: the difference goes to the driver. Errors change nothing and come back.
    std::vector<std::string> reload();

    Json status_json();
    Json rules_json();
    Json apps_json();
    Json flows_json();

#if MIRLTS_AGENT_LIVE
    // What the metrics and the dashboard show: a copy, made under the lock; never asks the host.
    live::Snapshot snapshot() const;
#endif

    // Runs `f` with the controller that holds the driver, under the lock (for a tool built on the
    // agent that also reads the driver's counters). Throws ctl::TransportError while reconnecting.
    template <class F>
    auto with_controller(F&& f) {
        std::lock_guard lock(mu_);
        if (!ctl_) throw ctl::TransportError("the agent is not connected to its host");
        return f(*ctl_);
    }

    bool connected();
    size_t rule_count();
    AgentCounts counts();
    std::string rules_path() const { return cfg_.rules_path; }

private:
    struct Held {
        uint32_t kind = 0;
        uint64_t id = 0;
    };
    struct Line {
        uint64_t uid = 0;  // stays with the line across reloads
        RuleLine rule;
        std::vector<Held> filters;  // a driver filter line's own filter
        uint64_t flows = 0;         // flows holding this line's filter
    };
    struct FlowFilter {
        uint64_t line_uid = 0;
        Held held;  // id 0: waiting for room in the driver
    };
    struct Flow {
        uint32_t pid = 0;
        std::vector<FlowFilter> filters;
        uint64_t started_unix_ms = 0;
        uint32_t checks_missing = 0;  // host checks that did not list it
    };
    struct Proc {
        ProcessInfo info;
        bool known = false;  // the lookup found the process
        uint32_t flows = 0;
    };
    struct PendingAdd {
        FlowKey key;
        uint64_t line_uid;
        uint32_t kind;
        ctl::Rule rule;
    };

    void connect_and_load(bool at_start);
    void disconnect(const std::string& why);
    void apply_line(Line& line, bool initially);
    void drop_line(Line& line);
    void on_events(const std::vector<ctl::FlowEvent>& events);
    void match_flow(const FlowKey& key, Flow& flow, const std::vector<Line*>& lines, std::vector<PendingAdd>& adds);
    void send_adds(std::vector<PendingAdd>& adds);
    void send_deletes(std::vector<Held>& dels);
    void end_flow(std::map<FlowKey, Flow>::iterator it, std::vector<Held>& dels);
    void retry_waiting();
    void check_host_flows();
    void read_judgements();
    void refresh_counters();
    std::set<uint32_t> counted_pids() const;
    Json apps_locked() const;
    void log_waiting();
    const Proc& proc_of(uint32_t pid);
    Line* line_by_uid(uint64_t uid);
    void log(const std::string& msg);
    size_t filter_count() const;

    AgentConfig cfg_;
    mutable std::mutex mu_;
    std::vector<Line> lines_;
    uint64_t next_uid_ = 1;
    std::map<FlowKey, Flow> flows_;
    std::map<uint32_t, Proc> procs_;
    ctl::RemoteTransport* remote_ = nullptr;  // owned by ctl_
    std::unique_ptr<ctl::Controller> ctl_;
    std::unique_ptr<ctl::FlowReader> reader_;
    std::unique_ptr<ProcessSource> source_;
    bool connected_ = false;
    bool real_host_ = false;
    Clock::time_point next_try_{}, next_check_{}, next_retry_{}, next_judge_{};
    std::optional<Clock::time_point> last_waiting_log_;
    std::chrono::milliseconds backoff_{100};
    Clock::time_point last_event_{};
    ctl::JudgementReader judgements_;
    uint64_t debug_mark_ = 0;
    std::optional<ctl::Judgement> judged_;
    std::optional<int64_t> interval_us_;
    AgentCounts counts_;
    std::map<uint32_t, STATIS_PID_COUNTERS> counters_;  // counted pids, as last read
    FRAME_STATISTICS frames_{};
    struct Window {
        uint64_t end_unix_ms;
        ctl::Judgement j;
    };
    std::vector<Window> windows_;  // the newest few minutes
};

}  // namespace mirlts::agent
