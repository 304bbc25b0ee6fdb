// The kernel's connection tracking in the backend's network namespace: the rule that makes it track
// there, the table as it stands, and its new and destroy events.
//
// Queued packets do not carry tracking data on this kind of kernel, so the queue path keys
// connections by tuple; this table tells which connections existed before the backend started and
// when the kernel forgot one (which may lag the connection's real end by a minute).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/connection.h"

struct nfct_handle;

namespace mirlts::linuxhost {

// One tracked TCP or UDP connection, in the direction its first packet went.
struct CtEntry {
    uint32_t id = 0;  // the kernel's id of the entry
    bool v6 = false;
    uint8_t protocol = net::kProtoTcp;
    std::array<uint8_t, 16> src{};  // network order
    std::array<uint8_t, 16> dst{};
    uint16_t src_port = 0;  // host order
    uint16_t dst_port = 0;
    uint8_t tcp_state = 0;  // TCP_CONNTRACK_*, TCP only
};

enum class CtEvent { New, Destroy };

// The addresses of the namespace's interfaces, and whether an address is one of them.
class LocalAddresses {
public:
    // The interfaces of the calling thread's namespace; `interfaces` empty: every one but loopback.
    static LocalAddresses current(const std::vector<std::string>& interfaces = {});
    void add(bool v6, const std::array<uint8_t, 16>& address);
    bool contains(bool v6, const std::array<uint8_t, 16>& address) const;
    size_t size() const { return addresses_.size(); }

private:
    std::vector<std::pair<bool, std::array<uint8_t, 16>>> addresses_;
};

// The connection as this host sees it and whether this host opened it; empty when neither end is
// one of `local` (not a connection of the chosen interfaces).
std::optional<net::Connection> local_view(const CtEntry& entry, const LocalAddresses& local);

// The rule that makes the kernel track connections in this namespace: a connection-state match in
// a table of its own ("inet mirlts_ct"), or where nft is missing, in a chain of its own per family
// ("MIRLTS_CT" in the filter tables). Nothing jumps to it; the match alone turns tracking on.
class TrackingRule {
public:
    static constexpr const char* kTable = "mirlts_ct";
    static constexpr const char* kChain = "MIRLTS_CT";
    // Removes what an earlier run left, then installs. Empty on success, else the reason.
    static std::string install();
    // Removes the chains; quiet when they are not there.
    static void remove();
    static bool installed();
};

class Conntrack {
public:
    // Which events to receive.
    enum Events { kNewAndDestroy, kDestroyOnly };
    // Opens the table and its events in the calling thread's namespace; throws std::system_error.
    explicit Conntrack(Events events = kNewAndDestroy);
    ~Conntrack();
    Conntrack(const Conntrack&) = delete;
    Conntrack& operator=(const Conntrack&) = delete;

    // Every TCP and UDP entry of the table now.
    std::vector<CtEntry> dump();

    // Readable when events wait; non-blocking.
    int event_fd() const;
    // Hands every waiting event to `each` without blocking. False when the kernel dropped events
    // because the reader fell behind: what the caller knows may be stale, dump again.
    bool read_events(const std::function<void(CtEvent, const CtEntry&)>& each);

private:
    nfct_handle* dump_ = nullptr;
    nfct_handle* events_ = nullptr;
};

}  // namespace mirlts::linuxhost
