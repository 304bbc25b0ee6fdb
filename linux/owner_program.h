// A small kernel program that records, for every TCP and UDP socket created in one network
// namespace, the process that created it, keyed by the socket's cookie (which the kernel's socket
// diagnostics also return). Finding a new connection's owner is then one map lookup, whatever
// the process holds; sockets created before the program was attached are not in the map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mirlts::linuxhost {

class OwnerProgram {
public:
    // Attached to the root of the cgroup hierarchy, for the namespace of the calling thread.
    // Null, with `why` set, when the kernel or the host does not allow it. The program is
    // detached when the object goes, or with the process.
    static std::unique_ptr<OwnerProgram> attach(std::string* why);
    ~OwnerProgram();
    OwnerProgram(const OwnerProgram&) = delete;
    OwnerProgram& operator=(const OwnerProgram&) = delete;

    // The process id that created the socket with this cookie.
    std::optional<uint64_t> creator(uint64_t cookie) const;
    size_t capacity() const { return kEntries; }

    static constexpr uint32_t kEntries = 1u << 18;  // least recently created sockets go first

private:
    OwnerProgram() = default;
    int map_ = -1;
    int create_prog_ = -1, release_prog_ = -1;
    int create_link_ = -1, release_link_ = -1;
};

// The cookie the kernel gives a socket (the one socket diagnostics report).
uint64_t socket_cookie(int fd);

}  // namespace mirlts::linuxhost
