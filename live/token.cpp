/*
 * Makes the dashboard's token, compares it and stores it in a file that only its user can read.
 * Failures are thrown as std::runtime_error with the system's reason. default_runtime_dir picks a
 * directory for the file, and write_token_file creates that directory if needed.
 */
#include "live/token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace mirlts::live {

std::string make_token() {
    unsigned char raw[32];
    size_t got = 0;
    while (got < sizeof raw) {
        // May return fewer bytes than asked or be interrupted by a signal, hence the loop. The 32
        // bytes become 64 hex digits.
        const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("getrandom: ") + std::strerror(errno));
        }
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof raw);
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Collects the differences of all bytes instead of stopping at the first, so the time doesn't tell
// how much of a guess matched; volatile keeps the compiler from shortening the loop. Only a wrong
// length returns early.
bool token_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

namespace {

// Reports the current errno, so callers must restore it after any cleanup.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

void write_token_file(const std::string& path, const std::string& token) {
    const auto slash = path.rfind('/');
    // A bare file name or one directly under the root skips the directory checks. Only the last
    // directory level is created; its parent must exist.
    if (slash != std::string::npos && slash > 0) {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create", dir);
        // Someone else's directory could swap the file under us.
        struct stat st {};
        if (lstat(dir.c_str(), &st) != 0) fail("cannot read", dir);
        // lstat doesn't follow a symlink, so a link to a directory fails here. Mode 0755 passes,
        // 0775 does not.
        if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
            errno = EPERM;
            fail("not a directory of this user only:", dir);
        }
    }
    // A fresh file under a temporary name, renamed over the old one: a reader never sees half a
    // token, and an existing file's wider mode or owner is not inherited.
    const std::string tmp = path + ".tmp";
    // A leftover from an interrupted run would make O_EXCL fail.
    unlink(tmp.c_str());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("cannot write", tmp);
    const std::string line = token + "\n";
    // fchmod sets the exact mode whatever the umask took away. A short write counts as failure.
    const bool ok = fchmod(fd, 0600) == 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    const int saved = errno;
    if (close(fd) != 0 || !ok) {
        errno = ok ? errno : saved;
        unlink(tmp.c_str());
        fail("cannot write", tmp);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        // unlink may overwrite the errno of the failed rename.
        const int e = errno;
        unlink(tmp.c_str());
        errno = e;
        fail("cannot write", path);
    }
}

std::string default_runtime_dir() {
    if (geteuid() == 0) return "/run/mirlts";
    // An empty variable counts as unset. The user id in the fallback below keeps users apart in
    // the shared /tmp.
    if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::string(x) + "/mirlts";
    return "/tmp/mirlts-" + std::to_string(geteuid());
}

}  // namespace mirlts::live
