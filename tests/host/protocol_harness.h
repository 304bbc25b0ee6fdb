// Runs the real mirlts-host as a child process and talks to it over its standard input/output or its
// Unix socket, one JSON line each way.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/line_reader.h"

#ifndef MIRLTS_HOST_BIN
#error "MIRLTS_HOST_BIN must name the mirlts-host binary"
#endif

namespace protocol_test {

using Json = nlohmann::ordered_json;

// Statuses as replies carry them (unsigned 32-bit), and where the virtual clock starts.
constexpr uint64_t kStatusPending = 259;
// Replies carry these as positive numbers, so 0xC0000001 is compared as 3221225473 and not as a
// negative 32-bit value.
constexpr uint64_t kStatusUnsuccessful = 0xC0000001;
constexpr uint64_t kStatusInfoLengthMismatch = 0xC0000004;
constexpr uint64_t kStatusAccessViolation = 0xC0000005;
constexpr uint64_t kStatusAccessDenied = 0xC0000022;
constexpr uint64_t kStatusNameNotFound = 0xC0000034;
constexpr uint64_t kStatusNoResources = 0xC000009A;
constexpr uint64_t kStatusCancelled = 0xC0000120;
constexpr uint64_t kVirtualStart = 132223104000000000ULL;

// A line reader over a file descriptor with a deadline, so that a hung server fails the test.
class LineChannel {
public:
    LineChannel() = default;
    LineChannel(int in, int out) : in_(in), out_(out) {}
    LineChannel(LineChannel&& o) noexcept { *this = std::move(o); }
    LineChannel& operator=(LineChannel&& o) noexcept {
        std::swap(in_, o.in_);
        std::swap(out_, o.out_);
        std::swap(lines_, o.lines_);
        return *this;
    }
    ~LineChannel() { close(); }

    void close() {
        // A socket uses one descriptor for both directions and must be closed once: a second close
        // could hit a number that has been reused since.
        if (out_ >= 0 && out_ != in_) ::close(out_);
        if (in_ >= 0) ::close(in_);
        in_ = out_ = -1;
    }
    // Ends the input of the peer while its remaining replies stay readable. A pipe pair closes
    // just the write end; a socket shares its descriptor with the reader, so it is shut down for
    // writing instead.
    void close_write() {
        if (out_ != in_) {
            ::close(out_);
            out_ = -1;
        } else {
            ::shutdown(out_, SHUT_WR);
        }
    }

