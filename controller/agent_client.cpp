/*
 * Asks a running agent for its state over a JSON-lines connection and turns the replies into lines
 * of text. AgentClient::call() sends one op and turns a refusal into an exception;
 * format_agent_reply() picks the line builder for that op, and the builders share small helpers
 * that tolerate an absent field. agent_top() polls the agent once per period through TopScreen,
 * which keeps the previous byte counters and open flows. Rates and flow events are differences
 * against that kept state, so one baseline poll has to come before the first screen.
 */
#include "controller/agent_client.h"

#include <cinttypes>
#include <cstdio>
#include <map>

#include "controller/status.h"

namespace mirlts::ctl {

using Json = AgentClient::Json;

namespace {

constexpr std::chrono::milliseconds kAgentReplyTimeout{10000};

// Fields read leniently: an agent of another version may leave one out, which must not end the tool.
std::string text_of(const Json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Accepts only a non-negative integer; a negative number, a fraction or a string counts as absent,
// so callers have one case to handle.
std::optional<uint64_t> number_of(const Json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

// Takes a field that holds either a count or the list itself: both 2 and [4, 9] give "2". Anything
// else gives "?", so an unknown count is not mistaken for zero.
std::string count_text(const Json& j, const char* name) {
    auto it = j.find(name);
    if (it != j.end() && it->is_array()) return std::to_string(it->size());
    auto n = number_of(j, name);
    return n ? std::to_string(*n) : "?";
}

// The result refers into `j` or to the static empty array, so `j` has to outlive it: don't pass a
// temporary and keep the reference.
const Json& array_of(const Json& j, const char* name) {
    static const Json empty = Json::array();
    auto it = j.find(name);
    return it != j.end() && it->is_array() ? *it : empty;
}

std::string lines_text(const Json& flow) {
    std::string s;
    for (const auto& l : array_of(flow, "lines")) s += (s.empty() ? "" : ", ") + l.dump();
    return s;
}

std::string bytes_text(const Json& j, const char* name) {
    auto n = number_of(j, name);
    return n ? std::to_string(*n) : "-";
}

// Microseconds in, milliseconds out: 64000 becomes "64.00 ms".
std::string interval_text(const Json& j) {
    auto it = j.find("interval_us");
    if (it == j.end() || !it->is_number()) return "unknown";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f ms", it->get<double>() / 1000.0);
    return buf;
}

std::string judged_text(const Json& j) {
    std::string judged = text_of(j, "judged");
    return judged.empty() ? "none judged yet" : judged + " budget";
}

std::string flow_text(const Json& f) {
    std::string s = text_of(f, "protocol") + " " + text_of(f, "local");
    std::string remote = text_of(f, "remote");
    if (!remote.empty()) s += " -> " + remote;
    s += " pid " + count_text(f, "pid");
    std::string name = text_of(f, "name");
    if (!name.empty()) s += " (" + name + ")";
    // An absent "lines" field means the reply says nothing about rules, so nothing is added; an
    // empty list is an answer in itself and reads "no line applied".
    if (!f.contains("lines")) return s;
    std::string lines = lines_text(f);
    s += lines.empty() ? ", no line applied" : ", lines " + lines;
    return s;
}

std::vector<std::string> status_lines(const Json& r) {
    std::vector<std::string> out = {
        "host: " + (text_of(r, "host").empty() ? std::string("unknown") : text_of(r, "host")),
        "rules in force: " + count_text(r, "rules"),
        "driver filters held: " + count_text(r, "filters"),
        "flows known: " + count_text(r, "flows"),
        "low-queue interval: " + interval_text(r),
        "last window: " + judged_text(r)};
    // Flows whose filter found no room in the driver: they get it when room frees.
    const Json& waiting = array_of(r, "waiting");
    if (!waiting.empty()) out.push_back("waiting for room in the driver: " + std::to_string(waiting.size()));
    for (const auto& w : waiting)
        out.push_back("  " + text_of(w, "kind") + " filter of line " + count_text(w, "line") + " for " + flow_text(w));
    return out;
}

std::vector<std::string> rules_lines(const Json& r) {
    const Json& rules = array_of(r, "rules");
    if (rules.empty()) return {"no rules in force"};
    std::vector<std::string> out = {"  line  filters  rule"};
    for (const auto& l : rules) {
        char buf[64];
        // The widths match the header row above. Each count has at most 20 digits, so a row takes
        // at most 44 characters of the buffer; the rule's text has no such bound and is therefore
        // appended outside it.
        std::snprintf(buf, sizeof buf, "%6s  %7s  ", count_text(l, "line").c_str(), count_text(l, "filters").c_str());
        out.push_back(buf + text_of(l, "text"));
    }
    return out;
}

std::vector<std::string> apps_lines(const Json& r) {
    const Json& apps = array_of(r, "apps");
    if (apps.empty()) return {"no application lines in force"};
    std::vector<std::string> out = {"  line  flows      rx bytes      tx bytes  rule"};
    for (const auto& a : apps) {
        char buf[96];
        // Four counts of at most 20 digits and four two-space gaps make 88 characters, which the
        // buffer holds. A wider column or another field needs this sum done again.
        std::snprintf(buf, sizeof buf, "%6s  %5s  %12s  %12s  ", count_text(a, "line").c_str(),
                      count_text(a, "flows").c_str(), bytes_text(a, "rx_bytes").c_str(),
                      bytes_text(a, "tx_bytes").c_str());
        out.push_back(buf + text_of(a, "text"));
    }
    return out;
}

std::vector<std::string> flows_lines(const Json& r) {
    const Json& flows = array_of(r, "flows");
    if (flows.empty()) return {"no open flows"};
    std::vector<std::string> out;
    for (const auto& f : flows) out.push_back(flow_text(f));
    return out;
}

}  // namespace

AgentClient::AgentClient(const std::string& path)
    : conn_(path, "agent", "is mirlts-agent running? --agent-socket PATH names another socket", kAgentReplyTimeout) {}

Json AgentClient::call(const std::string& op) {
    Json reply = conn_.exchange({{"op", op}});
    // A reply without "ok" counts as refused. An "error" that is missing or not a string falls
    // back to a general message, so the exception has a text either way.
    if (reply.value("ok", false) != true) {
        std::string err = reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>()
                                                                                : "request refused";
        throw AgentError(err);
    }
    return reply;
}

// Each op here has its own branch in format_agent_reply(); one added only here would be printed as
// raw JSON.
const std::vector<std::string>& agent_ops() {
    static const std::vector<std::string> ops = {"status", "rules", "apps", "flows", "reload"};
    return ops;
}

std::vector<std::string> format_agent_reply(const std::string& op, const Json& reply) {
    if (op == "status") return status_lines(reply);
    if (op == "rules") return rules_lines(reply);
    if (op == "apps") return apps_lines(reply);
    if (op == "flows") return flows_lines(reply);
    if (op == "reload") {
        std::vector<std::string> out = {"rules reloaded: " + count_text(reply, "rules") + " in force"};
        // "rules" may be a plain count or the rules themselves. The summary line above works for
        // both, but the table can only be built from the array.
        if (reply.contains("rules") && reply["rules"].is_array())
            for (const auto& l : rules_lines(reply)) out.push_back(l);
        return out;
    }
    return {reply.dump()};
}

namespace {

// Byte counters of one application line at one poll; an empty value means the agent gave no usable
// number, which differs from zero bytes.
struct AppCounts {
    std::optional<uint64_t> rx, tx;
};

// Shows "-" without a current counter. With no earlier one, or one that went backwards, the delta
// is 0, because the unsigned subtraction would otherwise wrap to a huge rate. From 1500000 to
// 2000000 bytes in 2 seconds gives "250.0 kB/s".
std::string rate_text(std::optional<uint64_t> now, std::optional<uint64_t> before, double seconds) {
    if (!now) return "-";
    uint64_t delta = before && *now >= *before ? *now - *before : 0;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f kB/s", static_cast<double>(delta) / 1e3 / seconds);
    return buf;
}

// The same difference for the JSON output, but in bytes per second and not rounded. It gives 0 for
// a missing current counter too, so app_rows() checks for that first and writes null.
double rate_of(std::optional<uint64_t> now, std::optional<uint64_t> before, double seconds) {
    if (!now || !before || *now < *before) return 0;
    return static_cast<double>(*now - *before) / seconds;
}

// Identifies a flow between polls by protocol and both ends; the pid is not part of it. A flow
// that closes and reopens with the same ends between two polls therefore shows neither an end nor
// a start.
std::string flow_key(const Json& f) {
    return text_of(f, "protocol") + " " + text_of(f, "local") + " " + text_of(f, "remote");
}

// One screen: what changed since the previous one, as text lines and as one JSON object.
class TopScreen {
public:
    // All three requests are made before any member changes, so an exception from one leaves the
    // previous screen and counters whole. The status lines then replace the old text, and the two
    // steps after them append to it, which fixes the order on screen.
    void take(AgentClient& agent, double seconds, uint64_t screen) {
        Json status = agent.call("status");
        Json apps = agent.call("apps");
        Json flows = agent.call("flows");
        text_ = status_lines(status);
        json_ = {{"screen", screen}, {"seconds", seconds}, {"status", status}};
        json_["status"].erase("ok");
        app_rows(apps, seconds);
        flow_changes(flows);
    }
    const std::vector<std::string>& text() const { return text_; }
    const Json& json() const { return json_; }

private:
    void app_rows(const Json& apps, double seconds) {
        const Json& list = array_of(apps, "apps");
        json_["apps"] = Json::array();
        if (list.empty())
            text_.push_back("applications: no application lines in force");
        else
            text_.push_back("  line  flows        rx/s        tx/s  rule");
        std::map<std::string, AppCounts> now;
        for (const auto& a : list) {
            std::string line = count_text(a, "line");
            AppCounts c{number_of(a, "rx_bytes"), number_of(a, "tx_bytes")};
            // A line seen for the first time is compared with itself, giving a rate of 0 instead
            // of its whole total counted as one period's traffic.
            AppCounts before = counts_.count(line) ? counts_[line] : c;
            now[line] = c;
            char buf[96];
            std::snprintf(buf, sizeof buf, "%6s  %5s  %10s  %10s  ", line.c_str(), count_text(a, "flows").c_str(),
                          rate_text(c.rx, before.rx, seconds).c_str(), rate_text(c.tx, before.tx, seconds).c_str());
            text_.push_back(buf + text_of(a, "text"));
            Json row = a;
            // Null tells a reader of the JSON that there is no counter, while 0 means no traffic
            // was measured.
            row["rx_per_s"] = c.rx ? Json(rate_of(c.rx, before.rx, seconds)) : Json(nullptr);
            row["tx_per_s"] = c.tx ? Json(rate_of(c.tx, before.tx, seconds)) : Json(nullptr);
            json_["apps"].push_back(row);
        }
        // Replaced, not merged: a line that has gone is forgotten, and starts again at 0 if it
        // comes back.
        counts_ = std::move(now);
    }

    // Compares the flows by key in both directions. With A and B open before and B and C now, it
    // reports C as started and A as ended.
    void flow_changes(const Json& flows) {
        std::map<std::string, Json> now;
        for (const auto& f : array_of(flows, "flows")) now[flow_key(f)] = f;
        json_["flows"] = Json::array();
        std::vector<std::string> lines;
        // The first poll only records what is open; otherwise each flow older than the tool would
        // be reported as just started.
        if (seen_) {
            auto changed = [&](const std::map<std::string, Json>& from, const std::map<std::string, Json>& in,
                               const char* what) {
                for (const auto& [k, f] : from) {
                    if (in.count(k)) continue;
                    // The extra spaces after "end" line its flow text up with that of "start".
                    lines.push_back(std::string("  ") + what + (what[0] == 'e' ? "   " : " ") + flow_text(f));
                    json_["flows"].push_back(event(what, f));
                }
            };
            changed(now, open_, "start");
            // An ended flow is absent from the new reply, so its text and JSON come from the copy
            // kept at the previous poll.
            changed(open_, now, "end");
        }
        if (!lines.empty()) text_.push_back("flows:");
        text_.insert(text_.end(), lines.begin(), lines.end());
        // Has to follow both comparisons, since they read the old and the new map.
        open_ = std::move(now);
        seen_ = true;
    }

    static Json event(const char* what, const Json& f) {
        Json e = f;
        e["event"] = what;
        return e;
    }

    std::vector<std::string> text_;
    Json json_;
    std::map<std::string, AppCounts> counts_;
    std::map<std::string, Json> open_;
    // Needed beside open_, because an empty map is also a valid result of a poll.
    bool seen_ = false;
};

}  // namespace

uint64_t agent_top(AgentClient& agent, std::ostream& out, const AgentTopOptions& options) {
    const double seconds = static_cast<double>(options.every.count()) / 1000.0;
    TopScreen screen;
    screen.take(agent, seconds, 0);  // the baseline the first rates are measured from
    uint64_t screens = 0;
    while (!(options.count && screens >= *options.count)) {
        // Waiting comes before polling, so the first screen appears one period after the baseline
        // and its rates cover that period. Quitting during the wait shows no further screen.
        if (options.wait_quit && options.wait_quit(options.every)) break;
        screen.take(agent, seconds, ++screens);
        if (options.json) {
            out << screen.json().dump() << "\n";
        } else {
            if (options.terminal)
                out << "\x1b[H\x1b[2J"
                    << "mirltsctl top (agent): q quits\n";
            else if (screens > 1)
                out << "\n";
            for (const auto& l : screen.text()) out << l << "\n";
        }
        // Flushed per screen so that a reader at the other end of a pipe gets it at once, not when
        // a buffer fills.
        out.flush();
    }
    return screens;
}

}  // namespace mirlts::ctl
