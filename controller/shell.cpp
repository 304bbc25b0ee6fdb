/*
 * Runs the controller's text commands: a line is split into words, execute passes them to run, run
 * picks a cmd_ method, and that method calls the Controller and fills a Reply that print_reply
 * writes as text or as one JSON object. Errors travel as exceptions, which execute turns into a
 * message and a Result. The shell keeps its own record of the filters it added (held_), since the
 * driver lists only rx filters, and of the batch being collected, where batch_ and batch_rules_
 * must stay the same length. flows and top also write directly to the output while they run.
 */
#include "controller/shell.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "controller/throttle_log.h"

namespace mirlts::ctl {

using Json = nlohmann::ordered_json;

namespace {

// Bad syntax: printed with the command's usage line.
using UsageError = CommandError;

// The usage string also ends usage errors, while text appears only in the help. Continuation lines
// in text carry their own indent of six spaces, to line up under the first, which help indents.
struct CommandHelp {
    const char* name;
    const char* usage;
    const char* text;
};

// One table feeds the help text, the usage lines, is_command and the completion of command names,
// but not the dispatch: a new command needs an entry here and a branch in Shell::run. "exit" has
// no entry, so is_command names it separately.
const CommandHelp kHelp[] = {
    {"rx", "rx RULE",
     "add an inbound high-queue filter: matching inbound packets get user priority 7 and\n"
     "      count as high queue; the rule needs tcp or udp"},
    {"tx-prio", "tx-prio 2|4|6 RULE [tag]",
     "add an outbound priority filter; with 'tag' the priority is written\n"
     "      into matching packets"},
    {"lowq", "lowq RULE", "add an outbound low-queue filter: matching packets are paced by the throttle"},
    {"statis", "statis pid PID RULE [nic]",
     "add a statistics filter counting for process PID; the rule needs\n"
     "      tcp or udp; with 'nic' inbound bytes also go to the adapter total"},
    {"del", "del rx|tx-prio|lowq|statis ID",
     "delete one filter by the id its add printed (for statis filters\n"
     "      the short handle, like s1, or the full id)"},
    {"del-all", "del-all rx|tx-prio|lowq|statis", "delete every filter of one kind"},
    {"batch", "batch", "collect the following adds and deletes into one request (up to 48) until 'commit'"},
    {"commit", "commit", "send the collected batch as one request"},
    {"abort", "abort", "drop the collected batch"},
    {"filters", "filters [--save]",
     "the filters this controller added and has not deleted, each as the command that adds it\n"
     "      (its id after '#'); --save prints what 'save' prints"},
    {"save", "save",
     "the filters and settings in force as lines of a rules file (mirlts-agent --rules) or a\n"
     "      script: applied to a fresh load they give the same filters"},
    {"list", "list", "the driver's inbound high-queue filters, oldest first"},
    {"rx-cfg", "rx-cfg [set FIELD=VALUE...]",
     "show the rx shaping configuration, or change fields of it (the others keep their\n"
     "      values); FIELDs: slot_code mask_code part_code option_bits rate_select high_volume\n"
     "      low_volume slot_count span_units base_rate low_rate high_rate"},
    {"tx-cfg", "tx-cfg [set VALUE]", "show or set the 32-bit tx shaping configuration"},
    {"throttle",
     "throttle window=DURATION budget=BYTES|rate=BYTES/s step=N [interval=DURATION] [aux=DURATION]\n"
     "         [sample=DURATION] [max=BYTES] [min=BYTES]",
     "set the throttle: every window the inbound bytes are judged against the budget and\n"
     "      the low-queue interval shortened (at or under) or lengthened (over) by 1/step;\n"
     "      rate=500k/s (k, M: powers of 1000) gives the budget as rate x window;\n"
     "      durations take a unit (100ns, us, ms, s); interval defaults to 64ms, aux to 2ms,\n"
     "      sample to 3s; 'throttle show': the throttle as the driver applied it (from its\n"
     "      debugger log: the record itself cannot be read back) and the interval it reached"},
    {"frames", "frames", "the inbound frame counters of the high and low queue"},
    {"counters", "counters PID", "the inbound and outbound bytes counted for a process"},
    {"nic", "nic", "the adapter-wide inbound byte total"},
    {"proc", "proc PID [os 6.1|6.2] [layout 0|1]", "the image name of a process"},
    {"flows", "flows [watch [COUNT] [timeout SECONDS]]",
     "print the flow events that have arrived, with their time and owner; 'watch' waits for\n"
     "      more, until COUNT events, the timeout, or Ctrl-C"},
    {"top", "top [COUNT] [every DURATION]",
     "once a second (or every DURATION): the inbound bytes of the last second (high and low\n"
     "      queue), the driver's last window judgement and low-queue interval, the counters of\n"
     "      the statistics filters and the flows that started and ended; 'q' or Ctrl-C quits,\n"
     "      or it ends after COUNT screens (while an agent holds the driver, 'mirltsctl top'\n"
     "      shows the agent's application lines instead)"},
    {"help", "help [COMMAND]", "this text"},
    {"quit", "quit", "close the handle (the driver stops filtering for this load) and end"},
};

const CommandHelp* find_help(const std::string& name) {
    for (const auto& h : kHelp)
        if (name == h.name) return &h;
    return nullptr;
}

// Gives an empty string for a name without an entry, and execute then leaves the usage line out.
// Throwing a UsageError with an empty command name uses this on purpose.
std::string usage_of(const std::string& cmd) {
    const CommandHelp* h = find_help(cmd);
    return h ? h->usage : "";
}

// cmd is the command being run, not the kind: it selects the usage line shown with the error.
uint32_t kind_of(const std::string& w, const std::string& cmd) {
    if (auto k = filter_kind(w)) return *k;
    throw UsageError("unknown filter kind '" + w + "' (rx, tx-prio, lowq or statis)", cmd);
}

std::string family_text(bool v6) { return v6 ? "v6" : "v4"; }

std::string endpoint(const IpAddr& a, uint16_t port) { return format_endpoint(a, port); }

// The words a filter's echo shows before its rule: what the rule itself does not carry.
std::string rule_text(uint32_t kind, const Rule& rule) {
    // A tx-prio rule gives "prio 6 " in front and a statis rule "pid 1234 "; rx and lowq rules
    // have nothing that format_rule leaves out.
    std::string extra = kind == FLT_KIND_TX_PRIO  ? "prio " + std::to_string(rule.priority) + " "
                        : kind == FLT_KIND_STATIS ? "pid " + std::to_string(rule.process_id) + " "
                                                  : "";
    return extra + format_rule(rule);
}

// Commands that take no words after their name.
bool takes_no_words(const std::string& c) {
    // Commands with optional words, such as help, filters and flows, are left out and check their
    // own words.
    for (const char* n : {"batch", "commit", "abort", "list", "frames", "nic", "save", "quit", "exit"})
        if (c == n) return true;
    return false;
}

std::string numbers_text(const std::vector<size_t>& numbers) {
    std::string s;
    for (size_t n : numbers) {
        if (!s.empty()) s += ", ";
        s += std::to_string(n);
    }
    return s;
}

std::string duration_text(uint64_t ticks) { return format_duration(ticks); }

// A condition the rule does not have gets no key at all, so a reader can tell "any port" from port
// 0. The ordered JSON type keeps the keys in the order written here.
Json rule_json(const Rule& r) {
    Json j;
    j["family"] = family_text(r.ipv6);
    if (r.transport) j["proto"] = *r.transport == Proto::Tcp ? "tcp" : "udp";
    if (r.remote_addr) j["remote_addr"] = r.remote_addr->to_string();
    if (r.remote_port) j["remote_port"] = *r.remote_port;
    if (r.local_addr) j["local_addr"] = r.local_addr->to_string();
    if (r.local_port) j["local_port"] = *r.local_port;
    return j;
}

}  // namespace

std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w) {
        // A word that starts with '#' ends the line, while a '#' inside a word is kept. The
        // filters and save commands rely on this: the ids and the heading they print are ignored
        // when their output is fed back in. Stream extraction never yields an empty word, so w[0]
        // exists.
        if (w[0] == '#') break;
        words.push_back(w);
    }
    return words;
}

// Belongs to execute and is filled by reference, so what a command recorded before it threw is
// still printed. A failed commit depends on that to show the result of each item along with the
// error.
struct Shell::Reply {
    std::string command;
    std::vector<std::string> lines;     // human output
    std::vector<std::string> warnings;  // things that work but are likely not what was meant
    Json json = Json::object();
};

Shell::Shell(Controller& controller, std::ostream& out, ShellOptions options)
    : ctl_(controller), out_(out), opt_(options) {}

