// One ioctl round trip over the host's socket, as a controller makes it: a request line written, the
// reply line read. On the virtual clock and on the real clock, request by request in turn; the real
// clock must cost no more.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

#include "abi/control.h"
#include "controller/line_reader.h"

// Starts the host program as a child process, connects to its Unix socket and times one repeated
// request. The Host object owns the child, the connection and the temporary directory, and
// releases them when it goes out of scope. RoundTrip first loads the driver and opens a handle,
// because the ioctl request carries that handle. Each call waits for its reply before the next
// request goes out, so replies need no matching.
extern char** environ;

namespace {

// mirlts-host beside this program's build directory.
std::string host_binary() {
    char self[PATH_MAX] = {};
    // readlink adds no terminator, so the returned length bounds the string; a failure gives an
    // empty path.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path(self, n > 0 ? (size_t)n : 0);
    return path.substr(0, path.rfind('/')) + "/../host/mirlts-host";
}

// A host serving a socket in a fresh directory of its own, driven line by line.
class Host {
public:
    explicit Host(const char* clock) {
        char tmpl[] = "/tmp/mirlts-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        sock_ = dir_ + "/host.sock";
        std::string bin = host_binary();
        const char* argv[] = {bin.c_str(), "--listen", sock_.c_str(), "--clock", clock, nullptr};
        // posix_spawn returns an error number. A pid of 0 marks that there is no child, and the
        // destructor then skips the wait.
        if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
        if (pid_ == 0) return;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        sock_.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        // The child needs time to start listening, so connecting is retried for about five
        // seconds, 500 tries 10 ms apart, with a new socket each time. If none succeeds, fd_ stays
        // -1 and up() is false.
        for (int i = 0; i < 500 && fd_ < 0; ++i) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, (sockaddr*)&addr, sizeof(addr)) == 0) {
                fd_ = fd;
                break;
            }
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Host() {
        if (fd_ >= 0) {
            Call(R"({"op":"quit"})");
            close(fd_);
        }
        if (pid_ > 0) {
            int status = 0;
            // With WNOHANG, 0 means the child is still running. It gets 200 ms to quit by itself,
            // then SIGTERM, and the last wait blocks so that no zombie stays behind.
            if (waitpid(pid_, &status, WNOHANG) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (waitpid(pid_, &status, WNOHANG) == 0) {
                    kill(pid_, SIGTERM);
                    waitpid(pid_, &status, 0);
                }
            }
        }
        // rmdir works only on an empty directory, so the socket file goes first.
        if (!sock_.empty()) unlink(sock_.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    bool up() const { return fd_ >= 0; }

    // One request line out, its reply line back ("" when the connection broke).
    std::string Call(const std::string& request) {
        std::string line = request + "\n";
        for (size_t off = 0; off < line.size();) {
            ssize_t n = write(fd_, line.data() + off, line.size() - off);
            if (n <= 0) return "";
            off += (size_t)n;
        }
        std::string reply;
        if (lines_.next(fd_, &reply) != mirlts::ctl::LineReader::Status::Line) return "";
        return reply;
    }

private:
    std::string dir_, sock_;
    mirlts::ctl::LineReader lines_;
    pid_t pid_ = 0;
    int fd_ = -1;
};

// A plain text search, so the reply must spell the field without spaces; the empty string of a
// broken connection counts as failure.
bool ok(const std::string& reply) { return reply.find("\"ok\":true") != std::string::npos; }

// A host with the driver loaded and a handle open, and the request the benchmark sends it.
struct Served {
    explicit Served(const char* clock) : host(clock) {
        if (!host.up()) {
            error = "the host did not come up";
            return;
        }
        std::string loaded = host.Call(R"({"op":"load"})");
        std::string opened = host.Call(R"({"op":"open"})");
        size_t at = opened.find("\"handle\":");
        if (!ok(loaded) || !ok(opened) || at == std::string::npos) {
            error = "load or open failed";
            return;
        }
        handle = std::to_string(std::strtoull(opened.c_str() + at + 9, nullptr, 10));
        request = R"({"op":"ioctl","handle":)" + handle + R"(,"code":)" + std::to_string(GEN_TERVANE_RX_GET_CFG) +
                  R"(,"out_len":24})";
    }
    ~Served() {
        if (!error.empty()) return;
        host.Call(R"({"op":"close","handle":)" + handle + "}");
        host.Call(R"({"op":"unload"})");
    }
    Host host;
    std::string error, handle, request;
};

// Round trips to the `measured` host, each right after one to the `other` host: both clocks then see
// the same machine from one request to the next, so its drift, which on a shared machine is larger
// than the difference sought, cancels out of their ratio (counter vs_other_clock).
void RoundTrip(benchmark::State& state, const char* measured, const char* other) {
    Served m(measured), o(other);
    for (const Served* s : {&m, &o})
        if (!s->error.empty()) {
            state.SkipWithError(s->error.c_str());
            return;
        }
    using Clock = std::chrono::steady_clock;
    bool served = true;
    Clock::duration mine{}, theirs{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        served &= ok(o.host.Call(o.request));
        auto t1 = Clock::now();
        served &= ok(m.host.Call(m.request));
        auto t2 = Clock::now();
        theirs += t1 - t0;
        mine += t2 - t1;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
    }
    if (!served) state.SkipWithError("a request failed");
    if (theirs.count() > 0) state.counters["vs_other_clock"] = (double)mine.count() / (double)theirs.count();
}

void BM_IoctlOverSocketVirtualClock(benchmark::State& state) { RoundTrip(state, "virtual", "real"); }
void BM_IoctlOverSocketRealClock(benchmark::State& state) { RoundTrip(state, "real", "virtual"); }
BENCHMARK(BM_IoctlOverSocketVirtualClock)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK(BM_IoctlOverSocketRealClock)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
