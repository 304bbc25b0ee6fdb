// The queue's fast path: decisions per connection direction, their marks, and the generation.
#include "linux/fast_path.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
}

namespace mirlts::linuxhost {

namespace fwp = platform::fwp;

namespace {

constexpr size_t kMaxDecisions = 1u << 17;  // beyond: forgotten all at once, decided again as packets come
constexpr auto kRewriteAfter = std::chrono::milliseconds(2);  // packets already queued when a mark was sent

std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

mnl_socket* open_netfilter(std::string& error) {
    mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!nl) {
        error = why("netlink socket");
        return nullptr;
    }
    if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
        error = why("netlink bind");
        mnl_socket_close(nl);
        return nullptr;
    }
    return nl;
}

nlmsghdr* put_nfnl(char* at, uint16_t type, uint16_t flags, uint8_t family, uint16_t res_id, uint32_t seq) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(at);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    nlh->nlmsg_seq = seq;
    auto* nfg = (nfgenmsg*)mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg));
    nfg->nfgen_family = family;
    nfg->version = NFNETLINK_V0;
    nfg->res_id = htons(res_id);
    return nlh;
}

// The packet's own direction: source first.
void put_tuple(nlmsghdr* nlh, bool v6, uint8_t protocol, const uint8_t* src, const uint8_t* dst, uint16_t sport,
               uint16_t dport) {
    nlattr* orig = mnl_attr_nest_start(nlh, CTA_TUPLE_ORIG);
    nlattr* ip = mnl_attr_nest_start(nlh, CTA_TUPLE_IP);
    mnl_attr_put(nlh, v6 ? CTA_IP_V6_SRC : CTA_IP_V4_SRC, v6 ? 16 : 4, src);
    mnl_attr_put(nlh, v6 ? CTA_IP_V6_DST : CTA_IP_V4_DST, v6 ? 16 : 4, dst);
    mnl_attr_nest_end(nlh, ip);
    nlattr* proto = mnl_attr_nest_start(nlh, CTA_TUPLE_PROTO);
    mnl_attr_put_u8(nlh, CTA_PROTO_NUM, protocol);
    mnl_attr_put_u16(nlh, CTA_PROTO_SRC_PORT, htons(sport));
    mnl_attr_put_u16(nlh, CTA_PROTO_DST_PORT, htons(dport));
    mnl_attr_nest_end(nlh, proto);
    mnl_attr_nest_end(nlh, orig);
}

struct DumpedMark {
    bool v6;
    uint8_t protocol;
    std::array<uint8_t, 16> src, dst;
    uint16_t sport, dport;
    uint32_t mark;
};

