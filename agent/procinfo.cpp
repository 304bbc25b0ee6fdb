#include "agent/procinfo.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace mirlts::agent {

namespace {

std::optional<std::string> read_small(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string unit_of_cgroup(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) != 0) continue;  // only the unified hierarchy names units
        std::string path = line.substr(3);
        while (!path.empty()) {
            size_t slash = path.find_last_of('/');
            std::string part = path.substr(slash == std::string::npos ? 0 : slash + 1);
            if (ends_with(part, ".service") || ends_with(part, ".scope")) return part;
            if (slash == std::string::npos) break;
            path.resize(slash);
        }
    }
    return "";
}

std::optional<ProcessInfo> ProcfsSource::lookup(uint64_t pid) {
    std::string dir = root_ + "/" + std::to_string(pid);
    auto comm = read_small(dir + "/comm");
    if (!comm) return std::nullopt;
    ProcessInfo p;
    p.name = *comm;
    if (!p.name.empty() && p.name.back() == '\n') p.name.pop_back();
    char buf[PATH_MAX];
    ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
        p.exe.assign(buf, static_cast<size_t>(n));
        // A replaced or removed executable is still the one the process runs.
        if (ends_with(p.exe, " (deleted)")) p.exe.resize(p.exe.size() - 10);
    }
    if (auto status = read_small(dir + "/status")) {
        size_t at = status->find("\nUid:");
        if (at != std::string::npos) {
            std::istringstream in(status->substr(at + 5));
            uint64_t uid = 0;
            if (in >> uid) p.uid = uid;
        }
    }
    if (auto cgroup = read_small(dir + "/cgroup")) p.unit = unit_of_cgroup(*cgroup);
    return p;
}

std::optional<ProcessInfo> DriverNameSource::lookup(uint64_t pid) {
    std::string image;
    try {
        image = ctl_.process_name(pid);
    } catch (const ctl::StatusError&) {
        return std::nullopt;
    }
    ProcessInfo p;
    size_t slash = image.find_last_of("\\/");
    if (slash != std::string::npos) {
        p.exe = image;
        p.name = image.substr(slash + 1);
    } else {
        p.name = image;
    }
    if (p.name.size() > 15) p.name.resize(15);
    return p;
}

}  // namespace mirlts::agent
