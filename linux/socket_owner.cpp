#include "linux/socket_owner.h"

#include "linux/owner_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace mirlts::linuxhost {

namespace {

// State numbers serve as bit positions in the dump's state mask: 1u << 6 is 0x40 and 1u << 12 is
// 0x1000.
constexpr uint32_t kTcpTimeWait = 6;
constexpr uint32_t kTcpNewSynRecv = 12;

// libmnl takes a plain function pointer, so the caller's std::function travels through the void
// pointer and must outlive the run. MNL_CB_OK moves on to the next message in the buffer.
int each_message(const nlmsghdr* nlh, void* data) {
    (*static_cast<const std::function<void(const void*)>*>(data))(mnl_nlmsg_get_payload(nlh));
    return MNL_CB_OK;
}

// A decimal pid directory name, or 0.
uint64_t pid_of(const char* name) {
    uint64_t pid = 0;
    for (const char* c = name; *c; ++c) {
        // One character that is not a digit rejects the whole name, so "self" and "12a" both give
        // 0.
        if (*c < '0' || *c > '9') return 0;
        pid = pid * 10 + (uint64_t)(*c - '0');
    }
    return pid;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Socket diagnostics

SockDiag::SockDiag() : buf_(MNL_SOCKET_BUFFER_SIZE) {
    nl_ = mnl_socket_open2(NETLINK_SOCK_DIAG, SOCK_CLOEXEC);
    if (!nl_) throw std::system_error(errno, std::generic_category(), "socket diagnostics");
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
        // errno is saved because closing may overwrite it. The close has to happen here, since the
        // destructor does not run when the constructor throws.
        int e = errno;
        mnl_socket_close(nl_);
        throw std::system_error(e, std::generic_category(), "socket diagnostics");
    }
    portid_ = mnl_socket_get_portid(nl_);
}

SockDiag::~SockDiag() { mnl_socket_close(nl_); }

// Sends one request and hands each answer's payload to the callback. False means a send, receive
// or netlink error; in a dump the callback may already have seen some messages by then.
bool SockDiag::query(const void* request, size_t length, const std::function<void(const void*)>& each) {
    const auto* nlh = static_cast<const nlmsghdr*>(request);
    bool dump = (nlh->nlmsg_flags & NLM_F_DUMP) != 0;
    if (mnl_socket_sendto(nl_, request, length) < 0) return false;
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(nl_, buf_.data(), buf_.size());
        if (n < 0) return false;
        // Sequence number and port id are checked against the request, so an answer to an earlier
        // one is an error, not data.
        int ret = mnl_cb_run(buf_.data(), (size_t)n, nlh->nlmsg_seq, portid_, each_message,
                             const_cast<std::function<void(const void*)>*>(&each));
        // An exact lookup answers with one message; a dump ends with its done message.
        if (ret < 0) return false;
        // A dump can span many buffers and loops until the stop; an exact lookup leaves after one
        // receive, as another would block with nothing left to read.
        if (ret == MNL_CB_STOP || !dump) return true;
    }
}

std::optional<SocketId> SockDiag::find(const net::ConnKey& t) {
    alignas(nlmsghdr) char msg[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(inet_diag_req_v2))];
    nlmsghdr* nlh = mnl_nlmsg_put_header(msg);
    nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = ++seq_;
    auto* req = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
    req->sdiag_family = t.v6 ? AF_INET6 : AF_INET;
    req->sdiag_protocol = t.protocol;
    req->idiag_states = ~0u;
    req->id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req->id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The TCP lookup takes the socket's own end as the source; the UDP one takes the tuple as an
    // arriving datagram carries it, the peer first.
    bool peer_first = t.protocol == net::kProtoUdp;
    const auto& src = peer_first ? t.remote : t.local;
    const auto& dst = peer_first ? t.local : t.remote;
    req->id.idiag_sport = htons(peer_first ? t.remote_port : t.local_port);
    req->id.idiag_dport = htons(peer_first ? t.local_port : t.remote_port);
    std::memcpy(req->id.idiag_src, src.data(), t.v6 ? 16 : 4);
    std::memcpy(req->id.idiag_dst, dst.data(), t.v6 ? 16 : 4);

    std::optional<SocketId> found;
    query(msg, nlh->nlmsg_len, [&](const void* payload) {
        const auto* m = static_cast<const inet_diag_msg*>(payload);
        uint64_t cookie = (uint64_t)m->id.idiag_cookie[0] | (uint64_t)m->id.idiag_cookie[1] << 32;
        found = SocketId{m->idiag_inode, m->idiag_uid, cookie};
    });
    return found;
}

