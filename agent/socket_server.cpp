#include "agent/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace mirlts::agent {

namespace {

sockaddr_un address_of(const std::string& path) {
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

bool someone_listens(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a = address_of(path);
    bool yes = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return yes;
}

}  // namespace

SocketServer::SocketServer(const std::string& path, Handler handler) : path_(path), handler_(std::move(handler)) {
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot make " + dir.string() + ": " + std::strerror(errno));
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
        if (someone_listens(path)) throw std::runtime_error("another process serves " + path);
        ::unlink(path.c_str());
    }
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_un a = address_of(path);
    // Bound with no access for others from the first moment, not chmod-ed after.
    mode_t old = ::umask(0177);
    int rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = errno;
    ::umask(old);
    if (rc != 0 || ::listen(listen_fd_, 64) != 0) {
        if (rc == 0) err = errno;
        ::close(listen_fd_);
        throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(err));
    }
}

SocketServer::~SocketServer() {
    for (Client& c : clients_) ::close(c.fd);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
}

void SocketServer::accept_clients() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        ucred cred = {};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != ::geteuid() && cred.uid != 0)) {
            ::close(fd);  // another user: not served
            continue;
        }
        clients_.push_back(Client{fd, {}, {}, false});
    }
}

void SocketServer::serve(Client& c) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n == 0) {
            c.closing = true;
            break;
        }
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.closing = true;
            break;
        }
        c.in.append(buf, static_cast<size_t>(n));
        if (c.in.size() > kMaxRequestBytes && c.in.find('\n') == std::string::npos) break;
    }
    size_t nl;
    while ((nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        Json reply = {{"ok", true}};
        Json req;
        try {
            req = Json::parse(line);
        } catch (const Json::exception&) {
            reply = {{"ok", false}, {"error", "the request is not JSON"}};
        }
        if (reply["ok"] == true) {
            if (!req.is_object()) {
                reply = {{"ok", false}, {"error", "a request is a JSON object"}};
            } else {
                if (req.contains("id")) reply["id"] = req["id"];
                auto op = req.find("op");
                if (op == req.end() || !op->is_string()) {
                    reply["ok"] = false;
                    reply["error"] = "the request has no string field 'op'";
                } else {
                    try {
                        Json fields = handler_(op->get<std::string>(), req);
                        for (auto& [k, v] : fields.items()) reply[k] = v;
                    } catch (const std::invalid_argument& e) {
                        reply["ok"] = false;
                        reply["error"] = e.what();
                    }
                }
            }
        }
        c.out += reply.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    }
    if (c.in.size() > kMaxRequestBytes) {
        c.out +=
            Json({{"ok", false}, {"error", "request line longer than " + std::to_string(kMaxRequestBytes) + " bytes"}})
                .dump() +
            "\n";
        c.in.clear();
        c.closing = true;
    }
}

void SocketServer::flush(Client& c) {
    while (!c.out.empty()) {
        ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
            c.out.clear();
            c.closing = true;
            return;
        }
        c.out.erase(0, static_cast<size_t>(n));
    }
}

void SocketServer::poll(std::chrono::milliseconds timeout, int wake_fd, int other_fd) {
    std::vector<pollfd> fds;
    fds.push_back({listen_fd_, POLLIN, 0});
    if (wake_fd >= 0) fds.push_back({wake_fd, POLLIN, 0});
    if (other_fd >= 0) fds.push_back({other_fd, POLLIN, 0});
    size_t first_client = fds.size();
    for (const Client& c : clients_)
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    if (n <= 0) return;
    for (size_t i = 0; i < clients_.size(); ++i) {
        short ev = fds[first_client + i].revents;
        Client& c = clients_[i];
        if (ev & (POLLIN | POLLHUP | POLLERR)) serve(c);
        flush(c);
        // A client that does not read its replies is dropped rather than let them pile up.
        if (c.out.size() > kMaxPendingReplyBytes) c.closing = true, c.out.clear();
    }
    // A closing client had its one chance to take what was queued for it.
    std::erase_if(clients_, [](Client& c) {
        if (!c.closing) return false;
        ::close(c.fd);
        return true;
    });
    if (fds[0].revents & POLLIN) accept_clients();
}

}  // namespace mirlts::agent