int collect_mark(enum nf_conntrack_msg_type, struct nf_conntrack* ct, void* data) {
    auto* out = (std::vector<DumpedMark>*)data;
    DumpedMark m{};
    m.protocol = nfct_get_attr_u8(ct, ATTR_L4PROTO);
    if (m.protocol != net::kProtoTcp && m.protocol != net::kProtoUdp) return NFCT_CB_CONTINUE;
    m.v6 = nfct_get_attr_u8(ct, ATTR_L3PROTO) == AF_INET6;
    if (m.v6) {
        std::memcpy(m.src.data(), nfct_get_attr(ct, ATTR_IPV6_SRC), 16);
        std::memcpy(m.dst.data(), nfct_get_attr(ct, ATTR_IPV6_DST), 16);
    } else {
        uint32_t s = nfct_get_attr_u32(ct, ATTR_IPV4_SRC), d = nfct_get_attr_u32(ct, ATTR_IPV4_DST);
        std::memcpy(m.src.data(), &s, 4);
        std::memcpy(m.dst.data(), &d, 4);
    }
    m.sport = ntohs(nfct_get_attr_u16(ct, ATTR_PORT_SRC));
    m.dport = ntohs(nfct_get_attr_u16(ct, ATTR_PORT_DST));
    m.mark = nfct_get_attr_u32(ct, ATTR_MARK);
    out->push_back(m);
    return NFCT_CB_CONTINUE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Mark layout

std::optional<MarkLayout> MarkLayout::of(uint32_t mask, std::string& error) {
    if (std::popcount(mask) < 4) {
        error = "a conntrack mark mask needs at least 4 bits (two directions and a generation)";
        return std::nullopt;
    }
    MarkLayout l;
    l.mask_ = mask;
    l.out_ = mask & -mask;
    uint32_t rest = mask & ~l.out_;
    l.in_ = rest & -rest;
    l.generation_mask_ = rest & ~l.in_;
    // More buys nothing (a generation is cleared before it comes back) and costs a flag each.
    l.generations_ = 1u << std::min(std::popcount(l.generation_mask_), 8);
    return l;
}

uint32_t MarkLayout::generation_bits(uint32_t generation) const {
    uint32_t out = 0;
    for (uint32_t m = generation_mask_; m && generation; m &= m - 1, generation >>= 1)
        if (generation & 1) out |= m & -m;
    return out;
}

uint32_t MarkLayout::generation_of(uint32_t mark) const {
    uint32_t g = 0, bit = 1;
    for (uint32_t m = generation_mask_; m; m &= m - 1, bit <<= 1)
        if (mark & (m & -m)) g |= bit;
    return g;
}

// ---------------------------------------------------------------------------------------------
// The kernel's side

std::unique_ptr<KernelMarks> KernelMarks::open(std::string& error) {
    std::unique_ptr<KernelMarks> k(new KernelMarks());
    k->ct_ = open_netfilter(error);
    if (!k->ct_) return nullptr;
    k->nft_ = open_netfilter(error);
    if (!k->nft_) return nullptr;
    timeval tv{2, 0};  // the kernel answers a set change at once; never hang on a lost answer
    setsockopt(mnl_socket_get_fd(k->nft_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return k;
}

KernelMarks::~KernelMarks() {
    if (ct_) mnl_socket_close(ct_);
    if (nft_) mnl_socket_close(nft_);
}

void KernelMarks::write(const net::Connection& f, uint32_t value, uint32_t mask) {
    char buf[256];
    const net::ConnKey& t = f;
    nlmsghdr* nlh = put_nfnl(buf, (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW, 0, t.v6 ? AF_INET6 : AF_INET, 0, 0);
    if (f.outbound())
        put_tuple(nlh, t.v6, t.protocol, t.local.data(), t.remote.data(), t.local_port, t.remote_port);
    else
        put_tuple(nlh, t.v6, t.protocol, t.remote.data(), t.local.data(), t.remote_port, t.local_port);
    mnl_attr_put_u32(nlh, CTA_MARK, htonl(value));
    mnl_attr_put_u32(nlh, CTA_MARK_MASK, htonl(mask));
    std::lock_guard lk(ct_mu_);
    if (mnl_socket_sendto(ct_, nlh, nlh->nlmsg_len) < 0) ++write_errors_;
    drain_locked();
}

// Refusals come back even unasked; read them so they never fill the socket.
void KernelMarks::drain_locked() {
    char buf[8192];
    for (;;) {
        ssize_t n = recv(mnl_socket_get_fd(ct_), buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) return;
        int len = (int)n;
        for (auto* nlh = (const nlmsghdr*)buf; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
            if (nlh->nlmsg_type != NLMSG_ERROR) continue;
            auto* err = (const nlmsgerr*)mnl_nlmsg_get_payload(nlh);
            if (err->error != 0) ++write_errors_;
        }
    }
}

uint64_t KernelMarks::write_errors() {
    std::lock_guard lk(ct_mu_);
    drain_locked();
    return write_errors_;
}

std::string KernelMarks::clear(uint32_t mask, std::optional<uint32_t> only, uint32_t match) {
    std::vector<DumpedMark> marks;
    {
        nfct_handle* h = nfct_open(CONNTRACK, 0);
        if (!h) return why("opening the connection table");
        nfct_callback_register(h, NFCT_T_ALL, collect_mark, &marks);
        uint32_t family = AF_UNSPEC;
        int rc = nfct_query(h, NFCT_Q_DUMP, &family);
        int saved = errno;
        nfct_close(h);
        if (rc < 0) {
            errno = saved;
            return why("reading the connection table");
        }
    }
    // Many updates to a send: a generation of 10,000 connections is a few dozen sends, not 10,000.
    std::vector<char> buf(32768);
    size_t used = 0;
    auto send = [&]() -> std::string {
        if (used == 0) return {};
        std::lock_guard lk(ct_mu_);
        ssize_t n = mnl_socket_sendto(ct_, buf.data(), used);
        used = 0;
        // A connection gone meanwhile needs no clearing; only a send that fails is a failure.
        if (n < 0) return why("clearing connections' marks");
        drain_locked();
        return {};
    };
    for (const DumpedMark& m : marks) {
        if ((m.mark & mask) == 0) continue;
        if (only && (m.mark & match) != *only) continue;
        if (buf.size() - used < 256)
            if (std::string e = send(); !e.empty()) return e;
        nlmsghdr* nlh = put_nfnl(buf.data() + used, (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW, 0,
                                 m.v6 ? AF_INET6 : AF_INET, 0, 0);
        put_tuple(nlh, m.v6, m.protocol, m.src.data(), m.dst.data(), m.sport, m.dport);
        mnl_attr_put_u32(nlh, CTA_MARK, 0);
        mnl_attr_put_u32(nlh, CTA_MARK_MASK, htonl(mask));
        used += NLMSG_ALIGN(nlh->nlmsg_len);
    }
    return send();
}

std::string KernelMarks::set_elements(const std::vector<BypassSet>& sets, const std::vector<uint32_t>& elements) {
    std::lock_guard lk(nft_mu_);
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    size_t used = 0;
    uint32_t first = seq_;
    int acks = 0;
    auto next = [&]() { return buf.data() + used; };
    auto done = [&](nlmsghdr* nlh) { used += NLMSG_ALIGN(nlh->nlmsg_len); };
    done(put_nfnl(next(), NFNL_MSG_BATCH_BEGIN, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES, seq_++));
    for (const BypassSet& s : sets) {
        // No elements named: the set is flushed.
        nlmsghdr* del =
            put_nfnl(next(), (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_DELSETELEM, NLM_F_ACK, s.family, 0, seq_++);
        mnl_attr_put_strz(del, NFTA_SET_ELEM_LIST_TABLE, s.table.c_str());
        mnl_attr_put_strz(del, NFTA_SET_ELEM_LIST_SET, kBypassSet);
        done(del);
        ++acks;
        if (elements.empty()) continue;
        nlmsghdr* add = put_nfnl(next(), (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM, NLM_F_CREATE | NLM_F_ACK,
                                 s.family, 0, seq_++);
        mnl_attr_put_strz(add, NFTA_SET_ELEM_LIST_TABLE, s.table.c_str());
        mnl_attr_put_strz(add, NFTA_SET_ELEM_LIST_SET, kBypassSet);
        nlattr* list = mnl_attr_nest_start(add, NFTA_SET_ELEM_LIST_ELEMENTS);
        for (uint32_t e : elements) {
            nlattr* elem = mnl_attr_nest_start(add, NFTA_LIST_ELEM);
            nlattr* key = mnl_attr_nest_start(add, NFTA_SET_ELEM_KEY);
            mnl_attr_put(add, NFTA_DATA_VALUE, sizeof e, &e);  // marks are compared in host order
            mnl_attr_nest_end(add, key);
            mnl_attr_nest_end(add, elem);
        }
        mnl_attr_nest_end(add, list);
        done(add);
        ++acks;
    }
    done(put_nfnl(next(), NFNL_MSG_BATCH_END, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES, seq_++));
    if (mnl_socket_sendto(nft_, buf.data(), used) < 0) return why("sending the set change");
    std::string error;
    while (acks > 0) {
        char in[MNL_SOCKET_BUFFER_SIZE];
        ssize_t n = mnl_socket_recvfrom(nft_, in, sizeof in);
        if (n < 0) return why("reading the set change's answer");
        int len = (int)n;
        for (auto* nlh = (const nlmsghdr*)in; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
            if (nlh->nlmsg_type != NLMSG_ERROR || nlh->nlmsg_seq < first || nlh->nlmsg_seq >= seq_) continue;
            --acks;
            auto* err = (const nlmsgerr*)mnl_nlmsg_get_payload(nlh);
            if (err->error != 0 && error.empty())
                error = std::string("the kernel refused the set change: ") + std::strerror(-err->error);
        }
        // A refused message aborts the whole batch; the rest get no answer.
        if (!error.empty()) return error;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Decisions and the generation

std::unique_ptr<FastPath> FastPath::start(const FastPathOptions& options, std::string& error) {
    std::unique_ptr<FastPath> fp(new FastPath());
    fp->options_ = options;
    auto layout = MarkLayout::of(options.ct_mark_mask, error);
    if (!layout) return nullptr;
    fp->layout_ = *layout;
    std::string why_not;
    fp->kernel_ = KernelMarks::open(why_not);
    if (!fp->kernel_) {
        error = "opening the kernel's tables: " + why_not;
        return nullptr;
    }
    // A previous run's marks may name any generation, this run's first among them.
    if (std::string e = fp->kernel_->clear(fp->layout_.mask()); !e.empty()) {
        error = "clearing the marks a previous run left: " + e;
        return nullptr;
    }
    fp->used_ = std::vector<std::atomic<bool>>(fp->layout_.generations());
    fp->writing_ = std::vector<std::atomic<uint32_t>>(fp->layout_.generations());
    fp->bypassed_in_ = std::vector<bool>(2 * fp->layout_.generations());
    FastPath* self = fp.get();
    fwp::set_filter_change_observer([self](const fwp::FilterChange& c) { self->filters_changed(c); });
    {
        std::lock_guard lk(fp->flip_mu_);
        if (std::string e = fp->make_current(0); !e.empty()) {
            fwp::set_filter_change_observer(nullptr);
            error = "making the first generation current: " + e;
            return nullptr;
        }
    }
    fp->clearer_ = std::thread([self] { self->clearer(); });
    return fp;
}

FastPath::~FastPath() {
    fwp::set_filter_change_observer(nullptr);
    {
        std::lock_guard lk(clear_mu_);
        stopping_ = true;
    }
    clear_cv_.notify_all();
    if (clearer_.joinable()) clearer_.join();
}

// Caller holds flip_mu_.
std::string FastPath::make_current(uint32_t generation) {
    generation_.store(generation, std::memory_order_seq_cst);
    uint32_t bits = layout_.generation_bits(generation);
    std::string e = kernel_->set_elements(options_.sets, {bits | layout_.out_bit(), bits | layout_.in_bit()});
    {
        std::lock_guard lk(mu_);
        ++counters_.generation_moves;
        if (!e.empty()) ++counters_.generation_errors;
    }
    if (e.empty()) return e;
    // Whatever the sets hold now may be stale: nothing passes until a move succeeds.
    if (std::string again = kernel_->set_elements(options_.sets, {}); !again.empty()) e += "; emptying them: " + again;
    if (options_.log) options_.log("mirlts-host: fast path: " + e);
    return e;
}

namespace {

// Which directions a filter at `layer` decides: 1 outbound, 2 inbound, 3 both (a layer this code
// does not know is taken to reach both).
unsigned directions_of(UINT16 layer) {
    switch (layer) {
        case FWPS_LAYER_OUTBOUND_TRANSPORT_V4:
        case FWPS_LAYER_OUTBOUND_TRANSPORT_V6:
            return 1;
        case FWPS_LAYER_INBOUND_TRANSPORT_V4:
        case FWPS_LAYER_INBOUND_TRANSPORT_V6:
            return 2;
        default:
            return 3;
    }
}

}  // namespace

void FastPath::filters_changed(const fwp::FilterChange& change) {
    if (!change.added) return;
    std::lock_guard flip(flip_mu_);
    uint32_t n = layout_.generations();
    uint32_t current = generation_.load();
    {
        // A direction is decided under mu_ whole, engine query included, and flagged there when it
        // leaves the queue: when the add's direction is not flagged here, any decision still to
        // come sees the new filter, so nothing bypassed can have missed it.
        std::lock_guard lk(mu_);
        unsigned dirs = directions_of(change.layer_id);
        bool withdraw = ((dirs & 1) && bypassed_in_[2 * current]) || ((dirs & 2) && bypassed_in_[2 * current + 1]);
        if (!withdraw) return;
    }
    uint32_t next = (current + 1) % n;
    {
        std::unique_lock lk(clear_mu_);
        clear_cv_.wait(lk, [&] { return clearing_ != next; });
        std::erase(to_clear_, next);
    }
    // Not cleared since it was left (moves came faster than the clearer): clear it now, before it
    // counts again.
    if (used_[next].load()) clear_generation(next);
    make_current(next);
    // Cleared in the background from now, long before it comes round again.
    {
        std::lock_guard lk(clear_mu_);
        to_clear_.push_back(current);
    }
    clear_cv_.notify_all();
}

// Not the current generation: no new mark takes it, so once the ones on their way are sent, a
// clear after them finds them all. A mark sent later set the flag again, and the move to it clears.
void FastPath::clear_generation(uint32_t g) {
    {
        // Not current: nothing decides in it until it comes back, cleared.
        std::lock_guard lk(mu_);
        bypassed_in_[2 * g] = bypassed_in_[2 * g + 1] = false;
    }
    if (!used_[g].exchange(false)) return;
    while (writing_[g].load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    if (std::string e = kernel_->clear(layout_.mask(), layout_.generation_bits(g), layout_.generation_mask());
        !e.empty()) {
        used_[g].store(true);  // the move to it clears again
        if (options_.log) options_.log("mirlts-host: fast path: " + e);
    }
}

void FastPath::rules_restored() {
    std::lock_guard flip(flip_mu_);
    make_current(generation_.load());
}

void FastPath::clearer() {
    std::unique_lock lk(clear_mu_);
    for (;;) {
        clear_cv_.wait(lk, [&] { return stopping_ || !to_clear_.empty(); });
        if (stopping_) return;
        uint32_t g = to_clear_.front();
        to_clear_.erase(to_clear_.begin());
        clearing_ = g;
        lk.unlock();
        clear_generation(g);
        lk.lock();
        clearing_.reset();
        clear_cv_.notify_all();
    }
}

void FastPath::accepted(const net::Connection& flow, const FWPS_INCOMING_VALUES0& values) {
    uint32_t value, generation;
    {
        std::lock_guard lk(mu_);
        // The kernel's generation first: a decision is only ever written with a generation that was
        // current before the engine was asked, so a filter added since never meets a valid mark.
        generation = generation_.load(std::memory_order_seq_cst);
        uint64_t filters = fwp::transport_filter_generation();
        if (decisions_.size() >= kMaxDecisions) decisions_.clear();
        Decision& d = decisions_[flow.key()];
        if (d.filters != filters || d.generation != generation) d = Decision{filters, generation};
        int8_t& dir = flow.outbound() ? d.out : d.in;
        if (dir < 0) {
            dir = fwp::may_match(values, options_.dormant) ? 0 : 1;
            // Before mu_ is let go: an add the query did not see finds the flag and moves.
            if (dir == 1) bypassed_in_[2 * generation + (flow.outbound() ? 0 : 1)] = true;
            ++counters_.decided;
            counters_.bypassed += (uint64_t)dir;
        }
        if (dir == 0) return;
        value = layout_.generation_bits(generation) | (d.out == 1 ? layout_.out_bit() : 0) |
                (d.in == 1 ? layout_.in_bit() : 0);
        auto now = std::chrono::steady_clock::now();
        if (value == d.written && now - d.written_at < kRewriteAfter) return;
        d.written = value;
        d.written_at = now;
        ++counters_.marks_written;
        // In this order: a clear that took the flag away then waits for this mark.
        writing_[generation].fetch_add(1);
        used_[generation].store(true);
    }
    kernel_->write(flow, value, layout_.mask());
    writing_[generation].fetch_sub(1);
}

FastPath::Counters FastPath::counters() const {
    std::lock_guard lk(mu_);
    Counters c = counters_;
    c.mark_errors = kernel_->write_errors();
    return c;
}

}  // namespace mirlts::linuxhost
