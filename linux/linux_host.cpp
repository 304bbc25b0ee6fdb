// The real host's packet path.
#include "linux/linux_host.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "backend/address_type.h"
#include "backend/engine_flow.h"
#include "linux/instance_lock.h"
#include "linux/netns_enter.h"
#include "linux/nfq_reader.h"
#include "linux/rules.h"
#include "platform/host.h"
#include "platform/loader.h"

namespace mirlts::linuxhost {

namespace fwp = platform::fwp;

namespace {

constexpr uint32_t kCompartmentId = 1;

// A held packet waits in the examined queue (kHeld) only when the hold queue is full; otherwise it
// is moved to the hold queue (kMoving until it arrives there, then kAside), so that held packets
// never take the examined queue's room.
enum : uint8_t { kClassifying, kHeld, kMoving, kAside, kDone, kUnused };

// What happened to a packet before the host could act on it (while classifying or moving).
enum : uint8_t { kEarlyClone = 1, kEarlyPermit = 2, kEarlyLetGo = 4, kListDone = 8 };

struct PacketEntry;
// The entry of the packet whose list this thread is releasing right after its verdict, when that
// packet is not held: a completion of it here is the packet thread's own and needs no lock.
thread_local PacketEntry* t_releasing = nullptr;

// One queued packet from its classify to its completion by the stack's packet list, which carries
// the entry's address as its cookie (clones carry it too). Only what a re-classify of an injected
// clone and the final verdict need.
struct PacketEntry {
    union {
        net::ConnKey key{};      // as this host sees it
        PacketEntry* next_free;  // while unused
    };
    uint64_t flow;
    uint64_t flow_handle;
    uint64_t pid;
    uint32_t queue_id;  // in the hold queue once kAside
    uint32_t mark;      // the packet's own skb mark, given back when it leaves the hold queue
    uint32_t length;
    uint32_t ifindex;
    uint8_t header;
    bool outbound;
    uint8_t state = kClassifying;
    uint8_t early = 0;           // kEarly* and kListDone
    uint8_t early_priority = 0;  // the early clone's
    uint8_t lane = 0;            // whose queue it came in by
};
static_assert(sizeof(PacketEntry) == 88, "a held packet's entry, its narrow fields packed together");

// Matches fe80::/10: the first byte is 0xfe and the top two bits of the second are 10, so 0xbf
// still matches (0xbf & 0xc0 is 0x80) and 0xc0 does not.
bool link_local_v6(bool v6, const std::array<uint8_t, 16>& a) { return v6 && a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

void set_transport_meta(FWPS_INCOMING_METADATA_VALUES0& m, const PacketEntry& e);

fwp::ClassifyValues transport_values(const PacketEntry& e) {
    UINT16 layer = e.outbound ? (e.key.v6 ? FWPS_LAYER_OUTBOUND_TRANSPORT_V6 : FWPS_LAYER_OUTBOUND_TRANSPORT_V4)
                              : (e.key.v6 ? FWPS_LAYER_INBOUND_TRANSPORT_V6 : FWPS_LAYER_INBOUND_TRANSPORT_V4);
    fwp::Tuple t = net::engine_tuple(e.key);
    auto v = fwp::make_values(layer, t);
    set_transport_meta(v.meta, e);
    return v;
}

void set_transport_meta(FWPS_INCOMING_METADATA_VALUES0& m, const PacketEntry& e) {
    m = FWPS_INCOMING_METADATA_VALUES0{};
    m.currentMetadataValues = FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE | FWPS_METADATA_FIELD_COMPARTMENT_ID |
                              FWPS_METADATA_FIELD_PROCESS_ID | FWPS_METADATA_FIELD_PACKET_DIRECTION;
    if (e.flow_handle) {
        m.currentMetadataValues |= FWPS_METADATA_FIELD_FLOW_HANDLE;
        m.flowHandle = e.flow_handle;
    }
    m.transportHeaderSize = e.header;
    m.compartmentId = kCompartmentId;
    m.processId = e.pid;
    m.packetDirection = e.outbound ? FWP_DIRECTION_OUTBOUND : FWP_DIRECTION_INBOUND;
    if (e.outbound) {
        m.currentMetadataValues |= FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE | FWPS_METADATA_FIELD_REMOTE_SCOPE_ID;
        m.transportEndpointHandle = endpoint_handle_of(e.flow);
        if (link_local_v6(e.key.v6, e.key.remote)) m.remoteScopeId.Value = e.ifindex;
    }
}

// What a burst of connections made the allocator take stays in its arenas once freed, as their
// high water: a host that went through one would stay that much bigger for its life. When the
// process grows past its highest size so far, the freed pages go back to the system. Pages that
// are merely in use again are not trimmed twice, and the arenas' locks are seldom taken for it.
class MemoryReturn {
public:
    void check() {
        auto now = std::chrono::steady_clock::now();
        if (now < next_) return;
        next_ = now + std::chrono::seconds(10);
        long pages = resident_pages();
        if (pages < 0) return;
        if (mark_ < 0) {
            mark_ = pages;
        } else if (pages > mark_ + kGrowthPages) {
            malloc_trim(0);
            mark_ = pages;
        }
    }

private:
    static constexpr long kGrowthPages = 256;  // 1 MiB of 4 KiB pages

    static long resident_pages() {
        FILE* f = std::fopen("/proc/self/statm", "re");
        if (!f) return -1;
        long size = 0, resident = -1;
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
        std::fclose(f);
        return resident;
    }

    std::chrono::steady_clock::time_point next_{};
    long mark_ = -1;  // the highest resident size a trim was made at
};

}  // namespace

// One examined queue and the thread that reads it. What only that thread touches is kept here, so
// that it needs no lock and its counters are plain stores.
struct Lane {
    uint8_t index = 0;
    std::unique_ptr<QueueReader> reader;
    std::thread thread;
    // Entries this thread completed itself (every packet not held).
    PacketEntry* own_free_first = nullptr;

