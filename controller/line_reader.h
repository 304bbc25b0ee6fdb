// Lines off a file descriptor, each without its "\n": the framing of the host's protocol and the
// agent's socket, read the same way by the controller, the test harnesses and the benchmarks.
#pragma once

#include <string>

namespace mirlts::ctl {

class LineReader {
public:
    enum class Status { Line, Closed, Timeout };

    // The next line into *line, reading `fd` as needed; bytes after the last "\n" wait for the
    // rest of their line. `timeout_ms` bounds each wait for more bytes; negative waits as long as
    // it takes. Closed: end of file or a read error, with nothing of a line left to give.
    Status next(int fd, std::string* line, int timeout_ms = -1);

private:
    std::string buf_;
    size_t scanned_ = 0;  // bytes of buf_ known to hold no "\n"
};

}  // namespace mirlts::ctl
