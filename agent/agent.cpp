#include "agent/agent.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include <poll.h>

#include "controller/commands.h"

namespace mirlts::agent {

namespace {

constexpr std::chrono::milliseconds kMaxBackoff{1000};
constexpr std::chrono::seconds kRetryEvery{5};
constexpr std::chrono::seconds kWaitingLogEvery{60};
// The driver's low-queue interval at load (64 ms), until a throttle line or a judgement tells.
constexpr int64_t kDefaultIntervalUs = 64000;

uint64_t unix_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

FlowKey key_of(const ctl::FlowEvent& e) {
    FlowKey k;
    k.protocol = e.transport;
    k.ipv6 = e.ipv6;
    k.local_addr = e.local_addr;
    k.local_port = e.local_port;
    if (e.transport == ctl::Proto::Tcp) {
        k.remote_addr = e.remote_addr;
        k.remote_port = e.remote_port;
    }
    return k;
}

// "a.b.c.d:port" or "[v6]:port", as the host writes them.
bool parse_host_endpoint(const std::string& text, ctl::IpAddr* addr, uint16_t* port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto a = ctl::IpAddr::parse(host);
    auto p = ctl::parse_u64(text.substr(colon + 1));
    if (!a || !p || *p > 65535) return false;
    *addr = *a;
    *port = static_cast<uint16_t>(*p);
    return true;
}

Json flow_json_of(const FlowKey& k) {
    Json j;
    j["protocol"] = k.protocol == ctl::Proto::Tcp ? "tcp" : "udp";
    j["local"] = ctl::format_endpoint(k.local_addr, k.local_port);
    j["remote"] = k.remote_addr ? Json(ctl::format_endpoint(*k.remote_addr, k.remote_port.value_or(0))) : Json(nullptr);
    return j;
}

ctl::BatchItem add_item(uint32_t kind, const ctl::Rule& rule) {
    ctl::BatchItem item;
    item.add = true;
    item.kinds = kind;
    item.rule = ctl::encode_rule(rule);
    return item;
}

const ctl::KindResult& result_of(const ctl::ItemResult& r, uint32_t kind) {
    return kind == FLT_KIND_RX        ? r.rx
           : kind == FLT_KIND_TX_PRIO ? r.tx_prio
           : kind == FLT_KIND_TX_LOWQ ? r.tx_lowq
                                      : r.statis;
}

}  // namespace

Agent::Agent(AgentConfig config) : cfg_(std::move(config)) {}

Agent::~Agent() {
    std::lock_guard lock(mu_);
    reader_.reset();
    ctl_.reset();
}

void Agent::log(const std::string& msg) {
    if (cfg_.log) cfg_.log("mirlts-agent: " + msg);
}

void Agent::start() {
    std::lock_guard lock(mu_);
    ParsedRules parsed;
    if (!cfg_.rules_path.empty()) {
        std::ifstream probe(cfg_.rules_path);
        if (probe || cfg_.rules_required) parsed = parse_rules_file(cfg_.rules_path);
    }
    if (!parsed.ok()) {
        std::string all;
        for (const auto& e : parsed.errors) all += (all.empty() ? "" : "\n") + e;
        throw StartError(2, all);
    }
    for (RuleLine& r : parsed.rules) lines_.push_back(Line{next_uid_++, std::move(r), {}, 0});
    try {
        connect_and_load(true);
    } catch (const ctl::TransportError& e) {
        ctl_.reset();
        throw StartError(2, "cannot use the host at " + cfg_.host_socket + ": " + e.what());
    } catch (const ctl::StatusError& e) {
        ctl_.reset();
        throw StartError(2, std::string("the driver refused: ") + e.what());
    }
}

void Agent::connect_and_load(bool at_start) {
    auto transport = std::make_unique<ctl::RemoteTransport>(cfg_.host_socket);
    if (at_start && !cfg_.force && transport->controller_attached())
        throw StartError(2, "a controller is attached to the driver; --force cuts it off");
    uint32_t status = transport->reload_driver();
    if (!ctl::status_ok(status)) throw ctl::StatusError("loading the driver", status);
    // A host that shapes real traffic refuses the simulated host's test controls.
    try {
        transport->request({{"op", "flow_close"}, {"flow", 0}});
    } catch (const ctl::TransportError& e) {
        real_host_ = std::string(e.what()).find("not offered by") != std::string::npos;
    }
    remote_ = transport.get();
    ctl_ = std::make_unique<ctl::Controller>(std::move(transport));
    reader_ = std::make_unique<ctl::FlowReader>(*ctl_);
    reader_->start();
    bool procfs = cfg_.processes == Processes::Procfs || (cfg_.processes == Processes::Auto && real_host_);
    if (procfs)
        source_ = std::make_unique<ProcfsSource>(cfg_.proc_root);
    else
        source_ = std::make_unique<DriverNameSource>(*ctl_);
    judgements_ = ctl::JudgementReader{};
    judged_.reset();
    if (auto d = ctl_->transport().debug_lines(UINT64_MAX)) debug_mark_ = d->next;
    connected_ = true;
    backoff_ = std::chrono::milliseconds(100);
    for (Line& l : lines_) apply_line(l, true);
}

void Agent::disconnect(const std::string& why) {
    log("lost the host (" + why + "); reconnecting");
    reader_.reset();
    ctl_.reset();
    remote_ = nullptr;
    source_.reset();
    connected_ = false;
    flows_.clear();
    procs_.clear();
    for (Line& l : lines_) l.filters.clear();
    next_try_ = Clock::now();
}

Agent::Line* Agent::line_by_uid(uint64_t uid) {
    for (Line& l : lines_)
        if (l.uid == uid) return &l;
    return nullptr;
}

const Agent::Proc& Agent::proc_of(uint32_t pid) {
    auto it = procs_.find(pid);
    if (it != procs_.end()) return it->second;
    Proc p;
    if (source_) {
        if (auto info = source_->lookup(pid)) {
            p.info = std::move(*info);
            p.known = true;
        }
    }
    return procs_.emplace(pid, std::move(p)).first->second;
}

void Agent::apply_line(Line& line, bool initially) {
    (void)initially;
    const std::string where = cfg_.rules_path + ":" + std::to_string(line.rule.line) + ": ";
    try {
        if (auto* f = std::get_if<DriverFilterRule>(&line.rule.what)) {
            ctl::BatchResult res = ctl_->set_filters({add_item(f->filter.kind, f->filter.rule)});
            ++counts_.requests;
            ++counts_.filter_adds;
            const ctl::KindResult& k = result_of(res.items[0], f->filter.kind);
            if (k.outcome == ctl::Outcome::Done)
                line.filters.push_back({f->filter.kind, k.id});
            else
                log(where + "the driver did not add the filter (" + ctl::describe_status(res.status) + ")");
        } else if (auto* t = std::get_if<ThrottleRule>(&line.rule.what)) {
            ctl_->set_throttle(t->throttle.record());
            interval_us_ = static_cast<int64_t>(t->throttle.interval / 10);
        } else if (auto* r = std::get_if<RxCfgRule>(&line.rule.what)) {
            RX_SHAPING_CFG current = ctl_->get_rx_cfg();
            ctl::RxCfgFields fields = ctl::decode_rx_cfg(current);
            r->set.apply(fields);
            RX_SHAPING_CFG next = ctl::encode_rx_cfg(fields);
            std::memcpy(next.reserved, current.reserved, sizeof next.reserved);  // the driver keeps them as sent
            ctl_->set_rx_cfg(next);
        } else if (auto* x = std::get_if<TxCfgRule>(&line.rule.what)) {
            ctl_->set_tx_cfg(x->value);
        } else {
            std::vector<PendingAdd> adds;
            std::vector<Line*> one{&line};
            for (auto& [key, flow] : flows_) match_flow(key, flow, one, adds);
            send_adds(adds);
        }
    } catch (const ctl::StatusError& e) {
        log(where + e.what());
    }
}

void Agent::drop_line(Line& line) {
    std::vector<Held> dels = std::move(line.filters);
    line.filters.clear();
    for (auto& [key, flow] : flows_) {
        for (const FlowFilter& f : flow.filters)
            if (f.line_uid == line.uid && f.held.id) dels.push_back(f.held);
        std::erase_if(flow.filters, [&](const FlowFilter& f) { return f.line_uid == line.uid; });
    }
    send_deletes(dels);
}

void Agent::match_flow(const FlowKey& key, Flow& flow, const std::vector<Line*>& lines, std::vector<PendingAdd>& adds) {
    const Proc& p = proc_of(flow.pid);
    if (!p.known) return;
    for (Line* l : lines) {
        const auto* app = std::get_if<AppRule>(&l->rule.what);
        if (!app || !app->matches(p.info, key)) continue;
        flow.filters.push_back({l->uid, {app->action.kind, 0}});
        adds.push_back({key, l->uid, app->action.kind, app->filter_for(key)});
    }
}

void Agent::send_adds(std::vector<PendingAdd>& adds) {
    for (size_t at = 0; at < adds.size(); at += MAX_ITEM_PER_QUERY) {
        size_t n = std::min<size_t>(MAX_ITEM_PER_QUERY, adds.size() - at);
        std::vector<ctl::BatchItem> items;
        for (size_t i = 0; i < n; ++i) {
            ctl::Rule rule = adds[at + i].rule;
            if (adds[at + i].kind == FLT_KIND_STATIS)
                rule.process_id = flows_.count(adds[at + i].key) ? flows_[adds[at + i].key].pid : 0;
            items.push_back(add_item(adds[at + i].kind, rule));
        }
        ctl::BatchResult res = ctl_->set_filters(items);
        ++counts_.requests;
        counts_.filter_adds += n;
        std::vector<Held> orphans;
        bool any_done = false;
        for (size_t i = 0; i < n; ++i) {
            const PendingAdd& a = adds[at + i];
            const ctl::KindResult& k = result_of(res.items[i], a.kind);
            Held held{a.kind, k.id};
            auto fit = flows_.find(a.key);
            FlowFilter* slot = nullptr;
            if (fit != flows_.end())
                for (FlowFilter& f : fit->second.filters)
                    if (f.line_uid == a.line_uid) slot = &f;
            if (k.outcome == ctl::Outcome::Done) {
                any_done = true;
                if (slot)
                    slot->held = held;
                else
                    orphans.push_back(held);  // the flow or its line went meanwhile
                if (cfg_.verbose)
                    log(std::string(ctl::kind_name(a.kind)) + " filter " + std::to_string(k.id) +
                        " added: " + ctl::format_rule(a.rule));
            } else if (k.outcome == ctl::Outcome::Unknown) {
                // The driver may hold it: delete it, and leave the flow waiting for another try.
                orphans.push_back(held);
            }
        }
        send_deletes(orphans);
        // At a driver limit the rest would fail the same way; the retry comes when room frees.
        if (!any_done && !ctl::status_ok(res.status)) break;
    }
}

void Agent::send_deletes(std::vector<Held>& dels) {
    for (size_t at = 0; at < dels.size(); at += MAX_ITEM_PER_QUERY) {
        size_t n = std::min<size_t>(MAX_ITEM_PER_QUERY, dels.size() - at);
        std::vector<ctl::BatchItem> items;
        for (size_t i = 0; i < n; ++i) items.push_back(ctl::delete_item(dels[at + i].kind, dels[at + i].id));
        ctl_->set_filters(items);  // an id the driver no longer holds is already what we want
        ++counts_.requests;
        counts_.filter_dels += n;
    }
    dels.clear();
}

void Agent::end_flow(std::map<FlowKey, Flow>::iterator it, std::vector<Held>& dels) {
    for (const FlowFilter& f : it->second.filters)
        if (f.held.id) dels.push_back(f.held);
    auto p = procs_.find(it->second.pid);
    if (p != procs_.end() && --p->second.flows == 0) procs_.erase(p);  // a reused pid is read afresh
    flows_.erase(it);
}

void Agent::on_events(const std::vector<ctl::FlowEvent>& events) {
    std::vector<PendingAdd> adds;
    std::vector<Held> dels;
    std::vector<Line*> apps;
    for (Line& l : lines_)
        if (l.rule.is_app()) apps.push_back(&l);
    for (const ctl::FlowEvent& e : events) {
        if (cfg_.on_event) cfg_.on_event(e);
        if (e.row_type == 0) continue;
        FlowKey key = key_of(e);
        auto it = flows_.find(key);
        if (e.start) {
            ++counts_.flow_starts;
            if (it != flows_.end()) {
                if (it->second.pid == e.pid) continue;  // told again (re-authorization)
                end_flow(it, dels);                     // the same ends under another process: its end was lost
            }
            Flow f;
            f.pid = e.pid;
            f.started_unix_ms = unix_ms();
            proc_of(e.pid);
            ++procs_[e.pid].flows;
            match_flow(key, f, apps, adds);
            flows_.emplace(key, std::move(f));
        } else {
            ++counts_.flow_ends;
            if (it != flows_.end()) end_flow(it, dels);
        }
    }
    bool freed = !dels.empty();
    send_deletes(dels);
    send_adds(adds);
    if (freed) retry_waiting();
}

void Agent::retry_waiting() {
    std::vector<PendingAdd> adds;
    for (auto& [key, flow] : flows_)
        for (const FlowFilter& f : flow.filters) {
            if (f.held.id) continue;
            Line* l = line_by_uid(f.line_uid);
            if (!l) continue;
            const auto& app = std::get<AppRule>(l->rule.what);
            adds.push_back({key, f.line_uid, app.action.kind, app.filter_for(key)});
        }
    send_adds(adds);
}

void Agent::log_waiting() {
    size_t waiting = 0;
    for (const auto& [key, flow] : flows_)
        for (const FlowFilter& f : flow.filters) waiting += f.held.id == 0;
    auto now = Clock::now();
    if (!waiting) {
        last_waiting_log_.reset();
        return;
    }
    if (last_waiting_log_ && now - *last_waiting_log_ < kWaitingLogEvery) return;
    last_waiting_log_ = now;
    log(std::to_string(waiting) +
        " filters of application lines wait for room in the driver (its limit is reached); "
        "'mirltsctl agent status' lists their flows");
}

void Agent::check_host_flows() {
    Json reply = remote_->request({{"op", "flows"}});
    std::set<FlowKey> listed;
    for (const auto& f : reply.value("flows", Json::array())) {
        std::string proto = f.value("protocol", Json("")).is_string() ? f["protocol"].get<std::string>() : "";
        if (proto != "tcp" && proto != "udp") continue;
        FlowKey k;
        k.protocol = proto == "tcp" ? ctl::Proto::Tcp : ctl::Proto::Udp;
        if (!f.contains("local") || !f["local"].is_string() ||
            !parse_host_endpoint(f["local"].get<std::string>(), &k.local_addr, &k.local_port))
            continue;
        k.ipv6 = k.local_addr.v6;
        if (k.protocol == ctl::Proto::Tcp && f.contains("remote") && f["remote"].is_string()) {
            ctl::IpAddr a;
            uint16_t p = 0;
            if (parse_host_endpoint(f["remote"].get<std::string>(), &a, &p)) {
                k.remote_addr = a;
                k.remote_port = p;
            }
        }
        listed.insert(k);
    }
    std::vector<Held> dels;
    uint64_t stale = 0;
    for (auto it = flows_.begin(); it != flows_.end();) {
        auto next = std::next(it);
        if (listed.count(it->first)) {
            it->second.checks_missing = 0;
        } else if (++it->second.checks_missing >= 2) {
            // Missing from two lists in a row: its end was lost (or its pid reused), not just not yet listed.
            end_flow(it, dels);
            ++stale;
        }
        it = next;
    }
    if (stale) {
        counts_.stale_ends += stale;
        log(std::to_string(stale) + " flows ended without the driver saying so (the host no longer lists them)");
    }
    bool freed = !dels.empty();
    send_deletes(dels);
    if (freed) retry_waiting();
}

void Agent::read_judgements() {
    auto d = ctl_->transport().debug_lines(debug_mark_);
    if (!d) return;
    debug_mark_ = d->next;
    for (const ctl::Judgement& j : judgements_.feed(d->lines)) {
        ++(j.over ? counts_.windows_over : counts_.windows_under);
        judged_ = j;
        interval_us_ = j.interval_us;
        windows_.push_back({unix_ms(), j});
    }
    constexpr size_t kWindowsKept = 600;
    if (windows_.size() > kWindowsKept) windows_.erase(windows_.begin(), windows_.end() - kWindowsKept);
}

std::set<uint32_t> Agent::counted_pids() const {
    std::set<uint32_t> counted;
    for (const auto& [key, flow] : flows_)
        for (const FlowFilter& f : flow.filters)
            if (f.held.id && f.held.kind == FLT_KIND_STATIS) counted.insert(flow.pid);
    for (const Line& l : lines_)
        if (const auto* d = std::get_if<DriverFilterRule>(&l.rule.what);
            d && d->filter.kind == FLT_KIND_STATIS && !l.filters.empty())
            counted.insert(static_cast<uint32_t>(d->filter.rule.process_id));
    return counted;
}

void Agent::refresh_counters() {
    frames_ = ctl_->frame_statistics();
    std::set<uint32_t> counted = counted_pids();
    std::erase_if(counters_, [&](const auto& kv) { return !counted.count(kv.first); });
    for (uint32_t pid : counted) {
        try {
            counters_[pid] = ctl_->process_counters(pid);
        } catch (const ctl::StatusError&) {
            // Its record went with its last filter; the last reading stands.
        }
    }
}

std::chrono::milliseconds Agent::step() {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    if (!connected_) {
        if (now < next_try_)
            return std::chrono::duration_cast<std::chrono::milliseconds>(next_try_ - now) +
                   std::chrono::milliseconds(1);
        try {
            connect_and_load(false);
            log("the host is back; " + std::to_string(lines_.size()) + " rules in force again");
        } catch (const std::exception& e) {
            reader_.reset();
            ctl_.reset();
            remote_ = nullptr;
            connected_ = false;
            next_try_ = now + backoff_;
            backoff_ = std::min(backoff_ * 2, kMaxBackoff);
            return backoff_;
        }
    }
    try {
        std::vector<ctl::FlowEvent> events = reader_->poll();
        if (!events.empty()) {
            on_events(events);
            last_event_ = now;
        }
        if (now >= next_check_) {
            check_host_flows();
            next_check_ = now + cfg_.host_check;
        }
        if (now >= next_retry_) {
            retry_waiting();
            log_waiting();
            next_retry_ = now + kRetryEvery;
        }
        if (now >= next_judge_) {
            read_judgements();
            refresh_counters();
            next_judge_ = now + std::chrono::seconds(1);
        }
    } catch (const ctl::TransportError& e) {
        disconnect(e.what());
        return std::chrono::milliseconds(0);
    } catch (const ctl::StatusError& e) {
        disconnect(e.what());  // the flow read failed: the handle is no longer served
        return std::chrono::milliseconds(0);
    }
    // The host tells when the read completes, for as long as nothing else is due.
    auto due = std::min({next_check_, next_retry_, next_judge_});
    auto until =
        std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()));
    try {
        if (reader_->arm(until) >= 0) return until;
    } catch (const ctl::TransportError& e) {
        disconnect(e.what());
        return std::chrono::milliseconds(0);
    }
    // A host that cannot: poll the flow read often, for the filter to follow a flow's start closely.
    return now - last_event_ < std::chrono::seconds(2) ? std::chrono::milliseconds(1) : std::chrono::milliseconds(10);
}

