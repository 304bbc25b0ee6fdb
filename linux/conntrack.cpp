/*
 * Wraps the kernel's connection tracking through libnetfilter_conntrack and the nft and iptables
 * tools. Kernel entries, whether from a table dump or from the event socket, pass through the same
 * filter and conversion into CtEntry. local_view then turns an entry from its first packet's
 * direction into this host's view, using the interface addresses gathered by LocalAddresses. The
 * dump and the events use separate handles, so replies to one never mix with the other.
 */
#include "linux/conntrack.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "linux/rules.h"

namespace mirlts::linuxhost {

namespace {

bool run_ok(const std::vector<std::string>& argv, const std::string& input = {}) {
    return run_tool(argv, input).status == 0;
}

constexpr const char* kTools[] = {"iptables", "ip6tables"};

CtEntry entry_of(const nf_conntrack* ct) {
    CtEntry e;
    e.id = nfct_get_attr_u32(ct, ATTR_ID);
    e.v6 = nfct_get_attr_u8(ct, ATTR_L3PROTO) == AF_INET6;
    e.protocol = nfct_get_attr_u8(ct, ATTR_L4PROTO);
    // Only 4 bytes are copied for IPv4 and the rest stay zero, as in LocalAddresses, which
    // compares whole 16-byte arrays.
    size_t n = e.v6 ? 16 : 4;
    const void* src = nfct_get_attr(ct, e.v6 ? ATTR_IPV6_SRC : ATTR_IPV4_SRC);
    const void* dst = nfct_get_attr(ct, e.v6 ? ATTR_IPV6_DST : ATTR_IPV4_DST);
    if (src) std::memcpy(e.src.data(), src, n);
    if (dst) std::memcpy(e.dst.data(), dst, n);
    e.src_port = ntohs(nfct_get_attr_u16(ct, ATTR_PORT_SRC));
    e.dst_port = ntohs(nfct_get_attr_u16(ct, ATTR_PORT_DST));
    // An entry may come without a TCP state; tcp_state then stays 0.
    if (e.protocol == net::kProtoTcp && nfct_attr_is_set(ct, ATTR_TCP_STATE) > 0)
        e.tcp_state = nfct_get_attr_u8(ct, ATTR_TCP_STATE);
    return e;
}

bool tcp_or_udp(const nf_conntrack* ct) {
    uint8_t p = nfct_get_attr_u8(ct, ATTR_L4PROTO);
    return p == net::kProtoTcp || p == net::kProtoUdp;
}

int collect_entry(enum nf_conntrack_msg_type, struct nf_conntrack* ct, void* data) {
    if (tcp_or_udp(ct)) static_cast<std::vector<CtEntry>*>(data)->push_back(entry_of(ct));
    return NFCT_CB_CONTINUE;
}

using EventFn = std::function<void(CtEvent, const CtEntry&)>;

int pass_event(enum nf_conntrack_msg_type type, struct nf_conntrack* ct, void* data) {
    // Updates to existing entries are dropped here; only creation and destruction reach the
    // caller.
    if (tcp_or_udp(ct) && (type == NFCT_T_NEW || type == NFCT_T_DESTROY))
        (*static_cast<const EventFn*>(data))(type == NFCT_T_NEW ? CtEvent::New : CtEvent::Destroy, entry_of(ct));
    return NFCT_CB_CONTINUE;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Local addresses

LocalAddresses LocalAddresses::current(const std::vector<std::string>& interfaces) {
    LocalAddresses out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
        // Loopback is left out only by default; an interface list that names it brings its
        // addresses in.
        bool chosen = interfaces.empty()
                          ? !(a->ifa_flags & IFF_LOOPBACK)
                          : std::find(interfaces.begin(), interfaces.end(), a->ifa_name) != interfaces.end();
        if (!chosen) continue;
        std::array<uint8_t, 16> bytes{};
        bool v6 = a->ifa_addr->sa_family == AF_INET6;
        if (v6)
            std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
        else
            std::memcpy(bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
        out.add(v6, bytes);
    }
    freeifaddrs(list);
    return out;
}

void LocalAddresses::add(bool v6, const std::array<uint8_t, 16>& address) {
    if (!contains(v6, address)) addresses_.emplace_back(v6, address);
}

bool LocalAddresses::contains(bool v6, const std::array<uint8_t, 16>& address) const {
    return std::find(addresses_.begin(), addresses_.end(), std::make_pair(v6, address)) != addresses_.end();
}

std::optional<net::Connection> local_view(const CtEntry& e, const LocalAddresses& local) {
    net::Connection v;
    v.v6 = e.v6;
    v.protocol = e.protocol;
    if (local.contains(e.v6, e.src)) {
        v.direction = net::Direction::Out;
        v.local = e.src;
        v.remote = e.dst;
        v.local_port = e.src_port;
        v.remote_port = e.dst_port;
    } else if (local.contains(e.v6, e.dst)) {
        v.direction = net::Direction::In;
        v.local = e.dst;
        v.remote = e.src;
        v.local_port = e.dst_port;
        v.remote_port = e.src_port;
    } else {
        return std::nullopt;
    }
    return v;
}

// ---------------------------------------------------------------------------------------------
// The tracking rule

std::string TrackingRule::install() {
    // Loading the nft text over an existing table would append a second copy of the rule, and
    // iptables -N fails on a chain that exists.
    remove();
    std::string nft =
        std::string("table inet ") + kTable + " {\n  chain track {\n    ct state invalid counter return\n  }\n}\n";
    ToolResult r = run_tool({"nft", "-f", "-"}, nft);
    if (r.status == 0) return {};
    // Fallback without nft, which needs a chain in each family where one inet table covers both.
    // If either family fails, both are taken out again, so no half-installed rule remains.
    for (const char* tool : kTools) {
        if (!run_ok({tool, "-w", "-N", kChain}) ||
            !run_ok({tool, "-w", "-A", kChain, "-m", "conntrack", "--ctstate", "INVALID", "-j", "RETURN"})) {
            remove();
            return std::string("neither nft (") + (r.output.empty() ? "failed" : r.output) + ") nor " + tool +
                   " could add the connection-tracking rule";
        }
    }
    return {};
}

void TrackingRule::remove() {
    run_ok({"nft", "delete", "table", "inet", kTable});
    for (const char* tool : kTools) {
        // Flushed first, since iptables refuses to delete a chain that still holds rules.
        run_ok({tool, "-w", "-F", kChain});
        run_ok({tool, "-w", "-X", kChain});
    }
}

bool TrackingRule::installed() {
    if (run_ok({"nft", "list", "table", "inet", kTable})) return true;
    // The iptables form counts as installed only when both families have their chain.
    for (const char* tool : kTools)
        if (!run_ok({tool, "-w", "-S", kChain})) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The table and its events

Conntrack::Conntrack(Events events) {
    dump_ = nfct_open(CONNTRACK, 0);
    if (!dump_) throw std::system_error(errno, std::generic_category(), "connection tracking");
    // Destroy events are always subscribed to; new ones only when asked for.
    unsigned groups = NF_NETLINK_CONNTRACK_DESTROY | (events == kNewAndDestroy ? NF_NETLINK_CONNTRACK_NEW : 0u);
    events_ = nfct_open(CONNTRACK, groups);
    if (!events_) {
        // errno is saved before nfct_close can change it. The destructor does not run when a
        // constructor throws, so dump_ has to be closed here.
        int e = errno;
        nfct_close(dump_);
        throw std::system_error(e, std::generic_category(), "connection-tracking events");
    }
    int fd = nfct_fd(events_);
    // read_events relies on this: it reads until the socket would block, and a blocking socket
    // would hang it there.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A burst of short connections makes one or two events each; room for a few seconds of them.
    int size = 8 << 20;
    // The forced size may exceed the system's limit but needs CAP_NET_ADMIN; without it the plain
    // option is tried, which the kernel caps.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

Conntrack::~Conntrack() {
    nfct_close(events_);
    nfct_close(dump_);
}

std::vector<CtEntry> Conntrack::dump() {
    std::vector<CtEntry> out;
    nfct_callback_register(dump_, NFCT_T_ALL, collect_entry, &out);
    uint32_t family = AF_UNSPEC;
    nfct_query(dump_, NFCT_Q_DUMP, &family);
    // The callback holds a pointer to the local vector, so it must not stay registered past this
    // call.
    nfct_callback_unregister(dump_);
    return out;
}

int Conntrack::event_fd() const { return nfct_fd(events_); }

bool Conntrack::read_events(const std::function<void(CtEvent, const CtEntry&)>& each) {
    // The library takes a plain void pointer, hence the cast; pass_event restores the const before
    // calling. The caller's function is used only until the unregister below.
    nfct_callback_register(events_, NFCT_T_ALL, pass_event, const_cast<EventFn*>(&each));
    bool complete = true;
    for (;;) {
        if (nfct_catch(events_) >= 0) continue;
        // The kernel reports an overrun as an error on the socket, yet events queued behind it can
        // still be read. The loop therefore goes on and only the return value records the gap.
        if (errno == ENOBUFS) {
            complete = false;
            continue;
        }
        break;  // EAGAIN: nothing left
    }
    nfct_callback_unregister(events_);
    return complete;
}

}  // namespace mirlts::linuxhost
