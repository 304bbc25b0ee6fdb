/*
 * Turns the raw bytes of a descriptor into newline-ended requests and passes each one to the
 * server, for a live stream or for a script. Both loops read up to 64 KiB, feed it to a LineReader
 * and take lines out until none is complete or a quit is requested, then read again. The reader
 * keeps a partial line between reads, so rest may be asked only once input has ended. A loop that
 * has started finishes by disconnecting its session and then shutting the server down.
 */
#include "host/server_lines.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "host/stop_signal.h"

namespace mirlts::server {

LineReader::Next LineReader::next(std::string& line) {
    for (;;) {
        // The search resumes at scanned_, so a line arriving in many pieces is not searched again
        // from its start with each piece.
        size_t nl = buf_.find('\n', scanned_);
        if (nl == std::string::npos) {
            if (skipping_) {
                buf_.clear();
                scanned_ = 0;
                return Next::None;
            }
            // Exactly max_ bytes may still be a legal line whose end has not come: with max_ at
            // 10, 10 bytes are kept and 11 are dropped and reported.
            if (buf_.size() > max_) {
                buf_.clear();
                scanned_ = 0;
                skipping_ = true;
                return Next::TooLong;
            }
            scanned_ = buf_.size();
            return Next::None;
        }
        // This newline ends a line already reported as TooLong, so its tail goes silently and the
        // loop looks at what follows in the same buffer.
        if (skipping_) {
            buf_.erase(0, nl + 1);
            scanned_ = 0;
            skipping_ = false;
            continue;
        }
        if (nl > max_) {
            buf_.erase(0, nl + 1);
            scanned_ = 0;
            return Next::TooLong;
        }
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return Next::Line;
    }
}

bool LineReader::rest(std::string& line) {
    if (skipping_ || buf_.empty()) return false;
    line.swap(buf_);
    buf_.clear();
    scanned_ = 0;
    return true;
}

std::string too_long_line() {
    return error_line("request line longer than " + std::to_string(kMaxLineBytes) + " bytes; skipped");
}

namespace {

bool write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool skippable(std::string_view line) {
    size_t i = line.find_first_not_of(" \t\r");
    // A carriage return counts as blank, so empty lines of a CRLF script are skipped; a '#' may
    // also follow spaces or tabs.
    return i == std::string_view::npos || line[i] == '#';
}

}  // namespace

int serve_stream(Server& server, int in_fd, int out_fd) {
    Session session;
    LineReader reader;
    std::string line;
    char buf[65536];
    auto answer = [&](const std::string& reply) { return write_all(out_fd, reply + "\n"); };
    bool open = true;
    int stop_fd = stop_signal_fd();
    while (open && !server.quit_requested() && !stop_requested()) {
        // A stop signal ends serving as end of input does, so the backend stops cleanly.
        pollfd fds[2] = {{in_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, stop_fd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // The poll may have woken for the stop descriptor alone, and then a read of in_fd could
        // block.
        if (stop_requested()) break;
        ssize_t n = ::read(in_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reader.feed(buf, static_cast<size_t>(n));
        for (;;) {
            auto next = reader.next(line);
            if (next == LineReader::Next::None) break;
            std::string reply = next == LineReader::Next::TooLong ? too_long_line() : server.serve_line(line, session);
            if (!answer(reply)) {
                open = false;
                break;
            }
            // The reply to the quitting request is already written; requests buffered behind it
            // are left unserved.
            if (server.quit_requested()) break;
        }
    }
    if (open && !server.quit_requested() && !stop_requested() && reader.rest(line))
        answer(server.serve_line(line, session));
    server.disconnect(session);
    server.shutdown();
    return 0;
}

int run_script(Server& server, const std::string& path, FILE* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "mirlts-host: cannot read script %s: %s\n", path.c_str(), std::strerror(errno));
        return 2;
    }
    Session session;
    // Read in pieces, so that an overlong line is refused without ever being held whole.
    LineReader reader;
    std::string line;
    char buf[65536];
    auto run = [&](const std::string& reply) { std::fprintf(out, "%s\n", reply.c_str()); };
    bool more = true;
    while (more && !server.quit_requested()) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "mirlts-host: reading script %s: %s\n", path.c_str(), std::strerror(errno));
            break;
        }
        if (n == 0)
            more = false;
        else
            reader.feed(buf, static_cast<size_t>(n));
        while (!server.quit_requested()) {
            auto next = reader.next(line);
            // At end of input rest supplies the unended last line and control falls through to run
            // it; the next pass finds the buffer empty and breaks.
            if (next == LineReader::Next::None && (more || !reader.rest(line))) break;
            if (next == LineReader::Next::TooLong)
                run(too_long_line());
            else if (!skippable(line))
                run(server.serve_line(line, session));
        }
    }
    ::close(fd);
    std::fflush(out);
    server.disconnect(session);
    server.shutdown();
    return 0;
}

}  // namespace mirlts::server
