// The rules that send the host's TCP and UDP packets to the queue: chains of the backend's own,
// with bypass so that traffic flows unshaped whenever no reader is bound. The kernel's queue
// statement in nft is tried first; where the kernel lacks it, iptables-nft's NFQUEUE target.
// The tools run with argument vectors (never through a shell); rule text is fed on their input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirlts::linuxhost {

// Packets of connections whose conntrack mark, under each direction's mask, is in the set pass
// before the queue rule; TCP packets with SYN, FIN or RST never do.
struct BypassRule {
    uint32_t out_key_mask = 0;
    uint32_t in_key_mask = 0;
};
inline constexpr const char* kBypassSet = "mirlts_fp";

struct RuleOptions {
    uint16_t queue = 0;
    // Queues from `queue` on that connections are spread over by a hash of their addresses, the
    // same for both directions, so that a connection's packets stay in one queue and in order.
    uint16_t queues = 1;
    std::vector<std::string> interfaces;  // empty: every interface except loopback
    std::optional<BypassRule> bypass;
    bool iptables_only = false;  // skip nft's queue statement (kernels without it; tests of the other path)
};

// An nftables set the bypass rules look marks up in.
struct BypassSet {
    uint8_t family = 0;  // NFPROTO_*
    std::string table;
};

// What a tool run gave back.
struct ToolResult {
    int status = -1;     // exit status, -1 when it could not run or died
    std::string output;  // stdout and stderr together
};
// Runs `argv[0]` (looked up in PATH and the system directories) with `input` on its standard input.
ToolResult run_tool(const std::vector<std::string>& argv, const std::string& input = {});

// Whether an interface name can go into a rule as it is.
bool valid_interface_name(const std::string& name);

struct RulesState {
    std::string missing;   // empty while the queue rules are all in place
    uint64_t matched = 0;  // packets the queue rules sent to the queue (or past it, at its length)
    bool unknown = false;  // a listing failed for another reason than the table being gone: ask again
};

class Rules {
public:
    // Removes whatever a previous run left: its nft table and its iptables chains, nothing else,
    // and the filter tables it made (`made`, what made_record() gave it) once they are empty.
    // Empty on success, else why something of ours is still there.
    static std::string remove_leftovers(const std::string& made = {});
    // What of ours is in the firewall now, one name each ("nft table inet mirlts", "iptables chain
    // MIRLTS_OUT", ...), with the filter tables `made` names that remove_leftovers() would take.
    static std::vector<std::string> present(const std::string& made = {});

    // Installs the rules for IPv4 and IPv6. Empty on success, else the reason (nothing left behind).
    std::string install(const RuleOptions& options);
    // Removes what install put in. Empty on success.
    std::string remove();
    // Takes the queue rules out but keeps the chains' hooks: unregistering a hook makes the kernel
    // drop every packet still queued in the namespace, so that waits until the queue is empty.
    std::string flush();
    // Puts the rules back as install() made them, keeping what is still there. Empty on success.
    std::string restore();
    // Whether the queue rules are all in place, and how many packets they queued.
    RulesState inspect() const;
    // The filter tables install() made, for a crash's leftovers: the text remove_leftovers() takes.
    std::string made_record() const;

    bool installed() const { return !method_.empty(); }
    const std::string& method() const { return method_; }  // "nft" or "iptables-nft"
    // Where the bypass rules look marks up (each holds a set named kBypassSet); empty without them.
    const std::vector<BypassSet>& bypass_sets() const { return bypass_sets_; }

private:
    std::string method_;
    std::vector<BypassSet> bypass_sets_;
    RuleOptions options_;
    // Filter tables iptables-nft made for our chains (they did not exist before): removed again
    // when nothing else is in them.
    bool made_table_v4_ = false;
    bool made_table_v6_ = false;
};

}  // namespace mirlts::linuxhost
