// The engine's tuple of a connection of the real host, the same for the queue path's transport
// classifies and the connection table's ALE ones: the loopback flag and the local address type
// follow from the local address.
#pragma once

#include "backend/address_type.h"
#include "linux/conn_tuple.h"
#include "platform/host.h"

namespace mirlts::linuxhost {

inline platform::fwp::Tuple engine_tuple(const ConnTuple& k) {
    platform::fwp::Tuple t;
    t.family = k.v6 ? AF_INET6 : AF_INET;
    t.protocol = k.protocol;
    t.local = k.local;
    t.remote = k.remote;
    t.local_port = k.local_port;
    t.remote_port = k.remote_port;
    t.flags = net::is_loopback(k.v6, k.local) ? FWP_CONDITION_FLAG_IS_LOOPBACK : 0;
    t.local_address_type = net::local_address_type(k.v6, k.local);
    return t;
}

}  // namespace mirlts::linuxhost