int Agent::wait_fd() {
    std::lock_guard lock(mu_);
    return connected_ && ctl_ ? ctl_->transport().wait_fd() : -1;
}

void Agent::wait(std::chrono::milliseconds timeout) {
    int fd = wait_fd();
    if (fd < 0) {
        std::this_thread::sleep_for(timeout);
        return;
    }
    pollfd p = {fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(timeout.count()));
}

std::vector<std::string> Agent::reload() {
    std::lock_guard lock(mu_);
    ParsedRules parsed;
    if (!cfg_.rules_path.empty()) {
        std::ifstream probe(cfg_.rules_path);
        if (probe || cfg_.rules_required) parsed = parse_rules_file(cfg_.rules_path);
    }
    if (!parsed.ok()) {
        for (const auto& e : parsed.errors) log("reload refused: " + e);
        return parsed.errors;
    }
    std::vector<Line> next;
    std::vector<bool> kept(lines_.size(), false);
    std::vector<size_t> fresh;
    for (RuleLine& r : parsed.rules) {
        size_t found = lines_.size();
        for (size_t i = 0; i < lines_.size() && found == lines_.size(); ++i)
            if (!kept[i] && lines_[i].rule.text == r.text) found = i;
        if (found < lines_.size()) {
            kept[found] = true;
            Line l = std::move(lines_[found]);
            l.rule.line = r.line;
            next.push_back(std::move(l));
        } else {
            fresh.push_back(next.size());
            next.push_back(Line{next_uid_++, std::move(r), {}, 0});
        }
    }
    std::vector<Line> dropped;
    for (size_t i = 0; i < lines_.size(); ++i)
        if (!kept[i]) dropped.push_back(std::move(lines_[i]));
    lines_ = std::move(next);
    if (connected_) {
        try {
            // Removed lines go first: the room they free may be what a new line needs.
            for (Line& l : dropped) drop_line(l);
            for (size_t i : fresh) apply_line(lines_[i], false);
        } catch (const ctl::TransportError& e) {
            disconnect(e.what());  // the reconnect applies the new lines whole
        }
    }
    log("reloaded " + std::to_string(lines_.size()) + " rules from " + cfg_.rules_path);
    return {};
}

