// What both shaping demos make of a run: the throttle's judgements read from the driver's own
// debugger lines, one timeline line per window, timeline.csv and shaping.png.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller/throttle_log.h"

namespace mirlts::demo {

// One metering window as the throttle judged it.
struct WindowRow {
    int index = 0;
    double end_s = 0;  // seconds since the cycle began
    uint64_t elapsed_ms = 0;
    uint64_t highq_bytes = 0;
    uint64_t lowq_bytes = 0;
    uint64_t budget_bytes = 0;
    bool over = false;
    int64_t interval_us = 0;    // the low-queue interval after the judgement
    double background_Bps = 0;  // what the background flow put on the wire during the window
    double foreground_Bps = 0;  // what the foreground flow received during the window
};

using ctl::Judgement;

// The row of a judgement seen at `end_s`, with what the background flow sent and the foreground
// flow received over the `secs` since the previous one.
WindowRow window_row(int index, double end_s, const Judgement& j, double secs, double background_bytes,
                     double foreground_bytes);

std::string kb(double bytes);  // "12.3 kB"
std::string ms(int64_t us);    // "26.21 ms"

// The column header of window_line, and one window in those columns.
inline constexpr const char* kWindowHeader =
    "     time   inbound    of it high   judged  interval    background   foreground";
std::string window_line(const WindowRow& row);

// Each returns "" or why the file was not written.
std::string write_timeline_csv(const std::string& path, const std::vector<WindowRow>& rows);
// Runs gnuplot (when installed) on a script written into `dir`.
std::string plot_timeline(const std::string& dir, const std::string& png, const std::vector<WindowRow>& rows);

}  // namespace mirlts::demo
