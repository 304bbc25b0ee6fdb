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

#include "demo/demo_outputs.h"

namespace mirlts::demo {

struct DemoOptions {
    std::string out_dir = "demo-out";
    bool plot = true;      // run gnuplot when it is installed
    bool verbose = false;  // print the driver's debugger log at the end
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
