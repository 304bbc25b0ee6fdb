// The real-socket demo's little network: two network namespaces joined by a veth pair, the shaped
// host on one side and a far end playing every remote server on the other. Everything it makes is
// named after the creating process and removed by the destructor; a run that was killed leaves
// names whose pid is gone, and the next run removes those first.
#pragma once

#include <sys/types.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace mirlts::demo {

struct NetnsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Runs argv[0] (looked up in PATH) without a shell; returns its exit status, or -1 when it could
// not be started. Its output goes to `output` when given, else to /dev/null.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

// Whether this process may create namespaces and links (effective root).
bool have_root();

// Why the demo cannot run here, or "" when it can: not root, `ip` missing.
std::string netns_unavailable_reason();

// The addresses of the scene, the same as the simulated demo's.
struct DemoAddresses {
    static constexpr const char* kHost = "192.168.1.10";
    static constexpr const char* kDownloadServer = "203.0.113.5";
    static constexpr const char* kUploadSink = "198.51.100.7";
    static constexpr const char* kCallPeer = "198.51.100.20";
};

class Topology {
public:
    // Creates the namespaces, the veth pair and the addresses; throws NetnsError naming the step
    // that failed, after undoing what was done. `tag` makes the names unique beside the pid.
    explicit Topology(const std::string& tag = "demo");
    ~Topology();
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;

    const std::string& host_ns() const { return host_ns_; }
    const std::string& far_ns() const { return far_ns_; }
    static constexpr const char* kHostIf = "veth-host";
    static constexpr const char* kFarIf = "veth-far";

    // Forks a child that runs `body` inside `ns` and _exits with its return value. The child dies
    // with its parent; the destructor stops every child still running (SIGTERM, then SIGKILL).
    pid_t spawn(const std::string& ns, const std::string& name, std::function<int()> body);
    // Stops one child (SIGTERM, waiting up to `grace_ms`, then SIGKILL); returns its exit status
    // (128 + signal when killed), or -1 when it was not ours.
    int stop(pid_t pid, int grace_ms = 2000);
    // Waits up to `timeout_ms` for a child to end by itself; -1 when it is still running.
    int wait(pid_t pid, int timeout_ms);

    // Removes everything now (the destructor does the same); safe to call twice.
    void remove();

    // Removes namespaces that an earlier run of this program left behind (its pid is gone).
    static void remove_stale();

private:
    void ip(const std::vector<std::string>& args, const std::string& step);

    std::string host_ns_, far_ns_;
    bool created_host_ = false, created_far_ = false;
    std::vector<pid_t> children_;
};

// Moves the calling thread into the named namespace; throws NetnsError.
void enter_netns(const std::string& ns);

}  // namespace mirlts::demo
