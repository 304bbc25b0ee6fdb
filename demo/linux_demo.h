// The shaping cycle on real sockets: two namespaces joined by a veth pair, mirlts-host with the
// Linux backend in the shaped one, the scene's three programs as real processes, and the
// controller library steering the driver through the host's socket. Prints the same timeline as
// the simulated demo and writes the same files; wire.pcap is captured on the far end's interface.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "demo/demo_outputs.h"

namespace mirlts::demo {

struct LinuxDemoOptions {
    std::string out_dir = "demo-out";
    bool plot = true;
    bool verbose = false;     // also print the driver's debugger log and the backend's own lines
    double duration_s = 30;   // the cycle: a sixth within budget, a third over it, the rest after
    std::string host_binary;  // the mirlts-host to run as the backend; empty: this program
};

struct LinuxDemoResult {
    int exit_status = 0;  // 0 ran, 1 something failed, 2 could not start (not root, ...), 128 + signal
    std::vector<WindowRow> windows;
    double burst_from_s = 0, burst_to_s = 0;  // when the download ran above the budget
    double download_burst_Bps = 0;            // what the viewer received per second while over the budget
    double download_asked_Bps = 0;            // what the server was set to send then
    uint64_t flow_starts = 0, flow_ends = 0;
    uint64_t owned_flows = 0;                   // flows with an owning process the backend knew once the programs ran
    std::map<std::string, uint64_t> flow_pids;  // program name -> pid its flow events named
    // From the capture on the far end: priority -> frames the shaped host sent once the filters
    // were in place, per program.
    std::map<std::string, std::map<int, uint64_t>> captured_priorities;
    std::string csv_path, png_path, pcap_path;
};

LinuxDemoResult run_linux_demo(const LinuxDemoOptions& options, FILE* out);

}  // namespace mirlts::demo
