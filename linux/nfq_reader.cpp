// The netfilter queue through libmnl and libnetfilter_queue's message helpers.
#include "linux/nfq_reader.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libnetfilter_queue/libnetfilter_queue.h>
}

namespace mirlts::linuxhost {

namespace {

// Attributes newer than libnetfilter_queue's own copy of the kernel header (it stops at
// NFQA_SECCTX, and its parser skips what lies beyond): numbers as the kernel defines them.
constexpr uint16_t kAttrVlan = 19;  // NFQA_VLAN, nested
constexpr uint16_t kAttrVlanTci = 2;  // NFQA_VLAN_TCI
constexpr uint16_t kAttrPriority = 21;  // NFQA_PRIORITY, skb->priority both ways

// One receive() takes at most 64 datagrams, each into its own 8192-byte slot, which makes rx_ 512
// KiB. A slot has to hold a whole message: the copied packet start plus its attributes. Raising
// copy_range towards the slot size therefore means raising this too.
constexpr size_t kSlots = 64;
constexpr size_t kSlotBytes = 8192;
constexpr size_t kTxBytes = 64 * 1024;

std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// A failed step simply returns null: destroying the half-built reader sends the unbind and closes
// the socket if there is one. The error text is built before that, because the clean-up may change
// errno.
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
    r->rx_.resize(kSlots * kSlotBytes);
    r->tx_.resize(kTxBytes);
    return r;
}

bool QueueReader::configure(const QueueOptions& options, std::string& error) {
    // Sends one configuration message and waits for the kernel's answer. NLM_F_ACK makes success
    // produce a reply as well, and mnl_cb_run returns a negative value with errno set when the
    // kernel refused, so why() gives the kernel's reason.
    auto request = [&](nlmsghdr* nlh, const char* what) {
        nlh->nlmsg_flags |= NLM_F_ACK;
        static uint32_t seq = 1;
        nlh->nlmsg_seq = seq++;
        if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) {
            error = why(what);
            return false;
        }
        // The reply needs its own buffer: nlh points into the outer one, and its sequence number
        // is still read below to match the answer.
        char buf[MNL_SOCKET_BUFFER_SIZE];
        ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof(buf));
        if (n < 0 || mnl_cb_run(buf, (size_t)n, nlh->nlmsg_seq, portid_, nullptr, nullptr) < 0) {
            error = why(what);
            return false;
        }
        return true;
    };
    char buf[MNL_SOCKET_BUFFER_SIZE];
    // Binding is a request of its own because the kernel refuses parameters for a queue that does
    // not exist yet.
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, options.queue);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
    if (!request(nlh, "binding the queue")) return false;

    nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, options.queue);
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, (int)options.copy_range);
    nfq_nlmsg_cfg_put_qmaxlen(nlh, options.maxlen);
    // Fail-open: a packet that finds the queue full passes instead of being dropped. GSO: the
    // kernel hands over unsegmented super-packets instead of segmenting them for us.
    uint32_t flags = htonl(NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_GSO);
    // The mask names the flag bits to change and the flags give their new values. The same value
    // in both switches these two on and leaves the others as they were.
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, flags);
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, flags);
    return request(nlh, "setting the queue's copy range, length and flags");
}

// Queued verdicts must go out before the unbind, since afterwards their ids mean nothing to the
// kernel. No acknowledgement is requested, so a failed unbind goes unnoticed here; closing the
// socket follows either way.
QueueReader::~QueueReader() {
    if (!nl_) return;
    flush();
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue_);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_UNBIND);
    mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len);
    mnl_socket_close(nl_);
}

int QueueReader::fd() const { return mnl_socket_get_fd(nl_); }

