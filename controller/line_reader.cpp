/*
 * Splits a byte stream into lines: next hands out a buffered line first, and only when buf_ has
 * none does it poll and read, looping until a newline, a timeout or the end.
 */
#include "controller/line_reader.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace mirlts::ctl {

LineReader::Status LineReader::next(int fd, std::string* line, int timeout_ms) {
    for (;;) {
        size_t nl = buf_.find('\n', scanned_);
        if (nl != std::string::npos) {
            line->assign(buf_, 0, nl);
            buf_.erase(0, nl + 1);
            scanned_ = 0;
            return Status::Line;
        }
        // A long line arriving in many reads is searched once, not once per read.
        scanned_ = buf_.size();
        if (timeout_ms >= 0) {
            pollfd p = {fd, POLLIN, 0};
            int r = ::poll(&p, 1, timeout_ms);
            if (r < 0 && errno == EINTR) continue;
            // buf_ and scanned_ stay as they are, so a later call carries on with the half line.
            if (r == 0) return Status::Timeout;
        }
        char chunk[65536];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Status::Closed;
        buf_.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace mirlts::ctl
