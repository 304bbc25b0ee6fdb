// Connections that no filter can touch leave the queue: once a connection's direction is found out
// of every filter's reach, its conntrack mark says so, and the rules let its packets pass without
// queueing them. TCP packets with SYN, FIN or RST are always queued, so flows start and end as they
// would, and so is every packet of a direction not yet decided.
//
// Exactness: a mark carries the generation of the filters it was decided against, and the rules
// let a mark pass only while its generation is the current one, held in an nftables set. A filter
// added at a transport layer moves the generation on in the kernel, in one netlink transaction,
// before the add returns to its caller: from then on every bypassed connection is queued again
// and decided afresh. An add while no mark of the current generation exists (or is on its way)
// has nothing to withdraw and moves nothing; nor does a delete, which cannot bring a filter into
// reach.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "backend/connection.h"
#include "linux/rules.h"
#include "platform/host.h"

struct mnl_socket;

namespace mirlts::linuxhost {

// Bits of the conntrack mark that other users leave alone as a rule: connection marks copied from
// packet marks mostly use the low 16 bits, and the packet marks of container networking live in
// the low 16 or the top 4.
inline constexpr uint32_t kDefaultCtMarkMask = 0x0ff00000;

// Where the backend's bits sit in a connection's conntrack mark: the mask's lowest set bit says
// "outbound passes", the next "inbound passes", the others hold the generation.
class MarkLayout {
public:
    // Empty with `error` when the mask has fewer than four bits.
    static std::optional<MarkLayout> of(uint32_t mask, std::string& error);

    uint32_t mask() const { return mask_; }
    uint32_t out_bit() const { return out_; }
    uint32_t in_bit() const { return in_; }
    uint32_t generations() const { return generations_; }  // at most 256, whatever the mask
    uint32_t generation_bits(uint32_t generation) const;   // scattered into the generation's bits
    uint32_t generation_of(uint32_t mark) const;
    // What a rule of each direction compares with the current generation's elements.
    uint32_t out_key_mask() const { return generation_mask_ | out_; }
    uint32_t in_key_mask() const { return generation_mask_ | in_; }
    uint32_t generation_mask() const { return generation_mask_; }

private:
    uint32_t mask_ = 0, out_ = 0, in_ = 0, generation_mask_ = 0, generations_ = 0;
};

// The kernel's side: connection marks written and cleared through conntrack's netlink interface,
// the sets' elements through nftables'. Any thread.
class KernelMarks {
public:
    static std::unique_ptr<KernelMarks> open(std::string& error);
    ~KernelMarks();

    // Sets our bits of the connection's mark to `value` (other bits kept). Sent without waiting:
    // a connection the kernel has not confirmed yet is not found, and the next packet tries again.
    void write(const net::Connection& flow, uint32_t value, uint32_t mask);
    // Clears `mask` in the mark of every connection whose mark under `mask` is nonzero and, with
    // `only` given, equals *only under `match`, many connections to a message batch. Empty on
    // success, else why.
    std::string clear(uint32_t mask, std::optional<uint32_t> only = std::nullopt, uint32_t match = 0);
    // The sets hold exactly `elements` afterwards, all in one transaction. Empty on success.
    std::string set_elements(const std::vector<BypassSet>& sets, const std::vector<uint32_t>& elements);

    uint64_t write_errors();  // writes the kernel refused (unconfirmed or gone connections)

private:
    KernelMarks() = default;
    void drain_locked();

    std::mutex ct_mu_;
    mnl_socket* ct_ = nullptr;
    uint64_t write_errors_ = 0;
    std::mutex nft_mu_;
    mnl_socket* nft_ = nullptr;
    uint32_t seq_ = 1;
};

struct FastPathOptions {
    uint32_t ct_mark_mask = kDefaultCtMarkMask;
    std::vector<platform::fwp::DormantCallout> dormant;  // the driver's gates, as the host knows them
    std::vector<BypassSet> sets;                         // where the rules look the generation up
    std::function<void(const std::string&)> log;
};

class FastPath {
public:
    // Clears the marks a previous run left, makes the first generation current and listens to the
    // engine's filter changes. Null with `error` when any step fails (nothing left current).
    static std::unique_ptr<FastPath> start(const FastPathOptions& options, std::string& error);
    ~FastPath();  // stops listening; the marks stay, harmless once the rules are gone
    FastPath(const FastPath&) = delete;
    FastPath& operator=(const FastPath&) = delete;

    // A packet the queue accepted: a TCP one without SYN, FIN or RST, or a UDP one, with the
    // incoming values it was classified with. Marks its connection's direction when no filter can
    // match it. Any thread.
    void accepted(const net::Connection& flow, const FWPS_INCOMING_VALUES0& values);

    // The rules were put back with empty sets: the current generation counts again.
    void rules_restored();

    struct Counters {
        uint64_t decided = 0;   // direction decisions taken
        uint64_t bypassed = 0;  // of them, out of every filter's reach
        uint64_t marks_written = 0;
        uint64_t mark_errors = 0;
        uint64_t generation_moves = 0;
        uint64_t generation_errors = 0;  // moves the kernel refused (all bypass then withdrawn)
    };
    Counters counters() const;
    uint32_t generation() const { return generation_.load(); }

private:
    FastPath() = default;
    void filters_changed(const platform::fwp::FilterChange& change);
    std::string make_current(uint32_t generation);
    void clearer();

    struct Decision {
        uint64_t filters = 0;      // the engine's filter generation it was taken at
        uint32_t generation = 0;   // the kernel's, read before the engine was asked
        int8_t out = -1, in = -1;  // -1 not decided, 0 queued, 1 passes
        uint32_t written = 0;      // the mark value last sent, 0 none
        std::chrono::steady_clock::time_point written_at{};
    };

    FastPathOptions options_;
    MarkLayout layout_;
    std::unique_ptr<KernelMarks> kernel_;
    std::atomic<uint32_t> generation_{0};

    mutable std::mutex mu_;
    std::unordered_map<net::ConnKey, Decision, net::ConnKeyHash> decisions_;
    Counters counters_;

    // Generations marked since they were last cleared: only those need clearing before reuse. Set
    // under mu_ before a mark is sent.
    std::vector<std::atomic<bool>> used_;
    // Marks of each generation sent or about to be: a clear waits for them, or one could land
    // after it.
    std::vector<std::atomic<uint32_t>> writing_;
    // Generations in which a direction was found out of every filter's reach, by direction (2g
    // outbound, 2g+1 inbound). A filter decides only its own layer's direction, so an add withdraws
    // nothing where its direction was bypassed nowhere: a controller adding a filter for each new
    // connection while every inbound packet is metered moves nothing. Under mu_.
    std::vector<bool> bypassed_in_;
    void clear_generation(uint32_t generation);
    std::mutex flip_mu_;  // one move at a time
    std::mutex clear_mu_;
    std::condition_variable clear_cv_;
    std::vector<uint32_t> to_clear_;  // generations left behind, for the clearer, oldest first
    std::optional<uint32_t> clearing_;
    bool stopping_ = false;
    std::thread clearer_;
};

}  // namespace mirlts::linuxhost
