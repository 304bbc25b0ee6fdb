/*
 * Loads past prompt commands into memory and writes the whole list back after each accepted line.
 * The constructor fills lines_ in file order, oldest first; add appends, trims to kept_ and calls
 * save. An empty path_ turns off both reading and writing, so the list then lives in memory only.
 */
#include "controller/history_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

namespace mirlts::ctl {

namespace {

// libedit's escapes: a backslash and three octal digits, or a backslash before a backslash.
std::string unescape(const std::string& s) {
    std::string out;
    auto octal = [&](size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '7'; };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            // A file's \040 gives 0*64 + 4*8 + 0 = 32, a space.
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

HistoryFile::HistoryFile(std::string path, size_t kept) : path_(std::move(path)), kept_(kept) {
    if (path_.empty()) return;
    std::ifstream in(path_);
    std::string line;
    bool escaped = false;
    for (bool first = true; std::getline(in, line); first = false) {
        if (first && line == "_HiStOrY_V2_") {
            escaped = true;
            continue;
        }
        lines_.push_back(escaped ? unescape(line) : line);
    }
    // The oldest lines go: 1003 lines read with kept_ at 1000 erase the first 3.
    if (lines_.size() > kept_) lines_.erase(lines_.begin(), lines_.end() - static_cast<std::ptrdiff_t>(kept_));
}

bool HistoryFile::add(const std::string& line) {
    // An embedded newline would come back as two commands on the next load.
    if (line.find_first_not_of(" \t") == std::string::npos || line.find('\n') != std::string::npos) return false;
    lines_.push_back(line);
    if (lines_.size() > kept_) lines_.erase(lines_.begin());
    save();
    return true;
}

// Written whole and renamed into place, so a second prompt or a crash never leaves half a file.
void HistoryFile::save() {
    if (path_.empty()) return;
    std::string tmp = path_ + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    std::string text;
    for (const auto& l : lines_) text += l + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace mirlts::ctl
