#include "demo/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace mirlts::demo {

namespace {

constexpr const char* kNetnsDir = "/run/netns";
constexpr const char* kPrefix = "mirlts-demo-";

// Folds a wait status into one number as shells do: exit(3) gives 3, death by SIGKILL (9) gives
// 137. It is never negative, which leaves -1 free to mean that no status was obtained.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

int run_command(const std::vector<std::string>& argv, std::string* output) {
    int pipefd[2] = {-1, -1};
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    if (rc != 0) {
        ::close(pipefd[0]);
        return -1;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output) output->append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return exit_code(status);
}

bool have_root() { return ::geteuid() == 0; }

std::string netns_unavailable_reason() {
    if (!have_root())
        return "the real-socket demo needs root: it creates network namespaces and a veth pair "
               "(run it with sudo); nothing was changed";
    if (run_command({"ip", "-V"}) != 0) return "the real-socket demo needs the 'ip' command (Debian: iproute2)";
    return "";
}

// setns moves only the calling thread, and sockets opened earlier stay in their old namespace, so
// spawn() calls this in the new child before the body runs.
void enter_netns(const std::string& ns) {
    std::string path = std::string(kNetnsDir) + "/" + ns;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw NetnsError("cannot open namespace " + ns + ": " + std::strerror(errno));
    int rc = ::setns(fd, CLONE_NEWNET);
    // close() may overwrite errno, so the setns error is saved for the message.
    int err = errno;
    ::close(fd);
    if (rc != 0) throw NetnsError("cannot enter namespace " + ns + ": " + std::strerror(err));
}

void Topology::ip(const std::vector<std::string>& args, const std::string& step) {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int rc = run_command(argv, &out);
    if (rc != 0) {
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        throw NetnsError(step + " failed: " +
                         (rc < 0        ? "cannot run ip"
                          : out.empty() ? "ip exited " + std::to_string(rc)
                                        : out));
    }
}

Topology::Topology(const std::string& tag) {
    std::string base = kPrefix + std::to_string(::getpid()) + "-" + tag;
    host_ns_ = base + "-host";
    far_ns_ = base + "-far";
    try {
        ip({"netns", "add", host_ns_}, "creating namespace " + host_ns_);
        // Set only once the add succeeded, so remove() leaves alone a namespace this object did
        // not create.
        created_host_ = true;
        ip({"netns", "add", far_ns_}, "creating namespace " + far_ns_);
        created_far_ = true;
        // Created inside the namespaces, so the root namespace never sees the pair.
        ip({"link", "add", kHostIf, "netns", host_ns_, "type", "veth", "peer", "name", kFarIf, "netns", far_ns_},
           "creating the veth pair");
        ip({"-n", host_ns_, "link", "set", "lo", "up"}, "bringing up the shaped host's loopback");
        ip({"-n", far_ns_, "link", "set", "lo", "up"}, "bringing up the far end's loopback");
        ip({"-n", host_ns_, "addr", "add", std::string(DemoAddresses::kHost) + "/24", "dev", kHostIf},
           "addressing the shaped host");
        for (const char* a : {DemoAddresses::kDownloadServer, DemoAddresses::kUploadSink, DemoAddresses::kCallPeer})
            ip({"-n", far_ns_, "addr", "add", std::string(a) + "/32", "dev", kFarIf}, "addressing the far end");
        ip({"-n", host_ns_, "link", "set", kHostIf, "up"}, "bringing up " + std::string(kHostIf));
        ip({"-n", far_ns_, "link", "set", kFarIf, "up"}, "bringing up " + std::string(kFarIf));
        // Every remote server sits behind the one link; the far end answers ARP for all of them.
        ip({"-n", host_ns_, "route", "add", "default", "dev", kHostIf}, "routing the shaped host");
        // The far end's /32 addresses bring no subnet route, so replies need this one. Both routes
        // come after the links are up, as the kernel refuses a route through a device that is
        // down.
        ip({"-n", far_ns_, "route", "add", std::string(DemoAddresses::kHost) + "/32", "dev", kFarIf},
           "routing the far end");
    } catch (...) {
        // No destructor runs for an object whose constructor throws.
        remove();
        throw;
    }
}

Topology::~Topology() { remove(); }

pid_t Topology::spawn(const std::string& ns, const std::string& name, std::function<int()> body) {
    pid_t parent = ::getpid();
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw NetnsError(std::string("fork failed: ") + std::strerror(errno));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl; a changed parent pid
        // reveals one that died before it.
        if (::getppid() != parent) ::_exit(1);
        // Its own process group: a Ctrl-C reaches the demo, which stops the children in order.
        ::setpgid(0, 0);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::prctl(PR_SET_NAME, name.substr(0, 15).c_str());
        int rc = 1;
        try {
            enter_netns(ns);
            rc = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
        }
        std::fflush(nullptr);
        ::_exit(rc);
    }
    children_.push_back(pid);
    return pid;
}

// Returns -1 for an unlisted pid, a timeout or a child already reaped elsewhere. After a timeout
// the pid stays listed, so the call can be repeated; a timeout of 0 polls once.
int Topology::wait(pid_t pid, int timeout_ms) {
    auto it = std::find(children_.begin(), children_.end(), pid);
    if (it == children_.end()) return -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            children_.erase(std::find(children_.begin(), children_.end(), pid));
            return r == pid ? exit_code(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Topology::stop(pid_t pid, int grace_ms) {
    // A pid that wait() has reaped is no longer listed, so a second stop() signals nothing.
    if (std::find(children_.begin(), children_.end(), pid) == children_.end()) return -1;
    ::kill(pid, SIGTERM);
    int rc = wait(pid, grace_ms);
    if (rc >= 0) return rc;
    ::kill(pid, SIGKILL);
    return wait(pid, 5000);
}

void Topology::remove() {
    while (!children_.empty()) {
        pid_t pid = children_.back();
        // Dropping a child that could not be collected lets the loop end; otherwise wait() has
        // already erased it.
        if (stop(pid) < 0) children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    }
    // Deleting a namespace takes its end of the veth pair, and with it the other end.
    if (created_far_ && run_command({"ip", "netns", "del", far_ns_}) == 0) created_far_ = false;
    if (created_host_ && run_command({"ip", "netns", "del", host_ns_}) == 0) created_host_ = false;
}

void Topology::remove_stale() {
    std::error_code ec;
    // With ec, a missing directory gives an empty loop instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(kPrefix, 0) != 0) continue;
        const char* digits = name.c_str() + std::strlen(kPrefix);
        char* end = nullptr;
        long pid = std::strtol(digits, &end, 10);
        // "mirlts-demo-4321-a-host" yields 4321 and stops at the '-'. Zero and negative values are
        // skipped because kill() would take them as process groups.
        if (end == digits || *end != '-' || pid <= 0) continue;
        // Signal 0 only tests for existence. Just ESRCH proves the owner gone; EPERM means it runs
        // under another user.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        run_command({"ip", "netns", "del", name});
    }
}

}  // namespace mirlts::demo
