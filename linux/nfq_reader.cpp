// The netfilter queue through libmnl and libnetfilter_queue's message helpers.
#include "linux/nfq_reader.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace mirlts::linuxhost {

namespace {

// Attributes newer than libnetfilter_queue's own copy of the kernel header (it stops at
// NFQA_SECCTX, and its parser skips what lies beyond): numbers as the kernel defines them.
constexpr uint16_t kAttrVlan = 19;      // NFQA_VLAN, nested
constexpr uint16_t kAttrVlanTci = 2;    // NFQA_VLAN_TCI
constexpr uint16_t kAttrPriority = 21;  // NFQA_PRIORITY, skb->priority both ways

// One receive() takes at most 64 datagrams, each into its own 8192-byte slot, which makes rx_ 512
// KiB. A slot has to hold a whole message: the copied packet start plus its attributes. Raising
// copy_range towards the slot size therefore means raising this too.
constexpr size_t kSlots = 64;
constexpr size_t kSlotBytes = 8192;
constexpr size_t kTxBytes = 64 * 1024;

std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

uint16_t attr_type(const nlattr* a) { return a->nla_type & NLA_TYPE_MASK; }
uint32_t attr_u32(const nlattr* a) {
    uint32_t v;
    std::memcpy(&v, mnl_attr_get_payload(a), sizeof v);
    return ntohl(v);
}

// Where each 32-bit attribute of a queued packet goes.
uint32_t* u32_field(QueuedPacket& q, uint16_t type) {
    switch (type) {
        case NFQA_CAP_LEN:
            return &q.length;
        case NFQA_IFINDEX_INDEV:
            return &q.indev;
        case NFQA_IFINDEX_OUTDEV:
            return &q.outdev;
        case NFQA_SKB_INFO:
            return &q.skb_info;
        case kAttrPriority:
            return &q.skb_priority;
        case NFQA_MARK:
            return &q.mark;
        default:
            return nullptr;
    }
}

// The most one verdict takes: its header, the verdict and a priority.
constexpr size_t kMaxVerdictBytes = MNL_ALIGN(sizeof(nlmsghdr)) + MNL_ALIGN(sizeof(nfgenmsg)) + MNL_ATTR_HDRLEN +
                                    MNL_ALIGN(sizeof(nfqnl_msg_verdict_hdr)) +
                                    2 * (MNL_ATTR_HDRLEN + MNL_ALIGN(sizeof(uint32_t)));

// A queued packet's attributes, each checked for the length it is read with. False without the
// packet header.
bool parse_packet(const nlmsghdr* nlh, QueuedPacket& q) {
    bool header = false;
    // (libmnl's iteration macros convert from void*, which C++ refuses; the same walk.)
    auto* tail = (const char*)mnl_nlmsg_get_payload_tail(nlh);
    for (auto* a = (const nlattr*)mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg));
         mnl_attr_ok(a, (int)(tail - (const char*)a)); a = mnl_attr_next(a)) {
        uint16_t size = mnl_attr_get_payload_len(a);
        switch (attr_type(a)) {
            case NFQA_PACKET_HDR:
                if (size >= sizeof(nfqnl_msg_packet_hdr)) {
                    auto* ph = (const nfqnl_msg_packet_hdr*)mnl_attr_get_payload(a);
                    q.id = ntohl(ph->packet_id);
                    q.hw_protocol = ntohs(ph->hw_protocol);
                    q.hook = ph->hook;
                    header = true;
                }
                break;
            case NFQA_PAYLOAD:
                q.bytes = {(const uint8_t*)mnl_attr_get_payload(a), size};
                break;
            case kAttrVlan: {
                auto* end = (const char*)mnl_attr_get_payload(a) + size;
                for (auto* v = (const nlattr*)mnl_attr_get_payload(a); mnl_attr_ok(v, (int)(end - (const char*)v));
                     v = mnl_attr_next(v)) {
                    if (attr_type(v) == kAttrVlanTci && mnl_attr_get_payload_len(v) >= 2)
                        q.vlan_tci = ntohs(mnl_attr_get_u16(v));
                }
                break;
            }
            default:
                if (uint32_t* field = u32_field(q, attr_type(a)); field && size >= 4) *field = attr_u32(a);
                break;
        }
    }
    if (!header) return false;
    // Without a capture length the packet was copied whole.
    if (!q.length) q.length = (uint32_t)q.bytes.size();
    return true;
}

}  // namespace

