#include "demo/demo_setup.h"

#include <cinttypes>
#include <cstring>

#include "demo/demo_outputs.h"

namespace mirlts::demo {

namespace {

// Matches on protocol, remote address and remote port. Everything else keeps the Rule defaults, so
// callers add a priority, tag or pid to the result or to a copy of it.
ctl::Rule rule_to(ctl::Proto proto, const char* remote, uint16_t port) {
    ctl::Rule r;
    r.transport = proto;
    r.remote_addr = ctl::IpAddr::parse(remote);
    r.remote_port = port;
    return r;
}

}  // namespace

TX_THROTTLE_CFG demo_throttle() {
    TX_THROTTLE_CFG th;
    std::memset(&th, 0, sizeof th);
    th.lowq_tx_interval = kDemoStartInterval;
    th.aux_interval = 20000;
    th.sample = 30000000;
    th.max = 522000;
    th.min = 150000;
    th.threshold_sample = kDemoWindow;
    th.threshold_max = kDemoBudget;
    th.step = kDemoStep;
    return th;
}

ShapingSetup set_up_shaping(ctl::Controller& c, uint64_t viewer_pid, uint64_t backup_pid, double now_s, FILE* out) {
    ShapingSetup setup;
    TX_THROTTLE_CFG th = demo_throttle();
    try {
        c.set_throttle(th);
    } catch (const std::exception& e) {
        setup.failures.push_back(std::string("setting the throttle: ") + e.what());
    }
    std::fprintf(
        out, "  %6.2fs  throttle: window 1 s, budget %" PRIu64 " inbound bytes per window, step 1/%u, interval %s\n",
        now_s, kDemoBudget, kDemoStep, ms(kDemoStartInterval / 10).c_str());

    // One batch: the foreground's inbound traffic is high queue and its acknowledgements leave
    // tagged (bare ones with 6), the backup goes to the low queue, the call leaves tagged with
    // priority 6, and both big flows are counted per process.
    std::vector<ctl::BatchItem> items(6);
    ctl::Rule fg = rule_to(ctl::Proto::Tcp, "203.0.113.5", 443);
    ctl::Rule bg = rule_to(ctl::Proto::Tcp, "198.51.100.7", 22);
    ctl::Rule vc = rule_to(ctl::Proto::Udp, "198.51.100.20", 3478);
    vc.priority = 6;
    vc.tag = true;
    ctl::Rule fg_out = fg;
    fg_out.priority = 4;
    fg_out.tag = true;
    ctl::Rule fg_stat = fg, bg_stat = bg;
    fg_stat.process_id = viewer_pid;
    fg_stat.count_nic = true;
    bg_stat.process_id = backup_pid;
    items[0] = {true, FLT_KIND_RX, ctl::encode_rule(fg), {}};
    items[1] = {true, FLT_KIND_TX_LOWQ, ctl::encode_rule(bg), {}};
    items[2] = {true, FLT_KIND_TX_PRIO, ctl::encode_rule(vc), {}};
    items[3] = {true, FLT_KIND_TX_PRIO, ctl::encode_rule(fg_out), {}};
    items[4] = {true, FLT_KIND_STATIS, ctl::encode_rule(fg_stat), {}};
    items[5] = {true, FLT_KIND_STATIS, ctl::encode_rule(bg_stat), {}};
    ctl::BatchResult batch = c.set_filters(items);
    bool shaping_ok = true;
    const char* what[] = {"rx      tcp remote 203.0.113.5:443        (foreground inbound -> high queue)",
                          "lowq    tcp remote 198.51.100.7:22        (background -> paced low queue)",
                          "tx-prio 6 udp remote 198.51.100.20:3478 tag (interactive -> priority 6)",
                          "tx-prio 4 tcp remote 203.0.113.5:443 tag  (foreground's bare ACKs -> priority 6)",
                          nullptr,
                          nullptr};
    std::string statis[] = {"statis  pid " + std::to_string(viewer_pid) + " tcp remote 203.0.113.5:443 nic",
                            "statis  pid " + std::to_string(backup_pid) + " tcp remote 198.51.100.7:22"};
    const ctl::KindResult* kinds[] = {&batch.items[0].rx,      &batch.items[1].tx_lowq, &batch.items[2].tx_prio,
                                      &batch.items[3].tx_prio, &batch.items[4].statis,  &batch.items[5].statis};
    constexpr size_t kShapingItems = 4;  // the rest are statistics
    std::fprintf(out, "  %6.2fs  one batch request of %zu items: %s\n", now_s, items.size(),
                 ctl::describe_status(batch.status).c_str());
    for (size_t i = 0; i < items.size(); ++i) {
        const ctl::KindResult& k = *kinds[i];
        const char* o = k.outcome == ctl::Outcome::Done     ? "added"
                        : k.outcome == ctl::Outcome::Failed ? "refused"
                                                            : "unknown";
        std::fprintf(out, "            %-8s id %-6" PRIu64 " %s\n", o, k.id,
                     what[i] ? what[i] : statis[i - kShapingItems].c_str());
        if (i < kShapingItems && k.outcome != ctl::Outcome::Done) shaping_ok = false;
        if (i >= kShapingItems && k.outcome != ctl::Outcome::Done) setup.statis_ok = false;
    }
    if (!shaping_ok) setup.failures.push_back("the shaping filters are not all in place");
    return setup;
}

}  // namespace mirlts::demo
