// The prompt's history file: plain lines, one command each, so that it runs again as a script.
#pragma once

#include <string>
#include <vector>

namespace mirlts::ctl {

class HistoryFile {
public:
    // Reads what `path` holds (nothing when it is missing; no file at all when `path` is empty).
    // A file that libedit wrote itself (its header line, spaces and backslashes escaped) is read too.
    explicit HistoryFile(std::string path, size_t kept = 1000);

    const std::vector<std::string>& lines() const { return lines_; }
    // Keeps a non-blank line and writes the file anew, private to its user.
    bool add(const std::string& line);

private:
    void save();

    std::string path_;
    size_t kept_;
    std::vector<std::string> lines_;
};

}  // namespace mirlts::ctl