struct QueueReader::Slots {
    std::vector<char> bytes = std::vector<char>(kSlots * kSlotBytes);
    mmsghdr msgs[kSlots] = {};
    iovec iov[kSlots] = {};
    Slots() {
        for (size_t i = 0; i < kSlots; ++i) {
            iov[i] = {bytes.data() + i * kSlotBytes, kSlotBytes};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

std::unique_ptr<QueueReader> QueueReader::open(const QueueOptions& options, std::string& error) {
    std::unique_ptr<QueueReader> r(new QueueReader());
    r->queue_ = options.queue;
    r->nl_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!r->nl_) {
        error = why("netlink socket");
        return nullptr;
    }
    if (mnl_socket_bind(r->nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
        error = why("netlink bind");
        return nullptr;
    }
    r->portid_ = mnl_socket_get_portid(r->nl_);
    int size = (int)options.receive_buffer;
    // Beyond the system's limit needs the privileged form; either one is only an improvement.
    if (setsockopt(mnl_socket_get_fd(r->nl_), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) < 0)
        setsockopt(mnl_socket_get_fd(r->nl_), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (!r->configure(options, error)) return nullptr;
    r->stats_fd_ = ::open("/proc/thread-self/net/netfilter/nfnetlink_queue", O_RDONLY | O_CLOEXEC);
    r->slots_ = std::make_unique<Slots>();
    r->packets_.reserve(kSlots);
    r->tx_.resize(kTxBytes);
    return r;
}

bool QueueReader::configure(const QueueOptions& options, std::string& error) {
    auto request = [&](nlmsghdr* nlh, const char* what) {
        nlh->nlmsg_flags |= NLM_F_ACK;
        static uint32_t seq = 1;
        nlh->nlmsg_seq = seq++;
        if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) {
            error = why(what);
            return false;
        }
        char buf[MNL_SOCKET_BUFFER_SIZE];
        ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof(buf));
        if (n < 0 || mnl_cb_run(buf, (size_t)n, nlh->nlmsg_seq, portid_, nullptr, nullptr) < 0) {
            error = why(what);
            return false;
        }
        return true;
    };
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, options.queue);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
    if (!request(nlh, "binding the queue")) return false;

    nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, options.queue);
    if (options.metadata_only)
        nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_META, 0);
    else
        nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, (int)options.copy_range);
    nfq_nlmsg_cfg_put_qmaxlen(nlh, options.maxlen);
    // Fail-open: a packet that finds the queue full passes instead of being dropped. GSO: the
    // kernel hands over unsegmented super-packets instead of segmenting them for us.
    uint32_t flags = htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO);
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, flags);
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, flags);
    return request(nlh, "setting the queue's copy range, length and flags");
}

QueueReader::~QueueReader() {
    if (!nl_) return;
    flush();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue_);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_UNBIND);
    mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len);
    mnl_socket_close(nl_);
    if (stats_fd_ >= 0) close(stats_fd_);
}

std::optional<KernelQueueStats> QueueReader::kernel_stats() const {
    if (stats_fd_ < 0) return std::nullopt;
    char buf[4096];
    ssize_t n = pread(stats_fd_, buf, sizeof(buf) - 1, 0);
    if (n <= 0) return std::nullopt;
    buf[n] = 0;
    for (char* line = buf; line && *line;) {
        char* end = std::strchr(line, '\n');
        if (end) *end = 0;
        unsigned number, portid, total, mode, range, dropped, user_dropped, sequence;
        if (std::sscanf(line, "%u %u %u %u %u %u %u %u", &number, &portid, &total, &mode, &range, &dropped,
                        &user_dropped, &sequence) == 8 &&
            number == queue_ && portid == portid_)
            return KernelQueueStats{total, dropped, user_dropped, sequence};
        line = end ? end + 1 : nullptr;
    }
    return std::nullopt;
}

