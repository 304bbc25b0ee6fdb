// One backend per network namespace: a lock file, keyed by the namespace, held for the instance's
// life. A live instance holds it; a dead one's leftovers do not, so the next start can tell them
// apart before it touches anything. The file also carries what the holder made that a crash would
// leave behind (filter tables), for the next start to clean up.
#pragma once

#include <cstdint>
#include <string>

namespace mirlts::linuxhost {

inline constexpr const char* kDefaultLockDir = "/run/mirlts-host";

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock() { release(); }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Takes the lock of the calling thread's network namespace for `queue`, leaving the record as
    // it is until record(). Empty on success; else why not (a live instance holds it, or the file
    // cannot be made).
    std::string acquire(const std::string& dir, uint16_t queue);
    // What the file said when it was taken: a dead holder's record, empty after a clean stop or
    // when the holder was in an earlier namespace of the same inode number.
    const std::string& previous() const { return previous_; }
    // Replaces the file's record (the holder's pid and queue go first).
    void record(const std::string& text);
    // Clears the record (nothing left behind) unless `keep_record`, and lets go of the lock.
    void release(bool keep_record = false);
    bool held() const { return fd_ >= 0; }

private:
    std::string take(const std::string& path);

    int fd_ = -1;
    std::string path_;
    uint16_t queue_ = 0;
    uint64_t cookie_ = 0;  // this namespace's, 0 where the kernel cannot tell
    std::string previous_;
};

}  // namespace mirlts::linuxhost
