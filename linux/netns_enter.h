// Entering the network namespace a backend started in, from a thread that may be elsewhere.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace mirlts::linuxhost {

// Whether the calling thread is in the network namespace `fd` names already.
inline bool in_netns_already(int fd) {
    struct stat want {
    }, here{};
    return fd >= 0 && fstat(fd, &want) == 0 && stat("/proc/thread-self/ns/net", &here) == 0 &&
           want.st_dev == here.st_dev && want.st_ino == here.st_ino;
}

// Moves the calling thread into `fd`'s network namespace. A thread already there stays without a
// setns, which needs CAP_SYS_ADMIN: a service is given only the network capabilities it uses.
inline bool enter_netns(int fd) { return in_netns_already(fd) || (fd >= 0 && setns(fd, CLONE_NEWNET) == 0); }

// The calling thread's network namespace's cookie, or 0 with errno set. Unlike its inode number,
// which the kernel hands to a new namespace once the old one is gone, a cookie is never reused.
// Asked of a netlink socket: a host may keep itself from opening Internet sockets.
inline uint64_t current_netns_cookie() {
    int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    int ok = ::getsockopt(s, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len);
    int err = errno;
    ::close(s);
    errno = err;
    return ok == 0 ? cookie : 0;
}

}  // namespace mirlts::linuxhost
