// The tracked connection table. This file talks to the engine, so it stays clear of the host's
// socket headers (their address family values are not the platform's).
#include "linux/tracked_connections.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <unordered_set>

#include "backend/engine_flow.h"
#include "linux/conntrack.h"
#include "linux/netns_enter.h"
#include "linux/socket_owner.h"
#include "platform/host.h"

namespace mirlts::linuxhost {

namespace fwp = platform::fwp;

namespace {

constexpr int64_t kMs = 1000000;
// A connection younger than this is never ended by what the kernel's table says: its entry may not
// be confirmed yet, or the destroy seen belongs to the entry its tuple had before.
constexpr int64_t kTableGraceNs = 1000 * kMs;
// How long an ended TCP connection's stray packets are recognised as its tail.
constexpr int64_t kEndedMemoryNs = 2000 * kMs;

constexpr uint8_t kCtTimeWait = 7;  // TCP_CONNTRACK_TIME_WAIT
constexpr uint8_t kCtClose = 8;     // TCP_CONNTRACK_CLOSE

// Both ways a tracking entry can be this host's view of a connection.
std::pair<net::ConnKey, net::ConnKey> views_of(const CtEntry& e) {
    net::ConnKey k{e.v6, e.protocol, e.src, e.dst, e.src_port, e.dst_port};
    return {k, k.reversed()};
}

}  // namespace

TrackedConnections::TrackedConnections(TrackedOptions options) : options_(std::move(options)) {}

TrackedConnections::~TrackedConnections() { stop(); }

int64_t TrackedConnections::now() {
    // The steady clock keeps ages and deadlines right when the wall clock is set.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string TrackedConnections::start() {
    netns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    std::string error = TrackingRule::install();
    if (!error.empty()) return error;
    try {
        // Only ends are acted on: a connection starts with its first packet through the queue.
        conntrack_ = std::make_unique<Conntrack>(Conntrack::kDestroyOnly);
        owners_ = std::make_unique<SocketOwners>(options_.proc_root, options_.owner_program);
        // Said with the first such lookup, after the host's start-up lines.
        told_scanning_ = !options_.owner_program || owners_->program_problem().empty();
        sweep_diag_ = std::make_unique<SockDiag>();
    } catch (const std::system_error& e) {
        conntrack_.reset();
        owners_.reset();
        TrackingRule::remove();
        return e.what();
    }
    local_ = std::make_unique<LocalAddresses>(LocalAddresses::current(options_.interfaces));

    // What exists already: the sockets with a peer (tracking may only just have been turned on),
    // then what the kernel tracks beyond them (a server socket's UDP peers).
    std::vector<std::pair<net::ConnKey, bool>> existing;
    std::unordered_set<net::ConnKey, net::ConnKeyHash> seen;
    auto sockets = owners_->diag().sockets();
    std::unordered_set<uint32_t> listening;  // (v6 << 16 | port) of TCP listeners
    for (const SocketEntry& s : sockets)
        if (s.tuple.protocol == net::kProtoTcp && s.state == kTcpListen)
            listening.insert((uint32_t)s.tuple.v6 << 16 | s.tuple.local_port);
    for (const SocketEntry& s : sockets) {
        if (s.tuple.remote_port == 0 || s.state == kTcpListen || !local_->contains(s.tuple.v6, s.tuple.local)) continue;
        bool accepted =
            s.tuple.protocol == net::kProtoTcp && listening.count((uint32_t)s.tuple.v6 << 16 | s.tuple.local_port);
        if (seen.insert(s.tuple).second) existing.emplace_back(s.tuple, !accepted);
    }
    for (const CtEntry& e : conntrack_->dump()) {
        if (e.protocol == net::kProtoTcp && (e.tcp_state == kCtTimeWait || e.tcp_state == kCtClose)) continue;
        auto view = local_view(e, *local_);
        if (view && seen.insert(view->key()).second) existing.emplace_back(view->key(), view->outbound());
    }
    for (const auto& [key, outbound] : existing) {
        auto c = open_flow(key, outbound, false);
        c->existing = true;
        std::lock_guard lk(mu_);
        table_[key] = *c;
        ++counters_.existing;
    }
    next_sweep_ = now() + options_.sweep_interval.count() * kMs;
    keeper_ = std::thread([this] { keeper(); });
    return {};
}

std::string TrackedConnections::kernel_rules_missing() {
    return TrackingRule::installed() ? std::string() : std::string("the connection-tracking rule");
}

std::string TrackedConnections::restore_kernel_rules() { return TrackingRule::install(); }

void TrackedConnections::stop() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    if (keeper_.joinable()) keeper_.join();
    end_where([](const net::ConnKey&, const Conn&) { return true; });
    conntrack_.reset();
    // The chain lives in the namespace the table started in, whichever one the caller is in now.
    // Never anywhere else: without that namespace nothing is removed.
    int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    bool moved = netns_ >= 0 && here >= 0 && enter_netns(netns_);
    if (moved) {
        TrackingRule::remove();
        enter_netns(here);
    }
    if (here >= 0) close(here);
    if (netns_ >= 0) close(netns_);
    netns_ = -1;
}