// An empty name gives the whole text, an unknown one nullopt. The text ends in a newline, which
// run removes before print_reply adds its own.
std::optional<std::string> Shell::help(const std::string& command) {
    std::string s;
    if (!command.empty()) {
        const CommandHelp* h = find_help(command);
        if (!h) return std::nullopt;
        return std::string("  ") + h->usage + "\n      " + h->text + "\n";
    }
    s += "Commands:\n";
    for (const auto& h : kHelp) s += std::string("  ") + h.usage + "\n      " + h.text + "\n";
    s += "\nRULE words, in any order:\n"
         "  tcp | udp                 protocol (no protocol: tx-prio and lowq match both)\n"
         "  v4 | v6                   family, when no address tells it (default v4)\n"
         "  remote ADDR[:PORT]        remote address, IPv6 with a port as [ADDR]:PORT\n"
         "  local ADDR[:PORT]         local address\n"
         "  remote-port N, local-port N\n"
         "A rule matches one address: prefixes (10.0.0.0/8) are not supported.\n"
         "Examples:\n"
         "  rx tcp remote 10.0.0.2:443\n"
         "  tx-prio 6 udp local-port 5353 tag\n"
         "  lowq tcp remote [2001:db8::2]:80\n"
         "  statis pid 1234 tcp nic\n"
         "  throttle window=500ms budget=250000 step=5 interval=64ms\n";
    return s;
}

bool Shell::is_command(const std::string& word) { return find_help(word) != nullptr || word == "exit"; }

// Offers the words that can follow `before`, which must hold the text in front of the word being
// typed and not that word. The caller has to match the offers against what is typed so far;
// nothing is filtered by prefix here. An empty list means that a free value such as an address or
// id is expected, or that the command takes nothing more.
std::vector<std::string> Shell::complete(const std::string& before) {
    Words w = split_words(before);
    // A word being typed right after a space starts a new one; otherwise `before` ends between words.
    std::vector<std::string> out;
    auto add = [&](std::initializer_list<const char*> words) {
        for (const char* x : words) out.push_back(x);
    };
    if (w.empty()) {
        for (const auto& h : kHelp) out.push_back(h.name);
        return out;
    }
    const std::string& c = w[0];
    const std::string prev = w.back();
    // Each rule word at most once, and one of each pair.
    auto rule_words = [&] {
        // The search starts behind the command name, so only the words given to the command count.
        auto given = [&](std::initializer_list<const char*> any) {
            for (const char* x : any)
                if (std::find(w.begin() + 1, w.end(), x) != w.end()) return true;
            return false;
        };
        if (!given({"tcp", "udp"})) add({"tcp", "udp"});
        if (!given({"v4", "v6"})) add({"v4", "v6"});
        // These four are offered one by one, because remote and local may both appear in a rule,
        // unlike tcp and udp.
        for (const char* x : {"remote", "local", "remote-port", "local-port"})
            if (!given({x})) out.push_back(x);
        if (c == "tx-prio" && !given({"tag"})) add({"tag"});
        if (c == "statis" && !given({"nic"})) add({"nic"});
    };
    if (c == "help" && w.size() == 1) {
        for (const auto& h : kHelp) out.push_back(h.name);
    } else if ((c == "del" || c == "del-all") && w.size() == 1) {
        add({"rx", "tx-prio", "lowq", "statis"});
    } else if (c == "tx-prio" && w.size() == 1) {
        add({"2", "4", "6"});
    } else if (c == "statis" && w.size() == 1) {
        add({"pid"});
    } else if (c == "statis" && w.size() == 2) {
        // a process id comes next
    } else if (c == "rx" || c == "lowq" || c == "tx-prio" || c == "statis") {
        // After one of these words the next one is its value, so offering rule words here would be
        // wrong.
        if (prev != "remote" && prev != "local" && prev != "remote-port" && prev != "local-port") rule_words();
    } else if (c == "throttle" && w.size() == 1) {
        add({"show", "window=", "budget=", "rate=", "step=", "interval=", "aux=", "sample=", "max=", "min="});
    } else if (c == "filters" && w.size() == 1) {
        add({"--save"});
    } else if (c == "throttle" && w[1] != "show") {
        // w[1] exists here, because the branch for a lone "throttle" comes earlier in the chain.
        // That order must be kept.
        add({"window=", "budget=", "rate=", "step=", "interval=", "aux=", "sample=", "max=", "min="});
    } else if (c == "rx-cfg" && w.size() == 1) {
        add({"set"});
    } else if (c == "rx-cfg") {
        add({"slot_code=", "mask_code=", "part_code=", "option_bits=", "rate_select=", "high_volume=", "low_volume=",
             "slot_count=", "span_units=", "base_rate=", "low_rate=", "high_rate="});
    } else if (c == "tx-cfg" && w.size() == 1) {
        add({"set"});
    } else if (c == "flows" && w.size() == 1) {
        add({"watch"});
    } else if (c == "flows" && prev != "timeout") {
        add({"timeout"});
    } else if (c == "top" && prev != "every") {
        add({"every"});
    } else if (c == "proc" && w.size() > 2 && prev != "os" && prev != "layout") {
        add({"os", "layout"});
    }
    return out;
}

namespace {

// A handle whose driver was unloaded answers every request so; a read it had outstanding was cancelled.
bool cut_off_status(const StatusError& e) {
    // The operation is compared as text, so this string has to stay equal to the one that the flow
    // read puts into its StatusError. A cancelled status from another operation remains an
    // ordinary error.
    return e.status() == 0xC0000056u || (e.status() == kStatusCancelled && e.operation() == "reading flow events");
}

}  // namespace

// Runs one line and prints its reply. An empty or comment line is Ok and prints nothing. Usage
// errors, refused requests and invalid arguments become Result::Error and the session goes on;
// quit and the loss of the driver give Result::Quit. `where` names the place of the line, for
// instance in a script, and goes in front of warnings and errors.
Shell::Result Shell::execute(const std::string& line, const std::string& where) {
    Words w = split_words(line);
    if (w.empty()) return Result::Ok;
    Reply r;
    r.command = w[0];
    Result result = Result::Ok;
    std::string error;
    std::optional<uint32_t> status;
    try {
        if ((w[0] == "quit" || w[0] == "exit") && w.size() > 1) {
            // The usage is looked up under "quit" for both words, since "exit" has no help entry.
            throw UsageError("'" + w[0] + "' takes no words; '" + w[1] + "' is one too many", "quit");
        } else if (w[0] == "quit" || w[0] == "exit") {
            if (batching_) {
                // The text is set as an error but the result becomes Quit, so print_reply shows it
                // as a warning. The size must be read before the batch is cleared.
                error = "a batch of " + std::to_string(batch_.size()) + " item(s) was not committed and is dropped";
                batching_ = false;
                batch_.clear();
                batch_rules_.clear();
            }
            result = Result::Quit;
        } else if (cut_off_) {
            // Once cut off, only quit and exit still work; other commands stop here without a
            // request to the driver.
            throw std::invalid_argument("this controller was cut off from the driver; start again");
        } else {
            run(w, r);
        }
    } catch (const UsageError& e) {
        error = e.what();
        std::string usage = usage_of(e.command);
        if (!usage.empty()) error += "\nusage: " + usage;
        result = Result::Error;
    } catch (const StatusError& e) {
        // Kept apart from the message so that the JSON reply can carry the number, name and
        // meaning of the status.
        status = e.status();
        if (cut_off_status(e)) {
            // This flag makes print_reply treat the reply as failed although the result is Quit,
            // and it makes later commands stop before they reach run.
            cut_off_ = true;
            error = "this controller was cut off from the driver: " +
                    (opt_.cut_off_cause ? opt_.cut_off_cause() : std::string("the driver was unloaded or reloaded")) +
                    " (" + e.operation() + " answered " + describe_status(e.status()) + "); its commands end here";
            result = Result::Quit;
        } else {
            error = e.what();
            result = Result::Error;
        }
    } catch (const std::invalid_argument& e) {
        error = e.what();
        result = Result::Error;
    }
    // TransportError goes up: the connection is lost and the caller must stop.
    print_reply(r, result, error, status, where);
    return result;
}

