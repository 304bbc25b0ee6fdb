// The instance lock through flock(2), which the kernel lets go of when its holder dies.
#include "linux/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "linux/netns_enter.h"

namespace mirlts::linuxhost {

std::string InstanceLock::acquire(const std::string& dir, uint16_t queue) {
    release();
    struct stat ns {};
    if (stat("/proc/thread-self/ns/net", &ns) != 0) return std::string("network namespace: ") + std::strerror(errno);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return dir + ": " + std::strerror(errno);
    queue_ = queue;
    cookie_ = current_netns_cookie();
    std::string path = dir + "/net-" + std::to_string((unsigned long long)ns.st_dev) + "-" +
                       std::to_string((unsigned long long)ns.st_ino) + ".lock";
    for (int attempt = 0;; ++attempt) {
        std::string why = take(path);
        // A holder that stopped cleanly unlinks the file while it still holds it: a lock taken on
        // the file it unlinked is no lock, so the path is opened again.
        if (why != "gone" || attempt == 8) return why == "gone" ? path + ": keeps being removed" : why;
    }
}

std::string InstanceLock::take(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return path + ": " + std::strerror(errno);
    char buf[512];
    ssize_t n = pread(fd, buf, sizeof(buf), 0);
    std::string text = n > 0 ? std::string(buf, (size_t)n) : std::string();
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        if (err != EWOULDBLOCK) return path + ": " + std::strerror(err);
        std::string who = text.substr(0, text.find('\n'));
        return "another instance is running in this network namespace" + (who.empty() ? "" : " (" + who + ")");
    }
    struct stat held {
    }, named{};
    if (fstat(fd, &held) != 0 || stat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino) {
        close(fd);
        return "gone";
    }
    // Read again under the lock: the holder that just went may have written last.
    n = pread(fd, buf, sizeof(buf), 0);
    previous_ = n > 0 ? std::string(buf, (size_t)n) : std::string();
    // The file is named by the namespace's inode, which a new namespace inherits once the old one
    // is gone: what a holder there made is not in this one. A record without a cookie is older
    // than the cookie line and is taken as before.
    size_t at = previous_.find("\nnetns ");
    if (at != std::string::npos && cookie_ != 0 &&
        std::strtoull(previous_.c_str() + at + 7, nullptr, 10) != (unsigned long long)cookie_)
        previous_.clear();
    fd_ = fd;
    path_ = path;
    return {};
}

void InstanceLock::record(const std::string& text) {
    if (fd_ < 0) return;
    std::string all = "pid " + std::to_string(getpid()) + " queue " + std::to_string(queue_) + "\n";
    if (cookie_ != 0) all += "netns " + std::to_string((unsigned long long)cookie_) + "\n";
    all += text;
    if (ftruncate(fd_, 0) == 0 && pwrite(fd_, all.data(), all.size(), 0) == (ssize_t)all.size()) fdatasync(fd_);
}

void InstanceLock::release(bool keep_record) {
    if (fd_ < 0) return;
    // Nothing left behind: the file goes (under the lock, see acquire()).
    if (!keep_record) unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
}

}  // namespace mirlts::linuxhost
