// How the real host's packet path finds the connection a queued packet belongs to.
//
// The queue reader decodes a packet into a PacketTuple (always seen from this host: `local` is this
// host's end, whichever way the packet travels) and asks the connection table for it before the
// packet's transport classify. The table says which engine flow and process the packet belongs to,
// and whether this packet is the first of a connection the backend had not seen; a table that runs
// the ALE classifies for such a packet (connect or receive-accept, then flow established) reports
// their outcome in `permitted`, and a blocked connection is forgotten again.
//
// One implementation keeps a plain tuple table (no engine flows, process id 0); the one built on
// the kernel's connection tracking and socket owners replaces it behind the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"

namespace mirlts::linuxhost {

inline constexpr uint8_t kTcpFin = 0x01;
inline constexpr uint8_t kTcpSyn = 0x02;
inline constexpr uint8_t kTcpRst = 0x04;
inline constexpr uint8_t kTcpAck = 0x10;

// The transport endpoint a connection's metadata carries, made from the backend's connection number:
// one per connection, in a range no engine handle uses.
inline constexpr uint64_t endpoint_handle_of(uint64_t flow) { return 0xE1D0000000000000ull + flow; }

// A queued packet's addressing (its direction the way it travels) and what the table reads of it.
struct PacketTuple : net::Connection {
    uint8_t tcp_flags = 0;  // the TCP header's flag byte (kTcp*); 0 for UDP
    uint32_t ifindex = 0;   // the interface it leaves or arrives on, 0 unknown
};

// What the table knows of a packet's connection.
struct PacketConnection {
    uint64_t flow = 0;             // the backend's connection number (the wire log's `flow`); 0: none
    uint64_t flow_handle = 0;      // the engine's flow handle for the transport metadata; 0: no engine flow
    uint64_t pid = 0;              // owning process, 0 when unknown
    uint64_t endpoint_handle = 0;  // transport endpoint the metadata carries
    bool first = false;            // this packet made the table learn the connection
    bool permitted = true;         // false: an ALE classify blocked the connection; drop the packet
};

class Connections {
public:
    virtual ~Connections() = default;

    // Start-up, before the queue is bound: learn the connections that already exist. Empty on
    // success, else the reason. Called once.
    virtual std::string start() = 0;
    // Stop: every connection ends (engine flows deleted). Called once, after the last packet().
    virtual void stop() = 0;

    // The connection of one queued packet. Called from the queue thread only, at PASSIVE_LEVEL,
    // before the packet's transport classify.
    virtual PacketConnection packet(const PacketTuple& tuple) = 0;

    // The connections known now. Any thread.
    virtual std::vector<net::FlowInfo> list() const = 0;

    // The rules the table keeps in the kernel beside the queue's, for the rules watch (its thread,
    // in the table's namespace): what of them is missing now ("" when nothing is), and putting them
    // back (empty on success, else why).
    virtual std::string kernel_rules_missing() { return {}; }
    virtual std::string restore_kernel_rules() { return {}; }
};

// The plain tuple table: a connection is learnt from its first packet, with no engine flow and
// process id 0; a TCP one is forgotten once both FINs or an RST have passed. At most `capacity`
// connections are kept; learning one more forgets the oldest.

std::unique_ptr<Connections> make_tuple_connections(size_t capacity = 65536);

}  // namespace mirlts::linuxhost
