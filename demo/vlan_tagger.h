// Writes each outgoing packet's priority (the skb priority the driver's verdict set) into an
// 802.1Q priority tag (VLAN id 0) on an interface's egress, so a capture at the other end of the
// link shows what priority really left. A VLAN id 0 tag is taken as untagged by the receiving
// stack, so the far end needs nothing to undo it. Needs no VLAN devices: a tiny tc program.
#pragma once

#include <string>

namespace mirlts::demo {

// Attaches the tagger to `ifname` in the calling thread's network namespace. Returns "" or why
// it could not (the kernel refused the program, no such interface, ...).
std::string attach_priority_tagger(const std::string& ifname);

}  // namespace mirlts::demo
