// Children for the end-to-end suite: a mirlts-host serving its Unix socket in a private temporary
// directory, a protocol connection of the test's own to it, and mirltsctl runs with their output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/line_reader.h"

#ifndef MIRLTS_HOST_BIN
#error "MIRLTS_HOST_BIN must name the mirlts-host binary"
#endif
#ifndef MIRLTSCTL_BIN
#error "MIRLTSCTL_BIN must name the mirltsctl binary"
#endif

namespace e2e {

using Json = nlohmann::ordered_json;

// Owns a fresh directory made by mkdtemp, so it starts empty with mode 0700, and deletes it with
// everything inside when the object goes. Declare it before the children and sockets that use it,
// so that they are destroyed first.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mirlts-e2e-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (std::filesystem::path(path) / name).string(); }
    std::string path;
};

// A child process with its standard output (and error) on a pipe.
class Child {
public:
    // Starts `bin` with execv, which does no PATH search, so callers give a full path. Without
    // `stdin_file` the child reads end of file at once from /dev/null. If the program cannot be
    // executed, the child ends with status 127.
    Child(const std::string& bin, std::vector<std::string> args, const std::string& stdin_file = "") {
        int out[2];
        // O_CLOEXEC closes both original pipe ends at exec, while the copies dup2 makes on 1 and 2
        // stay open. The pipe therefore ends when the child, and whatever inherited its output,
        // has gone.
        if (::pipe2(out, O_CLOEXEC)) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            int in = ::open(stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            std::vector<char*> argv;
            std::string b = bin;
            argv.push_back(b.data());
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(b.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
    }
    ~Child() {
        // Once finish() has reaped the child, its pid may belong to another process, so it must
        // not be signalled again.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    // Reads what is available within `ms`; returns false at end of output.
    bool pump(int ms) {
        pollfd p = {fd_, POLLIN, 0};
        // A timeout or an interrupted poll is not the end of output, so it also answers true;
        // callers keep their own deadline.
        if (::poll(&p, 1, ms) <= 0) return true;
        char buf[65536];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        output.append(buf, static_cast<size_t>(n));
        return true;
    }

    // Waits until the output contains `text`.
    bool wait_for(const std::string& text, int timeout_ms = 20000) {
        // The search covers everything collected so far, so text that came before this call counts
        // at once.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (output.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end || !pump(50)) return output.find(text) != std::string::npos;
        }
        return true;
    }

    // Collects the rest of the output and the exit status.
    int finish(int timeout_ms = 30000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Draining the pipe until it ends comes before waitpid: a child blocked on a full pipe
        // would never exit.
        while (pump(50)) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "child did not finish; output so far:\n" << output;
                // `reaped_` stays false here, so the destructor still kills and reaps the child.
                return -1;
            }
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        // Death by signal is told as a shell does: SIGINT, signal 2, gives 130.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid() const { return pid_; }

    std::string output;

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
};

// A protocol connection of the test's own, for what a controller does not do (load, flows, clock).
class Connection {
public:
    explicit Connection(const std::string& path) {
        // Each try takes a new socket, up to 200 tries with 20 ms between them, so a host has
        // about 4 s to start listening. After that ok() is false.
        for (int i = 0; i < 200 && fd_ < 0; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                fd_ = fd;
            } else {
                ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the host is still starting
            }
        }
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

    // Sends one request as a line of JSON and waits up to 20 s for one reply line. A refusal fails
    // the test but is still returned; with no reply the result is an empty object.
    Json call(const Json& req) {
        std::string line = req.dump() + "\n";
        // MSG_NOSIGNAL turns a write to a host that has gone into a failed expectation; SIGPIPE
        // would end the whole test program.
        EXPECT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        using Status = mirlts::ctl::LineReader::Status;
        std::string reply_line;
        Status s = lines_.next(fd_, &reply_line, 20000);
        if (s != Status::Line) {
            ADD_FAILURE() << (s == Status::Timeout ? "no reply to " + req.dump() : "host closed the connection");
            return Json::object();
        }
        Json reply = Json::parse(reply_line);
        EXPECT_EQ(reply.value("ok", false), true) << req.dump() << " -> " << reply.dump();
        return reply;
    }

private:
    int fd_ = -1;
    mirlts::ctl::LineReader lines_;
};

// Replaces what the file held. The stream closes on return, so a child started next reads the full
// text.
inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
}

}  // namespace e2e
