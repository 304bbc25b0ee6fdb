// The built-in demonstration that `make run` shows until a fuller scenario replaces it.
#include <cinttypes>
#include <cstring>

#include "abi/control.h"
#include "host/server_lines.h"

namespace mirlts::server {

namespace {

// Threads one session through the walkthrough, so a handle opened early is still owned by the
// session that later reads and closes it. A refused request raises the failure count and hands
// back its reply, leaving the caller to go on.
struct Demo {
    Server& server;
    FILE* out;
    Session session;
    int failures = 0;

    Json call(Json request, const char* caption) {
        std::fprintf(out, "\n== %s\n-> %s\n", caption, request.dump().c_str());
        Json reply = server.serve(request, session);
        // The default dump throws on invalid UTF-8, which an error reply may quote from its input,
        // so bad bytes are replaced here.
        std::fprintf(out, "<- %s\n", reply.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
        // A reply without an ok field counts as a failure too.
        if (reply.value("ok", false) != true) ++failures;
        return reply;
    }
};

// Prints nothing when the reply holds no unsigned status, as with a request the server refused.
void print_status(FILE* out, const Json& reply) {
    if (reply.contains("status") && reply["status"].is_number_unsigned())
        std::fprintf(out, "   status 0x%08" PRIX64 "\n", reply["status"].get<uint64_t>());
}

void print_rx_cfg(FILE* out, const std::vector<uint8_t>& bytes) {
    // The copy below reads exactly one structure, so a reply of another length is left undecoded.
    if (bytes.size() != sizeof(RX_SHAPING_CFG)) return;
    RX_SHAPING_CFG cfg;
    std::memcpy(&cfg, bytes.data(), sizeof cfg);
    std::fprintf(out,
                 "   rx configuration: slot_code %u, mask_code %u, part_code %u, option_bits 0x%x, "
                 "rate_select %u, high_volume %u,\n"
                 "                     low_volume %u, slot_count %u, span_units %u, base_rate %u, "
                 "low_rate %u, high_rate %u\n",
                 rx_cfg_get(cfg.word0, RX_CFG_SLOT_CODE), rx_cfg_get(cfg.word0, RX_CFG_MASK_CODE),
                 rx_cfg_get(cfg.word0, RX_CFG_PART_CODE), rx_cfg_get(cfg.word0, RX_CFG_OPTION_BITS),
                 rx_cfg_get(cfg.word0, RX_CFG_RATE_SELECT), rx_cfg_get(cfg.word0, RX_CFG_HIGH_VOLUME),
                 rx_cfg_get(cfg.word1, RX_CFG_LOW_VOLUME), rx_cfg_get(cfg.word1, RX_CFG_SLOT_COUNT),
                 static_cast<unsigned>(cfg.span_units), cfg.base_rate, cfg.low_rate, cfg.high_rate);
}

}  // namespace

int run_demo(Server& server, FILE* out) {
    Demo d{server, out, {}, 0};
    std::fprintf(out, "mirlts-host demo: load the driver, open the controller, read back the default configuration\n");
    print_status(out, d.call({{"op", "load"}}, "load the driver"));
    Json opened = d.call({{"op", "open"}}, "open the control device as the controller");
    print_status(out, opened);
    // A failed open yields no handle; the ioctls and the close are then skipped, while unload and
    // the closing reports still run.
    if (opened.contains("handle")) {
        Json handle = opened["handle"];
        Json rx = d.call({{"op", "ioctl"}, {"handle", handle}, {"code", GEN_TERVANE_RX_GET_CFG}, {"out_len", 24}},
                         "GEN_TERVANE_RX_GET_CFG: the default rx shaping configuration (24 bytes)");
        print_status(out, rx);
        if (rx.contains("out") && rx["out"].is_string()) {
            // from_hex throws on malformed digits. Catching that here costs only the decoded
            // lines, and the handle still gets closed below.
            try {
                print_rx_cfg(out, from_hex(rx["out"].get<std::string>(), "out"));
            } catch (const ProtocolError&) {
            }
        }
        print_status(out, d.call({{"op", "ioctl"}, {"handle", handle}, {"code", GEN_TERVANE_TX_GET_CFG}, {"out_len", 4}},
                                 "GEN_TERVANE_TX_GET_CFG: the tx shaping configuration (4 bytes)"));
        d.call({{"op", "close"}, {"handle", handle}}, "close the controller's handle (cleanup, close)");
    }
    d.call({{"op", "unload"}}, "unload the driver");
    // Asked after the unload, so what it lists has outlasted the driver.
    d.call({{"op", "pool"}}, "pool allocations still outstanding");

    // Goes past call(), so the log is printed line by line instead of as one JSON reply and does
    // not affect the failure count.
    Json log = server.serve({{"op", "debug_log"}}, d.session);
    std::fprintf(out, "\n== debugger log\n");
    if (log.contains("lines") && log["lines"].is_array())
        for (const Json& line : log["lines"])
            std::fprintf(out, "   | %s\n", line.get<std::string>().c_str());
    else
        std::fprintf(out, "<- %s\n", log.dump().c_str());
    std::fprintf(out, "\n%s\n", d.failures ? "demo finished with failed requests" : "demo finished");
    // The session is released while the backend still runs; shutdown then stops it.
    server.disconnect(d.session);
    server.shutdown();
    return d.failures ? 1 : 0;
}

}  // namespace mirlts::server
