#include "linux/owner_program.h"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/netlink.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "linux/netns_enter.h"

namespace mirlts::linuxhost {

namespace {

constexpr bpf_insn insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

// A 64-bit immediate takes two instructions; with BPF_PSEUDO_MAP_FD it names a map by descriptor.
void load_imm64(std::vector<bpf_insn>& p, uint8_t dst, uint8_t src, uint64_t value) {
    p.push_back(insn(BPF_LD | BPF_DW | BPF_IMM, dst, src, 0, (int32_t)(uint32_t)value));
    p.push_back(insn(0, 0, 0, 0, (int32_t)(uint32_t)(value >> 32)));
}

// At socket creation (`record`) or release:
//   if (bpf_get_netns_cookie(sk) != NETNS) return 1;
//   u64 cookie = bpf_get_socket_cookie(sk);
//   record: u64 tgid = bpf_get_current_pid_tgid() >> 32; bpf_map_update_elem(&map, &cookie, &tgid, BPF_ANY);
//   release: bpf_map_delete_elem(&map, &cookie);
//   return 1;  // never refuses a socket
// Written out as instructions so there is no object file to build, find or install.
std::vector<bpf_insn> program(bool record, int map_fd, uint64_t netns_cookie) {
    std::vector<bpf_insn> p;
    p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0));
    p.push_back(insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_get_netns_cookie));
    load_imm64(p, BPF_REG_1, 0, netns_cookie);
    size_t skip = p.size();
    p.push_back(insn(BPF_JMP | BPF_JNE | BPF_X, BPF_REG_0, BPF_REG_1, 0, 0));  // to the end, patched below
    p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_1, BPF_REG_6, 0, 0));
    p.push_back(insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_get_socket_cookie));
    p.push_back(insn(BPF_STX | BPF_MEM | BPF_DW, BPF_REG_10, BPF_REG_0, -8, 0));
    if (record) {
        p.push_back(insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_get_current_pid_tgid));
        p.push_back(insn(BPF_ALU64 | BPF_RSH | BPF_K, BPF_REG_0, 0, 0, 32));
        p.push_back(insn(BPF_STX | BPF_MEM | BPF_DW, BPF_REG_10, BPF_REG_0, -16, 0));
    }
    load_imm64(p, BPF_REG_1, BPF_PSEUDO_MAP_FD, (uint32_t)map_fd);
    p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_2, BPF_REG_10, 0, 0));
    p.push_back(insn(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_2, 0, 0, -8));
    if (record) {
        p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_3, BPF_REG_10, 0, 0));
        p.push_back(insn(BPF_ALU64 | BPF_ADD | BPF_K, BPF_REG_3, 0, 0, -16));
        p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_4, 0, 0, BPF_ANY));
        p.push_back(insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_update_elem));
    } else {
        p.push_back(insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_delete_elem));
    }
    p[skip].off = (int16_t)(p.size() - skip - 1);
    p.push_back(insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 1));
    p.push_back(insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0));
    return p;
}

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// The root of the cgroup hierarchy as this process sees it. A namespace entered with its own /sys
// may not show it; then it is mounted for the moment it takes to open it, and unmounted at once.
int open_cgroup_root(std::string* why) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER
        std::istringstream f(line);
        std::string id, parent, dev, root, point, field;
        f >> id >> parent >> dev >> root >> point;
        while (f >> field && field != "-") {}
        std::string type;
        f >> type;
        if (type != "cgroup2" || root != "/") continue;
        int fd = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) return fd;
    }
    std::string dir = (std::filesystem::temp_directory_path() / "mirlts-cgroup-XXXXXX").string();
    if (!::mkdtemp(dir.data())) {
        *why = errno_text("no cgroup2 mount, and no directory to mount one on", errno);
        return -1;
    }
    int fd = -1;
    if (::mount("cgroup2", dir.c_str(), "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
        fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) *why = errno_text("cannot open the cgroup2 root", errno);
        ::umount2(dir.c_str(), MNT_DETACH);
    } else {
        *why = errno_text("no cgroup2 mount, and cannot mount one", errno);
    }
    ::rmdir(dir.c_str());
    return fd;
}

