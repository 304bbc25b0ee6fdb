// Which process owns a connection's socket: the kernel's socket diagnostics give the socket's
// cookie and inode for an exact tuple; a kernel program (owner_program.h) recorded which process
// created the socket with that cookie, so a connection's owner costs the same whatever the process
// holds. Sockets created before the program was attached, and every socket where it cannot be
// attached, are found from the processes' open files under /proc.
//
// Scanning /proc costs milliseconds, so the inode-to-pid answers are cached and the cache is
// refreshed only when it misses: first the few processes that owned the latest sockets (a program
// opening one connection after another is found in one directory), then every process. The cache
// holds only sockets that were alive in this namespace when it was last refreshed, and a process's
// closed sockets leave it whenever that process is looked at again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/connection.h"

struct mnl_socket;

namespace mirlts::linuxhost {

struct SocketId {
    uint64_t inode = 0;  // 0: no socket holds it any more (TIME_WAIT)
    uint32_t uid = 0;
    uint64_t cookie = 0;
};

// One socket of the namespace as the kernel lists it. A dual-stack socket's IPv4-mapped ends are
// given as IPv4, as its packets travel.
struct SocketEntry {
    net::ConnKey tuple;  // remote all zero and port 0 for an unconnected or listening socket
    uint8_t state = 0;   // the kernel's TCP state numbers (UDP: 1 connected, 7 not)
    uint64_t inode = 0;
    uint32_t uid = 0;
};

inline constexpr uint8_t kTcpEstablished = 1;
inline constexpr uint8_t kTcpListen = 10;

// A netlink socket for the kernel's socket diagnostics in the caller's network namespace.
class SockDiag {
public:
    SockDiag();  // throws std::system_error when the netlink socket cannot be opened
    ~SockDiag();
    SockDiag(const SockDiag&) = delete;
    SockDiag& operator=(const SockDiag&) = delete;

    // The socket of a TCP or UDP connection by its exact tuple; empty when there is none.
    std::optional<SocketId> find(const net::ConnKey& tuple);
    // Every TCP and UDP socket of the namespace, both families (TIME_WAIT left out).
    std::vector<SocketEntry> sockets();
    // Their inodes.
    std::unordered_set<uint64_t> live_inodes();

private:
    bool query(const void* request, size_t length, const std::function<void(const void* msg)>& each);

    ::mnl_socket* nl_ = nullptr;
    unsigned portid_ = 0;
    unsigned seq_ = 0;
    std::vector<char> buf_;
};

// inode -> pid from `proc_root`/PID/fd, cached.
class OwnerCache {
public:
    // `live_sockets` gives the inodes worth keeping at a full refresh (the namespace's TCP/UDP sockets).
    OwnerCache(std::string proc_root, std::function<std::unordered_set<uint64_t>()> live_sockets,
               size_t recent_owners = 4);

    // The pid whose open files hold the socket, 0 when no process does.
    uint64_t owner(uint64_t inode);

    size_t size() const { return by_inode_.size(); }
    // Every process's open files read again, keeping the live sockets.
    void refresh() { owner(UINT64_MAX); }
    const std::unordered_map<uint64_t, uint64_t>& known() const { return by_inode_; }
    struct Stats {
        uint64_t hits = 0;
        uint64_t targeted_scans = 0;  // directories of recent owners read on a miss
        uint64_t full_scans = 0;
    };
    const Stats& stats() const { return stats_; }

private:
    // Socket inodes among the open files of `pid`; empty when the process is gone.
    std::optional<std::unordered_set<uint64_t>> socket_fds(uint64_t pid) const;
    void forget_pid(uint64_t pid);
    void remember(uint64_t inode, uint64_t pid);
    void touch_recent(uint64_t pid);

    std::string proc_root_;
    std::function<std::unordered_set<uint64_t>()> live_sockets_;
    size_t recent_max_;
    std::unordered_map<uint64_t, uint64_t> by_inode_;
    std::unordered_map<uint64_t, std::vector<uint64_t>> by_pid_;
    std::deque<uint64_t> recent_;  // most recent owner first
    Stats stats_;
};

struct Owner {
    uint64_t pid = 0;  // 0: not found (socket gone, or no local socket)
    uint64_t inode = 0;
    uint32_t uid = 0;
};

class OwnerProgram;

// Socket diagnostics, the creators the kernel program recorded and the owner cache together, in
// the namespace of the constructing thread. find() reads no directory while the program is in use:
// a socket neither it nor the scan at construction knows is left to a worker, which scans /proc
// and answers the socket's later lookups.
class SocketOwners {
public:
    // `use_program` false: the cache alone, scanned on the caller's thread.
    explicit SocketOwners(std::string proc_root = "/proc", bool use_program = true);
    ~SocketOwners();
    SocketOwners(const SocketOwners&) = delete;
    SocketOwners& operator=(const SocketOwners&) = delete;

    Owner find(const net::ConnKey& tuple);
    SockDiag& diag() { return diag_; }

    // Why the kernel program is not in use; empty while it is.
    const std::string& program_problem() const { return program_problem_; }
    // Sockets whose owner is known without the program (from the scans).
    size_t known() const;
    struct Stats {
        uint64_t by_program = 0;      // found from the socket's creator
        uint64_t by_listener = 0;     // an accepted socket, found from its listener's creator
        uint64_t by_scan = 0;         // found from what a scan of /proc had found
        uint64_t left_to_worker = 0;  // not found at once
        uint64_t scans = 0;           // full scans of /proc, on any thread
    };
    Stats stats() const;
    // Tests: waits until the worker has looked for every socket left to it.
    void settle();

private:
    std::optional<uint64_t> created_by(uint64_t cookie) const;
    void work();

    SockDiag diag_;
    SockDiag scan_diag_;  // the cache's, on whichever thread scans
    std::unique_ptr<OwnerProgram> program_;
    std::string program_problem_;
    OwnerCache cache_;  // the worker's while the program is in use, else the caller's

    mutable std::mutex mu_;
    std::condition_variable wake_, idle_;
    std::unordered_map<uint64_t, uint64_t> known_;  // inode -> pid, as the last scan found
    std::deque<uint64_t> wanted_;                   // inodes left to the worker
    std::unordered_set<uint64_t> wanted_set_;
    bool busy_ = false, stopping_ = false;
    Stats stats_;
    std::thread worker_;
};

}  // namespace mirlts::linuxhost