int QueueReader::fd() const { return mnl_socket_get_fd(nl_); }

int QueueReader::receive(int timeout_ms, const std::function<void(const QueuedPacket&)>& fn, std::string& error) {
    pollfd p{fd(), POLLIN, 0};
    int ready = timeout_ms == kReadable ? 1 : poll(&p, 1, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) return 0;
        error = why("waiting for packets");
        return -1;
    }
    if (ready == 0) return 0;

    int got = recvmmsg(fd(), slots_->msgs, kSlots, MSG_DONTWAIT, nullptr);
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) return 0;
        if (errno == ENOBUFS) {
            ++overruns_;
            return 0;
        }
        error = why("reading packets");
        return -1;
    }
    packets_.clear();
    uint64_t errors = 0;
    for (int i = 0; i < got; ++i) {
        const char* buf = slots_->bytes.data() + (size_t)i * kSlotBytes;
        int len = (int)slots_->msgs[i].msg_len;
        for (auto* nlh = (const nlmsghdr*)buf; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
            if (nlh->nlmsg_type == NLMSG_ERROR) {
                // Errors come back only for verdicts the kernel could not apply (an id it no
                // longer holds): count them.
                ++errors;
                continue;
            }
            if (nlh->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) continue;
            QueuedPacket q;
            if (!parse_packet(nlh, q)) continue;
            packets_.push_back(q);
        }
    }
    {
        std::lock_guard lk(tx_mu_);
        verdict_errors_ += errors;
        round_.clear();
        for (const QueuedPacket& q : packets_) {
            uint64_t id = widen(q.id);
            // Ids run on by one per packet the queue accepted; a gap is a packet the kernel
            // could not hand to this socket and let pass (fail-open).
            if (last_id_ && id > last_id_ + 1) missed_ += id - last_id_ - 1;
            if (id > last_id_) last_id_ = id;
            round_.push_back(id);
        }
        received_ += packets_.size();
        round_given_.assign(round_.size(), false);
        round_next_ = 0;
    }
    for (const QueuedPacket& q : packets_) fn(q);
    {
        std::lock_guard lk(tx_mu_);
        for (size_t i = 0; i < round_.size(); ++i)
            if (!round_given_[i]) waiting_.add(round_[i]);
        round_.clear();
        round_given_.clear();
        round_next_ = 0;
        send_locked();
    }
    return (int)packets_.size();
}

void QueueReader::verdict(uint32_t id, bool accept, std::optional<uint32_t> priority, bool now,
                          std::optional<uint32_t> mark) {
    std::lock_guard lk(tx_mu_);
    bool prio = accept && priority.has_value();
    add_pending_locked(Pending{widen(id), accept ? (uint32_t)NF_ACCEPT : (uint32_t)NF_DROP, prio, mark.has_value(),
                               priority.value_or(0), mark.value_or(0)},
                       now);
}

void QueueReader::requeue(uint32_t id, uint16_t to, uint32_t mark) {
    std::lock_guard lk(tx_mu_);
    uint32_t v = NF_QUEUE | ((uint32_t)to << NF_VERDICT_QBITS) | NF_VERDICT_FLAG_QUEUE_BYPASS;
    add_pending_locked(Pending{widen(id), v, false, true, 0, mark}, false);
}

void QueueReader::add_pending_locked(const Pending& p, bool now) {
    given_locked(p.id);
    pending_.push_back(p);
    if (now || (pending_.size() + 1) * kMaxVerdictBytes > tx_.size()) send_locked();
}

void QueueReader::given_locked(uint64_t id) {
    // The packet thread gives the round's verdicts mostly in order: the one after the last is tried first.
    if (round_next_ < round_.size() && round_[round_next_] == id) {
        round_given_[round_next_++] = true;
        return;
    }
    auto at = std::lower_bound(round_.begin(), round_.end(), id);
    if (at != round_.end() && *at == id) {
        round_next_ = (size_t)(at - round_.begin());
        round_given_[round_next_++] = true;
    } else
        waiting_.remove(id);
}