std::vector<SocketEntry> SockDiag::sockets() {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::vector<SocketEntry> out;
    for (uint8_t family : {AF_INET, AF_INET6})
        for (uint8_t protocol : {net::kProtoTcp, net::kProtoUdp}) {
            alignas(nlmsghdr) char msg[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(inet_diag_req_v2))];
            nlmsghdr* nlh = mnl_nlmsg_put_header(msg);
            nlh->nlmsg_type = SOCK_DIAG_BY_FAMILY;
            nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
            nlh->nlmsg_seq = ++seq_;
            auto* req = static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(nlh, sizeof(inet_diag_req_v2)));
            req->sdiag_family = family;
            req->sdiag_protocol = protocol;
            req->idiag_states = ~0u & ~(1u << kTcpTimeWait) & ~(1u << kTcpNewSynRecv);
            query(msg, nlh->nlmsg_len, [&](const void* payload) {
                const auto* m = static_cast<const inet_diag_msg*>(payload);
                SocketEntry e;
                e.tuple.protocol = protocol;
                e.tuple.v6 = m->idiag_family == AF_INET6;
                std::memcpy(e.tuple.local.data(), m->id.idiag_src, e.tuple.v6 ? 16 : 4);
                std::memcpy(e.tuple.remote.data(), m->id.idiag_dst, e.tuple.v6 ? 16 : 4);
                bool any_remote =
                    std::all_of(e.tuple.remote.begin(), e.tuple.remote.end(), [](uint8_t b) { return b == 0; });
                if (e.tuple.v6 && std::memcmp(e.tuple.local.data(), kMapped, 12) == 0 &&
                    (any_remote || std::memcmp(e.tuple.remote.data(), kMapped, 12) == 0)) {
                    e.tuple.v6 = false;
                    std::memmove(e.tuple.local.data(), e.tuple.local.data() + 12, 4);
                    std::memmove(e.tuple.remote.data(), e.tuple.remote.data() + 12, 4);
                    std::fill(e.tuple.local.begin() + 4, e.tuple.local.end(), 0);
                    std::fill(e.tuple.remote.begin() + 4, e.tuple.remote.end(), 0);
                }
                e.tuple.local_port = ntohs(m->id.idiag_sport);
                e.tuple.remote_port = ntohs(m->id.idiag_dport);
                e.state = m->idiag_state;
                e.inode = m->idiag_inode;
                e.uid = m->idiag_uid;
                out.push_back(e);
            });
        }
    return out;
}

std::unordered_set<uint64_t> SockDiag::live_inodes() {
    std::unordered_set<uint64_t> out;
    for (const SocketEntry& e : sockets())
        if (e.inode) out.insert(e.inode);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Owner cache

OwnerCache::OwnerCache(std::string proc_root, std::function<std::unordered_set<uint64_t>()> live_sockets,
                       size_t recent_owners)
    : proc_root_(std::move(proc_root)), live_sockets_(std::move(live_sockets)), recent_max_(recent_owners) {}

std::optional<std::unordered_set<uint64_t>> OwnerCache::socket_fds(uint64_t pid) const {
    std::string dir = proc_root_ + "/" + std::to_string(pid) + "/fd";
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return std::nullopt;
    DIR* d = fdopendir(dfd);
    if (!d) {
        close(dfd);
        return std::nullopt;
    }
    std::unordered_set<uint64_t> out;
    static constexpr char kPrefix[] = "socket:[";
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char link[64];
        ssize_t n = readlinkat(dfd, e->d_name, link, sizeof link - 1);
        if (n <= (ssize_t)sizeof kPrefix || std::memcmp(link, kPrefix, sizeof kPrefix - 1) != 0) continue;
        link[n] = 0;
        uint64_t inode = 0;
        for (const char* c = link + sizeof kPrefix - 1; *c >= '0' && *c <= '9'; ++c)
            inode = inode * 10 + (uint64_t)(*c - '0');
        if (inode) out.insert(inode);
    }
    closedir(d);
    return out;
}