// One call makes one poll and one recvmmsg; datagrams beyond the 64 slots keep the socket readable
// for the next call. `fn` runs on the calling thread without tx_mu_ held, so it may call
// verdict(). The bytes it gets point into rx_, which the next call overwrites.
int QueueReader::receive(int timeout_ms, const std::function<void(const QueuedPacket&)>& fn, std::string& error) {
    pollfd p{fd(), POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) return 0;
        error = why("waiting for packets");
        return -1;
    }
    if (ready == 0) return 0;

    mmsghdr msgs[kSlots];
    iovec iov[kSlots];
    std::memset(msgs, 0, sizeof(msgs));
    for (size_t i = 0; i < kSlots; ++i) {
        iov[i].iov_base = rx_.data() + i * kSlotBytes;
        iov[i].iov_len = kSlotBytes;
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT keeps the timeout with poll() alone: if nothing can be read after all, this
    // returns EAGAIN instead of blocking.
    int got = recvmmsg(fd(), msgs, kSlots, MSG_DONTWAIT, nullptr);
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) return 0;
        // The kernel reports that it could not fit messages into the socket buffer. The socket
        // stays usable, so this counts as an empty read.
        if (errno == ENOBUFS) {
            ++overruns_;
            return 0;
        }
        error = why("reading packets");
        return -1;
    }
    int packets = 0;
    for (int i = 0; i < got; ++i) {
        const char* buf = rx_.data() + (size_t)i * kSlotBytes;
        int len = (int)msgs[i].msg_len;
        // A datagram may carry several netlink messages; mnl_nlmsg_next lowers `len` as it goes,
        // and mnl_nlmsg_ok ends the walk at a message that does not fit in what is left.
        for (auto* nlh = (const nlmsghdr*)buf; mnl_nlmsg_ok(nlh, len); nlh = mnl_nlmsg_next(nlh, &len)) {
            if (nlh->nlmsg_type == NLMSG_ERROR) {
                // Errors come back only for verdicts the kernel could not apply (an id it no
                // longer holds): count them.
                std::lock_guard lk(tx_mu_);
                ++verdict_errors_;
                continue;
            }
            // Netfilter message types carry the subsystem in the high byte and the message in the
            // low one. A message without the packet header is skipped below, as it has no id a
            // verdict could name.
            if (nlh->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) continue;
            nlattr* attr[NFQA_MAX + 1] = {};
            if (nfq_nlmsg_parse(nlh, attr) < 0 || !attr[NFQA_PACKET_HDR]) continue;
            auto* ph = (const nfqnl_msg_packet_hdr*)mnl_attr_get_payload(attr[NFQA_PACKET_HDR]);
            QueuedPacket q;
            q.id = ntohl(ph->packet_id);
            q.hw_protocol = ntohs(ph->hw_protocol);
            q.hook = ph->hook;
            if (attr[NFQA_PAYLOAD])
                q.bytes = {(const uint8_t*)mnl_attr_get_payload(attr[NFQA_PAYLOAD]), mnl_attr_get_payload_len(attr[NFQA_PAYLOAD])};
            // The kernel adds NFQA_CAP_LEN when it cut the copy short. With a copy range of 256, a
            // 1500-byte packet gives 256 bytes and a length of 1500; a 60-byte packet has no such
            // attribute, and its copied size is its length.
            q.length = attr[NFQA_CAP_LEN] ? ntohl(mnl_attr_get_u32(attr[NFQA_CAP_LEN])) : (uint32_t)q.bytes.size();
            if (attr[NFQA_IFINDEX_INDEV]) q.indev = ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_INDEV]));
            if (attr[NFQA_IFINDEX_OUTDEV]) q.outdev = ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_OUTDEV]));
            if (attr[NFQA_SKB_INFO]) q.skb_info = ntohl(mnl_attr_get_u32(attr[NFQA_SKB_INFO]));
            // (libmnl's iteration macros convert from void*, which C++ refuses; the same walk.)
            auto* tail = (const char*)mnl_nlmsg_get_payload_tail(nlh);
            for (auto* a = (const nlattr*)mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg));
                 mnl_attr_ok(a, (int)(tail - (const char*)a)); a = mnl_attr_next(a)) {
                uint16_t type = mnl_attr_get_type(a);
                // The library's parser has not checked these newer attributes, so their payload
                // length is tested here before it is read.
                if (type == kAttrPriority && mnl_attr_get_payload_len(a) >= 4) {
                    q.skb_priority = ntohl(mnl_attr_get_u32(a));
                } else if (type == kAttrVlan) {
                    auto* end = (const char*)mnl_attr_get_payload(a) + mnl_attr_get_payload_len(a);
                    for (auto* v = (const nlattr*)mnl_attr_get_payload(a); mnl_attr_ok(v, (int)(end - (const char*)v));
                         v = mnl_attr_next(v)) {
                        if (mnl_attr_get_type(v) == kAttrVlanTci && mnl_attr_get_payload_len(v) >= 2)
                            q.vlan_tci = ntohs(mnl_attr_get_u16(v));
                    }
                }
            }
            // Ids run on by one per packet the queue accepted; a gap is a packet the kernel
            // could not hand to this socket and let pass (fail-open).
            if (last_id_ && q.id > last_id_ + 1) missed_ += q.id - last_id_ - 1;
            // With last_id_ at 10, a packet with id 14 adds 3 to missed_. The first packet has
            // nothing to compare with and adds none, whatever its id.
            if (q.id > last_id_) last_id_ = q.id;
            ++packets;
            fn(q);
        }
    }
    // Sends the verdicts `fn` queued as one batch. A call that finds no packets returns before
    // this point, so a verdict from another thread that cannot wait for traffic needs `now` or
    // flush().
    flush();
    return packets;
}

void QueueReader::verdict(uint32_t id, bool accept, std::optional<uint32_t> priority, bool now) {
    std::lock_guard lk(tx_mu_);
    // 256 bytes is ample room for one verdict: netlink header 16, nfgenmsg 4, verdict attribute 12
    // and priority attribute 8 make 40. Adding attributes below must stay within it, because
    // nothing checks the space again.
    if (tx_used_ + 256 > tx_.size()) send_locked();
    nlmsghdr* nlh = nfq_nlmsg_put(tx_.data() + tx_used_, NFQNL_MSG_VERDICT, queue_);
    nfq_nlmsg_verdict_put(nlh, (int)id, accept ? NF_ACCEPT : NF_DROP);
    // libnetfilter_queue has no helper for the priority a verdict sets.
    if (accept && priority) mnl_attr_put_u32(nlh, kAttrPriority, htonl(*priority));
    // The next message must start on a netlink alignment boundary for the kernel to find it in the
    // batch.
    tx_used_ += MNL_ALIGN(nlh->nlmsg_len);
    if (now) send_locked();
}

void QueueReader::flush() {
    std::lock_guard lk(tx_mu_);
    send_locked();
}

// The caller holds tx_mu_. The buffer is emptied even when sending fails: the batch is not
// retried, and it counts as one error however many verdicts it held.
void QueueReader::send_locked() {
    if (!tx_used_) return;
    if (mnl_socket_sendto(nl_, tx_.data(), tx_used_) < 0) ++verdict_errors_;
    tx_used_ = 0;
}

// missed_ and overruns_ are written in receive() without a lock, so read them from the thread that
// calls it. verdict_errors_ can grow on any thread that sends, hence its lock.
uint64_t QueueReader::missed() const { return missed_; }
uint64_t QueueReader::overruns() const { return overruns_; }
uint64_t QueueReader::verdict_errors() const {
    std::lock_guard lk(tx_mu_);
    return verdict_errors_;
}

}  // namespace mirlts::linuxhost
