#include "host/server_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/server_lines.h"
#include "host/stop_signal.h"

namespace mirlts::server {

namespace {

// A connection whose peer does not read its replies is neither served nor read past this backlog,
// checked before each reply: one read can hold many requests, each with a large reply.
constexpr size_t kMaxBacklog = 8u << 20;

// Reads errno as the last failed call left it, so no other system call may come between that
// failure and this one.
std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// The directory part of a path: "/run/x/s.sock" gives "/run/x", "s.sock" gives "." and "/s.sock"
// gives "/".
std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool allowed_uid(uid_t uid) { return uid == geteuid() || uid == 0; }

bool g_verbose = false;  // --verbose: say what is served, on standard error
unsigned g_connections = 0;

struct Conn {
    unsigned number = 0;  // for the verbose lines
    std::string op;       // the op of the request being answered, for the verbose lines
    int fd = -1;
    LineReader reader;
    std::string out;
    Session session;
    bool reading = true;
    bool broken = false;
    bool lines_waiting = false;  // the reader may hold requests not yet served

    bool can_serve() const { return lines_waiting && !session.pending && out.size() < kMaxBacklog; }
};

// Sends as much of `out` as the socket takes now and returns without waiting; the rest stays
// queued and makes the main loop ask for POLLOUT.
void flush(Conn& c) {
    while (!c.out.empty() && !c.broken) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would end the whole process.
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            c.broken = true;
            return;
        }
        // A send may take just part of the data: if 1000 of 5000 bytes went, the remaining 4000
        // move to the front and are tried next.
        c.out.erase(0, static_cast<size_t>(n));
    }
}

// One verbose line per answered request: its op and whether it was served or refused (and why).
void tell(const Conn& c, const std::string& reply) {
    // With exceptions off, a reply that does not parse becomes a discarded value, which is no
    // object and so counts as refused.
    Json rep = Json::parse(reply, nullptr, false);
    std::string outcome = "ok";
    if (!rep.is_object() || rep.value("ok", false) != true) {
        outcome = "refused";
        if (rep.is_object() && rep.contains("error") && rep["error"].is_string())
            outcome += ": " + rep["error"].get<std::string>();
    }
    std::fprintf(stderr, "mirlts-host: connection %u: %s -> %s\n", c.number, c.op.c_str(), outcome.c_str());
}

// Queues a reply with its newline. An absent reply queues nothing, as happens while a long request
// still has work left.
void answer(Conn& c, const std::optional<std::string>& reply) {
    if (!reply) return;
    if (g_verbose) tell(c, *reply);
    c.out += *reply;
    c.out += '\n';
}

void begin(Server& server, Conn& c, std::string_view line) {
    if (g_verbose) {
        Json req = Json::parse(line, nullptr, false);
        c.op =
            req.is_object() && req.contains("op") && req["op"].is_string() ? req["op"].get<std::string>() : "(no op)";
    }
    answer(c, server.begin_line(line, c.session));
}

// Serves one request the connection has sent, if it has one: connections take turns request by
// request, so that one peer's many requests never hold up another's reply by more than one.
void serve_one(Server& server, Conn& c) {
    std::string line;
    auto next = c.reader.next(line);
    if (next == LineReader::Next::TooLong) {
        c.op = "(a request longer than the limit)";
        answer(c, too_long_line());
    } else if (next == LineReader::Next::Line) {
        begin(server, c, line);
    } else {
        c.lines_waiting = false;
        if (!c.reading && c.reader.rest(line)) begin(server, c, line);
    }
}

void read_some(Conn& c) {
    char buf[65536];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
        c.broken = true;
        return;
    }
    if (n == 0)
        c.reading = false;
    else
        c.reader.feed(buf, static_cast<size_t>(n));
    c.lines_waiting = true;
}

// The descriptor limit: a descriptor kept in reserve is given up to accept a waiting peer and close
// it at once, since a peer left waiting keeps the listener readable and the poll would spin. While
// even that fails, the listener is left out of the poll until a connection ends.
struct Listener {
    // `fd` is the listening socket, owned by `serve_socket`; `spare` is the reserve, -1 when there
    // is none; `warned` limits the message to one per shortage.
    int fd = -1;
    int spare = -1;
    bool paused = false;
    bool warned = false;

    void reserve() {
        if (spare < 0) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    void turn_away() {
        if (spare >= 0) {
            ::close(spare);
            spare = -1;
            int fd_peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd_peer >= 0) ::close(fd_peer);
            reserve();
        }
        if (spare < 0) paused = true;
        if (!warned)
            std::fprintf(stderr,
                         "mirlts-host: out of file descriptors; new connections are turned away until one ends\n");
        warned = true;
    }
    // A connection ended: a descriptor is free again.
    void resume() {
        reserve();
        paused = false;
    }
};