    bool write_raw(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            // MSG_NOSIGNAL turns a vanished socket peer into a false return instead of a SIGPIPE
            // that kills the test. Pipes refuse send() with ENOTSOCK and go through write().
            ssize_t n = ::send(out_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n < 0 && errno == ENOTSOCK) n = ::write(out_, data.data() + off, data.size() - off);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // The next line, or "" with *eof set when the peer closed; fails the test after `timeout_ms`.
    std::string read_line(bool* eof = nullptr, int timeout_ms = 20000) {
        using Status = mirlts::ctl::LineReader::Status;
        if (eof) *eof = false;
        std::string line;
        Status s = lines_.next(in_, &line, timeout_ms);
        if (s == Status::Line) return line;
        if (s == Status::Timeout) ADD_FAILURE() << "no reply line within " << timeout_ms << " ms";
        if (eof) *eof = true;
        return {};
    }

    // Takes the next line as the answer without matching ids, so replies to earlier write_raw()
    // requests must be read first.
    Json call(const Json& request) {
        EXPECT_TRUE(write_raw(request.dump() + "\n"));
        bool eof = false;
        std::string line = read_line(&eof);
        if (eof) {
            ADD_FAILURE() << "connection closed after " << request.dump();
            return Json::object();
        }
        return Json::parse(line);
    }

    int fd() const { return in_; }

private:
    int in_ = -1, out_ = -1;
    mirlts::ctl::LineReader lines_;
};

// A mirlts-host child process with its standard streams on pipes.
class HostProcess {
public:
    // `nofile`: a lower descriptor limit for the host (0: as the test's own).
    // `wrapper`, when given, is a command that runs the host (as in `setpriv ... -- mirlts-host`).
    explicit HostProcess(std::vector<std::string> args, rlim_t nofile = 0, std::vector<std::string> wrapper = {}) {
        // A suite run again under a restriction names its wrapper in the environment.
        if (const char* env = std::getenv("MIRLTS_TEST_HOST_WRAPPER"); env && wrapper.empty()) {
            std::istringstream words(env);
            for (std::string w; words >> w;) wrapper.push_back(w);
        }
        int to_child[2], from_child[2], err_child[2];
        if (::pipe2(to_child, O_CLOEXEC) || ::pipe2(from_child, O_CLOEXEC) || ::pipe2(err_child, O_CLOEXEC))
            std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            if (nofile) {
                struct rlimit lim = {nofile, nofile};
                if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
            }
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            ::dup2(err_child[1], 2);
            std::vector<char*> argv;
            std::string bin = MIRLTS_HOST_BIN;
            for (auto& w : wrapper) argv.push_back(w.data());
            argv.push_back(bin.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        ::close(err_child[1]);
        io = LineChannel(from_child[0], to_child[1]);
        err = LineChannel(err_child[0], -1);
    }
    ~HostProcess() {
        if (pid_ > 0) {
            io.close();
            if (!reaped_) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
    }

    // Exit status after the host ends by itself (closing its input first, unless told not to).
    int wait_exit(bool close_input = true) {
        if (close_input) io.close_write();
        int status = 0;
        // 2000 rounds of 10 ms give the host about 20 seconds. Death by a signal is reported as
        // 128 plus its number, so SIGKILL gives 137; on a timeout the destructor still kills the
        // process.
        for (int i = 0; i < 2000; ++i) {
            struct rusage usage = {};
            pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
            if (r == pid_) max_rss_kb_ = usage.ru_maxrss;
            if (r == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            ::poll(nullptr, 0, 10);
        }
        ADD_FAILURE() << "mirlts-host did not exit";
        return -1;
    }

    Json call(const Json& request) { return io.call(request); }
    void signal(int sig) { ::kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    // The largest resident size the host reached, once wait_exit() has reaped it.
    long max_rss_kb() const { return max_rss_kb_; }

    LineChannel io;
    LineChannel err;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    long max_rss_kb_ = 0;
};

// A private directory under the system's temporary directory, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mirlts-proto-XXXXXX").string();
        // mkdtemp() fills in the X characters in place and creates the directory with mode 0700.
        if (!::mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

inline int connect_unix(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The zeroed address keeps the name terminated; a path that does not fit is cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A host serving --listen PATH, ready once it said so on its standard error.
class SocketHost {
public:
    explicit SocketHost(const std::string& socket_path, std::vector<std::string> extra = {}, rlim_t nofile = 0)
        : path(socket_path), host(make_args(socket_path, std::move(extra)), nofile) {
        bool eof = false;
        // Blocks until the host's first line, which is either the listening notice or the reason
        // it refused to start; tests check that text in `startup`.
        startup = host.err.read_line(&eof);
        ready = !eof && startup.find("listening on") != std::string::npos;
    }
    LineChannel connect() {
        int fd = connect_unix(path);
        EXPECT_GE(fd, 0) << "connect " << path << ": " << std::strerror(errno);
        return LineChannel(fd, fd);
    }

    std::string path;
    HostProcess host;
    std::string startup;
    bool ready = false;

private:
    static std::vector<std::string> make_args(const std::string& p, std::vector<std::string> extra) {
        std::vector<std::string> a = {"--listen", p};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

// A reply without "ok" counts as failed, including the empty object that call() returns when the
// connection closes.
inline bool ok(const Json& reply) { return reply.value("ok", false) == true; }

inline std::string hex_of(const void* p, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        uint8_t b = static_cast<const uint8_t*>(p)[i];
        // High digit first: 0xAB gives 10 and 11, hence "ab".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// A fresh `mirlts-host --stdio` per test.
class StdioHostTest : public ::testing::Test {
protected:
    HostProcess host{{"--stdio"}};

    Json call(Json request) { return host.call(request); }
    Json must(Json request) {
        Json reply = call(request);
        // A failure is recorded but does not stop the test, so the caller still receives the
        // reply.
        EXPECT_TRUE(ok(reply)) << request.dump() << " -> " << reply.dump();
        return reply;
    }
    uint64_t open_controller() {
        must({{"op", "load"}});
        Json o = must({{"op", "open"}});
        // "ok" and "status" are checked separately, since a reply can carry both.
        EXPECT_EQ(o["status"], 0u);
        return o.value("handle", 0u);
    }
};

}  // namespace protocol_test