// The two maps mirror each other, so the pid's inodes leave by_inode_ before its list goes.
void OwnerCache::forget_pid(uint64_t pid) {
    auto it = by_pid_.find(pid);
    if (it != by_pid_.end()) {
        for (uint64_t inode : it->second) by_inode_.erase(inode);
        by_pid_.erase(it);
    }
    recent_.erase(std::remove(recent_.begin(), recent_.end(), pid), recent_.end());
}

void OwnerCache::remember(uint64_t inode, uint64_t pid) {
    auto [it, fresh] = by_inode_.try_emplace(inode, pid);
    if (!fresh) {
        // Adding the inode again would put it twice in the pid's list.
        if (it->second == pid) return;
        auto& old = by_pid_[it->second];
        old.erase(std::remove(old.begin(), old.end(), inode), old.end());
        it->second = pid;
    }
    by_pid_[pid].push_back(inode);
}

void OwnerCache::touch_recent(uint64_t pid) {
    if (!recent_.empty() && recent_.front() == pid) return;
    // Moves the pid to the front without duplicates. With a limit of 4, touching 12 in 7, 8, 9, 10
    // gives 12, 7, 8, 9.
    recent_.erase(std::remove(recent_.begin(), recent_.end(), pid), recent_.end());
    recent_.push_front(pid);
    if (recent_.size() > recent_max_) recent_.pop_back();
}

uint64_t OwnerCache::owner(uint64_t inode) {
    if (inode == 0) return 0;
    // A hit is answered from the map without looking at the process again.
    if (auto it = by_inode_.find(inode); it != by_inode_.end()) {
        ++stats_.hits;
        return it->second;
    }

    // Works on a copy, because forget_pid and touch_recent change recent_ during the loop.
    std::vector<uint64_t> recent(recent_.begin(), recent_.end());
    for (uint64_t pid : recent) {
        ++stats_.targeted_scans;
        auto fds = socket_fds(pid);
        if (!fds) {
            forget_pid(pid);
            continue;
        }
        auto& mine = by_pid_[pid];
        // Partitioning keeps the closed inodes intact at the end of the list, so they can still be
        // erased from by_inode_ before the list is cut.
        auto closed = std::stable_partition(mine.begin(), mine.end(), [&](uint64_t i) { return fds->count(i) != 0; });
        for (auto c = closed; c != mine.end(); ++c) by_inode_.erase(*c);
        mine.erase(closed, mine.end());
        if (fds->count(inode)) {
            remember(inode, pid);
            touch_recent(pid);
            return pid;
        }
    }

    ++stats_.full_scans;
    // Only the inode asked for and live ones are remembered, so sockets of other kinds don't fill
    // the cache.
    std::unordered_set<uint64_t> live = live_sockets_ ? live_sockets_() : std::unordered_set<uint64_t>{};
    by_inode_.clear();
    by_pid_.clear();
    uint64_t found = 0;
    if (DIR* d = opendir(proc_root_.c_str())) {
        while (dirent* e = readdir(d)) {
            uint64_t pid = pid_of(e->d_name);
            if (!pid) continue;
            auto fds = socket_fds(pid);
            if (!fds) continue;
            for (uint64_t i : *fds) {
                // The walk goes on after the owner is found, since the cleared maps are refilled
                // from all processes.
                if (i == inode && !found) found = pid;
                // A socket shared after a fork stays with the first process found holding it.
                if ((i == inode || live.count(i)) && !by_inode_.count(i)) remember(i, pid);
            }
        }
        closedir(d);
    }
    // Recent pids left with no cached socket are dropped, so later misses don't read their
    // directories first.
    recent_.erase(std::remove_if(recent_.begin(), recent_.end(), [&](uint64_t p) { return !by_pid_.count(p); }),
                  recent_.end());
    if (found) touch_recent(found);
    // A result of 0 is not cached: asking for the same inode again repeats the scans.
    return found;
}

