#include "demo/demo_outputs.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

// POSIX leaves this declaration to the program. It is passed on below so that gnuplot runs with
// the caller's environment.
extern char** environ;

namespace mirlts::demo {

namespace {

// gnuplot single-quoted strings know one escape: a doubled quote.
std::string gp_quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("''") : std::string(1, c);
    return q + "'";
}

}  // namespace

// A kB is 1000 bytes here, not 1024: 12345 gives "12.3 kB".
std::string kb(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f kB", bytes / 1000);
    return buf;
}

std::string ms(int64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f ms", double(us) / 1000);
    return buf;
}

std::string window_line(const WindowRow& r) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "  %6.2fs  %9s  %9s   %-6s  %9s   %6.1f kB/s  %6.1f kB/s", r.end_s,
                  kb(double(r.highq_bytes + r.lowq_bytes)).c_str(), kb(double(r.highq_bytes)).c_str(),
                  r.over ? "over" : "under", ms(r.interval_us).c_str(), r.background_Bps / 1000,
                  r.foreground_Bps / 1000);
    return buf;
}

WindowRow window_row(int index, double end_s, const Judgement& j, double secs, double background_bytes,
                     double foreground_bytes) {
    WindowRow row;
    row.index = index;
    row.end_s = end_s;
    row.elapsed_ms = j.window_ms;
    row.highq_bytes = j.highq_bytes;
    row.lowq_bytes = j.lowq_bytes;
    row.budget_bytes = j.budget;
    row.over = j.over;
    row.interval_us = j.interval_us;
    // Without elapsed time there is no rate, and both stay at their default of 0. Otherwise 50000
    // bytes over 0.5 s become 100000 bytes per second.
    if (secs > 0) {
        row.background_Bps = background_bytes / secs;
        row.foreground_Bps = foreground_bytes / secs;
    }
    return row;
}

std::string write_timeline_csv(const std::string& path, const std::vector<WindowRow>& rows) {
    std::ofstream f(path);
    if (!f) return "cannot write " + path + ": " + std::strerror(errno);
    f << "window,end_s,elapsed_ms,inbound_bytes,highq_bytes,lowq_bytes,budget_bytes,judgement,interval_us,"
         "background_Bps,foreground_Bps\n";
    char buf[256];
    for (const auto& r : rows) {
        std::snprintf(buf, sizeof buf,
                      "%d,%.3f,%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%s,%" PRId64 ",%.0f,%.0f\n",
                      r.index, r.end_s, r.elapsed_ms, r.highq_bytes + r.lowq_bytes, r.highq_bytes, r.lowq_bytes,
                      r.budget_bytes, r.over ? "over" : "under", r.interval_us, r.background_Bps, r.foreground_Bps);
        f << buf;
    }
    f.close();
    return f ? "" : "writing " + path + " failed";
}

// Runs gnuplot on a script written beside the CSV, with the windows in it. Both panels
// share one time axis: fixed margins keep the lower panel's right axis from shifting it, the axis
// ends with the last window, and the windows judged over budget are shaded in both.
std::string plot_timeline(const std::string& dir, const std::string& png, const std::vector<WindowRow>& rows) {
    std::string script = (std::filesystem::path(dir) / "shaping.gp").string();
    {
        std::ofstream f(script);
        if (!f) return "cannot write " + script;
        double x_end = rows.empty() ? 1.0 : rows.back().end_s;
        f << "set terminal pngcairo size 1100,760 font 'sans,10'\n"
          << "set output " << gp_quote(png) << "\n"
          << "set multiplot layout 2,1 title 'Shaping cycle: inbound bytes per window, low-queue interval and "
             "background send rate (shaded: windows judged over budget)'\n"
          << "set lmargin at screen 0.08\nset rmargin at screen 0.92\n"
          << "set grid\nset key top right opaque\n"
          << "set xrange [0:" << x_end << "]\n"
          << "set xlabel 'time (s)'\n";
        // One rectangle per run of windows over budget; adjacent ones would leave seams.
        int n = 0;
        for (size_t i = 0; i < rows.size();) {
            if (!rows[i].over) {
                ++i;
                continue;
            }
            double from = rows[i].end_s - double(rows[i].elapsed_ms) / 1000;
            while (i + 1 < rows.size() && rows[i + 1].over) ++i;
            f << "set object " << ++n << " rect from " << from << ", graph 0 to " << rows[i].end_s
              << ", graph 1 behind fc rgb '#f4c7c3' fs solid 0.5 noborder\n";
            ++i;
        }
        // The windows once more as a data block, with a closing point at the last window's end so
        // that the steps draw it to its end: window start, inbound, high queue, budget (kB),
        // interval (ms), background rate (kB/s).
        f << "$windows << EOD\n";
        char line[160];
        auto point = [&](double x, const WindowRow& r) {
            std::snprintf(line, sizeof line, "%.3f %.3f %.3f %.3f %.3f %.3f\n", x,
                          double(r.highq_bytes + r.lowq_bytes) / 1000, double(r.highq_bytes) / 1000,
                          double(r.budget_bytes) / 1000, double(r.interval_us) / 1000, r.background_Bps / 1000);
            f << line;
        };
        for (const auto& r : rows) point(r.end_s - double(r.elapsed_ms) / 1000, r);
        if (!rows.empty()) point(rows.back().end_s, rows.back());
        f << "EOD\n"
          << "set ylabel 'inbound per window (kB)'\n"
          << "plot $windows using 1:3 with fillsteps fs solid 0.35 lc rgb '#d62728' title 'high queue (foreground)', "
             "'' using 1:2 with steps lw 2 lc rgb '#1f77b4' title 'all inbound', "
             "'' using 1:4 with lines dt 2 lw 2 lc rgb 'black' title 'budget'\n"
          << "set ylabel 'low-queue interval (ms)'\nset y2label 'background rate (kB/s)'\n"
          << "set ytics nomirror\nset y2tics\nset logscale y\nset logscale y2\n"
          << "plot $windows using 1:5 with steps lw 2 lc rgb '#9467bd' axes x1y1 title 'interval', "
             "'' using 1:6 with steps lw 2 lc rgb '#2ca02c' axes x1y2 title 'background rate'\n"
          << "unset multiplot\n";
    }
    const char* argv[] = {"gnuplot", script.c_str(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "gnuplot", nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (rc != 0) {
        if (rc == ENOENT) return "gnuplot is not installed (Debian: apt-get install gnuplot-nox)";
        return std::string("cannot run gnuplot: ") + std::strerror(rc);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "gnuplot failed on " + script;
    return "";
}

}  // namespace mirlts::demo
