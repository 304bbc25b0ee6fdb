// Queue rules through nft or iptables-nft.
#include "linux/rules.h"

#include <fcntl.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

extern char** environ;

namespace mirlts::linuxhost {

namespace {

// Removal finds the rules by these names, including those of an earlier run. Changing one leaves
// rules installed under the old name behind.
constexpr const char* kNftTable = "mirlts";
constexpr const char* kChainOut = "MIRLTS_OUT";
constexpr const char* kChainIn = "MIRLTS_IN";

// A name with a slash is returned unchecked; otherwise the first executable match wins, PATH
// before the system directories. Empty means not found. Empty PATH entries are skipped.
std::string find_tool(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    // The firewall tools live in the system directories, which a user's PATH may leave out.
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string full = dir + "/" + name;
            if (access(full.c_str(), X_OK) == 0) return full;
        }
        start = end + 1;
    }
    return {};
}

// iptables-nft where it is installed under that name; plain iptables is the same tool on systems
// that pick the nft flavour as the default.
std::string iptables_tool(bool v6, bool restore) {
    std::string base = v6 ? "ip6tables" : "iptables";
    // For IPv6 with restore this gives "ip6tables-nft-restore". The fallback below is returned
    // without a look-up; run_tool() reports it when it is missing too.
    std::string nft = base + "-nft" + (restore ? "-restore" : "");
    if (!find_tool(nft).empty()) return nft;
    return base + (restore ? "-restore" : "");
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& argv, const std::string& input) {
    ToolResult out;
    if (argv.empty()) return out;
    std::string path = find_tool(argv[0]);
    if (path.empty()) {
        out.output = argv[0] + ": not found";
        return out;
    }
    int in[2], res[2];
    if (pipe2(in, O_CLOEXEC) < 0) return out;
    if (pipe2(res, O_CLOEXEC) < 0) {
        close(in[0]);
        close(in[1]);
        return out;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, res[1], 1);
    posix_spawn_file_actions_adddup2(&fa, res[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(res[1]);
    if (rc != 0) {
        close(in[1]);
        close(res[0]);
        out.output = argv[0] + ": " + std::strerror(rc);
        return out;
    }
    // Rule texts are small: they fit the pipe, so writing all before reading cannot deadlock
    // against a tool that writes much output only after reading all its input.
    size_t off = 0;
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    while (off < input.size()) {
        ssize_t n = write(in[1], input.data() + off, input.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += (size_t)n;
    }
    close(in[1]);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    char buf[4096];
    for (;;) {
        ssize_t n = read(res[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out.output.size() < 65536) out.output.append(buf, (size_t)n);
    }
    close(res[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    while (!out.output.empty() && (out.output.back() == '\n' || out.output.back() == ' ')) out.output.pop_back();
    return out;
}

// Interface names are pasted into nft and iptables-restore text, where a quote, space or line
// break would change the rule. Fifteen characters is the kernel's limit.
bool valid_interface_name(const std::string& name) {
    if (name.empty() || name.size() > 15) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.' || c == '@' || c == ':';
        if (!ok) return false;
    }
    return true;
}

namespace {

// Whether a listing of `table <family> filter` is nothing but empty base chains that let
// everything pass, which is all a table we made is once our chains are gone. A chain of anyone
// else's, even an empty one, or a base chain whose policy someone set to drop, keeps the table.
bool only_empty_base_chains(const std::string& text) {
    bool in_chain = false, base = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t f = line.find_first_not_of(" \t");
        std::string word = f == std::string::npos ? "" : line.substr(f);
        if (word.empty() || (!in_chain && word.rfind("table ", 0) == 0)) continue;
        if (!in_chain && word.rfind("chain ", 0) == 0) {
            in_chain = true;
            base = false;
        } else if (in_chain && word.rfind("type ", 0) == 0 && !base) {
            bool hooked = word.find(" hook ") != std::string::npos;
            bool passes = word.find("policy ") == std::string::npos || word.find("policy accept;") != std::string::npos;
            if (!hooked || !passes) return false;
            base = true;
        } else if (word == "}") {
            if (in_chain && !base) return false;
            in_chain = false;
        } else {
            return false;
        }
    }
    return true;
}

// Deletes `table <family> filter` when empty base chains are all that is left of it.
void remove_table_if_empty(const char* family) {
    ToolResult listed = run_tool({"nft", "list", "table", family, "filter"});
    if (listed.status == 0 && only_empty_base_chains(listed.output))
        run_tool({"nft", "delete", "table", family, "filter"});
}

}  // namespace

namespace {

// The bypass rules of one chain, in nft's syntax: `devs` match the chosen interfaces.
std::string bypass_rules(const std::string& prefix, const std::vector<std::string>& devs, uint32_t key_mask) {
    char mask[16];
    std::snprintf(mask, sizeof mask, "0x%08x", key_mask);
    std::string out;
    for (const auto& dev : devs) {
        out += prefix + dev + " tcp flags & (fin|syn|rst) == 0 ct mark and " + mask + " @" + kBypassSet + " accept\n";
        out += prefix + dev + " meta l4proto udp ct mark and " + mask + " @" + kBypassSet + " accept\n";
    }
    return out;
}

std::vector<std::string> device_matches(const char* dev, const std::vector<std::string>& interfaces) {
    std::vector<std::string> out;
    if (interfaces.empty()) out.push_back(std::string(dev) + " != \"lo\"");
    for (const auto& i : interfaces) out.push_back(std::string(dev) + " \"" + i + "\"");
    return out;
}

}  // namespace

std::string Rules::remove_leftovers(const std::string& made) {
    // Absent pieces make these fail; only what is still there afterwards counts.
    run_tool({"nft", "delete", "table", "inet", kNftTable});
    std::string problems;
    for (bool v6 : {false, true}) {
        std::string tool = iptables_tool(v6, false);
        if (find_tool(tool).empty()) continue;
        for (auto [hook, chain] : {std::pair{"OUTPUT", kChainOut}, std::pair{"INPUT", kChainIn}}) {
            for (int i = 0; i < 64; ++i)
                if (run_tool({tool, "-w", "-t", "filter", "-D", hook, "-j", chain}).status != 0) break;
            run_tool({tool, "-w", "-t", "filter", "-F", chain});
            run_tool({tool, "-w", "-t", "filter", "-X", chain});
            if (run_tool({tool, "-w", "-t", "filter", "-n", "-L", chain}).status == 0)
                problems += (problems.empty() ? "" : "; ") + tool + " chain " + chain + " is still there";
        }
        // Its rules went with the chains' flush; only then can the set go.
        const char* family = v6 ? "ip6" : "ip";
        run_tool({"nft", "delete", "set", family, "filter", kBypassSet});
        if (run_tool({"nft", "list", "set", family, "filter", kBypassSet}).status == 0)
            problems += std::string(problems.empty() ? "" : "; ") + "nft set " + family + " filter " + kBypassSet +
                        " is still there";
    }
    if (run_tool({"nft", "list", "table", "inet", kNftTable}).status == 0)
        problems += std::string(problems.empty() ? "" : "; ") + "nft table inet " + kNftTable + " is still there";
    if (made.find("made table ip filter\n") != std::string::npos) remove_table_if_empty("ip");
    if (made.find("made table ip6 filter\n") != std::string::npos) remove_table_if_empty("ip6");
    return problems;
}

std::vector<std::string> Rules::present(const std::string& made) {
    std::vector<std::string> found;
    if (run_tool({"nft", "list", "table", "inet", kNftTable}).status == 0)
        found.push_back(std::string("nft table inet ") + kNftTable);
    for (bool v6 : {false, true}) {
        std::string tool = iptables_tool(v6, false);
        if (find_tool(tool).empty()) continue;
        const char* family = v6 ? "ip6" : "ip";
        // iptables cannot list a chain that holds nft's own bypass rules; nft lists both kinds.
        for (const char* chain : {kChainOut, kChainIn})
            if (run_tool({"nft", "list", "chain", family, "filter", chain}).status == 0 ||
                run_tool({tool, "-w", "-t", "filter", "-n", "-L", chain}).status == 0)
                found.push_back(std::string(v6 ? "ip6tables" : "iptables") + " chain " + chain);
        if (run_tool({"nft", "list", "set", family, "filter", kBypassSet}).status == 0)
            found.push_back(std::string("nft set ") + family + " filter " + kBypassSet);
    }
    // Once someone else put something in it, it is theirs too and stays.
    for (const char* family : {"ip", "ip6"}) {
        if (made.find(std::string("made table ") + family + " filter\n") == std::string::npos) continue;
        ToolResult listed = run_tool({"nft", "list", "table", family, "filter"});
        if (listed.status == 0 && only_empty_base_chains(listed.output))
            found.push_back(std::string("nft table ") + family + " filter (made by that run)");
    }
    return found;
}

namespace {

// The table and its chains (an existing one is kept, its hooks untouched), emptied, then the queue
// rules: the same text installs and puts back.
std::string nft_text(const RuleOptions& o) {
    std::string q = std::to_string(o.queue);
    if (o.queues > 1) q += "-" + std::to_string(o.queue + o.queues - 1);
    std::string nft = std::string("table inet ") + kNftTable + " {\n";
    if (o.bypass) nft += std::string("  set ") + kBypassSet + " { type mark; }\n";
    for (auto [chain, hook] : {std::pair{"output", "output"}, std::pair{"input", "input"}})
        nft +=
            std::string("  chain ") + chain + " {\n    type filter hook " + hook + " priority 0; policy accept;\n  }\n";
    nft += std::string("}\nflush chain inet ") + kNftTable + " output\nflush chain inet " + kNftTable + " input\n";
    nft += std::string("table inet ") + kNftTable + " {\n";
    for (auto [chain, dev] : {std::pair{"output", "oifname"}, std::pair{"input", "iifname"}}) {
        nft += std::string("  chain ") + chain + " {\n";
        if (o.bypass)
            nft += bypass_rules("    ", device_matches(dev, o.interfaces),
                                std::string(chain) == "output" ? o.bypass->out_key_mask : o.bypass->in_key_mask);
        if (o.interfaces.empty()) {
            nft +=
                std::string("    ") + dev + " != \"lo\" meta l4proto { tcp, udp } counter queue num " + q + " bypass\n";
        } else {
            for (const auto& i : o.interfaces)
                nft += std::string("    ") + dev + " \"" + i + "\" meta l4proto { tcp, udp } counter queue num " + q +
                       " bypass\n";
        }
        nft += "  }\n";
    }
    return nft + "}\n";
}

}  // namespace

std::string Rules::install(const RuleOptions& o) {
    for (const auto& i : o.interfaces)
        if (!valid_interface_name(i)) return "interface name \"" + i + "\" is not valid";
    if (o.queues == 0 || o.queue + o.queues - 1 > 65535) return "the queues must lie within 0 to 65535";
    // A CPU fan-out would follow a sender that moves between CPUs and split its connection.
    std::string q = o.queues > 1 ? std::to_string(o.queue) + ":" + std::to_string(o.queue + o.queues - 1) : "";

    options_ = o;
    // nft first: one transaction, so a kernel without the queue expression leaves nothing.
    ToolResult r;
    std::string nft_reason = "not tried";
    if (!o.iptables_only) {
        r = run_tool({"nft", "-f", "-"}, nft_text(o));
        if (r.status == 0) {
            method_ = "nft";
            if (o.bypass) bypass_sets_ = {BypassSet{NFPROTO_INET, kNftTable}};
            return {};
        }
        nft_reason = r.output.empty() ? "nft failed" : r.output;
    }

    made_table_v4_ = run_tool({"nft", "list", "table", "ip", "filter"}).status != 0;
    made_table_v6_ = run_tool({"nft", "list", "table", "ip6", "filter"}).status != 0;
    for (bool v6 : {false, true}) {
        std::string text = "*filter\n";
        text += std::string(":") + kChainOut + " - [0:0]\n:" + kChainIn + " - [0:0]\n";
        for (auto [chain, dev] : {std::pair{kChainOut, "-o"}, std::pair{kChainIn, "-i"}}) {
            std::vector<std::string> match;
            if (o.interfaces.empty())
                match.push_back(std::string("! ") + dev + " lo");
            else
                for (const auto& i : o.interfaces) match.push_back(std::string(dev) + " " + i);
            for (const auto& m : match)
                for (const char* proto : {"tcp", "udp"})
                    text += std::string("-A ") + chain + " " + m + " -p " + proto + " -j NFQUEUE " +
                            (o.queues > 1 ? "--queue-balance " + q : "--queue-num " + std::to_string(o.queue)) +
                            " --queue-bypass\n";
        }
        text += std::string("-I OUTPUT 1 -j ") + kChainOut + "\n-I INPUT 1 -j " + kChainIn + "\nCOMMIT\n";
        std::string tool = iptables_tool(v6, true);
        r = run_tool({tool, "-w", "--noflush"}, text);
        if (r.status != 0) {
            std::string reason = tool + ": " + (r.output.empty() ? "failed" : r.output) + " (nft: " + nft_reason + ")";
            method_ = "iptables-nft";
            remove();
            return reason;
        }
    }
    method_ = "iptables-nft";
    if (!o.bypass) return {};
    // The queue target is iptables' own; the bypass ahead of it is nft's, in the same chains.
    std::string text;
    for (const char* family : {"ip", "ip6"}) {
        text += std::string("add set ") + family + " filter " + kBypassSet + " { type mark; }\n";
        for (auto [chain, dev, out] : {std::tuple{kChainOut, "oifname", true}, std::tuple{kChainIn, "iifname", false}})
            text +=
                bypass_rules(std::string("insert rule ") + family + " filter " + chain + " ",
                             device_matches(dev, o.interfaces), out ? o.bypass->out_key_mask : o.bypass->in_key_mask);
    }
    r = run_tool({"nft", "-f", "-"}, text);
    if (r.status != 0) {
        std::string reason = "nft bypass rules: " + (r.output.empty() ? std::string("failed") : r.output);
        remove();
        return reason;
    }
    bypass_sets_ = {BypassSet{NFPROTO_IPV4, "filter"}, BypassSet{NFPROTO_IPV6, "filter"}};
    return {};
}

std::string Rules::remove() {
    if (method_.empty()) return {};
    method_.clear();
    bypass_sets_.clear();
    std::string problems = remove_leftovers(made_record());
    made_table_v4_ = made_table_v6_ = false;
    return problems;
}

std::string Rules::made_record() const {
    return std::string(made_table_v4_ ? "made table ip filter\n" : "") +
           (made_table_v6_ ? "made table ip6 filter\n" : "");
}

std::string Rules::flush() {
    if (method_ == "nft") {
        std::string text =
            std::string("flush chain inet ") + kNftTable + " output\nflush chain inet " + kNftTable + " input\n";
        ToolResult r = run_tool({"nft", "-f", "-"}, text);
        return r.status == 0 ? std::string() : "nft: " + (r.output.empty() ? "flush failed" : r.output);
    }
    if (method_.empty()) return {};
    std::string problems;
    for (bool v6 : {false, true})
        for (auto [hook, chain] : {std::pair{"OUTPUT", kChainOut}, std::pair{"INPUT", kChainIn}}) {
            std::string tool = iptables_tool(v6, false);
            for (int i = 0; i < 64; ++i)
                if (run_tool({tool, "-w", "-t", "filter", "-D", hook, "-j", chain}).status != 0) break;
            if (run_tool({tool, "-w", "-t", "filter", "-C", hook, "-j", chain}).status == 0)
                problems += (problems.empty() ? "" : "; ") + tool + ": the jump to " + chain + " is still there";
        }
    return problems;
}

std::string Rules::restore() {
    if (method_ == "nft") {
        ToolResult r = run_tool({"nft", "-f", "-"}, nft_text(options_));
        return r.status == 0 ? std::string() : "nft: " + (r.output.empty() ? "failed" : r.output);
    }
    if (method_.empty()) return {};
    // Our own chains go (they are no base chains: no hook changes), then come back whole.
    bool made_v4 = made_table_v4_, made_v6 = made_table_v6_;
    remove_leftovers();
    std::string why = install(options_);
    made_table_v4_ = made_table_v4_ || made_v4;
    made_table_v6_ = made_table_v6_ || made_v6;
    return why;
}

namespace {

// A chain's part of an nft listing: from its header to the next chain's, or the end.
std::string chain_text(const std::string& text, const std::string& chain) {
    size_t at = text.find("chain " + chain + " {");
    if (at == std::string::npos) return {};
    size_t end = text.find("chain ", at + 6 + chain.size());
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Whether a chain's listing queues, and the packets its queue rules counted.
bool queues(const std::string& chain, uint64_t& counted) {
    bool any = false;
    for (size_t start = 0; start < chain.size();) {
        size_t end = std::min(chain.find('\n', start), chain.size());
        std::string line = chain.substr(start, end - start);
        start = end + 1;
        if (line.find(" queue ") == std::string::npos && line.find("\tqueue ") == std::string::npos) continue;
        any = true;
        size_t c = line.find("counter packets ");
        if (c != std::string::npos) counted += std::strtoull(line.c_str() + c + 16, nullptr, 10);
    }
    return any;
}

}  // namespace

// nft lists both methods' rules with their counters, iptables-nft's among nft's own bypass rules
// (which iptables cannot list): one listing per table.
RulesState Rules::inspect() const {
    RulesState st;
    auto add = [&](const std::string& what) { st.missing += (st.missing.empty() ? "" : ", ") + what; };
    // A listing that could not be made (no process under load, an interrupted dump) says nothing
    // of the rules; only a table that is not there is gone.
    auto listing = [&](const char* family, const char* table) {
        ToolResult r = run_tool({"nft", "list", "table", family, table});
        if (r.status != 0 && r.output.find("No such file or directory") == std::string::npos) st.unknown = true;
        return r.status == 0 ? r.output : std::string();
    };
    if (method_ == "nft") {
        std::string text = listing("inet", kNftTable);
        if (st.unknown) return st;
        for (const char* chain : {"output", "input"})
            if (!queues(chain_text(text, chain), st.matched))
                add(std::string("nft chain inet ") + kNftTable + " " + chain);
        return st;
    }
    if (method_.empty()) return st;
    for (const char* family : {"ip", "ip6"}) {
        std::string text = listing(family, "filter");
        if (st.unknown) return st;
        for (auto [hook, chain] : {std::pair{"OUTPUT", kChainOut}, std::pair{"INPUT", kChainIn}}) {
            if (chain_text(text, hook).find(std::string("jump ") + chain) == std::string::npos)
                add(std::string(family) + " filter jump " + hook + " -> " + chain);
            if (!queues(chain_text(text, chain), st.matched)) add(std::string(family) + " filter chain " + chain);
        }
    }
    return st;
}

}  // namespace mirlts::linuxhost
