// Entering the network namespace a backend started in, from a thread that may be elsewhere.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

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

}  // namespace mirlts::linuxhost