void Shell::print_reply(const Reply& r, Result result, const std::string& error, std::optional<uint32_t> status,
                        const std::string& where) {
    // Quit alone is not a failure; Quit because the driver went away is.
    bool failed = result == Result::Error || cut_off_;
    if (opt_.json) {
        Json j;
        j["command"] = r.command;
        j["ok"] = !failed;
        if (!error.empty() && failed) {
            j["error"] = error;
            if (!where.empty()) j["where"] = where;
            if (status) {
                j["status"] = *status;
                j["status_name"] = status_name(*status);
                j["status_meaning"] = status_meaning(*status);
            }
            if (cut_off_) j["cut_off"] = true;
        }
        // The command's own fields are copied after the common ones and replace a common field of
        // the same name. A failed commit does this with "status", where both values are the same.
        for (auto& [k, v] : r.json.items()) j[k] = v;
        if (!r.warnings.empty()) j["warnings"] = r.warnings;
        // A plain quit has no data and no message, so in JSON mode it prints no object.
        if (result != Result::Quit || r.json.size() || !error.empty()) out_ << j.dump() << "\n";
    } else {
        // Only warnings and errors carry the place; ordinary output lines stay as they are, so
        // that the lines of save can be used directly as a rules file.
        std::string at = where.empty() ? "" : where + ": ";
        for (const auto& l : r.lines) out_ << l << "\n";
        for (const auto& warning : r.warnings) out_ << at << "warning: " << warning << "\n";
        if (!error.empty()) out_ << at << (failed ? "error: " : "warning: ") << error << "\n";
    }
    // Flushed after each command so that a program reading through a pipe sees the reply before it
    // sends the next line.
    out_.flush();
}

// Expects at least one word, which execute has checked. A branch either completes the reply or
// throws; nothing here prints it.
void Shell::run(const Words& w, Reply& r) {
    const std::string& c = w[0];
    if (takes_no_words(c) && w.size() > 1)
        throw UsageError("'" + c + "' takes no words; '" + w[1] + "' is one too many", c);
    if (c == "help") {
        if (w.size() > 2) throw UsageError("give one command, not '" + w[2] + "' too", c);
        std::optional<std::string> found = help(w.size() > 1 ? w[1] : "");
        // The empty command name suppresses the usage line, since the message already points to
        // help.
        if (!found) throw UsageError("there is no command '" + w[1] + "'; 'help' lists them", "");
        std::string text = *found;
        r.json["text"] = text;
        // print_reply ends each line with a newline, so the text's own last one would leave an
        // empty line. The JSON field above keeps it.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        r.lines.push_back(text);
    } else if (c == "rx") {
        cmd_add(FLT_KIND_RX, w, r);
    } else if (c == "tx-prio") {
        cmd_add(FLT_KIND_TX_PRIO, w, r);
    } else if (c == "lowq") {
        cmd_add(FLT_KIND_TX_LOWQ, w, r);
    } else if (c == "statis") {
        cmd_add(FLT_KIND_STATIS, w, r);
    } else if (c == "del") {
        cmd_del(w, r);
    } else if (c == "del-all") {
        cmd_del_all(w, r);
    } else if (c == "batch") {
        // A second batch would otherwise mix its items with those already collected.
        if (batching_) throw UsageError("a batch is already being collected; 'commit' or 'abort' it first", c);
        batching_ = true;
        r.lines.push_back("collecting a batch: add and del commands until 'commit'");
    } else if (c == "commit") {
        cmd_commit(r);
    } else if (c == "abort") {
        if (!batching_) throw UsageError("no batch is being collected", c);
        // The count is taken before the batch is cleared below. Both vectors are emptied together,
        // because an index into one is used for the other.
        r.lines.push_back("batch of " + std::to_string(batch_.size()) + " item(s) dropped");
        batching_ = false;
        batch_.clear();
        batch_rules_.clear();
    } else if (c == "filters" && w.size() == 2 && w[1] == "--save") {
        // This form must be tested before the plain filters branch, which refuses any further
        // word.
        cmd_save(r);
    } else if (c == "filters") {
        if (w.size() > 1) throw UsageError("'filters' takes only --save, not '" + w[1] + "'", c);
        cmd_filters(r);
    } else if (c == "save") {
        cmd_save(r);
    } else if (c == "list") {
        cmd_list(r);
    } else if (c == "rx-cfg") {
        cmd_rx_cfg(w, r);
    } else if (c == "tx-cfg") {
        cmd_tx_cfg(w, r);
    } else if (c == "throttle" && w.size() > 1 && w[1] == "show") {
        if (w.size() > 2) throw UsageError("'throttle show' takes no more words; '" + w[2] + "' is one too many", c);
        cmd_throttle_show(r);
    } else if (c == "throttle") {
        cmd_throttle(w, r);
    } else if (c == "frames") {
        cmd_frames(r);
    } else if (c == "counters") {
        cmd_counters(w, r);
    } else if (c == "nic") {
        cmd_nic(r);
    } else if (c == "proc") {
        cmd_proc(w, r);
    } else if (c == "flows") {
        cmd_flows(w, r);
    } else if (c == "top") {
        cmd_top(w, r);
    } else {
        throw UsageError("unknown command '" + c + "'; 'help' lists the commands", "");
    }
}

// Adds one filter of the given kind, at once or as an item of the batch. The wire record is
// encoded here in both cases, while the typed Rule is kept beside it for the messages, the
// duplicate check and held_.
void Shell::cmd_add(uint32_t kind, const Words& w, Reply& r) {
    const std::string& c = w[0];
    FilterCommand parsed = parse_filter_command(w);
    std::optional<Rule> rule = parsed.rule;

    BatchItem item;
    item.add = true;
    item.kinds = kind;
    item.rule = encode_rule(*rule);
    if (batching_) {
        // Checked before anything is stored, so a refused item leaves the batch as it was and it
        // can still be committed.
        if (batch_.size() >= MAX_ITEM_PER_QUERY) throw UsageError("a batch holds at most 48 items; 'commit' first", c);
        // Must run before the item is pushed, or the new item would be found as a duplicate of
        // itself.
        warn_about(kind, *rule, r);
        batch_.push_back(item);
        batch_rules_.push_back(*rule);
        r.lines.push_back("batch item " + std::to_string(batch_.size()) + ": add " + c + " " + rule_text(kind, *rule));
        r.json["batch_item"] = batch_.size();
        return;
    }
    warn_about(kind, *rule, r);
    BatchResult res = ctl_.set_filters({item});
    // No batch is being collected on this path, so the vector is free to carry the typed rule to
    // note_result, which reads its first element. It is emptied again so that the next command
    // does not find a stale rule.
    batch_rules_ = {*rule};
    note_result(item, res.items[0], r);
    batch_rules_.clear();
    // Thrown only after note_result has written its line, so the reply holds both the outcome of
    // the filter and the driver's status.
    if (!status_ok(res.status)) throw StatusError("adding the " + c + " filter", res.status);
}

void Shell::warn_about(uint32_t kind, const Rule& rule, Reply& r) {
    // The driver adds a second filter alike; a person rarely means that.
    for (const Held& h : held_)
        if (h.kind == kind && h.rule == rule) {
            r.warnings.push_back(std::string("an identical ") + kind_name(kind) + " filter is in force already (" +
                                 id_text(kind, h.id) + "); this adds another");
            break;
        }
    // Relies on both vectors having equal length. Deletes are skipped by the add test, so the
    // empty rule stored for them is not compared.
    for (size_t i = 0; i < batch_.size(); ++i)
        if (batch_[i].add && batch_[i].kinds == kind && batch_rules_[i] == rule) {
            r.warnings.push_back("batch item " + std::to_string(i + 1) + " adds an identical " + kind_name(kind) +
                                 " filter");
            break;
        }
    if (!rule.remote_addr && !rule.local_addr && !rule.remote_port && !rule.local_port) {
        // Builds the part of the traffic that the rule still selects, for example "TCP IPv4", or
        // just "IPv6" when there is no protocol.
        std::string what = std::string(rule.transport ? (*rule.transport == Proto::Tcp ? "TCP " : "UDP ") : "") +
                           (rule.ipv6 ? "IPv6" : "IPv4");
        r.warnings.push_back("the rule names no address or port: this filter matches every " + what + " packet");
    }
    if (kind == FLT_KIND_TX_LOWQ) {
        // The driver serves one controller per load, so this one's own filters are all there are.
        bool rx_exists = std::any_of(held_.begin(), held_.end(), [](const Held& h) { return h.kind == FLT_KIND_RX; });
        // An rx filter waiting in the batch is enough to drop the warning, since it is sent
        // together with the lowq filter.
        for (const BatchItem& b : batch_)
            if (b.add && (b.kinds & FLT_KIND_RX)) rx_exists = true;
        if (!rx_exists)
            r.warnings.push_back("nothing is held until an inbound high-queue filter exists (add one with 'rx')");
    }
}