void QueueReader::WaitingIds::add(uint64_t id) {
    auto at = std::lower_bound(ids_.begin(), ids_.end(), id, [](uint64_t e, uint64_t v) { return (e & ~kGone) < v; });
    if (at != ids_.end() && (*at & ~kGone) == id) {
        if (*at & kGone) --gone_;
        *at = id;
    } else
        ids_.insert(at, id);  // at the end but for an id the kernel handed out again
}

void QueueReader::WaitingIds::remove(uint64_t id) {
    auto at = std::lower_bound(ids_.begin(), ids_.end(), id, [](uint64_t e, uint64_t v) { return (e & ~kGone) < v; });
    if (at == ids_.end() || *at != id) return;
    *at |= kGone;
    ++gone_;
    auto gone = [](uint64_t e) { return (e & kGone) != 0; };
    for (; !ids_.empty() && gone(ids_.front()); --gone_) ids_.pop_front();
    for (; !ids_.empty() && gone(ids_.back()); --gone_) ids_.pop_back();
    if (gone_ > 64 && gone_ * 2 > ids_.size()) {
        ids_.erase(std::remove_if(ids_.begin(), ids_.end(), gone), ids_.end());
        gone_ = 0;
    }
}

uint64_t QueueReader::lowest_waiting_locked() const {
    uint64_t lowest = waiting_.lowest();
    for (size_t i = 0; i < round_.size() && round_[i] < lowest; ++i)
        if (!round_given_[i]) return round_[i];
    return lowest;
}

void QueueReader::flush() {
    std::lock_guard lk(tx_mu_);
    send_locked();
}

// The kernel applies the messages of one send in order, and a batch verdict for id N reaches every
// packet it still holds up to N. So a run of alike verdicts goes as one batch when neither a packet
// still waiting nor a later verdict of this send has an id up to the run's highest.
void QueueReader::send_locked() {
    size_t n = pending_.size();
    if (!n) return;
    uint64_t waiting = lowest_waiting_locked();
    // later[i]: the lowest id among the verdicts from i on.
    std::vector<uint64_t>& later = later_;
    later.resize(n + 1);
    later[n] = UINT64_MAX;
    for (size_t i = n; i-- > 0;) later[i] = std::min(later[i + 1], pending_[i].id);
    size_t used = 0;
    auto put = [&](uint16_t type, const Pending& v, uint64_t id) {
        nlmsghdr* nlh = nfq_nlmsg_put(tx_.data() + used, type, queue_);
        nfq_nlmsg_verdict_put(nlh, (int)(uint32_t)id, (int)v.verdict);
        // libnetfilter_queue has no helper for the priority a verdict sets.
        if (v.has_priority) mnl_attr_put_u32(nlh, kAttrPriority, htonl(v.priority));
        if (v.has_mark) nfq_nlmsg_verdict_put_mark(nlh, v.mark);
        used += MNL_ALIGN(nlh->nlmsg_len);
    };
    auto alike = [](const Pending& a, const Pending& b) {
        return a.verdict == b.verdict && a.has_priority == b.has_priority && a.priority == b.priority &&
               a.has_mark == b.has_mark && a.mark == b.mark;
    };
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        uint64_t highest = pending_[i].id;
        while (j < n && alike(pending_[i], pending_[j])) highest = std::max(highest, pending_[j++].id);
        if (j - i > 1 && highest < waiting && highest < later[j]) {
            put(NFQNL_MSG_VERDICT_BATCH, pending_[i], highest);
        } else {
            j = i + 1;
            put(NFQNL_MSG_VERDICT, pending_[i], pending_[i].id);
        }
        i = j;
    }
    pending_.clear();
    if (mnl_socket_sendto(nl_, tx_.data(), used) < 0) ++verdict_errors_;
}

uint64_t QueueReader::missed() const {
    std::lock_guard lk(tx_mu_);
    return missed_;
}
uint64_t QueueReader::overruns() const { return overruns_; }
uint64_t QueueReader::received() const {
    std::lock_guard lk(tx_mu_);
    return received_;
}
uint64_t QueueReader::verdict_errors() const {
    std::lock_guard lk(tx_mu_);
    return verdict_errors_;
}

}  // namespace mirlts::linuxhost
