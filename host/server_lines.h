// Splitting a byte stream into request lines of bounded length, and the loops that serve a stream
// and a script file.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "host/server.h"

namespace mirlts::server {

class LineReader {
public:
    explicit LineReader(size_t max_line = kMaxLineBytes) : max_(max_line) {}

    enum class Next { Line, TooLong, None };
    void feed(const char* data, size_t len) { buf_.append(data, len); }
    // Line: `line` holds the next line without its end. TooLong: a line passed the bound; its
    // bytes up to the next line end are skipped, and TooLong is reported once per such line.
    Next next(std::string& line);
    // At end of input: a last line without a line end, if any.
    bool rest(std::string& line);
    // Whether bytes of a request not yet served are held.
    bool holds_bytes() const { return !buf_.empty(); }

private:
    std::string buf_;
    size_t scanned_ = 0;  // bytes of buf_ known to hold no line end
    size_t max_;
    bool skipping_ = false;
};

std::string too_long_line();

// Serves requests from `in_fd` and writes replies to `out_fd` until end of input or `quit`.
// Returns the process exit status.
int serve_stream(Server& server, int in_fd, int out_fd);

// Runs the requests of a script (one JSON object per line; blank lines and lines starting with '#'
// are skipped) and prints each reply on `out`.
int run_script(Server& server, const std::string& path, FILE* out);

}  // namespace mirlts::server
