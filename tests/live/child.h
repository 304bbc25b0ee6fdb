// Programs the live tests start: a Prometheus server, a headless browser. Each child dies with the
// test process, and its files live in a directory of the test's own that goes with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mirlts::live::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class Child {
public:
    // Starts argv[0] (a path) with stdout and stderr to `log`; `extra_fds` become fds 3, 4, ... in the
    // child, and `env` ("NAME=VALUE") is added to its environment.
    Child(const std::vector<std::string>& argv, const std::string& log, const std::vector<int>& extra_fds = {},
          const std::vector<std::string>& env = {});
    ~Child();  // SIGTERM, then SIGKILL after 5 s; always reaped
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    pid_t pid() const { return pid_; }
    bool running();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

std::string read_file(const std::string& path);

}  // namespace mirlts::live::testing
