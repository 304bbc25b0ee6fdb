/*
 * Looks up a process ID in /proc and turns what it finds into the platform's process record. The
 * source made by proc_process_source() calls read_process(), which reads the stat and comm files
 * and the exe link, and then converts the image path to UTF-16. Nothing is cached, so a lookup
 * reflects the moment it is made. A process that is gone or has exited gives an empty result,
 * while an unreadable exe link leaves just the image path out.
 */
#include "linux/proc_processes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace mirlts::linuxhost {

namespace {

// The whole of a small /proc file, empty when it cannot be read.
std::optional<std::string> read_small(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 0) return std::nullopt;
    return std::string(buf, (size_t)n);
}

// A bad sequence yields one U+FFFD and skips a single byte, so decoding picks up again at the next
// valid character.
std::u16string utf16_lenient(const std::string& s) {
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        auto c = (unsigned char)s[i];
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        uint32_t cp = n == 1 ? c : c & (0x7Fu >> n);
        bool ok = n != 0 && i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            auto cc = (unsigned char)s[i + k];
            ok = (cc >> 6) == 2;
            cp = cp << 6 | (cc & 0x3f);
        }
        if (!ok || cp > 0x10FFFF) {
            cp = 0xFFFD;
            n = 1;
        }
        i += n;
        // Code points past the 16-bit range become a surrogate pair: U+1F600 less 0x10000 is
        // 0xF600, giving D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += (char16_t)(0xD800 + (cp >> 10));
            out += (char16_t)(0xDC00 + (cp & 0x3ff));
        } else {
            out += (char16_t)cp;
        }
    }
    return out;
}

}  // namespace

std::optional<ProcEntry> read_process(const std::string& proc_root, uint64_t pid) {
    if (pid == 0) return std::nullopt;
    std::string dir = proc_root + "/" + std::to_string(pid);
    // The state follows the command name's closing parenthesis; Z and X have exited.
    auto stat = read_small(dir + "/stat");
    if (!stat) return std::nullopt;
    // Searches from the end because the command name may itself contain a closing parenthesis.
    auto close_paren = stat->rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat->size()) return std::nullopt;
    char state = (*stat)[close_paren + 2];
    if (state == 'Z' || state == 'X') return std::nullopt;

    ProcEntry e;
    auto comm = read_small(dir + "/comm");
    if (!comm) return std::nullopt;
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    e.short_name = comm->substr(0, 15);
    char link[4096];
    // readlink does not terminate the string, and a result that fills the buffer may be cut, so it
    // is not used.
    ssize_t n = readlink((dir + "/exe").c_str(), link, sizeof link);
    if (n > 0 && (size_t)n < sizeof link) e.image = std::string(link, (size_t)n);
    return e;
}

platform::testing::ProcessSource proc_process_source(std::string proc_root) {
    return [root = std::move(proc_root)](ULONG_PTR pid) -> std::optional<platform::testing::ProcessRecord> {
        auto e = read_process(root, pid);
        if (!e) return std::nullopt;
        platform::testing::ProcessRecord r;
        if (e->image) r.full_image_name = utf16_lenient(*e->image);
        r.short_name = e->short_name;
        return r;
    };
}

}  // namespace mirlts::linuxhost