std::optional<TrackedConnections::Conn> TrackedConnections::open_flow(const net::ConnKey& key, bool outbound,
                                                                      bool classify) {
    Owner owner;
    std::string tell;
    {
        std::lock_guard lk(owners_mu_);
        owner = owners_->find(key);
        if (!told_scanning_ && classify) {
            told_scanning_ = true;
            tell = "mirlts-host: owners of new connections are found by reading /proc, on the packet thread: " +
                   owners_->program_problem();
        }
    }
    if (!tell.empty() && options_.log) options_.log(tell);
    Conn c;
    c.pid = owner.pid;
    c.inode = owner.inode;
    c.outbound = outbound;
    c.first_seen = now();
    {
        std::lock_guard lk(mu_);
        c.flow = next_flow_++;
    }
    net::EngineFlowOpen open{net::engine_tuple(key, net::direction_of(outbound)), c.pid, DEFAULT_COMPARTMENT_ID,
                             endpoint_handle_of(c.flow)};
    if (!classify) {
        c.flow_handle = net::create_engine_flow(open);
        return c;
    }
    net::EngineFlow opened = net::open_engine_flow(open);
    if (!opened.established) return std::nullopt;
    c.flow_handle = opened.flow_handle;
    return c;
}

PacketConnection TrackedConnections::packet(const PacketTuple& t) {
    const net::ConnKey& key = t.key();
    bool tcp = t.protocol == net::kProtoTcp;
    uint8_t syn_ack = t.tcp_flags & (kTcpSyn | kTcpAck);
    uint64_t replaced = 0;
    auto answer = [](const Conn& c, bool first) {
        PacketConnection out;
        out.flow = c.flow;
        out.flow_handle = c.flow_handle;
        out.pid = c.pid;
        out.endpoint_handle = endpoint_handle_of(c.flow);
        out.first = first;
        return out;
    };
    {
        std::lock_guard lk(mu_);
        // Packets come in trains of one connection: the last one found is looked at first.
        Table::value_type* hit = last_ && last_->first == key ? last_ : nullptr;
        if (!hit)
            if (auto it = table_.find(key); it != table_.end()) hit = &*it;
        if (hit) {
            last_ = hit;
            Conn& c = hit->second;
            if (!(c.closing_at && syn_ack == kTcpSyn)) {
                if (tcp && !c.closing_at) {
                    if (t.tcp_flags & kTcpFin) (t.outbound() ? c.fin_out : c.fin_in) = true;
                    if ((t.tcp_flags & kTcpRst) || (c.fin_out && c.fin_in)) {
                        int64_t ts = now();
                        c.closing_at = ts;
                        closing_.emplace_back(ts, key);
                    }
                }
                return answer(c, false);
            }
            // A fresh SYN reuses the tuple of a connection that is closing: that one ends now.
            replaced = c.flow_handle;
            erase_locked(table_.find(key));
            ended_[key] = now();
            ++counters_.ended;
        } else if (tcp && !(t.tcp_flags & kTcpSyn) && ((t.tcp_flags & (kTcpFin | kTcpRst)) || ended_.count(key))) {
            return PacketConnection{};  // the tail of a connection that is gone starts nothing
        }
    }
    if (replaced) fwp::flow_delete(replaced);

    // A connection first seen with its SYN-ACK was opened by the peer whichever way that went.
    bool outbound =
        tcp ? (t.outbound() ? syn_ack != (kTcpSyn | kTcpAck) : syn_ack == (kTcpSyn | kTcpAck)) : t.outbound();
    auto c = open_flow(key, outbound, true);
    std::lock_guard lk(mu_);
    if (!c) {
        ++counters_.blocked;
        PacketConnection out;
        out.first = true;
        out.permitted = false;
        return out;
    }
    if (tcp && (t.tcp_flags & kTcpRst)) {
        c->closing_at = c->first_seen;
        closing_.emplace_back(c->first_seen, key);
    }
    table_[key] = *c;
    ended_.erase(key);
    ++counters_.started;
    return answer(*c, true);
}

TrackedConnections::Table::iterator TrackedConnections::erase_locked(Table::iterator it) {
    if (last_ == &*it) last_ = nullptr;
    return table_.erase(it);
}