size_t Agent::filter_count() const {
    size_t n = 0;
    for (const Line& l : lines_) n += l.filters.size();
    for (const auto& [key, flow] : flows_)
        for (const FlowFilter& f : flow.filters) n += f.held.id != 0;
    return n;
}

bool Agent::connected() {
    std::lock_guard lock(mu_);
    return connected_;
}

size_t Agent::rule_count() {
    std::lock_guard lock(mu_);
    return lines_.size();
}

AgentCounts Agent::counts() {
    std::lock_guard lock(mu_);
    return counts_;
}

Json Agent::status_json() {
    std::lock_guard lock(mu_);
    Json j;
    j["rules"] = lines_.size();
    j["filters"] = filter_count();
    j["flows"] = flows_.size();
    j["interval_us"] = interval_us_.value_or(kDefaultIntervalUs);
    j["judged"] = judged_ ? Json(judged_->over ? "over" : "under") : Json(nullptr);
    j["host"] = connected_ ? "connected" : "reconnecting";
    Json waiting = Json::array();
    for (const auto& [key, flow] : flows_)
        for (const FlowFilter& f : flow.filters) {
            if (f.held.id) continue;
            Json w = flow_json_of(key);
            w["pid"] = flow.pid;
            const Line* l = nullptr;
            for (const Line& x : lines_)
                if (x.uid == f.line_uid) l = &x;
            w["line"] = l ? l->rule.line : 0;
            w["kind"] = ctl::kind_name(f.held.kind);
            waiting.push_back(w);
        }
    j["waiting"] = waiting;
    j["flow_starts"] = counts_.flow_starts;
    j["flow_ends"] = counts_.flow_ends;
    j["stale_ends"] = counts_.stale_ends;
    j["driver_requests"] = counts_.requests;
    j["filters_added"] = counts_.filter_adds;
    j["filters_deleted"] = counts_.filter_dels;
    return j;
}

