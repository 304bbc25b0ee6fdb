// The shaping cycle played on the virtual clock: a foreground download, a background upload paced
// by the low queue and an interactive flow tagged with priority 6, with a throttle judging the
// inbound bytes of each window. Prints a readable timeline and writes timeline.csv, shaping.png
// (when gnuplot is installed) and wire.pcap into the output folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace mirlts::demo {

struct DemoOptions {
    std::string out_dir = "demo-out";
    bool plot = true;  // run gnuplot when it is installed
    bool verbose = false;  // print the driver's debugger log at the end
};

// One metering window as the throttle judged it.
struct WindowRow {
    int index = 0;
    double end_s = 0;  // seconds since the cycle began
    uint64_t elapsed_ms = 0;
    uint64_t highq_bytes = 0;
    uint64_t lowq_bytes = 0;
    uint64_t budget_bytes = 0;
    bool over = false;
    int64_t interval_us = 0;  // the low-queue interval after the judgement
    double background_Bps = 0;  // what the background flow put on the wire during the window
    double foreground_Bps = 0;  // what the foreground flow received during the window
};

struct DemoResult {
    int exit_status = 0;
    std::vector<WindowRow> windows;
    uint64_t flow_starts = 0, flow_ends = 0;
    std::map<int, uint64_t> wire_priorities;  // 802.1Q user priority -> packets on the wire log
    std::string csv_path, png_path, pcap_path;
    bool plotted = false;
};

DemoResult run_shaping_demo(const DemoOptions& options, FILE* out);

}  // namespace mirlts::demo