// Gives a statis filter a short name: the first new id gets "s" and the next number, and asking
// again for the same id gives the same name. Deleting a filter leaves the entry in place, so the
// message about the delete can still show the handle.
std::string Shell::handle_for(uint64_t statis_id) {
    auto it = statis_handles_.find(statis_id);
    if (it != statis_handles_.end()) return it->second;
    std::string h = "s" + std::to_string(next_handle_++);
    statis_handles_[statis_id] = h;
    return h;
}

// Unlike handle_for this creates nothing, so it can be used for ids that this shell did not add;
// those appear as plain numbers. In verbose mode a known statis id looks like "s1 (id 42)".
std::string Shell::id_text(uint32_t kind, uint64_t id) const {
    if (kind != FLT_KIND_STATIS) return std::to_string(id);
    auto it = statis_handles_.find(id);
    if (it == statis_handles_.end()) return std::to_string(id);
    return opt_.verbose ? it->second + " (id " + std::to_string(id) + ")" : it->second;
}

// Turns what the user typed back into a driver id. Only statis filters have handles, so "s1" for
// another kind goes on to the number check. A handle stays valid after its filter is deleted, and
// then it is the driver that refuses the id.
uint64_t Shell::id_of(uint32_t kind, const std::string& word, const std::string& cmd) const {
    if (kind == FLT_KIND_STATIS && !word.empty() && word[0] == 's') {
        for (const auto& [id, h] : statis_handles_)
            if (h == word) return id;
        throw UsageError("no statis filter has the handle '" + word + "'; 'filters' lists them", cmd);
    }
    return need_u64(word, kind == FLT_KIND_STATIS ? "filter id or handle" : "filter id", cmd);
}

// Records the outcome of one item in the reply and keeps held_ in step with the driver. The caller
// puts the item's typed rule alone into batch_rules_ first; with an empty vector the rule is
// decoded from the wire record. Only Outcome::Done changes held_: a failed or unknown add is not
// listed, and a filter whose delete failed stays listed.
void Shell::note_result(const BatchItem& item, const ItemResult& res, Reply& r) {
    const Rule* rule = batch_rules_.empty() ? nullptr : &batch_rules_.front();
    for (uint32_t kind : {FLT_KIND_RX, FLT_KIND_TX_PRIO, FLT_KIND_TX_LOWQ, FLT_KIND_STATIS}) {
        // kinds is a bit mask, so one item can report on several kinds, each with its own line and
        // JSON entry.
        if (!(item.kinds & kind)) continue;
        const KindResult& k = kind == FLT_KIND_RX        ? res.rx
                              : kind == FLT_KIND_TX_PRIO ? res.tx_prio
                              : kind == FLT_KIND_TX_LOWQ ? res.tx_lowq
                                                         : res.statis;
        std::string name = kind_name(kind);
        Json j = {{"kind", name}, {"id", k.id}};
        // Only an add that succeeded is given a handle, so failures use up no numbers. The call
        // for held_ below returns this same handle.
        if (item.add && kind == FLT_KIND_STATIS && k.outcome == Outcome::Done) j["handle"] = handle_for(k.id);
        if (item.add) {
            j["action"] = "add";
            if (k.outcome == Outcome::Done) {
                Held h{kind, k.id, rule ? *rule : decode_rule(item.rule),
                       kind == FLT_KIND_STATIS ? handle_for(k.id) : ""};
                held_.push_back(h);
                r.lines.push_back(name + " filter " + id_text(kind, k.id) + " added: " + rule_text(kind, h.rule));
                j["rule"] = format_rule(h.rule);
            } else if (k.outcome == Outcome::Failed) {
                r.lines.push_back(name + " filter not added");
            } else {
                r.lines.push_back(name + " filter " + id_text(kind, k.id) +
                                  ": the driver stored its id but the request failed; whether it exists is unknown");
            }
        } else {
            j["action"] = "del";
            if (k.outcome == Outcome::Done) {
                std::erase_if(held_, [&](const Held& h) { return h.kind == kind && h.id == k.id; });
                r.lines.push_back(name + " filter " + id_text(kind, k.id) + " deleted");
            } else if (k.outcome == Outcome::Failed) {
                r.lines.push_back(name + " filter " + id_text(kind, k.id) + " not deleted");
            } else {
                r.lines.push_back(name + " filter " + id_text(kind, k.id) + ": outcome unknown (the request failed)");
            }
        }
        j["outcome"] = k.outcome == Outcome::Done ? "done" : k.outcome == Outcome::Failed ? "failed" : "unknown";
        // The first push_back turns the missing field into an array, so a command that touches no
        // filter has no "filters" key.
        r.json["filters"].push_back(j);
    }
}

// Deletes one filter by kind and id, now or within the batch. An unknown handle or a malformed
// number is refused by id_of before any request is made, and the id goes into the one member of
// ids that belongs to the kind.
void Shell::cmd_del(const Words& w, Reply& r) {
    if (w.size() != 3) throw UsageError("give the kind and the id", w[0]);
    uint32_t kind = kind_of(w[1], w[0]);
    uint64_t id = id_of(kind, w[2], w[0]);
    BatchItem item;
    item.add = false;
    item.kinds = kind;
    if (kind == FLT_KIND_RX)
        item.ids.rx = id;
    else if (kind == FLT_KIND_TX_PRIO)
        item.ids.tx_prio = id;
    else if (kind == FLT_KIND_TX_LOWQ)
        item.ids.tx_lowq = id;
    else
        item.ids.statis = id;
    if (batching_) {
        if (batch_.size() >= MAX_ITEM_PER_QUERY)
            throw UsageError("a batch holds at most 48 items; 'commit' first", w[0]);
        batch_.push_back(item);
        // A delete has no rule, but an empty one must be stored so that the indexes of
        // batch_rules_ still match batch_.
        batch_rules_.push_back(Rule{});
        r.lines.push_back("batch item " + std::to_string(batch_.size()) + ": del " + w[1] + " " + id_text(kind, id));
        r.json["batch_item"] = batch_.size();
        return;
    }
    BatchResult res = ctl_.set_filters({item});
    // Called while batch_rules_ is empty, which is fine for a delete: the rule is read only for
    // adds.
    note_result(item, res.items[0], r);
    // A delete fails only for an id the driver does not hold.
    if (!status_ok(res.status))
        throw StatusError("deleting the " + w[1] + " filter", res.status,
                          "no " + w[1] + " filter has the id " + id_text(kind, id) + " (the driver answered " +
                              describe_status(res.status) + "); 'filters' lists the ones this controller added" +
                              (kind == FLT_KIND_RX ? ", 'list' every rx filter" : ""));
}

// Goes to the driver at once even while a batch is being collected; only single adds and deletes
// are batched.
void Shell::cmd_del_all(const Words& w, Reply& r) {
    if (w.size() != 2) throw UsageError("give the kind", w[0]);
    uint32_t kind = kind_of(w[1], w[0]);
    if (kind == FLT_KIND_RX)
        ctl_.delete_all_rx();
    else if (kind == FLT_KIND_TX_PRIO)
        ctl_.delete_all_tx_prio();
    else if (kind == FLT_KIND_TX_LOWQ)
        ctl_.delete_all_tx_lowq();
    else
        ctl_.delete_all_statis();
    // Comes after the request, so if the call throws, held_ still lists the filters. It keeps the
    // filters of the other kinds.
    std::erase_if(held_, [&](const Held& h) { return h.kind == kind; });
    r.lines.push_back("all " + w[1] + " filters deleted");
    r.json["kind"] = w[1];
}