Json Agent::rules_json() {
    std::lock_guard lock(mu_);
    Json rules = Json::array();
    for (const Line& l : lines_) {
        size_t n = l.filters.size();
        for (const auto& [key, flow] : flows_)
            for (const FlowFilter& f : flow.filters) n += f.line_uid == l.uid && f.held.id;
        rules.push_back({{"line", l.rule.line}, {"text", l.rule.text}, {"filters", n}});
    }
    return {{"rules", rules}};
}

Json Agent::apps_json() {
    std::lock_guard lock(mu_);
    return apps_locked();
}

// Bytes come from the counters the loop last read: a request never waits for the driver.
Json Agent::apps_locked() const {
    std::set<uint32_t> counted = counted_pids();
    Json apps = Json::array();
    for (const Line& l : lines_) {
        const auto* app = std::get_if<AppRule>(&l.rule.what);
        if (!app) continue;
        std::set<uint32_t> pids;
        uint64_t flows = 0;
        for (const auto& [key, flow] : flows_)
            for (const FlowFilter& f : flow.filters)
                if (f.line_uid == l.uid && f.held.id) {
                    ++flows;
                    pids.insert(flow.pid);
                }
        Json a = {{"line", l.rule.line},
                  {"text", l.rule.text},
                  {"flows", flows},
                  {"rx_bytes", nullptr},
                  {"tx_bytes", nullptr}};
        bool covered = app->action.kind == FLT_KIND_STATIS;
        uint64_t rx = 0, tx = 0;
        for (uint32_t pid : pids) {
            if (!counted.count(pid)) continue;
            covered = true;
            auto c = counters_.find(pid);
            if (c == counters_.end()) continue;
            rx += c->second.rx_bytes;
            tx += c->second.tx_bytes;
        }
        if (covered) {
            a["rx_bytes"] = rx;
            a["tx_bytes"] = tx;
        }
        apps.push_back(a);
    }
    return {{"apps", apps}};
}

