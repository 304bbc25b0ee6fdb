// The connection table built on the kernel's connection tracking and socket owners: every TCP and
// UDP connection of the chosen interfaces is an engine flow with its owning process, created the
// way the simulated host creates one (ALE connect or receive-accept, then flow established) and
// deleted once when the connection is gone.
//
// Ends: a TCP connection ends shortly after both FINs or an RST have passed the queue (its last
// ACK still finds it); a connection whose tracking entry the kernel destroyed ends at that event;
// a sweep every `sweep_interval` ends UDP connections whose socket has closed and connections the
// kernel tracked once and no longer does (events lost, or a destroy that raced the queue), TCP
// connections whose socket went before any FIN (an abandoned connect), and connections the
// kernel never confirmed (their first packets never got through).
// A keeper thread does the timed work; the queue thread only ever looks up owners of packets that
// start a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/connection.h"
#include "linux/connections.h"

namespace mirlts::linuxhost {

class Conntrack;
class SocketOwners;
class SockDiag;
class LocalAddresses;

struct TrackedOptions {
    std::vector<std::string> interfaces;  // whose connections exist at start; empty: all but loopback
    std::string proc_root = "/proc";
    std::chrono::milliseconds tcp_linger{300};           // after both FINs or an RST, before the flow ends
    std::chrono::milliseconds sweep_interval{2000};      // UDP sockets and the kernel's table checked
    std::chrono::milliseconds tick{50};                  // how often the keeper wakes without events
    std::chrono::milliseconds unconfirmed_limit{30000};  // not in the kernel's table by then: it never got through
    bool owner_program = true;  // false: owners from /proc alone, as where the kernel refuses the program
    std::function<void(const std::string&)> log;  // the host's log, one line without its end
};

class TrackedConnections final : public Connections {
public:
    explicit TrackedConnections(TrackedOptions options = {});
    ~TrackedConnections() override;

    std::string start() override;
    void stop() override;
    PacketConnection packet(const PacketTuple& tuple) override;
    std::vector<net::FlowInfo> list() const override;
    // Without the tracking rule (`nft flush ruleset` takes it too) the kernel may stop tracking, and
    // no end of a UDP exchange would be told.
    std::string kernel_rules_missing() override;
    std::string restore_kernel_rules() override;

    // For tests and benchmarks.
    size_t tracked() const;
    size_t owner_cache_size() const;
    struct Counters {
        uint64_t started = 0;      // connections that became engine flows from a packet
        uint64_t existing = 0;     // from the table at start
        uint64_t blocked = 0;      // refused at an ALE layer
        uint64_t ended = 0;        // flows deleted
        uint64_t lost_events = 0;  // times the kernel dropped tracking events
    };
    Counters counters() const;

private:
    struct Conn {
        uint64_t flow = 0;
        uint64_t flow_handle = 0;
        uint64_t pid = 0;
        uint64_t inode = 0;
        int64_t first_seen = 0;  // steady clock, ns
        int64_t closing_at = 0;  // 0: open
        bool outbound = true;
        bool existing = false;         // there before start: tracking may not have seen it yet
        bool in_kernel_table = false;  // seen in the kernel's table: its absence later is an end
        bool fin_out = false;
        bool fin_in = false;
    };
    using Table = std::unordered_map<net::ConnKey, Conn, net::ConnKeyHash>;

    static int64_t now();
    // Creates the engine flow and runs the ALE layers (`classify` false: an existing connection,
    // whose flow only waits for re-authorization). Empty when a layer blocked it.
    std::optional<Conn> open_flow(const net::ConnKey& key, bool outbound, bool classify);
    // Unlists the connections for which `gone` holds and deletes their flows, outside the lock.
    template <class Pred>
    void end_where(Pred gone);
    Table::iterator erase_locked(Table::iterator it);
    void end_one(const net::ConnKey& key, int64_t unless_seen_after);
    void keeper();
    void sweep();

    TrackedOptions options_;
    mutable std::mutex owners_mu_;          // taken alone, never with mu_
    std::unique_ptr<SocketOwners> owners_;  // queue thread (and start), under owners_mu_
    std::unique_ptr<SockDiag> sweep_diag_;  // keeper thread
    std::unique_ptr<Conntrack> conntrack_;  // keeper thread (and start)
    std::unique_ptr<LocalAddresses> local_;

    mutable std::mutex mu_;
    Table table_;
    Table::value_type* last_ = nullptr;                                  // the connection the last packet found
    std::deque<std::pair<int64_t, net::ConnKey>> closing_;               // by the time each was seen closing
    std::unordered_map<net::ConnKey, int64_t, net::ConnKeyHash> ended_;  // recently, so their stray tails start nothing
    uint64_t next_flow_ = 1;
    Counters counters_;
    bool stopping_ = false;
    bool told_scanning_ = false;  // why owners come from /proc on the packet thread, said once
    std::thread keeper_;
    int64_t next_sweep_ = 0;
    int netns_ = -1;  // where start() ran
};

}  // namespace mirlts::linuxhost