uint64_t netns_cookie(std::string* why) {
    uint64_t cookie = current_netns_cookie();
    if (cookie == 0) *why = errno_text("cannot tell this network namespace's cookie", errno);
    return cookie;
}

// NSpid lists the process's pid in each pid namespace from /proc's down to its own.
bool outermost_pid_namespace() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("NSpid:", 0) == 0) {
            std::istringstream f(line.substr(6));
            int n = 0;
            for (std::string pid; f >> pid;) ++n;
            return n == 1;
        }
    return false;
}

int load(bool record, int map_fd, uint64_t netns, std::string* why) {
    auto p = program(record, map_fd, netns);
    char log[8192] = {};
    LIBBPF_OPTS(bpf_prog_load_opts, opts,
                .expected_attach_type = record ? BPF_CGROUP_INET_SOCK_CREATE : BPF_CGROUP_INET_SOCK_RELEASE,
                .log_level = 1, .log_size = sizeof log, .log_buf = log);
    int fd = bpf_prog_load(BPF_PROG_TYPE_CGROUP_SOCK, record ? "owner_record" : "owner_forget", "Apache-2.0", p.data(),
                           p.size(), &opts);
    if (fd < 0) {
        *why = errno_text("the kernel refused the socket owner program", -fd);
        if (log[0]) *why += std::string(" (") + log + ")";
    }
    return fd;
}

}  // namespace

uint64_t socket_cookie(int fd) {
    uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) != 0) return 0;
    return cookie;
}

std::unique_ptr<OwnerProgram> OwnerProgram::attach(std::string* why) {
    std::unique_ptr<OwnerProgram> p(new OwnerProgram);
    uint64_t netns = netns_cookie(why);
    if (!netns) return nullptr;
    p->map_ =
        bpf_map_create(BPF_MAP_TYPE_LRU_HASH, "socket_owners", sizeof(uint64_t), sizeof(uint64_t), kEntries, nullptr);
    if (p->map_ < 0) {
        *why = errno_text("cannot create the socket owner map", -p->map_);
        return nullptr;
    }
    p->create_prog_ = load(true, p->map_, netns, why);
    if (p->create_prog_ < 0) return nullptr;
    p->release_prog_ = load(false, p->map_, netns, why);
    if (p->release_prog_ < 0) return nullptr;
    int cgroup = open_cgroup_root(why);
    if (cgroup < 0) return nullptr;
    // Links, not plain attachments: they go with the process however it ends.
    p->create_link_ = bpf_link_create(p->create_prog_, cgroup, BPF_CGROUP_INET_SOCK_CREATE, nullptr);
    int err = errno;
    if (p->create_link_ >= 0) {
        p->release_link_ = bpf_link_create(p->release_prog_, cgroup, BPF_CGROUP_INET_SOCK_RELEASE, nullptr);
        err = errno;
    }
    ::close(cgroup);
    if (p->create_link_ < 0 || p->release_link_ < 0) {
        *why = errno_text("cannot attach the socket owner program", err);
        return nullptr;
    }
    // The map holds pids as the root pid namespace counts them: of use only where this process
    // counts the same way. A socket of its own shows it; where it may not open one, its /proc
    // entry says whether it is in a nested pid namespace.
    int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        if (!outermost_pid_namespace()) {
            *why = "this process is in a nested pid namespace";
            return nullptr;
        }
        return p;
    }
    auto mine = p->creator(socket_cookie(probe));
    ::close(probe);
    if (!mine || *mine != (uint64_t)::getpid()) {
        *why = mine ? "the socket owner program counts pids in another pid namespace"
                    : "the socket owner program did not record a socket";
        return nullptr;
    }
    return p;
}

OwnerProgram::~OwnerProgram() {
    for (int fd : {create_link_, release_link_, create_prog_, release_prog_, map_})
        if (fd >= 0) ::close(fd);
}

std::optional<uint64_t> OwnerProgram::creator(uint64_t cookie) const {
    uint64_t pid = 0;
    if (bpf_map_lookup_elem(map_, &cookie, &pid) != 0) return std::nullopt;
    return pid;
}

}  // namespace mirlts::linuxhost