Json Agent::flows_json() {
    std::lock_guard lock(mu_);
    Json flows = Json::array();
    for (const auto& [key, flow] : flows_) {
        Json j = flow_json_of(key);
        j["pid"] = flow.pid;
        auto p = procs_.find(flow.pid);
        j["name"] = p != procs_.end() ? p->second.info.name : "";
        Json lines = Json::array();
        for (const FlowFilter& f : flow.filters)
            if (f.held.id)
                if (const Line* l = line_by_uid(f.line_uid)) lines.push_back(l->rule.line);
        j["lines"] = lines;
        flows.push_back(j);
    }
    return {{"flows", flows}};
}

}  // namespace mirlts::agent

#if MIRLTS_AGENT_LIVE
namespace mirlts::agent {

live::Snapshot Agent::snapshot() const {
    std::lock_guard lock(mu_);
    live::Snapshot s;
    s.taken_unix_ms = unix_ms();
    s.host = connected_ ? "connected" : "reconnecting";
    s.high = {frames_.highq_frames, frames_.highq_bytes};
    s.low = {frames_.lowq_frames, frames_.lowq_bytes};
    s.interval_us = interval_us_.value_or(kDefaultIntervalUs);
    if (judged_) s.last_over = judged_->over;
    s.windows_over = counts_.windows_over;
    s.windows_under = counts_.windows_under;
    for (const Window& w : windows_)
        s.recent_windows.push_back(
            {w.end_unix_ms, w.j.highq_bytes, w.j.lowq_bytes, w.j.budget, w.j.window_ms, w.j.over, w.j.interval_us});
    s.flow_starts = counts_.flow_starts;
    s.flow_ends = counts_.flow_ends;
    s.filters = filter_count();
    s.rules = lines_.size();
    Json apps = apps_locked();
    for (const auto& a : apps["apps"]) {
        live::AppLine l;
        l.line = a["line"];
        l.text = a["text"];
        l.flows = a["flows"];
        if (!a["rx_bytes"].is_null()) l.rx_bytes = a["rx_bytes"].get<uint64_t>();
        if (!a["tx_bytes"].is_null()) l.tx_bytes = a["tx_bytes"].get<uint64_t>();
        s.apps.push_back(std::move(l));
    }
    for (const auto& [key, flow] : flows_) {
        live::Flow f;
        f.protocol = key.protocol == ctl::Proto::Tcp ? "tcp" : "udp";
        f.local = ctl::format_endpoint(key.local_addr, key.local_port);
        if (key.remote_addr) f.remote = ctl::format_endpoint(*key.remote_addr, key.remote_port.value_or(0));
        f.pid = flow.pid;
        auto p = procs_.find(flow.pid);
        if (p != procs_.end()) f.name = p->second.info.name;
        for (const FlowFilter& ff : flow.filters)
            if (ff.held.id)
                for (const Line& l : lines_)
                    if (l.uid == ff.line_uid) f.lines.push_back(l.rule.line);
        f.started_unix_ms = flow.started_unix_ms;
        s.flows.push_back(std::move(f));
    }
    return s;
}

}  // namespace mirlts::agent
#endif