// ---------------------------------------------------------------------------------------------
// All together

namespace {

constexpr size_t kMaxWanted = 4096;  // sockets waiting for the worker; more are looked for later

bool alive(uint64_t pid) { return pid && (::kill((pid_t)pid, 0) == 0 || errno == EPERM); }

}  // namespace

SocketOwners::SocketOwners(std::string proc_root, bool use_program)
    : cache_(std::move(proc_root), [this] { return scan_diag_.live_inodes(); }) {
    if (!use_program) {
        program_problem_ = "not asked for";
        return;
    }
    program_ = OwnerProgram::attach(&program_problem_);
    if (!program_) return;
    // Sockets older than the program: one scan now, before any packet waits on it. The worker's
    // scans need a socket diagnostics socket of this namespace, which the worker thread inherits.
    cache_.refresh();
    known_ = cache_.known();
    stats_.scans = 1;
    worker_ = std::thread([this] { work(); });
}

SocketOwners::~SocketOwners() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

std::optional<uint64_t> SocketOwners::created_by(uint64_t cookie) const {
    if (!cookie) return std::nullopt;
    auto pid = program_->creator(cookie);
    // A creator gone (a socket handed to a child before its parent exited) tells nothing.
    if (pid && !alive(*pid)) return std::nullopt;
    return pid;
}

Owner SocketOwners::find(const net::ConnKey& tuple) {
    auto id = diag_.find(tuple);
    if (!id || id->inode == 0) return Owner{};
    Owner out{0, id->inode, id->uid};
    if (!program_) {
        out.pid = cache_.owner(id->inode);
        std::lock_guard lk(mu_);
        stats_.scans = cache_.stats().full_scans;
        stats_.by_scan += out.pid != 0;
        return out;
    }
    if (auto pid = created_by(id->cookie)) {
        out.pid = *pid;
        std::lock_guard lk(mu_);
        ++stats_.by_program;
        return out;
    }
    {
        std::lock_guard lk(mu_);
        if (auto it = known_.find(id->inode); it != known_.end()) {
            out.pid = it->second;
            ++stats_.by_scan;
            return out;
        }
    }
    // An accepted socket is made by the kernel, not by a process: its listener's creator took it.
    if (tuple.protocol == net::kProtoTcp) {
        net::ConnKey listener = tuple;
        listener.remote.fill(0);
        listener.remote_port = 0;
        auto l = diag_.find(listener);
        if (l && l->inode && l->inode != id->inode)
            if (auto pid = created_by(l->cookie)) {
                out.pid = *pid;
                std::lock_guard lk(mu_);
                ++stats_.by_listener;
                return out;
            }
    }
    std::lock_guard lk(mu_);
    ++stats_.left_to_worker;
    if (wanted_.size() < kMaxWanted && wanted_set_.insert(id->inode).second) {
        wanted_.push_back(id->inode);
        wake_.notify_one();
    }
    return out;
}

void SocketOwners::work() {
    std::unique_lock lk(mu_);
    for (;;) {
        wake_.wait(lk, [&] { return stopping_ || !wanted_.empty(); });
        if (stopping_) return;
        uint64_t inode = wanted_.front();
        wanted_.pop_front();
        busy_ = true;
        lk.unlock();
        cache_.owner(inode);
        auto found = cache_.known();
        uint64_t scans = cache_.stats().full_scans;
        lk.lock();
        known_ = std::move(found);
        stats_.scans = scans;
        wanted_set_.erase(inode);
        busy_ = false;
        if (wanted_.empty()) idle_.notify_all();
    }
}

void SocketOwners::settle() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return stopping_ || !worker_.joinable() || (wanted_.empty() && !busy_); });
}

size_t SocketOwners::known() const {
    std::lock_guard lk(mu_);
    return program_ ? known_.size() : cache_.size();
}

SocketOwners::Stats SocketOwners::stats() const {
    std::lock_guard lk(mu_);
    return stats_;
}

}  // namespace mirlts::linuxhost
