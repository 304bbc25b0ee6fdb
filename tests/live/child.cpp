#include "child.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace mirlts::live::testing {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mirlts-live-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // A process that just ended may have left a file being written; try again briefly.
    for (int tries = 0; tries < 50; ++tries) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (!ec && !std::filesystem::exists(path_, ec)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Child::Child(const std::vector<std::string>& argv, const std::string& log, const std::vector<int>& extra_fds,
             const std::vector<std::string>& env) {
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A group of its own, so that helpers it starts (a browser's) go with it.
        setpgid(0, 0);
        if (getppid() != parent) _exit(127);
        // Move the extra descriptors out of the way first, so that placing one never closes another.
        std::vector<int> high;
        for (int fd : extra_fds) high.push_back(fcntl(fd, F_DUPFD, 100));
        for (size_t k = 0; k < high.size(); ++k) dup2(high[k], 3 + static_cast<int>(k));
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        const int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        const int keep = 3 + static_cast<int>(extra_fds.size());
        for (int fd = keep; fd < 1024; ++fd) close(fd);
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
}

namespace {

// Whether the child has ended, without reaping it: until it is reaped its pid, and so its process
// group's id, cannot be taken by another process.
bool ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

bool Child::running() { return !reaped_ && !ended(pid_); }

Child::~Child() {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ended(pid_) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Whatever of its group is left (a browser's helpers still writing to its profile), and it.
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
}

int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    close(s);
    return ntohs(a.sin_port);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace mirlts::live::testing