// Sends the collected items as one request and reports on each. Items are numbered from 1, as they
// were when they were collected.
void Shell::cmd_commit(Reply& r) {
    if (!batching_) throw UsageError("no batch is being collected; start one with 'batch'", "commit");
    // The batch is taken out and collecting ends before the request is sent, so an exception from
    // it cannot leave a batch that a second commit would send again. The clear calls give the
    // moved-from vectors a known state.
    std::vector<BatchItem> items = std::move(batch_);
    std::vector<Rule> rules = std::move(batch_rules_);
    batching_ = false;
    batch_.clear();
    batch_rules_.clear();
    BatchResult res = ctl_.set_filters(items);
    std::vector<size_t> applied, not_applied, unknown;
    for (size_t i = 0; i < items.size(); ++i) {
        // note_result reads only the first rule, so each round supplies exactly the one that
        // belongs to item i.
        batch_rules_ = {rules[i]};
        // Remembers where this item's lines begin, so that the loop below puts "item 2: " in front
        // of the new ones only.
        size_t first = r.lines.size();
        note_result(items[i], res.items[i], r);
        for (size_t l = first; l < r.lines.size(); ++l)
            r.lines[l] = "item " + std::to_string(i + 1) + ": " + r.lines[l];
        // Each item lands in exactly one list, and a failure outweighs an unknown outcome. With
        // three items where the last one failed, applied holds 1 and 2 and not_applied holds 3.
        bool failed = false, unsure = false;
        for (const KindResult* k :
             {&res.items[i].rx, &res.items[i].tx_prio, &res.items[i].tx_lowq, &res.items[i].statis}) {
            failed |= k->outcome == Outcome::Failed;
            unsure |= k->outcome == Outcome::Unknown;
        }
        (failed ? not_applied : unsure ? unknown : applied).push_back(i + 1);
    }
    batch_rules_.clear();
    r.json["count"] = res.count;
    r.json["status"] = res.status;
    r.json["applied"] = applied;
    r.json["not_applied"] = not_applied;
    r.json["unknown"] = unknown;
    r.lines.push_back("batch of " + std::to_string(res.count) + " item(s) processed");
    // The summary is needed only when the request failed, since parts of it may still be in force.
    // The fields and lines written so far are printed despite the throw.
    if (!status_ok(res.status)) {
        std::string summary = applied.empty() ? "no item was applied" : "applied: item " + numbers_text(applied);
        if (!not_applied.empty()) summary += "; not applied: item " + numbers_text(not_applied);
        if (!unknown.empty()) summary += "; unknown (a statistics add may have stayed): item " + numbers_text(unknown);
        r.lines.push_back(summary);
        throw StatusError("the batch request", res.status);
    }
}

void Shell::cmd_filters(Reply& r) {
    // Set up front so that the JSON holds an empty array, not a missing key, when there is nothing
    // to list.
    r.json["filters"] = Json::array();
    if (held_.empty()) r.lines.push_back("no filters added by this controller");
    for (const Held& h : held_) {
        // The command that adds it, so a line can be given again as it stands; '#' starts a comment.
        std::string line = format_filter_command(h.kind, h.rule) + "  # " +
                           (h.handle.empty() ? "id " + std::to_string(h.id) : h.handle);
        if (opt_.verbose && !h.handle.empty()) line += " (id " + std::to_string(h.id) + ")";
        r.lines.push_back(line);
        Json j = {{"kind", kind_name(h.kind)}, {"id", h.id}};
        if (!h.handle.empty()) j["handle"] = h.handle;
        j["rule"] = format_rule(h.rule);
        j["command"] = format_filter_command(h.kind, h.rule);
        r.json["filters"].push_back(j);
    }
}

namespace {

// The record a load starts with; `save` leaves out what still holds it.
const char kDefaultRxCfgHex[] = "adb512001300000f1000000040420f000a0000009c000000";

std::string rx_cfg_set_line(const RxCfgFields& f) {
    // The order must match the names from rx_cfg_field_names, because the two lists are paired by
    // index; a value in the wrong place would be saved under another field's name. The loop stops
    // at the shorter list.
    const uint32_t values[] = {f.slot_code,  f.mask_code,  f.part_code,  f.option_bits, f.rate_select, f.high_volume,
                               f.low_volume, f.slot_count, f.span_units, f.base_rate,   f.low_rate,    f.high_rate};
    std::string line = "rx-cfg set";
    const auto& names = rx_cfg_field_names();
    for (size_t i = 0; i < names.size() && i < std::size(values); ++i)
        line += " " + names[i] + "=" + std::to_string(values[i]);
    return line;
}

}  // namespace

// Settings first, so that a rules file applied in order sets them before the filters need them.
void Shell::cmd_save(Reply& r) {
    // The heading starts with '#', so split_words skips it when the saved lines are run.
    std::vector<std::string> lines = {"# the filters and settings in force, as mirltsctl save wrote them"};
    RX_SHAPING_CFG rx = ctl_.get_rx_cfg();
    // Decoding and encoding again keeps just what the named fields can express. A difference from
    // the original bytes therefore shows content that the saved line would lose, and causes the
    // warning below.
    RX_SHAPING_CFG rebuilt = encode_rx_cfg(decode_rx_cfg(rx));
    if (to_hex(to_bytes(rx)) != kDefaultRxCfgHex) lines.push_back(rx_cfg_set_line(decode_rx_cfg(rx)));
    if (to_bytes(rebuilt) != to_bytes(rx))
        r.warnings.push_back(
            "the rx configuration holds reserved bits that 'rx-cfg set' cannot write: they are not saved");
    // A value of zero is left out, so the lines then contain no tx-cfg command.
    if (uint32_t tx = ctl_.get_tx_cfg()) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "tx-cfg set 0x%08X", tx);
        lines.push_back(buf);
    }
    // This is the record last sent by this shell, because the driver does not give its throttle
    // back. Without a throttle command in this session nothing is written for it.
    if (throttle_sent_) lines.push_back(format_throttle_command(*throttle_sent_));
    // The rx filters as the driver lists them; it lists no other kind, so those are the ones this
    // controller added (the driver serves one controller per load).
    // (Listing none at all trips the driver's debug assertion, so it is asked only when there are some.)
    bool any_rx = std::any_of(held_.begin(), held_.end(), [](const Held& h) { return h.kind == FLT_KIND_RX; });
    if (any_rx)
        for (const auto& rec : ctl_.list_rx_filters())
            lines.push_back(format_filter_command(FLT_KIND_RX, decode_rule(rec.rule)));
    // rx filters are skipped here because the driver's list above has supplied them; taking them
    // from held_ too would save each one twice.
    for (const Held& h : held_)
        if (h.kind != FLT_KIND_RX) lines.push_back(format_filter_command(h.kind, h.rule));
    r.json["lines"] = lines;
    r.lines.insert(r.lines.end(), lines.begin(), lines.end());
}

// Rebuilds the throttle's state from the driver's log lines. A log that cannot be read and a log
// without a throttle are different cases with different messages, but in both the JSON field
// "applied" is null.
void Shell::cmd_throttle_show(Reply& r) {
    auto log = lines_since_load(ctl_.transport());
    if (!log) {
        r.lines.push_back(
            "the throttle cannot be read here: the driver gives its record back to no request, and its "
            "debugger log, where it reports what it applied, is not readable through this connection");
        r.json["applied"] = nullptr;
        return;
    }
    std::optional<ThrottleApplied> t = last_throttle_applied(*log);
    if (!t) {
        r.lines.push_back("throttle: not set since the driver was loaded (no window is judged until it is)");
        r.json["applied"] = nullptr;
        return;
    }
    r.lines.push_back("throttle as the driver applied it: window " + std::to_string(t->window_ms) + " ms, budget " +
                      std::to_string(t->budget) + " bytes, step 1/" + std::to_string(t->step) + "; sample " +
                      (t->sample_ms ? std::to_string(t->sample_ms) + " ms" : std::string("0 (3 s)")) + ", max " +
                      std::to_string(t->max) + ", min " + std::to_string(t->min));
    // The interval is missing until the first window has been judged, and then the JSON field is
    // null as well.
    if (t->interval_us)
        r.lines.push_back("low-queue interval: " + std::to_string(*t->interval_us) +
                          " us after the last window judged");
    else
        r.lines.push_back("low-queue interval: as set; the driver reports it once a window has been judged");
    r.json["applied"] = {{"window_ms", t->window_ms}, {"budget", t->budget}, {"step", t->step},
                         {"sample_ms", t->sample_ms}, {"max", t->max},       {"min", t->min}};
    r.json["interval_us"] = t->interval_us ? Json(*t->interval_us) : Json(nullptr);
}

// Shows what the driver holds, decoded from its own records and not from held_, so the two can be
// compared.
void Shell::cmd_list(Reply& r) {
    auto records = ctl_.list_rx_filters();
    r.json["filters"] = Json::array();
    if (records.empty()) r.lines.push_back("no rx filters");
    for (const auto& rec : records) {
        Rule rule = decode_rule(rec.rule);
        char buf[96];
        // "adding" is padded to the nine characters of "installed", and ids are set to a width of
        // six, to keep the rules in one column.
        std::snprintf(buf, sizeof buf, "rx %6" PRIu64 "  %s  ", rec.rx_filter_id,
                      rec.installed & RX_FILTER_INSTALLED ? "installed" : "adding   ");
        r.lines.push_back(buf + format_rule(rule));
        Json j = {{"id", rec.rx_filter_id},
                  {"installed", (rec.installed & RX_FILTER_INSTALLED) != 0},
                  {"flags", rec.rule.flags},
                  {"rule", format_rule(rule)}};
        // Adds the rule's separate fields to the same object, so a program need not parse the text
        // in "rule". None of their names occurs among the keys above.
        j.update(rule_json(rule));
        r.json["filters"].push_back(j);
    }
}

