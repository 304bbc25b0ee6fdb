// What the selectors need to know of a process: from /proc on the real host, or from the driver's
// process-name request where the host's processes are not this machine's (the simulated host).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/rules.h"
#include "controller/controller.h"

namespace mirlts::agent {

class ProcessSource {
public:
    virtual ~ProcessSource() = default;
    // nullopt when there is no such process (it may have ended already).
    virtual std::optional<ProcessInfo> lookup(uint64_t pid) = 0;
};

// /proc/PID/comm, exe, status (real uid) and cgroup under `root`.
class ProcfsSource final : public ProcessSource {
public:
    explicit ProcfsSource(std::string root = "/proc") : root_(std::move(root)) {}
    std::optional<ProcessInfo> lookup(uint64_t pid) override;

private:
    std::string root_;
};

// The image name the driver reports: a path is the executable, its last part the short name.
class DriverNameSource final : public ProcessSource {
public:
    explicit DriverNameSource(ctl::Controller& ctl) : ctl_(ctl) {}
    std::optional<ProcessInfo> lookup(uint64_t pid) override;

private:
    ctl::Controller& ctl_;
};

// The unit of a cgroup v2 membership ("0::/system.slice/backup.service"): the last path part ending
// in .service or .scope; empty when there is none.
std::string unit_of_cgroup(const std::string& cgroup_file);

}  // namespace mirlts::agent