// Accepts one peer; a peer of another user is told why and turned away before any request.
void accept_one(Listener& l, std::list<Conn>& conns) {
    int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) l.turn_away();
        return;
    }
    l.warned = false;
    struct ucred cred = {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || !allowed_uid(cred.uid)) {
        std::string msg = error_line("connection refused: peer uid " + std::to_string(cred.uid) +
                                     " is neither this server's user nor root") +
                          "\n";
        (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::fprintf(stderr, "mirlts-host: refused a connection of uid %u\n", static_cast<unsigned>(cred.uid));
        ::close(fd);
        return;
    }
    conns.emplace_back();
    conns.back().fd = fd;
    conns.back().session.yields = true;
    conns.back().number = ++g_connections;
    if (g_verbose)
        std::fprintf(stderr, "mirlts-host: connection %u from pid %d, uid %u\n", conns.back().number,
                     static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid));
}

// Disconnects the session first, while its handles are still on record, then closes the socket.
// The caller removes the entry from the list.
void drop(Server& server, Conn& c) {
    if (g_verbose)
        std::fprintf(stderr, "mirlts-host: connection %u closed%s\n", c.number,
                     c.session.handles.empty() ? "" : "; closing the handles it left open");
    server.disconnect(c.session);
    ::close(c.fd);
    c.fd = -1;
}

}  // namespace

// The checks run from the path's form to its directory to whatever already sits at the path, so
// nothing is unlinked until the directory is known to be this user's alone.
std::string check_socket_path(const std::string& path) {
    if (path.empty()) return "empty socket path";
    // One byte is kept for the terminating zero: a 108-byte `sun_path` takes at most 107
    // characters.
    if (path.size() >= sizeof(sockaddr_un{}.sun_path))
        return "socket path longer than " + std::to_string(sizeof(sockaddr_un{}.sun_path) - 1) + " bytes";
    if (path.back() == '/') return "socket path names a directory";
    std::string dir = dir_of(path);
    struct stat st = {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno_text("cannot inspect " + dir);
        // Creates just the last directory level; a missing parent makes this fail and is reported.
        if (::mkdir(dir.c_str(), 0700) != 0) return errno_text("cannot create " + dir);
        if (::stat(dir.c_str(), &st) != 0) return errno_text("cannot inspect " + dir);
    }
    if (!S_ISDIR(st.st_mode)) return dir + " is not a directory";
    if (st.st_uid != geteuid()) return dir + " is not owned by this user; use a directory of your own";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return dir + " is writable by other users; use a directory only you can write (mode 0700)";
    // lstat does not follow links, so a symbolic link at the path is refused as no socket instead
    // of being judged by its target.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return path + " exists and is not a socket";
        if (st.st_uid != geteuid()) return path + " is another user's socket";
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size());
        // A socket file outlives its process, so connecting is the test: an accepted connection
        // means a live server.
        bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0) ::close(probe);
        if (live) return path + " is served by another process";
        if (::unlink(path.c_str()) != 0) return errno_text("cannot remove stale socket " + path);
    } else if (errno != ENOENT) {
        return errno_text("cannot inspect " + path);
    }
    return {};
}

BoundSocket bind_socket(const std::string& path, std::string* problem) {
    BoundSocket b;
    b.path = path;
    *problem = check_socket_path(path);
    if (!problem->empty()) return b;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *problem = errno_text("socket");
        return b;
    }
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    // The umask makes the socket 0600 from its first moment, not just after a chmod.
    mode_t old_mask = ::umask(0177);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    if (bound != 0) {
        *problem = std::strerror(errno);
        ::close(fd);
        return b;
    }
    b.fd = fd;
    struct stat mine = {};
    if (::chmod(path.c_str(), 0600) != 0 || ::stat(path.c_str(), &mine) != 0 || ::listen(fd, 16) != 0) {
        *problem = std::strerror(errno);
        release_socket(b);
        return b;
    }
    b.dev = mine.st_dev;
    b.ino = mine.st_ino;
    return b;
}

void release_socket(BoundSocket& b) {
    if (b.fd < 0) return;
    ::close(b.fd);
    b.fd = -1;
    // Only the socket this process made: another server may have taken the path since.
    struct stat now = {};
    if (::lstat(b.path.c_str(), &now) == 0 && S_ISSOCK(now.st_mode) && now.st_ino == b.ino && now.st_dev == b.dev)
        ::unlink(b.path.c_str());
}

int serve_socket(Server& server, const std::string& path, const std::function<int()>& tick, bool verbose) {
    std::string problem;
    BoundSocket b = bind_socket(path, &problem);
    if (b.fd < 0) {
        std::fprintf(stderr, "mirlts-host: --listen %s: %s\n", path.c_str(), problem.c_str());
        return 2;
    }
    return serve_socket(server, b, tick, verbose);
}