    // One set of incoming values per transport layer, filled in place, and what each was last
    // filled from: a train of one connection's packets fills it once.
    struct ValuesFrom {
        net::ConnKey key;
        uint64_t flow, flow_handle, pid;
        uint32_t ifindex;
        uint8_t header;
        bool operator==(const ValuesFrom&) const = default;
    };
    std::array<std::unique_ptr<fwp::ClassifyValues>, 4> values;
    std::array<ValuesFrom, 4> values_from{};

    std::atomic<uint64_t> examined{0}, held_total{0};
    std::array<std::atomic<uint64_t>, kDecodeOutcomes> unexamined{};
    std::atomic<uint64_t> accepted_here{0}, dropped_here{0};
};

struct LinuxHost::State {
    LinuxHostOptions options;
    std::unique_ptr<Connections> connections;
    std::mutex connections_mu;  // taken only with several lanes: the table is one reader's
    std::vector<std::unique_ptr<Lane>> lanes;
    std::unique_ptr<QueueReader> hold;  // the hold queue; null when held packets stay in the examined one
    InstanceLock lock;
    Rules rules;              // the rules watch's while it runs (it may put them back)
    std::string rule_method;  // as installed; the watch puts back the same
    std::unique_ptr<FastPath> fast;
    int netns = -1;  // the namespace it was started in: the rules are removed there
    std::atomic<bool> stopping{false};
    bool quiesced = false;  // the rules are out and the queue drained; the stopping caller's

    // Checks that the rules are still in place, once a second, off the packet thread.
    std::thread watch;
    std::mutex watch_mu;
    std::condition_variable watch_cv;
    bool watch_stop = false;

    // Entry states and the set of held packets; verdicts from other threads are sent under it, so
    // that stop() can close the queue once it holds it. stop() finds held entries in the slabs, so
    // no list links them; these count them by where they wait.
    mutable std::mutex mu;
    size_t held_count = 0;  // kHeld, kMoving and kAside
    size_t held_here = 0;   // kHeld: in the examined queue's room
    size_t moving = 0;      // kMoving
    size_t aside = 0;       // kMoving and kAside: the hold queue's share
    bool closed = false;
    std::atomic<uint64_t> strays{0};  // hold-queue packets that were not ours to hold: passed on

    // Entries come back here when their packet list completes, for the next packet to reuse. They
    // are carved from slabs, so an entry costs its own bytes and no allocator header; there are
    // never more than the queue holds, and the slabs go with the host.
    std::mutex free_mu;
    PacketEntry* free_first = nullptr;
    std::vector<std::unique_ptr<PacketEntry[]>> slabs;
    size_t slab_used = 0;  // of the newest slab
    static constexpr size_t kSlabEntries = 256;

    // Under mu.
    void count_state(uint8_t state, size_t delta) {
        if (state == kHeld) held_here += delta;
        if (state == kMoving) moving += delta;
        if (state == kMoving || state == kAside) aside += delta;
        if (state == kHeld || state == kMoving || state == kAside) held_count += delta;
    }
    void set_state(PacketEntry* e, uint8_t to) {
        count_state(e->state, (size_t)-1);
        count_state(to, 1);
        e->state = to;
    }

    // Every entry handed out so far, held or not; under free_mu.
    template <typename F>
    void for_each_entry(F f) {
        for (size_t i = 0; i < slabs.size(); ++i) {
            size_t n = i + 1 == slabs.size() ? slab_used : kSlabEntries;
            for (size_t j = 0; j < n; ++j) f(slabs[i][j]);
        }
    }