// A change is a read, modify and write of the whole record: the current fields are decoded, only
// those named on the line are replaced, and the record is sent back. Without further words it only
// reads.
void Shell::cmd_rx_cfg(const Words& w, Reply& r) {
    RX_SHAPING_CFG current = ctl_.get_rx_cfg();
    RxCfgFields f = decode_rx_cfg(current);
    if (w.size() > 1) {
        parse_rx_cfg_set(w).apply(f);
        RX_SHAPING_CFG next = encode_rx_cfg(f);
        // encode_rx_cfg builds a new record from the named fields, so without this copy the
        // reserved bytes would not keep the values that were read.
        std::memcpy(next.reserved, current.reserved, sizeof next.reserved);  // the driver keeps them as sent
        ctl_.set_rx_cfg(next);
        // Read again so that the reply shows what the driver now holds and not merely what was
        // sent.
        current = ctl_.get_rx_cfg();
        f = decode_rx_cfg(current);
        r.lines.push_back("rx configuration set:");
    }
    char buf[512];
    // Shows the derived units next to the raw values: slot_code 2 is a slot of 4 << 2 = 16 ms, a
    // volume of 1000 is 125000 bytes, and 10 span units are 20 ms.
    std::snprintf(buf, sizeof buf,
                  "slot_code %u (%u ms slot), mask_code %u, part_code %u, option_bits 0x%x, rate_select %u\n"
                  "high_volume %u (%u bytes), low_volume %u (%u bytes), slot_count %u\n"
                  "span_units %u (%u ms), base_rate %u, low_rate %u, high_rate %u",
                  f.slot_code, 4u << f.slot_code, f.mask_code, f.part_code, f.option_bits, f.rate_select, f.high_volume,
                  f.high_volume * 125, f.low_volume, f.low_volume * 125, f.slot_count, f.span_units, f.span_units * 2u,
                  f.base_rate, f.low_rate, f.high_rate);
    r.lines.push_back(buf);
    r.json["slot_code"] = f.slot_code;
    r.json["mask_code"] = f.mask_code;
    r.json["part_code"] = f.part_code;
    r.json["option_bits"] = f.option_bits;
    r.json["rate_select"] = f.rate_select;
    r.json["high_volume"] = f.high_volume;
    r.json["low_volume"] = f.low_volume;
    r.json["slot_count"] = f.slot_count;
    r.json["span_units"] = f.span_units;
    r.json["base_rate"] = f.base_rate;
    r.json["low_rate"] = f.low_rate;
    r.json["high_rate"] = f.high_rate;
    r.json["hex"] = to_hex(to_bytes(current));
}

void Shell::cmd_tx_cfg(const Words& w, Reply& r) {
    if (w.size() > 1) {
        // The word is parsed before the request is made, so bad input changes nothing. The value
        // is read back below in either case.
        ctl_.set_tx_cfg(parse_tx_cfg_set(w));
    }
    uint32_t v = ctl_.get_tx_cfg();
    char buf[64];
    std::snprintf(buf, sizeof buf, "tx configuration 0x%08X", v);
    r.lines.push_back(buf);
    r.json["value"] = v;
}

// Sets a new throttle from the words on the line. The values from parse_throttle_command are what
// the reply shows; 'throttle show' gives the driver's view.
void Shell::cmd_throttle(const Words& w, Reply& r) {
    ThrottleCommand t = parse_throttle_command(w);
    ctl_.set_throttle(t.record());
    // Kept for cmd_save, and only after the driver took the record. If the request throws, the
    // previous one remains, which is what is still in force as far as this shell knows.
    throttle_sent_ = t.record();
    std::string rate = t.rate ? " (" + std::to_string(*t.rate) + " bytes/s)" : "";
    r.lines.push_back("throttle set: window " + duration_text(t.window) + ", budget " + std::to_string(t.budget) +
                      " bytes" + rate + ", step 1/" + std::to_string(t.step) + ", interval " +
                      duration_text(t.interval));
    // Durations in the JSON are counts of 100 ns, so 500 ms appears as 5000000.
    r.json["window_100ns"] = t.window;
    r.json["budget"] = t.budget;
    if (t.rate) r.json["rate"] = *t.rate;
    r.json["step"] = t.step;
    r.json["interval_100ns"] = t.interval;
    r.json["aux_100ns"] = t.aux;
    r.json["sample_100ns"] = t.sample;
    r.json["max"] = t.max;
    r.json["min"] = t.min;
}

void Shell::cmd_frames(Reply& r) {
    FRAME_STATISTICS s = ctl_.frame_statistics();
    char buf[160];
    std::snprintf(buf, sizeof buf, "high queue: %" PRIu64 " frames, %" PRIu64 " bytes", s.highq_frames, s.highq_bytes);
    r.lines.push_back(buf);
    std::snprintf(buf, sizeof buf, "low queue:  %" PRIu64 " frames, %" PRIu64 " bytes", s.lowq_frames, s.lowq_bytes);
    r.lines.push_back(buf);
    r.json["highq_frames"] = s.highq_frames;
    r.json["highq_bytes"] = s.highq_bytes;
    r.json["lowq_frames"] = s.lowq_frames;
    r.json["lowq_bytes"] = s.lowq_bytes;
}

void Shell::cmd_counters(const Words& w, Reply& r) {
    if (w.size() != 2) throw UsageError("give the process id", w[0]);
    uint64_t pid = need_u64(w[1], "process id", w[0]);
    STATIS_PID_COUNTERS c;
    try {
        c = ctl_.process_counters(pid);
    } catch (const StatusError& e) {
        // Only "not found" gets the friendlier text. Other statuses go on unchanged, among them
        // those by which execute notices that the driver is gone.
        if (e.status() != kStatusNotFound) throw;
        // Carries the original operation and status, so the JSON reply still reports the driver's
        // answer and only the wording differs.
        throw StatusError(e.operation(), e.status(),
                          "no statistics filter counts for process " + std::to_string(pid) +
                              ": add one with 'statis pid " + std::to_string(pid) + " RULE'");
    }
    r.lines.push_back("pid " + std::to_string(pid) + ": rx " + std::to_string(c.rx_bytes) + " bytes, tx " +
                      std::to_string(c.tx_bytes) + " bytes");
    r.json["pid"] = pid;
    r.json["rx_bytes"] = c.rx_bytes;
    r.json["tx_bytes"] = c.tx_bytes;
}

void Shell::cmd_nic(Reply& r) {
    uint64_t b = ctl_.adapter_bytes();
    r.lines.push_back("adapter inbound total: " + std::to_string(b) + " bytes");
    r.json["bytes"] = b;
}

void Shell::cmd_proc(const Words& w, Reply& r) {
    if (w.size() < 2) throw UsageError("give the process id", w[0]);
    uint64_t pid = need_u64(w[1], "process id", w[0]);
    // Words that are not given leave the defaults of the query in place.
    ProcNameQuery q;
    for (size_t i = 2; i < w.size(); ++i) {
        if (w[i] == "os" && i + 1 < w.size()) {
            const std::string& v = w[++i];
            // "6.1" is cut at the dot into 6 and 1. An "os" or "layout" at the end of the line has
            // no value and is reported as unexpected.
            size_t dot = v.find('.');
            if (dot == std::string::npos) throw UsageError("os version as MAJOR.MINOR, like 6.1", w[0]);
            q.os_major = need_u64(v.substr(0, dot), "os major version", w[0]);
            q.os_minor = need_u64(v.substr(dot + 1), "os minor version", w[0]);
        } else if (w[i] == "layout" && i + 1 < w.size()) {
            // The limit keeps the value within 32 bits, so the cast loses nothing.
            q.layout_flag = static_cast<uint32_t>(need_u64(w[++i], "layout flag", w[0], 0xFFFFFFFF));
        } else {
            throw UsageError("unexpected '" + w[i] + "'", w[0]);
        }
    }
    std::string name;
    try {
        name = ctl_.process_name(pid, q);
    } catch (const StatusError& e) {
        // The process lookup fails so for an id that names no process (anymore).
        if (e.status() != 0xC000000Du) throw;
        throw StatusError(e.operation(), e.status(),
                          "no process " + std::to_string(pid) + " exists in the host: it has exited, or never ran");
    }
    r.lines.push_back("pid " + std::to_string(pid) + ": " + name);
    r.json["pid"] = pid;
    r.json["name"] = name;
}