// What one round polls for: the listener, the stop signal, then each connection in order.
// Returns the poll's timeout.
// The wake signal is polled last.
int poll_set(const Server& server, const Listener& l, int stop_fd, std::list<Conn>& conns, int timeout,
             std::vector<pollfd>& fds) {
    fds.clear();
    fds.push_back({l.fd, static_cast<short>(l.paused ? 0 : POLLIN), 0});
    fds.push_back({stop_fd, POLLIN, 0});
    bool busy = false;
    std::optional<std::chrono::steady_clock::time_point> soonest;
    for (Conn& c : conns) {
        short ev = 0;
        // A connection is read only once what it sent is answered, so its requests wait in its
        // socket, not in this process; one whose request waits for an event is read, since its next
        // request ends the wait.
        bool pending = c.session.pending != nullptr;
        auto until = server.waits_until(c.session);
        // A waiting request whose connection has sent more is cut short at once.
        busy |= (pending && (!until || c.reader.holds_bytes() || !c.reading)) || c.can_serve();
        if (until && (!soonest || *until < *soonest)) soonest = until;
        if (c.reading && (until || (!pending && !c.lines_waiting)) && c.out.size() < kMaxBacklog) ev |= POLLIN;
        if (!c.out.empty()) ev |= POLLOUT;
        fds.push_back({c.fd, ev, 0});
    }
    fds.push_back({server.wake_fd(), POLLIN, 0});
    // Long requests and waiting requests go on between polls; a paused listener is retried now and then.
    if (busy) return 0;
    if (soonest) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*soonest - std::chrono::steady_clock::now()).count();
        int ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
        if (timeout < 0 || ms < timeout) timeout = ms;
    }
    if (l.paused && (timeout < 0 || timeout > 1000)) return 1000;
    return timeout;
}

// Reads, answers and writes for every connection the poll reported on; drops the finished ones.
void serve_round(Server& server, Listener& l, std::list<Conn>& conns, const std::vector<pollfd>& fds) {
    size_t i = 2;
    for (auto it = conns.begin(); it != conns.end(); ++i) {
        Conn& c = *it;
        short re = fds[i].revents;
        if (!server.quit_requested()) {
            // A peer gone altogether cannot take the answer to its long request: drop the work.
            if (c.session.pending && (re & (POLLHUP | POLLERR | POLLNVAL)))
                c.broken = true;
            else if (re & (POLLIN | POLLHUP))
                read_some(c);
            else if (re & (POLLERR | POLLNVAL))
                c.broken = true;
        }
        if (!c.broken && !server.quit_requested()) {
            if (c.session.pending) {
                if (server.waits_until(c.session) && (c.reader.holds_bytes() || !c.reading))
                    server.cut_short(c.session);
                answer(c, server.step(c.session));
            } else if (c.can_serve())
                serve_one(server, c);
        }
        flush(c);
        if (c.broken || (!c.reading && !c.lines_waiting && c.out.empty() && !c.session.pending)) {
            drop(server, c);
            it = conns.erase(it);
            l.resume();
        } else {
            ++it;
        }
        if (server.quit_requested()) break;
    }
}

// The `quit` reply is owed to its sender; give every peer a moment to take what it is owed.
void drain(Server& server, std::list<Conn>& conns) {
    for (Conn& c : conns) {
        for (int tries = 0; !c.out.empty() && !c.broken && tries < 100; ++tries) {
            pollfd p = {c.fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
            flush(c);
        }
        drop(server, c);
    }
    conns.clear();
}

int serve_socket(Server& server, BoundSocket& bound, const std::function<int()>& tick, bool verbose) {
    g_verbose = verbose;
    const std::string& path = bound.path;
    int listener = bound.fd;
    int stop_fd = stop_signal_fd();
    if (stop_fd < 0) {
        std::perror("mirlts-host: pipe");
        release_socket(bound);
        return 2;
    }
    std::fprintf(stderr, "mirlts-host: listening on %s\n", path.c_str());

    Listener l;
    l.fd = listener;
    l.reserve();
    std::list<Conn> conns;
    std::vector<pollfd> fds;
    auto tick_due = std::chrono::steady_clock::now();
    while (!stop_requested() && !server.quit_requested()) {
        int timeout = -1;
        if (tick) {
            auto now = std::chrono::steady_clock::now();
            if (now >= tick_due) tick_due = now + std::chrono::milliseconds(tick());
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(tick_due - now).count());
        }
        timeout = poll_set(server, l, stop_fd, conns, timeout, fds);
        int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            std::perror("mirlts-host: poll");
            break;
        }
        if (fds.back().revents & POLLIN) server.drain_wake();
        if (ready == 0 && l.paused) l.resume();
        serve_round(server, l, conns, fds);
        if (!server.quit_requested() && !l.paused && (fds[0].revents & POLLIN)) accept_one(l, conns);
    }

    drain(server, conns);
    if (l.spare >= 0) ::close(l.spare);
    release_socket(bound);
    server.shutdown();
    return 0;
}

}  // namespace mirlts::server