template <class Pred>
void TrackedConnections::end_where(Pred gone) {
    std::vector<uint64_t> handles;
    {
        std::lock_guard lk(mu_);
        int64_t ts = now();
        for (auto it = table_.begin(); it != table_.end();) {
            if (gone(it->first, it->second)) {
                handles.push_back(it->second.flow_handle);
                if (it->first.protocol == net::kProtoTcp) ended_[it->first] = ts;
                it = erase_locked(it);
            } else {
                ++it;
            }
        }
        counters_.ended += handles.size();
    }
    for (uint64_t h : handles) fwp::flow_delete(h);
}

void TrackedConnections::end_one(const net::ConnKey& key, int64_t unless_seen_after) {
    uint64_t handle = 0;
    {
        std::lock_guard lk(mu_);
        auto it = table_.find(key);
        if (it == table_.end() || it->second.first_seen > unless_seen_after) return;
        handle = it->second.flow_handle;
        if (key.protocol == net::kProtoTcp) ended_[key] = now();
        erase_locked(it);
        ++counters_.ended;
    }
    fwp::flow_delete(handle);
}

void TrackedConnections::sweep() {
    auto live = sweep_diag_->live_inodes();
    std::unordered_set<net::ConnKey, net::ConnKeyHash> tracked;
    for (const CtEntry& e : conntrack_->dump()) {
        auto [a, b] = views_of(e);
        tracked.insert(a);
        tracked.insert(b);
    }
    int64_t old_enough = now() - kTableGraceNs;
    int64_t never_confirmed_before = now() - options_.unconfirmed_limit.count() * kMs;
    end_where([&](const net::ConnKey& key, Conn& c) {
        bool in_table = tracked.count(key) != 0;
        bool forgotten = c.in_kernel_table && !in_table;
        c.in_kernel_table = in_table;
        if (c.first_seen > old_enough) return false;
        bool socket_gone = c.inode && !live.count(c.inode);
        // A TCP socket that sent its FIN may linger without an inode until the peer's comes.
        bool socket_closed = socket_gone && (key.protocol == net::kProtoUdp || (!c.fin_out && !c.fin_in));
        bool never_confirmed = !c.existing && !in_table && c.first_seen < never_confirmed_before;
        return socket_closed || forgotten || never_confirmed;
    });
}

void TrackedConnections::keeper() {
    for (;;) {
        {
            std::unique_lock lk(mu_);
            if (stopping_) return;
        }
        pollfd p{conntrack_->event_fd(), POLLIN, 0};
        poll(&p, 1, (int)options_.tick.count());

        std::vector<net::ConnKey> destroyed;
        bool complete = conntrack_->read_events([&](CtEvent ev, const CtEntry& e) {
            if (ev != CtEvent::Destroy) return;
            auto [a, b] = views_of(e);
            destroyed.push_back(a);
            destroyed.push_back(b);
        });
        int64_t ts = now();
        for (const net::ConnKey& k : destroyed) end_one(k, ts - kTableGraceNs);

        // Closing TCP connections whose linger is over; entries of tuples reused since are skipped.
        std::vector<net::ConnKey> due;
        {
            std::lock_guard lk(mu_);
            if (!complete) {
                ++counters_.lost_events;
                next_sweep_ = ts;
            }
            int64_t linger = options_.tcp_linger.count() * kMs;
            while (!closing_.empty() && closing_.front().first + linger <= ts) {
                auto [at, key] = closing_.front();
                closing_.pop_front();
                auto it = table_.find(key);
                if (it != table_.end() && it->second.closing_at == at) due.push_back(key);
            }
            for (auto it = ended_.begin(); it != ended_.end();)
                it = it->second + kEndedMemoryNs <= ts ? ended_.erase(it) : std::next(it);
        }
        for (const net::ConnKey& k : due) end_one(k, INT64_MAX);

        if (ts >= next_sweep_) {
            sweep();
            next_sweep_ = now() + options_.sweep_interval.count() * kMs;
        }
    }
}

std::vector<net::FlowInfo> TrackedConnections::list() const {
    std::lock_guard lk(mu_);
    std::vector<net::FlowInfo> out;
    out.reserve(table_.size());
    for (const auto& [k, c] : table_) {
        net::FlowInfo& i = out.emplace_back();
        static_cast<net::ConnKey&>(i) = k;
        i.direction = net::direction_of(c.outbound);
        i.flow = c.flow;
        i.flow_handle = c.flow_handle;
        i.pid = c.pid;
    }
    std::sort(out.begin(), out.end(), [](const net::FlowInfo& a, const net::FlowInfo& b) { return a.flow < b.flow; });
    return out;
}

size_t TrackedConnections::tracked() const {
    std::lock_guard lk(mu_);
    return table_.size();
}

size_t TrackedConnections::owner_cache_size() const {
    std::lock_guard lk(owners_mu_);
    return owners_ ? owners_->known() : 0;
}

TrackedConnections::Counters TrackedConnections::counters() const {
    std::lock_guard lk(mu_);
    return counters_;
}

}  // namespace mirlts::linuxhost
