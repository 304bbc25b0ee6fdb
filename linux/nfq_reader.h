// The kernel's netfilter queue, seen from the reader that binds it: packets in (only their headers
// copied), verdicts out.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct mnl_socket;

namespace mirlts::linuxhost {

inline constexpr uint8_t kHookLocalIn = 1;   // NF_INET_LOCAL_IN
inline constexpr uint8_t kHookLocalOut = 3;  // NF_INET_LOCAL_OUT

struct QueuedPacket {
    uint32_t id = 0;
    uint16_t hw_protocol = 0;  // host order: 0x0800 IPv4, 0x86dd IPv6
    uint8_t hook = 0;
    std::span<const uint8_t> bytes;  // the copied start of the IP packet; valid during the callback
    uint32_t length = 0;             // the whole packet's length
    uint32_t indev = 0;
    uint32_t outdev = 0;
    uint32_t skb_priority = 0;
    std::optional<uint16_t> vlan_tci;  // host order, when the kernel reports a tag
    uint32_t skb_info = 0;             // NFQA_SKB_* bits
    uint32_t mark = 0;                 // skb->mark
};

// The kernel's own counters of one queue (its line in /proc/net/netfilter/nfnetlink_queue).
struct KernelQueueStats {
    uint32_t total = 0;         // packets waiting for a verdict now, held ones included
    uint32_t dropped = 0;       // dropped at a full queue (never with fail-open)
    uint32_t user_dropped = 0;  // could not be handed to the socket
    uint32_t id_sequence = 0;   // the last id handed out
};

struct QueueOptions {
    uint16_t queue = 0;
    uint32_t maxlen = 8192;     // packets the kernel keeps waiting for a verdict, held ones included
    uint32_t copy_range = 256;  // bytes of each packet copied to user space
    uint32_t receive_buffer = 8u << 20;
    bool metadata_only = false;  // no packet bytes copied (a queue whose packets are only held)
};

class QueueReader {
public:
    static constexpr int kReadable = -2;
    // Binds the queue with fail-open and GSO. Null with `error` set when any step fails.
    static std::unique_ptr<QueueReader> open(const QueueOptions& options, std::string& error);
    ~QueueReader();  // unbinds: packets still waiting are the kernel's to drop
    QueueReader(const QueueReader&) = delete;
    QueueReader& operator=(const QueueReader&) = delete;

    int fd() const;

    // Waits up to `timeout_ms` (kReadable: the caller's own poll found the socket readable) for
    // packets and hands every one that is ready to `fn`, then sends the verdicts queued meanwhile. Returns how many packets came; -1 on a socket error that
    // ends reading (`error` set). A full socket buffer is not an error: it is counted.
    int receive(int timeout_ms, const std::function<void(const QueuedPacket&)>& fn, std::string& error);

    // A verdict, with the packet's priority set to `priority` on accept when given. Queued until
    // flush() (the end of receive()) unless `now`. Any thread. Consecutive alike verdicts go as one
    // batch verdict when no packet they would reach is still without its own.
    // `mark`, when given, becomes the packet's skb mark.
    void verdict(uint32_t id, bool accept, std::optional<uint32_t> priority, bool now = false,
                 std::optional<uint32_t> mark = std::nullopt);
    // Moves the packet to queue `to` with skb mark `mark` (it passes if nobody reads `to`). Sent
    // with the next flush().
    void requeue(uint32_t id, uint16_t to, uint32_t mark);
    void flush();

    // The kernel's counters of this queue; nullopt when they cannot be read.
    std::optional<KernelQueueStats> kernel_stats() const;
    uint16_t queue() const { return queue_; }

    // Packets the kernel let pass without handing them to us: ids skipped (a full socket buffer).
    uint64_t missed() const;
    uint64_t overruns() const;  // times the socket reported a full receive buffer
    uint64_t received() const;  // packets handed to receive()'s callers
    uint64_t verdict_errors() const;

private:
    // A verdict not yet sent. Ids are widened to 64 bits, counting on past the kernel's wrap.
    struct Pending {
        uint64_t id;
        uint32_t verdict;  // NF_ACCEPT, NF_DROP or an NF_QUEUE to another queue
        bool has_priority;
        bool has_mark;
        uint32_t priority;
        uint32_t mark;
    };
    void add_pending_locked(const Pending& p, bool now);

    QueueReader() = default;
    bool configure(const QueueOptions& options, std::string& error);
    // The kernel's ids are 32 bits and wrap; taken against the newest, each maps to one wide id.
    uint64_t widen(uint32_t id) const { return last_id_ + (uint64_t)(int64_t)(int32_t)(id - (uint32_t)last_id_); }
    void given_locked(uint64_t id);
    uint64_t lowest_waiting_locked() const;
    void send_locked();

    mnl_socket* nl_ = nullptr;
    uint32_t portid_ = 0;
    uint16_t queue_ = 0;
    int stats_fd_ = -1;  // the kernel's queue counters, opened in the namespace the queue is bound in
    struct Slots;        // the receive buffers and their message headers, set up once
    std::unique_ptr<Slots> slots_;
    std::vector<QueuedPacket> packets_;  // one recvmmsg's worth, parsed before any is handed out
    uint64_t overruns_ = 0;

    mutable std::mutex tx_mu_;
    uint64_t last_id_ = 0;  // the newest id received, widened
    uint64_t missed_ = 0;
    uint64_t received_ = 0;
    // The packets of the receive() under way, in id order, and which of them have their verdict.
    std::vector<uint64_t> round_;
    std::vector<bool> round_given_;
    size_t round_next_ = 0;  // where the next verdict of the round is looked for first
    // Earlier packets still without a verdict (held): a batch verdict must not reach them. Ids
    // arrive in rising order and mostly leave oldest first, so a sorted deque with gaps costs a held
    // packet 8 bytes where a tree node cost 48.
    class WaitingIds {
    public:
        void add(uint64_t id);
        void remove(uint64_t id);
        uint64_t lowest() const { return ids_.empty() ? UINT64_MAX : ids_.front(); }

    private:
        static constexpr uint64_t kGone = 1ull << 63;  // wide ids never reach it
        std::deque<uint64_t> ids_;                     // rising when the gone bit is masked off; never a gone one first
        size_t gone_ = 0;                              // behind a packet held long, squeezed out once they are half
    };
    WaitingIds waiting_;
    std::vector<Pending> pending_;
    std::vector<uint64_t> later_;  // send_locked()'s scratch
    std::vector<char> tx_;
    uint64_t verdict_errors_ = 0;
};

}  // namespace mirlts::linuxhost