namespace {

// "13:25:01.123" in local time for a person; ISO 8601 in UTC for a program.
std::string clock_text(std::chrono::system_clock::time_point t, bool utc) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    if (utc)
        ::gmtime_r(&secs, &tm);
    else
        ::localtime_r(&secs, &tm);
    char buf[48];
    size_t n = std::strftime(buf, sizeof buf, utc ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &tm);
    // Written over the terminator that strftime left at position n, since strftime has no field
    // for milliseconds. A remainder of 7 ms becomes ".007".
    std::snprintf(buf + n, sizeof buf - n, utc ? ".%03dZ" : ".%03d", static_cast<int>(ms % 1000));
    return buf;
}

}  // namespace

// The owner's short name, asked once per process while it has flows open: a process that ended
// and whose id came back names its own.
std::string Shell::owner_name(const FlowEvent& e) {
    // Events of row type 0 are shown without an owner and must not touch the count of open flows.
    if (e.row_type == 0) return "";
    auto it = owners_.find(e.pid);
    if (it == owners_.end()) {
        std::string name;
        try {
            std::string image = ctl_.process_name(e.pid);
            // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole
            // name is kept.
            name = image.substr(image.find_last_of("\\/") + 1);
        } catch (const StatusError&) {
            // Gone already, or never known to the host: the event is shown without it.
        }
        // An empty name is stored too, so a process that cannot be named is not asked for again
        // with each event while it has flows open.
        it = owners_.emplace(e.pid, Owner{name, 0}).first;
    }
    // Copied because the entry may be erased just below, which would destroy the string.
    std::string name = it->second.name;
    // Counts open flows per process. Two starts followed by two ends take the count to 1, 2 and 1,
    // and then the entry is erased, so that a later process with the same id is looked up afresh.
    // An end whose start was not seen finds 0 and erases the entry as well.
    if (e.start)
        ++it->second.open;
    else if (it->second.open <= 1)
        owners_.erase(it);
    else
        --it->second.open;
    return name;
}

// Writes one event at once, outside the Reply. The time shown is when it is printed, not a time
// from the driver; opt_.now can replace the clock.
void Shell::print_event(const FlowEvent& e) {
    auto now = opt_.now ? opt_.now() : std::chrono::system_clock::now();
    // Must be called exactly once per event, because the call also updates the count of open
    // flows.
    std::string name = owner_name(e);
    if (opt_.json) {
        Json j = {{"event", e.start ? "start" : "end"}, {"time", clock_text(now, true)}};
        if (e.row_type == 0) {
            j["row_type"] = e.raw.row_type;
        } else {
            j["proto"] = e.transport == Proto::Tcp ? "tcp" : "udp";
            j["family"] = family_text(e.ipv6);
            j["local"] = endpoint(e.local_addr, e.local_port);
            if (e.remote_addr) j["remote"] = endpoint(*e.remote_addr, e.remote_port.value_or(0));
            j["pid"] = e.pid;
            j["name"] = name.empty() ? Json(nullptr) : Json(name);
        }
        out_ << j.dump() << "\n";
    } else {
        out_ << clock_text(now, false) << " " << format_event(e) << (name.empty() ? "" : " (" + name + ")") << "\n";
    }
    // Lets a program that reads 'flows watch' through a pipe see each event as it comes.
    out_.flush();
}

// Prints the events that have already arrived and, with watch, waits for more until a count, a
// deadline or an interrupt ends it. A status error from the reader goes up to execute, which may
// recognise it as the loss of the driver.
void Shell::cmd_flows(const Words& w, Reply& r) {
    // Created on first use and then kept, so that flows and top read through the same reader.
    if (!flows_) flows_.emplace(ctl_);
    bool watch = w.size() > 1 && w[1] == "watch";
    if (w.size() > 1 && !watch) throw UsageError("unexpected '" + w[1] + "'", w[0]);
    std::optional<uint64_t> count;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    for (size_t i = 2; i < w.size(); ++i) {
        if (w[i] == "timeout" && i + 1 < w.size()) {
            uint64_t s = need_u64(w[++i], "timeout in seconds", w[0], 86400);
            // The time starts here, while the words are read, so it includes the first poll. The
            // steady clock is used because changes to the system time do not move it.
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s);
        } else if (!count) {
            count = need_u64(w[i], "event count", w[0]);
        } else {
            throw UsageError("unexpected '" + w[i] + "'", w[0]);
        }
    }
    uint64_t seen = 0;
    // Events go out as they come, each on its own line; the command's own reply follows them.
    auto show = [&](const std::vector<FlowEvent>& events) {
        for (const auto& e : events) {
            print_event(e);
            ++seen;
        }
    };
    show(flows_->poll());
    // The count is tested between reads, and the events of one read are all shown. With a count of
    // 5 and two reads of three events, six are printed.
    while (watch && !(count && seen >= *count)) {
        if (opt_.interrupted && opt_.interrupted->load()) break;
        if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
        // Each wait is limited to a slice, after which the interrupt flag and the deadline are
        // looked at again. A longer slice would make both slower to take effect.
        show(flows_->wait(opt_.watch_slice));
    }
    // The total is the command's own reply and follows the events, so a JSON reader can take this
    // object as the end of the stream.
    r.json["events"] = seen;
    if (!watch && seen == 0) r.lines.push_back("no flow events");
}

namespace {

// Uses powers of 1000 and changes to megabytes only at ten million: 1500 gives "1.5 kB", 2500000
// gives "2500.0 kB" and 12345678 gives "12.3 MB".
std::string kb(double bytes) {
    char buf[32];
    if (bytes >= 10e6)
        std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.1f kB", bytes / 1e3);
    return buf;
}

}  // namespace

namespace {

struct TopArgs {
    std::optional<uint64_t> count;
    uint64_t every = 10000000;  // 100-ns units
};

TopArgs parse_top(const std::vector<std::string>& w) {
    TopArgs a;
    for (size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "every" && i + 1 < w.size()) {
            auto d = parse_duration(w[++i]);
            // The limits in 100 ns units are 100000 for 10 ms and 36000000000 for one hour. The
            // lower one also ensures that the conversion to milliseconds in cmd_top does not give
            // zero.
            if (!d || *d < 100000 || *d > 36000000000ull)
                throw UsageError("'" + w[i] + "' is not a duration from 10ms to 1h, like 1s or 500ms", w[0]);
            a.every = *d;
        } else if (!a.count) {
            a.count = need_u64(w[i], "screen count", w[0]);
        } else {
            throw UsageError("unexpected '" + w[i] + "'", w[0]);
        }
    }
    return a;
}

// One `top` run: what each screen compares with the one before.
class TopView {
public:
    TopView(Controller& ctl, FlowReader& flows, double seconds) : ctl_(ctl), flows_(flows), seconds_(seconds) {
        // The last judgement is among the newest lines; the log's whole past could be long.
        log_ = ctl_.transport().debug_lines(UINT64_MAX);
        // Starts 400 positions before the log's end: with next at 1000 reading begins at 600. A
        // shorter log is read from 0, which also prevents the unsigned subtraction from wrapping.
        mark_ = log_ && log_->next > 400 ? log_->next - 400 : 0;
        read_log();
        // The baseline for the first screen. cmd_top waits one interval after building the view,
        // so even that screen shows the bytes of a full interval.
        before_ = ctl_.frame_statistics();
    }

    // The screen's text lines and its JSON object.
    Json screen(uint64_t number, const std::vector<uint64_t>& pids, std::vector<std::string>& text) {
        // The order below matters in one place: read_log must run before judgement, which shows
        // whatever read_log stored last.
        Json tick = {{"screen", number}, {"seconds", seconds_}};
        inbound(tick, text);
        read_log();
        judgement(tick, text);
        processes(pids, tick, text);
        flows(flows_.poll(), tick, text);
        return tick;
    }

private:
    void read_log() {
        // If the log could not be read when the view was built, it is not asked for again, and
        // judgement says so on each screen.
        if (!log_) return;
        log_ = ctl_.transport().debug_lines(mark_);
        // Moves the mark past the lines just fetched, so the reader is fed each part of the log
        // once.
        mark_ = log_->next;
        reader_.feed(log_->lines);
        // Fetched anew after each feed, because the pointer comes from reader_, and it is null
        // while no window has been judged.
        judged_ = reader_.last();
    }