    static PacketEntry* pop(PacketEntry*& first) {
        PacketEntry* e = first;
        if (e) {
            first = e->next_free;
            *e = PacketEntry{};
        }
        return e;
    }
    static void push(PacketEntry*& first, PacketEntry* e) {
        e->state = kUnused;
        e->next_free = first;
        first = e;
    }
    PacketEntry* new_entry(Lane& lane) {
        if (PacketEntry* e = pop(lane.own_free_first)) return e;
        std::lock_guard lk(free_mu);
        if (PacketEntry* e = pop(free_first)) return e;
        if (slabs.empty() || slab_used == kSlabEntries) {
            slabs.push_back(std::make_unique<PacketEntry[]>(kSlabEntries));
            slab_used = 0;
        }
        return &slabs.back()[slab_used++];
    }
    void free_entry(PacketEntry* e) {
        std::lock_guard lk(free_mu);
        push(free_first, e);
    }
    // An entry's number in the slabs plus one (a held packet's mark while it is moved aside), and back.
    uint32_t entry_tag(const PacketEntry* e) {
        std::lock_guard lk(free_mu);
        auto at = (uintptr_t)e;
        for (size_t i = 0; i < slabs.size(); ++i) {
            auto first = (uintptr_t)&slabs[i][0];
            if (at >= first && at < first + kSlabEntries * sizeof(PacketEntry))
                return (uint32_t)(i * kSlabEntries + (at - first) / sizeof(PacketEntry) + 1);
        }
        return 0;
    }
    PacketEntry* tagged_entry(uint32_t tag) {
        std::lock_guard lk(free_mu);
        if (tag == 0) return nullptr;
        size_t i = (tag - 1) / kSlabEntries, j = (tag - 1) % kSlabEntries;
        if (i >= slabs.size() || (i + 1 == slabs.size() && j >= slab_used)) return nullptr;
        return &slabs[i][j];
    }

    // Decided by whichever thread decides a held packet; each lane counts its own apart.
    std::atomic<uint64_t> accepted{0}, dropped{0};
    uint64_t reported_overflow = 0;
    uint64_t reported_overruns = 0;
    bool queue_was_full = false;                               // since the last report; under mu
    std::atomic<uint64_t> full_samples{0};                     // samples that found the kernel queue at its length
    std::atomic<uint64_t> kernel_total{0}, kernel_dropped{0};  // the last sample's
    std::atomic<uint64_t> rules_gone{0};                       // times the rules were found missing
    // Packets the rules queued that the reader never got, estimated by the watch from the rules'
    // counters (a queue at its length lets them pass with fail-open, and counts none of them).
    std::atomic<uint64_t> passed_estimate{0};
    uint64_t matched_before = 0, matched_last = 0;  // the watch's: counters restart when rules are put back
    uint64_t reported_passed = 0;

    ~State() {
        if (netns >= 0) close(netns);
    }

    // The packet's incoming values at its transport layer, in this thread's reusable set.
    static const fwp::ClassifyValues& packet_values(Lane& lane, const PacketEntry& e) {
        auto& values = lane.values;
        auto& values_from = lane.values_from;
        int slot = (e.outbound ? 2 : 0) + (e.key.v6 ? 1 : 0);
        Lane::ValuesFrom from{e.key, e.flow, e.flow_handle, e.pid, e.ifindex, e.header};
        if (!values[slot]) {
            values[slot] = std::make_unique<fwp::ClassifyValues>(transport_values(e));
        } else if (from == values_from[slot]) {
            return *values[slot];
        }
        values_from[slot] = from;
        fwp::ClassifyValues& v = *values[slot];
        // Field positions are the same at the four layers but for the local address type.
        UINT32 protocol = 0, local = 1, remote = e.outbound ? 3 : 2, type = e.outbound ? 2 : 3, lport = 4, rport = 5,
               flags = 6;
        v.set_u8(protocol, e.key.protocol);
        if (e.key.v6) {
            v.set_bytes16(local, e.key.local);
            v.set_bytes16(remote, e.key.remote);
        } else {
            auto host_order = [](const std::array<uint8_t, 16>& a) {
                return (UINT32)a[0] << 24 | (UINT32)a[1] << 16 | (UINT32)a[2] << 8 | (UINT32)a[3];
            };
            v.set_u32(local, host_order(e.key.local));
            v.set_u32(remote, host_order(e.key.remote));
        }
        v.set_u8(type, net::local_address_type(e.key.v6, e.key.local));
        v.set_u16(lport, e.key.local_port);
        v.set_u16(rport, e.key.remote_port);
        v.set_u32(flags, net::is_loopback(e.key.v6, e.key.local) ? FWP_CONDITION_FLAG_IS_LOOPBACK : 0);
        set_transport_meta(v.meta, e);
        return v;
    }

    void log(const std::string& line) {
        if (options.log) options.log(line);
    }

    void wire(bool outbound, uint64_t flow, uint32_t length, uint8_t priority, bool injected, net::Verdict v) {
        net::WirePacket w;
        w.time = platform::testing::Now();
        w.dir = outbound ? net::Direction::Out : net::Direction::In;
        w.flow = flow;
        w.length = length;
        w.priority = priority;
        w.injected = injected;
        w.verdict = v;
        if (options.wire) options.wire->packet(w);
    }

