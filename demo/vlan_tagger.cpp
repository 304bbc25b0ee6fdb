#include "demo/vlan_tagger.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace mirlts::demo {

namespace {

// bpf_skb_vlan_push takes the tag protocol in network order; the machine is little-endian.
constexpr int32_t kVlanProtoBe = ((ETH_P_8021Q & 0xff) << 8) | (ETH_P_8021Q >> 8);

constexpr bpf_insn insn(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

// Nine instructions, so there is no BPF object file to build, find or install:
//   if (!skb->vlan_present) bpf_skb_vlan_push(skb, ETH_P_8021Q, (skb->priority & 7) << 13);
//   return TC_ACT_OK;
// A packet that already carries a tag keeps it.
const bpf_insn kProgram[] = {
    insn(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_2, BPF_REG_1, offsetof(__sk_buff, vlan_present), 0),
    insn(BPF_JMP | BPF_JNE | BPF_K, BPF_REG_2, 0, 5, 0),  // tagged already: to "return TC_ACT_OK"
    insn(BPF_LDX | BPF_MEM | BPF_W, BPF_REG_3, BPF_REG_1, offsetof(__sk_buff, priority), 0),
    insn(BPF_ALU64 | BPF_AND | BPF_K, BPF_REG_3, 0, 0, 7),
    insn(BPF_ALU64 | BPF_LSH | BPF_K, BPF_REG_3, 0, 0, 13),  // PCP bits; DEI 0, VLAN id 0
    insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_2, 0, 0, kVlanProtoBe),
    insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_skb_vlan_push),  // r1 is still the packet
    insn(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, TC_ACT_OK),
    insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
};

}  // namespace

std::string attach_priority_tagger(const std::string& ifname) {
    unsigned ifindex = ::if_nametoindex(ifname.c_str());
    if (!ifindex) return "no interface " + ifname + ": " + std::strerror(errno);
    char log[4096] = {};
    LIBBPF_OPTS(bpf_prog_load_opts, load, .log_level = 1, .log_size = sizeof log, .log_buf = log);
    int fd = bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "prio_tag", "Apache-2.0", kProgram,
                           sizeof kProgram / sizeof kProgram[0], &load);
    if (fd < 0) {
        std::string why = std::string("the kernel refused the tagging program: ") + std::strerror(-fd);
        if (log[0]) why += std::string(" (") + log + ")";
        return why;
    }
    LIBBPF_OPTS(bpf_tc_hook, hook, .ifindex = static_cast<int>(ifindex), .attach_point = BPF_TC_EGRESS);
    int rc = bpf_tc_hook_create(&hook);
    if (rc != 0 && rc != -EEXIST) {
        ::close(fd);
        return "cannot add the clsact hook on " + ifname + ": " + std::strerror(-rc);
    }
    LIBBPF_OPTS(bpf_tc_opts, attach, .prog_fd = fd);
    rc = bpf_tc_attach(&hook, &attach);
    ::close(fd);  // the filter holds the program from here on
    if (rc != 0) return "cannot attach the tagging program on " + ifname + ": " + std::strerror(-rc);
    return "";
}

}  // namespace mirlts::demo