    void inbound(Json& tick, std::vector<std::string>& text) {
        FRAME_STATISTICS now = ctl_.frame_statistics();
        // The counters are running totals, so the difference from the previous screen is the
        // traffic of this interval: 1000 and then 251000 gives 250000 bytes, shown as 250.0 kB.
        uint64_t high = now.highq_bytes - before_.highq_bytes, low = now.lowq_bytes - before_.lowq_bytes;
        before_ = now;
        tick["inbound"] = {{"high_bytes", high}, {"low_bytes", low}};
        char buf[256];
        std::snprintf(buf, sizeof buf, "inbound in the last %.1f s: high queue %s, low queue %s", seconds_,
                      kb(static_cast<double>(high)).c_str(), kb(static_cast<double>(low)).c_str());
        text.push_back(buf);
    }

    void judgement(Json& tick, std::vector<std::string>& text) const {
        // Set first so that the early returns below leave the key present with the value null.
        tick["judgement"] = nullptr;
        if (!log_) return text.push_back("last window: the driver's debugger log cannot be read here");
        if (!judged_) return text.push_back("last window: none judged yet (a throttle must be set, and a window end)");
        const Judgement& j = *judged_;
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "last window: %s budget, %s of %s in %" PRIu64
                      " ms (high %s, low %s); "
                      "low-queue interval %.2f ms",
                      j.over ? "over" : "under", kb(static_cast<double>(j.highq_bytes + j.lowq_bytes)).c_str(),
                      kb(static_cast<double>(j.budget)).c_str(), j.window_ms,
                      kb(static_cast<double>(j.highq_bytes)).c_str(), kb(static_cast<double>(j.lowq_bytes)).c_str(),
                      static_cast<double>(j.interval_us) / 1000.0);
        text.push_back(buf);
        tick["judgement"] = {{"over", j.over},     {"highq_bytes", j.highq_bytes}, {"lowq_bytes", j.lowq_bytes},
                             {"budget", j.budget}, {"window_ms", j.window_ms},     {"interval_us", j.interval_us}};
    }

    // The image's file name; the device path before it does not fit a column.
    const std::string& name_of(uint64_t pid) {
        // Names, including empty ones for failed lookups, are kept for the whole run of top, so
        // each process is asked for once and not on every screen.
        auto it = names_.find(pid);
        if (it != names_.end()) return it->second;
        std::string name;
        try {
            std::string image = ctl_.process_name(pid);
            name = image.substr(image.find_last_of("\\/") + 1);
        } catch (const StatusError&) {
            // not a process the host knows
        }
        // Returning a reference is sound because std::map does not move its elements when others
        // are inserted, and no entry is removed.
        return names_[pid] = name;
    }

    void processes(const std::vector<uint64_t>& pids, Json& tick, std::vector<std::string>& text) {
        tick["processes"] = Json::array();
        if (pids.empty())
            text.push_back("processes: no statis filters ('statis pid PID RULE' adds one)");
        else
            text.push_back("     pid  name              rx bytes     tx bytes       rx/s         tx/s");
        for (uint64_t pid : pids) {
            STATIS_PID_COUNTERS c = ctl_.process_counters(pid);
            // A process seen for the first time is compared with itself, so its first rates are 0.
            // Comparing with zero would show the whole total as the traffic of one interval.
            STATIS_PID_COUNTERS prev = counted_.count(pid) ? counted_[pid] : c;
            counted_[pid] = c;
            const std::string& name = name_of(pid);
            // Divides by the interval asked for, not by measured time: with a 2 second interval,
            // 3000 new bytes give 1500 per second.
            double rx_rate = static_cast<double>(c.rx_bytes - prev.rx_bytes) / seconds_;
            double tx_rate = static_cast<double>(c.tx_bytes - prev.tx_bytes) / seconds_;
            char buf[256];
            // The name is padded and cut to 15 characters so that longer ones do not push the
            // columns out of line; the JSON below has it in full.
            std::snprintf(buf, sizeof buf, "%8" PRIu64 "  %-15.15s %12" PRIu64 " %12" PRIu64 " %10s/s %10s/s", pid,
                          name.c_str(), c.rx_bytes, c.tx_bytes, kb(rx_rate).c_str(), kb(tx_rate).c_str());
            text.push_back(buf);
            tick["processes"].push_back({{"pid", pid},
                                         {"name", name},
                                         {"rx_bytes", c.rx_bytes},
                                         {"tx_bytes", c.tx_bytes},
                                         {"rx_per_s", rx_rate},
                                         {"tx_per_s", tx_rate}});
        }
    }

    // Shows the events that came since the last screen. The JSON has the same keys as print_event
    // but no time and no owner name, and row type 0 leaves only the event.
    static void flows(const std::vector<FlowEvent>& events, Json& tick, std::vector<std::string>& text) {
        tick["flows"] = Json::array();
        if (!events.empty()) text.push_back("flows:");
        for (const FlowEvent& e : events) {
            text.push_back("  " + format_event(e));
            Json j = {{"event", e.start ? "start" : "end"}};
            if (e.row_type != 0) {
                j["proto"] = e.transport == Proto::Tcp ? "tcp" : "udp";
                j["local"] = endpoint(e.local_addr, e.local_port);
                if (e.remote_addr) j["remote"] = endpoint(*e.remote_addr, e.remote_port.value_or(0));
                j["pid"] = e.pid;
            }
            tick["flows"].push_back(j);
        }
    }

    Controller& ctl_;
    // The shell's own reader, which outlives the view.
    FlowReader& flows_;
    double seconds_;
    // Empty when the connection gives no access to the driver's log.
    std::optional<Transport::DebugLines> log_;
    // Position in the log from which the next read starts.
    uint64_t mark_ = 0;
    JudgementReader reader_;
    const Judgement* judged_ = nullptr;  // the current load's last, if any
    FRAME_STATISTICS before_{};
    std::map<uint64_t, STATIS_PID_COUNTERS> counted_;
    std::map<uint64_t, std::string> names_;
};

}  // namespace

// Waits one screen's time; true when the user asked to quit.
bool Shell::top_wait(std::chrono::milliseconds slice) {
    // When the caller supplies its own wait, it alone decides about quitting, and the interrupt
    // flag is not looked at here.
    if (opt_.wait_quit) return opt_.wait_quit(slice);
    auto end = std::chrono::steady_clock::now() + slice;
    while (std::chrono::steady_clock::now() < end) {
        if (opt_.interrupted && opt_.interrupted->load()) return true;
        // Sleeps at most 50 ms at a time so that an interrupt is noticed soon even with long
        // intervals, and less for the last piece so as not to pass the end.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
    }
    // Looks once more, so that an interrupt during the last sleep counts before another screen is
    // drawn.
    return opt_.interrupted && opt_.interrupted->load();
}

// Draws a screen per interval until the count is reached or the user quits. It holds the shell for
// that time, so no other command of this shell runs in between.
void Shell::cmd_top(const Words& w, Reply& r) {
    TopArgs args = parse_top(w);
    if (!flows_) flows_.emplace(ctl_);
    const double seconds = static_cast<double>(args.every) / 1e7;
    TopView view(ctl_, *flows_, seconds);
    uint64_t screens = 0;
    while (!(args.count && screens >= *args.count)) {
        // Waiting comes before drawing, so each screen has an interval behind it, and a quit
        // during the wait leaves without another screen. 100 ns units are divided by 10000 to give
        // milliseconds: 10000000 becomes 1000.
        if (top_wait(std::chrono::milliseconds(args.every / 10000))) break;
        // Several statis filters may count for one process, so each id is taken once, in the order
        // in which the filters were added.
        std::vector<uint64_t> pids;
        for (const Held& h : held_)
            if (h.kind == FLT_KIND_STATIS && std::find(pids.begin(), pids.end(), h.rule.process_id) == pids.end())
                pids.push_back(h.rule.process_id);
        std::vector<std::string> text;
        // The number is raised before the call, so screens count from 1 and the final total equals
        // the last number shown.
        Json tick = view.screen(++screens, pids, text);
        if (opt_.json) {
            // In JSON mode each screen is one object on its own line, and the text that was also
            // built is not printed.
            out_ << tick.dump() << "\n";
        } else {
            // A terminal gets one screen redrawn in place; a pipe or file gets a block per screen.
            if (opt_.terminal)
                out_ << "\x1b[H\x1b[2J"
                     << "mirltsctl top: every " << duration_text(args.every) << ", q quits\n";
            else if (screens > 1)
                out_ << "\n";
            for (const auto& l : text) out_ << l << "\n";
        }
        out_.flush();
    }
    // Tells the caller that supplied the wait that no more waits follow.
    if (opt_.end_wait) opt_.end_wait();
    // No text line is added, so in text mode the last screen is the end of the output; JSON
    // readers get the total.
    r.json["screens"] = screens;
}

}  // namespace mirlts::ctl