    void decided(bool accept) { (accept ? accepted : dropped).fetch_add(1, std::memory_order_relaxed); }
    static void bump(std::atomic<uint64_t>& n) {
        n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    static void decided_here(Lane& lane, bool accept) { bump(accept ? lane.accepted_here : lane.dropped_here); }
    QueueReader& reader_of(const PacketEntry& e) { return *lanes[e.lane]->reader; }

    PacketConnection connection_of(const PacketTuple& t) {
        if (lanes.size() == 1) return connections->packet(t);
        std::lock_guard lk(connections_mu);
        return connections->packet(t);
    }

    void on_packet(Lane& lane, const QueuedPacket& q) {
        QueueReader* reader = lane.reader.get();
        if (q.hook != kHookLocalOut && q.hook != kHookLocalIn) {
            reader->verdict(q.id, true, std::nullopt);
            bump(lane.unexamined[(int)DecodeOutcome::Ok]);
            return;
        }
        DecodedPacket d;
        DecodeOutcome outcome = decode_packet(q.bytes, q.length, d);
        if (outcome != DecodeOutcome::Ok) {
            reader->verdict(q.id, true, std::nullopt);
            bump(lane.unexamined[(int)outcome]);
            return;
        }
        bool out = q.hook == kHookLocalOut;
        PacketTuple t;
        static_cast<net::Connection&>(t) = d.seen_from(out);
        t.tcp_flags = d.tcp_flags;
        t.ifindex = out ? q.outdev : q.indev;
        bump(lane.examined);
        PacketConnection c = connection_of(t);
        if (!c.permitted) {
            wire(out, c.flow, d.transport_length, 0, false, net::Verdict::Drop);
            reader->verdict(q.id, false, std::nullopt);
            decided_here(lane, false);
            return;
        }
        PacketEntry* e = new_entry(lane);
        e->lane = lane.index;
        e->key = t.key();
        e->flow = c.flow;
        e->flow_handle = c.flow_handle;
        e->pid = c.pid;
        e->queue_id = q.id;
        e->length = d.transport_length;
        e->ifindex = t.ifindex;
        e->header = (uint8_t)d.transport_header;
        e->outbound = out;
        const fwp::ClassifyValues& values = packet_values(lane, *e);
        uint8_t arrival = !out && q.vlan_tci ? (uint8_t)((*q.vlan_tci >> 13) & 7) : 0;
        NET_BUFFER_LIST* nbl = fwp::nbl_create_unbacked(d.transport_length, arrival, (UINT64)(uintptr_t)e);
        fwp::Verdict v = fwp::classify(values, nbl);
        uint8_t priority = fwp::nbl_user_priority(nbl);
        if (v.absorbed) {
            absorbed(lane, e, q, priority);
        } else {
            // Permitted or blocked: the list completes inside the release below, on this thread.
            e->state = kDone;
            bool accept = v.action == FWP_ACTION_PERMIT;
            wire(out, e->flow, e->length, priority, false, accept ? net::Verdict::Accept : net::Verdict::Drop);
            reader->verdict(q.id, accept, priority);
            decided_here(lane, accept);
            t_releasing = e;
            // Packets that open or close a connection never pass the queue by; the others may.
            bool passable = d.protocol == net::kProtoUdp || (t.tcp_flags & (kTcpSyn | kTcpFin | kTcpRst)) == 0;
            if (fast && accept && passable) fast->accepted(t, *values.values());
        }
        fwp::nbl_release(nbl);
        t_releasing = nullptr;
    }

    void absorbed(Lane& lane, PacketEntry* e, const QueuedPacket& q, uint8_t priority) {
        bump(lane.held_total);
        wire(e->outbound, e->flow, e->length, priority, false, net::Verdict::Held);
        uint32_t tag = hold ? entry_tag(e) : 0;
        std::lock_guard lk(mu);
        e->mark = q.mark;
        if (e->early & kEarlyClone) {
            e->state = kDone;
            bool permit = e->early & kEarlyPermit;
            wire(true, e->flow, e->length, e->early_priority, true, permit ? net::Verdict::Accept : net::Verdict::Drop);
            lane.reader->verdict(q.id, permit, e->early_priority);
            decided_here(lane, permit);
        } else if (tag && aside < options.hold_maxlen) {
            set_state(e, kMoving);
            lane.reader->requeue(q.id, *options.hold_queue, tag);
        } else {
            set_state(e, kHeld);
            // Held here, the packet takes the examined queue's room: at its length, the next pass it by.
            if (held_here >= options.queue_maxlen) queue_was_full = true;
        }
    }

    // Under mu: a held packet leaves from the queue it waits in (a clone of it injected, or let go).
    void release_held(PacketEntry* e, bool permit, std::optional<uint32_t> priority, bool injected, uint32_t length,
                      bool now) {
        wire(injected || e->outbound, e->flow, length, (uint8_t)priority.value_or(0), injected,
             permit ? net::Verdict::Accept : net::Verdict::Drop);
        if (e->state == kAside)
            hold->verdict(e->queue_id, permit, priority, now, e->mark);
        else
            reader_of(*e).verdict(e->queue_id, permit, priority, now);
        set_state(e, kDone);
        decided(permit);
    }

    // A held packet arrived in the hold queue, its entry's tag as its mark.
    void on_aside(const QueuedPacket& q) {
        PacketEntry* e = tagged_entry(q.mark);
        {
            std::lock_guard lk(mu);
            if (!e || e->state != kMoving) {
                hold->verdict(q.id, true, std::nullopt);
                bump(strays);
                return;
            }
            e->queue_id = q.id;
            set_state(e, kAside);
            if (e->early & kEarlyClone)
                release_held(e, e->early & kEarlyPermit, e->early_priority, true, e->length, false);
            else if (e->early & kEarlyLetGo)
                release_held(e, true, std::nullopt, false, e->length, false);
            if (!(e->early & kListDone) || e->state != kDone) return;
        }
        free_entry(e);
    }

    // A clone the driver injected for a held packet: classified again as it leaves, then the held
    // packet goes with the clone's verdict and priority.
    NTSTATUS injected_send(const fwp::TransportSend& s) {
        auto* e = (PacketEntry*)(uintptr_t)s.cookie;
        if (!e) return STATUS_SUCCESS;
        auto values = transport_values(*e);
        values.meta.transportEndpointHandle = s.endpoint_handle;
        values.meta.compartmentId = s.compartment;
        values.meta.remoteScopeId = s.remote_scope;
        if (!s.control_data.empty()) values.set_control_data(s.control_data);
        bool permit = fwp::classify(values, s.nbl).action == FWP_ACTION_PERMIT;
        uint8_t priority = fwp::nbl_user_priority(s.nbl);
        std::lock_guard lk(mu);
        // A second clone of a packet already gone, or on its way, changes nothing: a packet leaves once.
        if (e->state == kClassifying || e->state == kMoving) {
            if (!(e->early & (kEarlyClone | kEarlyLetGo))) {
                e->early |= kEarlyClone | (permit ? kEarlyPermit : 0);
                e->early_priority = priority;
            }
            return STATUS_SUCCESS;
        }
        if ((e->state != kHeld && e->state != kAside) || closed) return STATUS_SUCCESS;
        release_held(e, permit, priority, true, fwp::nbl_chain_length(s.nbl), true);
        return STATUS_SUCCESS;
    }

    // The stack's list completed: a packet still held was let go of without a send, and leaves
    // unshaped (shaping delays, it never destroys).
    void completed(UINT64 cookie) {
        auto* e = (PacketEntry*)(uintptr_t)cookie;
        if (!e) return;
        if (e == t_releasing) {
            push(lanes[e->lane]->own_free_first, e);
            return;
        }
        {
            std::lock_guard lk(mu);
            bool held = e->state == kHeld || e->state == kAside || e->state == kMoving;
            if (held && closed) return;  // stop() gave it its verdict and keeps it
            if (e->state == kMoving) {
                // Its hold-queue id is not known yet: it leaves, and the entry goes, once it arrives.
                e->early |= kListDone | (e->early & kEarlyClone ? 0 : kEarlyLetGo);
                return;
            }
            if (held) release_held(e, true, std::nullopt, false, e->length, true);
        }
        free_entry(e);
    }

    // The examined queues' counters together; nullopt when any cannot be read. `any_full`: some
    // queue is at its length.
    std::optional<KernelQueueStats> kernel_stats(bool* any_full = nullptr) const {
        KernelQueueStats sum;
        bool full = false;
        for (const auto& l : lanes) {
            auto k = l->reader->kernel_stats();
            if (!k) return std::nullopt;
            sum.total += k->total;
            sum.dropped += k->dropped;
            sum.user_dropped += k->user_dropped;
            full = full || k->total >= options.queue_maxlen;
        }
        if (any_full) *any_full = full;
        return sum;
    }
    uint64_t sum_of(uint64_t (QueueReader::*f)() const) const {
        uint64_t n = 0;
        for (const auto& l : lanes) n += (*l->reader.*f)();
        return n;
    }

    // Samples the kernel's own view of the examined queues: a queue at its length means packets
    // pass it by unexamined (fail-open), which nothing else reports.
    void sample_queue() {
        bool full = false;
        auto k = kernel_stats(&full);
        if (!k) return;
        kernel_total.store(k->total, std::memory_order_relaxed);
        kernel_dropped.store((uint64_t)k->dropped + k->user_dropped, std::memory_order_relaxed);
        if (full) {
            bump(full_samples);
            std::lock_guard lk(mu);
            queue_was_full = true;
        }
    }

    // At most one line a second, with what passed unexamined since the last one, and why.
    void report_overflow() {
        uint64_t missed = sum_of(&QueueReader::missed);
        bool full;
        {
            std::lock_guard lk(mu);
            full = queue_was_full;
            queue_was_full = false;
        }
        uint64_t passed = std::max(passed_estimate.load(), missed);
        uint64_t overruns = sum_of(&QueueReader::overruns);
        std::vector<std::string> why;
        if (missed > reported_overflow)
            why.push_back(std::to_string(missed - reported_overflow) + " as its socket was full");
        else if (overruns > reported_overruns)
            why.push_back("its socket overflowed");
        if (full)
            why.push_back("the kernel queue was full (" + std::to_string(options.queue_maxlen) + " packets waiting)");
        std::string line;
        if (passed > reported_passed)
            line = std::to_string(passed - reported_passed) + " packets passed the queue unexamined";
        else if (!why.empty())
            line = "packets passed the queue unexamined";
        for (size_t i = 0; i < why.size(); ++i) line += (i ? ", " : ": ") + why[i];
        reported_passed = passed;
        reported_overruns = overruns;
        reported_overflow = missed;
        if (!line.empty()) log("mirlts-host: " + line);
    }

    // One wait for packets on the lane's queue (and the hold queue, by the first lane), then each
    // ready queue read.
    void receive_once(Lane& lane, std::string& error) {
        QueueReader& reader = *lane.reader;
        auto examine = [this, &lane](const QueuedPacket& q) { on_packet(lane, q); };
        if (!hold || lane.index != 0) {
            if (reader.receive(100, examine, error) < 0) fail(error);
            return;
        }
        pollfd fds[2] = {{reader.fd(), POLLIN, 0}, {hold->fd(), POLLIN, 0}};
        if (poll(fds, 2, 100) <= 0) return;
        auto aside = [this](const QueuedPacket& q) { on_aside(q); };
        if (fds[1].revents && hold->receive(QueueReader::kReadable, aside, error) < 0) fail(error);
        if (fds[0].revents && reader.receive(QueueReader::kReadable, examine, error) < 0) fail(error);
    }
    void fail(const std::string& error) {
        log("mirlts-host: packet queue: " + error);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    void run(Lane& lane) {
        auto last_report = std::chrono::steady_clock::now(), last_sample = last_report;
        std::string error;
        while (!stopping.load()) {
            receive_once(lane, error);
            if (lane.index != 0) continue;
            auto now = std::chrono::steady_clock::now();
            if (now - last_sample >= std::chrono::milliseconds(50)) {
                last_sample = now;
                sample_queue();
            }
            if (now - last_report >= std::chrono::seconds(1)) {
                last_report = now;
                report_overflow();
            }
        }
    }

    // Runs `f` in the namespace the host was started in, whichever one the calling thread is in.
    std::string in_netns(const std::function<std::string()>& f) {
        std::string problems;
        int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (netns >= 0 && here >= 0 && enter_netns(netns)) {
            problems = f();
            if (!enter_netns(here)) problems += "cannot return to the caller's network namespace";
        } else {
            problems = "cannot enter the backend's network namespace";
        }
        if (here >= 0) close(here);
        return problems;
    }

    void watch_rules() {
        if (!enter_netns(netns)) {
            log("mirlts-host: cannot enter the backend's network namespace: the rules go unwatched");
            return;
        }
        std::unique_lock lk(watch_mu);
        MemoryReturn memory;
        while (!watch_cv.wait_for(lk, options.rules_check_interval, [this] { return watch_stop; })) {
            lk.unlock();
            bool go_on = check_rules();
            memory.check();
            lk.lock();
            if (!go_on) return;
        }
    }

    // False once the host is to stop because its rules went.
    bool check_rules() {
        RulesState now = rules.inspect();
        if (now.unknown) return true;
        std::string tracking = connections->kernel_rules_missing();
        if (now.missing.empty() && tracking.empty()) {
            estimate_passed(now.matched);
            return true;
        }
        std::string missing = now.missing;
        if (!tracking.empty()) missing += (missing.empty() ? "" : ", ") + tracking;
        bump(rules_gone);
        if (!options.restore_rules) {
            log("mirlts-host: the queue rules were removed (" + missing + "): traffic passes unexamined; stopping");
            if (options.rules_gone) options.rules_gone();
            return false;
        }
        std::string why;
        if (!now.missing.empty()) {
            why = rules.restore();
            if (why.empty()) lock.record(rules.made_record());
            if (why.empty() && fast) fast->rules_restored();
        }
        if (!tracking.empty()) {
            std::string e = connections->restore_kernel_rules();
            if (!e.empty()) why += (why.empty() ? "" : "; ") + e;
        }
        log("mirlts-host: the queue rules were removed (" + missing +
            "): " + (why.empty() ? std::string("put back") : "putting them back failed: " + why));
        return true;
    }

    // Read in this order, a packet the rules counted is in the queue, or was received, or passed.
    void estimate_passed(uint64_t matched) {
        if (matched < matched_last) matched_before += matched_last;
        matched_last = matched;
        auto k = kernel_stats();
        uint64_t received = sum_of(&QueueReader::received);
        uint64_t here;
        {
            std::lock_guard lk(mu);
            here = held_here;
        }
        uint64_t accounted = received + (k && k->total > here ? k->total - here : 0);
        uint64_t total = matched_before + matched;
        if (total > accounted && total - accounted > passed_estimate.load()) passed_estimate.store(total - accounted);
    }

    void stop_watch() {
        {
            std::lock_guard lk(watch_mu);
            watch_stop = true;
        }
        watch_cv.notify_all();
        if (watch.joinable()) watch.join();
    }

    // Rules out (new packets pass), then every packet already queued read and decided; held ones
    // stay held. Bounded: a reader that cannot keep up must not hang the stop.
    std::string quiesce() {
        if (quiesced || !running()) return {};
        quiesced = true;
        stop_watch();
        std::string problems = in_netns([this] { return rules.flush(); });
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            auto k = kernel_stats();
            {
                std::lock_guard lk(mu);
                if (k && k->total <= held_here && moving == 0) break;
            }
            if (std::chrono::steady_clock::now() > end) {
                if (k) problems += std::string(problems.empty() ? "" : "; ") + "the queue did not drain";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(k ? 2 : 50));
        }
        return problems;
    }

    // Every packet still held leaves unshaped; the entries are kept, not freed: the driver may
    // still hold a reference that completes later.
    void let_go_of_held() {
        std::lock_guard lk(mu);
        std::lock_guard entries(free_mu);
        for_each_entry([&](PacketEntry& e) {
            if (e.state == kHeld || e.state == kAside) {
                wire(e.outbound, e.flow, e.length, 0, false, net::Verdict::Accept);
                if (e.state == kAside)
                    hold->verdict(e.queue_id, true, std::nullopt, false, e.mark);
                else
                    reader_of(e).verdict(e.queue_id, true, std::nullopt);
                decided(true);
            }
        });
        for (auto& l : lanes) l->reader->flush();
        if (hold) hold->flush();
        closed = true;
    }

    // Undoes start-up's steps that succeeded, for a start that failed.
    void undo_start() {
        fwp::set_transport_send_handler(nullptr);
        fwp::set_completion_observer(nullptr);
        hold.reset();
        lanes.clear();
        connections->stop();
        lock.release();
    }
    bool running() const { return !lanes.empty() && lanes[0]->thread.joinable(); }
};

namespace {

std::unique_ptr<QueueReader> open_queue(const LinuxHostOptions& options, bool hold, uint16_t lane, std::string& error) {
    QueueOptions qo;
    qo.queue = hold ? *options.hold_queue : (uint16_t)(options.queue + lane);
    qo.maxlen = hold ? options.hold_maxlen : options.queue_maxlen;
    qo.metadata_only = hold;
    std::string why;
    auto r = QueueReader::open(qo, why);
    if (!r)
        error = std::string(hold ? "binding hold queue " : "binding queue ") + std::to_string(qo.queue) + ": " + why;
    return r;
}

std::string bad_queues(const LinuxHostOptions& options) {
    unsigned last = options.queue + options.queues - 1u;
    if (options.queues == 0 || options.queues > kMaxQueues || last > 65535)
        return "the queues must number 1 to " + std::to_string(kMaxQueues) + " and end by 65535";
    if (options.hold_maxlen && options.hold_queue && *options.hold_queue >= options.queue &&
        *options.hold_queue <= last)
        return "the hold queue must differ from the queue (" + std::to_string(options.queue) +
               (options.queues > 1 ? " to " + std::to_string(last) : "") + ")";
    return {};
}

}  // namespace

std::unique_ptr<LinuxHost> LinuxHost::start(const LinuxHostOptions& options, std::unique_ptr<Connections> connections,
                                            std::string& error) {
    if (platform::testing::IsVirtualClock()) {
        error = "the linux backend needs the real clock";
        return nullptr;
    }
    if (std::string why = bad_queues(options); !why.empty()) {
        error = why;
        return nullptr;
    }
    unsigned last = options.queue + options.queues - 1u;
    auto st = std::make_shared<State>();
    st->options = options;
    if (!options.hold_queue) st->options.hold_queue = last == 65535 ? options.queue - 1 : last + 1;
    st->connections = std::move(connections);
    if (!st->connections) st->connections = make_tuple_connections();

    // Before anything is touched: a live instance here keeps its rules and its queue.
    if (std::string why = st->lock.acquire(options.lock_dir, options.queue); !why.empty()) {
        error = "taking the instance lock: " + why;
        return nullptr;
    }
    st->netns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (std::string why = Rules::remove_leftovers(st->lock.previous()); !why.empty()) {
        st->lock.release(true);
        error = "removing a previous run's rules: " + why;
        return nullptr;
    }
    st->lock.record("");
    if (std::string why = st->connections->start(); !why.empty()) {
        error = "reading the existing connections: " + why;
        return nullptr;
    }
    bool opened = true;
    for (uint16_t i = 0; opened && i < options.queues; ++i) {
        auto lane = std::make_unique<Lane>();
        lane->index = (uint8_t)i;
        lane->reader = open_queue(st->options, false, i, error);
        opened = lane->reader != nullptr;
        if (opened) st->lanes.push_back(std::move(lane));
    }
    if (opened && options.hold_maxlen) st->hold = open_queue(st->options, true, 0, error);
    if (!opened || (options.hold_maxlen && !st->hold)) {
        st->undo_start();
        return nullptr;
    }
    std::weak_ptr<State> weak = st;
    fwp::set_transport_send_handler([weak](const fwp::TransportSend& s) -> NTSTATUS {
        auto p = weak.lock();
        return p ? p->injected_send(s) : STATUS_SUCCESS;
    });
    fwp::set_completion_observer([weak](UINT64 cookie, NET_BUFFER_LIST*) {
        if (auto p = weak.lock()) p->completed(cookie);
    });
    RuleOptions ro;
    ro.queue = options.queue;
    ro.queues = options.queues;
    ro.interfaces = options.interfaces;
    ro.iptables_only = options.iptables_only;
    std::optional<MarkLayout> layout;
    if (options.fast_path) {
        std::string bad;
        layout = MarkLayout::of(options.ct_mark_mask, bad);
        if (!layout) {
            st->undo_start();
            error = "the fast path: " + bad;
            return nullptr;
        }
        ro.bypass = BypassRule{layout->out_key_mask(), layout->in_key_mask()};
    }
    std::string why2 = st->rules.install(ro);
    st->rule_method = st->rules.method();
    // Written before it can matter: a crash from here on leaves what the record names.
    st->lock.record(st->rules.made_record());
    if (!why2.empty()) {
        st->undo_start();
        error = "installing the queue rules: " + why2;
        return nullptr;
    }
    if (layout) {
        FastPathOptions fo;
        fo.ct_mark_mask = options.ct_mark_mask;
        fo.dormant = options.dormant;
        fo.sets = st->rules.bypass_sets();
        fo.log = options.log;
        st->fast = FastPath::start(fo, why2);
        if (!st->fast) {
            st->rules.remove();
            st->undo_start();
            error = "starting the fast path: " + why2;
            return nullptr;
        }
    }
    for (auto& l : st->lanes) l->thread = std::thread([p = st.get(), lane = l.get()] { p->run(*lane); });
    if (options.rules_check_interval.count() > 0) st->watch = std::thread([p = st.get()] { p->watch_rules(); });
    std::unique_ptr<LinuxHost> host(new LinuxHost());
    host->state_ = st;
    return host;
}

LinuxHost::~LinuxHost() { stop(); }

std::string LinuxHost::quiesce() { return state_->quiesce(); }

std::string LinuxHost::stop() {
    auto& st = *state_;
    if (!st.running()) return {};
    std::string problems = st.quiesce();
    st.stopping = true;
    for (auto& l : st.lanes) l->thread.join();
    st.let_go_of_held();
    // Nothing is queued now: the chains' hooks can go (unregistering one drops what is queued).
    std::string removed = st.in_netns([&st] { return st.rules.remove(); });
    if (!removed.empty()) problems += (problems.empty() ? "" : "; ") + removed;
    if (st.netns >= 0) close(st.netns);
    st.netns = -1;
    st.fast.reset();
    fwp::set_transport_send_handler(nullptr);
    fwp::set_completion_observer(nullptr);
    st.hold.reset();
    st.lanes.clear();
    st.connections->stop();
    // What could not be removed stays named in the record, for the next start to clean up.
    st.lock.release(!removed.empty());
    return problems;
}

std::vector<net::FlowInfo> LinuxHost::flows() const { return state_->connections->list(); }

HostCounters LinuxHost::counters() const {
    auto& st = *state_;
    HostCounters c;
    c.accepted = st.accepted.load();
    c.dropped = st.dropped.load();
    for (const auto& l : st.lanes) {
        c.examined += l->examined.load();
        c.accepted += l->accepted_here.load();
        c.dropped += l->dropped_here.load();
        c.held += l->held_total.load();
        for (int i = 0; i < kDecodeOutcomes; ++i) c.unexamined[i] += l->unexamined[i].load();
    }
    {
        std::lock_guard lk(st.mu);
        c.held_now = st.held_count;
        c.held_aside = st.aside;
    }
    c.overflowed = st.sum_of(&QueueReader::missed);
    c.passed_unexamined = std::max(c.overflowed, st.passed_estimate.load());
    c.queue_full_samples = st.full_samples.load();
    c.queue_waiting = st.kernel_total.load();
    c.kernel_dropped = st.kernel_dropped.load();
    c.rules_gone = st.rules_gone.load();
    c.strays = st.strays.load();
    if (st.fast) c.fast_path = st.fast->counters();
    return c;
}

const std::string& LinuxHost::rule_method() const { return state_->rule_method; }

uint64_t LinuxHost::packet_thread_cpu_ns() const {
    auto& st = *state_;
    uint64_t ns = 0;
    for (const auto& l : st.lanes) {
        if (!l->thread.joinable()) continue;
        clockid_t clock;
        timespec ts{};
        if (pthread_getcpuclockid(const_cast<std::thread&>(l->thread).native_handle(), &clock) != 0 ||
            clock_gettime(clock, &ts) != 0)
            continue;
        ns += (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
    }
    return ns;
}

}  // namespace mirlts::linuxhost
