// Device control requests from a hostile controller. The driver is loaded once on the virtual clock
// with the control device open; every input is a short run of requests with chosen codes, buffers,
// lengths and placements (valid, null, cut short by a guard page, outside the user range), now and
// then with a platform call armed to fail. After each request the verifier must have nothing to say,
// no IRP may be left pending, no process reference held, no byte outside the declared output
// written, and the input left as it was; after each input no pool block may be left behind.
//
// MIRLTS_FUZZ_SWEEP_EVERY=N (default 32) deletes every filter before every Nth input, which keeps the
// tables bounded; 1 makes each input start from empty tables, for replaying one finding alone.
// MIRLTS_FUZZ_TRACE=1 prints the requests of every input.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "abi/control.h"
#include "default_flags.h"
#include "driver/statistics.h"
#include "platform/host.h"
#include "platform/testing.h"
#include "platform/user.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

namespace {

namespace pt = platform::testing;
namespace user = platform::user;

constexpr ULONG kCodes[] = {
    GEN_FRAME_STATISTICS,         GEN_TERVANE_RX_GET_CFG,      GEN_TERVANE_RX_SET_CFG,     GEN_TERVANE_RX_FLTS_DEL_ALL,
    GEN_TERVANE_TX_THROTTLE_CFG,  GEN_TERVANE_TX_GET_CFG,      GEN_TERVANE_TX_SET_CFG,     GEN_TERVANE_RX_LIST_FILTER,
    GEN_TERVANE_TX_PRIO_DEL_ALL,  GEN_TERVANE_TX_LOWQ_DEL_ALL, GEN_TERVANE_STATIS_DEL_ALL, GEN_TERVANE_STATIS_QUERY_PID,
    GEN_TERVANE_STATIS_QUERY_NIC, GEN_TERVANE_GET_PROC_NAME,   GEN_TERVANE_FLTS_SET,
};
constexpr ULONG kDeleteAllCodes[] = {GEN_TERVANE_RX_FLTS_DEL_ALL, GEN_TERVANE_TX_PRIO_DEL_ALL,
                                     GEN_TERVANE_TX_LOWQ_DEL_ALL, GEN_TERVANE_STATIS_DEL_ALL};

// The record size each code works with, so that lengths near it are tried often.
ULONG natural_in_len(ULONG code) {
    switch (code) {
        case GEN_TERVANE_RX_SET_CFG:
            return sizeof(RX_SHAPING_CFG);
        case GEN_TERVANE_TX_THROTTLE_CFG:
            return sizeof(TX_THROTTLE_CFG);
        case GEN_TERVANE_TX_SET_CFG:
            return sizeof(TX_SHAPING_CFG);
        case GEN_TERVANE_STATIS_QUERY_PID:
            return STATIS_QUERY_PID_IN_SIZE;
        case GEN_TERVANE_GET_PROC_NAME:
            return sizeof(PROC_NAME_QUERY);
        case GEN_TERVANE_FLTS_SET:
            return sizeof(FLT_SET_IN);
        default:
            return 0;
    }
}

ULONG natural_out_len(ULONG code) {
    switch (code) {
        case GEN_FRAME_STATISTICS:
            return sizeof(FRAME_STATISTICS);
        case GEN_TERVANE_RX_GET_CFG:
            return sizeof(RX_SHAPING_CFG);
        case GEN_TERVANE_TX_GET_CFG:
            return sizeof(TX_SHAPING_CFG);
        case GEN_TERVANE_RX_LIST_FILTER:
            return 4 * sizeof(RX_FILTER_RECORD);
        case GEN_TERVANE_STATIS_QUERY_PID:
            return sizeof(STATIS_PID_COUNTERS);
        case GEN_TERVANE_STATIS_QUERY_NIC:
            return STATIS_QUERY_NIC_OUT_SIZE;
        case GEN_TERVANE_GET_PROC_NAME:
            return PROC_NAME_OUT_SIZE;
        case GEN_TERVANE_FLTS_SET:
            return sizeof(FLT_SET_OUT);
        default:
            return 0;
    }
}

// Platform calls that the control path makes, and failures they may report.
const char* const kFaultApis[] = {
    "ExAllocatePoolWithTag",  "FwpmFilterAdd0",        "FwpmFilterDeleteById0",      "FwpmTransactionBegin0",
    "FwpmTransactionCommit0", "FwpmTransactionAbort0", "PsLookupProcessByProcessId",
};
constexpr NTSTATUS kFaultStatuses[] = {STATUS_UNSUCCESSFUL, STATUS_INSUFFICIENT_RESOURCES, STATUS_NOT_FOUND,
                                       STATUS_INVALID_PARAMETER, STATUS_ACCESS_DENIED};

// Processes for the image-name command: no full name, a short one, one too long for 260 bytes, and
// one that fills 260 bytes exactly.
constexpr ULONG_PTR kPids[] = {4, 100, 200, 300, 0, 0xFFFFFFFFu};

constexpr ULONG kMaxBlock = 16384;  // largest user block the harness places a buffer in
constexpr size_t kTailBytes = 64;   // guarded bytes after a declared output length
constexpr uint8_t kTailFill = 0x5A;
constexpr uint8_t kForeignFill = 0xA5;
constexpr size_t kIdSlots = 4 * MAX_ITEM_PER_QUERY;
constexpr size_t kRecentIds = 64;
const char kDriverTag[] = "mirl";

[[noreturn]] void fail(const std::string& what, const std::string& trace) {
    fprintf(stderr, "ioctl_fuzz: %s\nrequests of this input:\n%s", what.c_str(), trace.c_str());
    for (const auto& v : pt::Violations()) fprintf(stderr, "  violation: %s\n", v.c_str());
    abort();
}

struct World {
    HANDLE handle = nullptr;
    uint64_t* ids = nullptr;                                                  // user block that receives filter ids
    void* guard = nullptr;                                                    // the inaccessible page after it
    std::vector<uint8_t> foreign = std::vector<uint8_t>(8192, kForeignFill);  // memory outside the user range
    std::array<uint64_t, kRecentIds> recent{};                                // ids the driver handed out lately
    size_t recent_next = 0;
    std::map<std::string, pt::PoolUsage> pool;  // what the loaded, opened driver holds at rest
    size_t engine_filters = 0;                  // engine filters with no controller filter
    bool orphans_possible = false;              // an engine delete was refused since the last sweep
    uint64_t statis_adds = 0;                   // statistics adds asked for since the last sweep
    size_t statis_extra = 0;                    // entries the driver may have allocated beyond its preallocated ones
    unsigned sweep_every = 32;
    bool trace = false;       // MIRLTS_FUZZ_TRACE: print every input's requests
    std::string since_sweep;  // requests of the inputs since the last sweep
    uint64_t inputs = 0;
};

void send_delete_all(World& w) {
    for (ULONG code : kDeleteAllCodes) user::DeviceIoControl(w.handle, code, nullptr, 0, nullptr, 0);
}

World& world() {
    static World* w = [] {
        auto* nw = new World;
        pt::Reset();
        pt::UseVirtualClock();
        // Freed pool kept across inputs would have the leak check scan the heap after nearly every
        // input; AddressSanitizer's own quarantine catches the stale accesses instead.
        pt::SetPoolQuarantine(0, 0);
        pt::AddProcess(4, std::nullopt, "System");
        pt::AddProcess(100, u"\\Device\\HarddiskVolume2\\opt\\editor\\editor.exe", "editor.exe");
        pt::AddProcess(200, std::u16string(200, u'x'), "long-name-process");
        pt::AddProcess(300, std::u16string(129, u'y'), "exact");
        NTSTATUS st = pt::LoadDriver(DriverEntry);
        if (st != STATUS_SUCCESS) {
            fprintf(stderr, "ioctl_fuzz: the driver did not load: 0x%08x\n", (unsigned)st);
            abort();
        }
        st = user::OpenDevice("\\\\.\\MirlTS", true, &nw->handle);
        if (st != STATUS_SUCCESS) {
            fprintf(stderr, "ioctl_fuzz: the control device did not open: 0x%08x\n", (unsigned)st);
            abort();
        }
        nw->ids = static_cast<uint64_t*>(user::Alloc(kIdSlots * sizeof(uint64_t)));
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        nw->guard = reinterpret_cast<uint8_t*>(nw->ids) + (kIdSlots * sizeof(uint64_t) + page - 1) / page * page;
        pt::WaitIdle();
        nw->pool = pt::PoolByTag();
        nw->engine_filters = platform::fwp::engine_snapshot().filters.size();
        if (const char* e = getenv("MIRLTS_FUZZ_SWEEP_EVERY")) nw->sweep_every = std::max(1, atoi(e));
        nw->trace = getenv("MIRLTS_FUZZ_TRACE") != nullptr;
        if (!pt::Violations().empty()) {
            fprintf(stderr, "ioctl_fuzz: violations during load\n");
            abort();
        }
        return nw;
    }();
    return *w;
}

// A buffer in user memory as the harness placed it, and what it must look like afterwards.
struct Placed {
    void* addr = nullptr;
    void* block = nullptr;         // the user block to free, if any
    std::vector<uint8_t> content;  // bytes written at addr
    size_t tail_at = 0;            // output only: guarded bytes start here within the block
    size_t tail_len = 0;
};

enum class Placement : uint8_t { Exact, Null, CutShort, Foreign, Guard, Count };

std::string placement_name(Placement p) {
    static const char* names[] = {"exact", "null", "cut-short", "foreign", "guard-page"};
    return names[static_cast<size_t>(p)];
}

// Places `bytes` for a buffer of declared length `len`. CutShort ends the block `len - bytes` early,
// so the last bytes of the declared range fall on the guard page.
Placed place(World& w, Placement how, const std::vector<uint8_t>& bytes, ULONG len, bool output) {
    Placed p;
    p.content = bytes;
    switch (how) {
        case Placement::Null:
            return p;
        case Placement::Foreign:
            p.addr = w.foreign.data();
            return p;
        case Placement::Guard:
            p.addr = w.guard;
            return p;
        case Placement::CutShort:
        case Placement::Exact:
        case Placement::Count:
            break;
    }
    size_t size = how == Placement::CutShort ? std::max<size_t>(bytes.size(), 1) : std::max<size_t>(len, bytes.size());
    if (how == Placement::CutShort && size >= len && len > 0) size = len - 1;
    size = std::min<size_t>(std::max<size_t>(size, 1), kMaxBlock);
    size_t block_size = size + (output && how == Placement::Exact ? kTailBytes : 0);
    p.block = user::Alloc(block_size);
    if (!p.block) return p;
    p.addr = p.block;
    size_t n = std::min(bytes.size(), size);
    if (n != 0) user::WriteMemory(p.block, bytes.data(), n);
    p.content.resize(n);
    if (output && how == Placement::Exact && len <= size) {
        std::vector<uint8_t> tail(block_size - len, kTailFill);
        user::WriteMemory(static_cast<uint8_t*>(p.block) + len, tail.data(), tail.size());
        p.tail_at = len;
        p.tail_len = tail.size();
    }
    return p;
}

// True one time in n. FuzzedDataProvider answers the minimum once the input is used up, so every
// choice below puts its common case at 0.
bool rarely(FuzzedDataProvider& fdp, int n) { return fdp.ConsumeIntegralInRange<int>(0, n - 1) == n - 1; }

uint64_t pick_id(World& w, FuzzedDataProvider& fdp) {
    if (rarely(fdp, 4)) return fdp.ConsumeIntegral<uint64_t>();
    return w.recent[(w.recent_next - 1 - fdp.ConsumeIntegralInRange<size_t>(0, kRecentIds - 1)) % kRecentIds];
}

uint64_t pick_id_addr(World& w, FuzzedDataProvider& fdp, size_t slot, uint64_t set_out_addr) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 12)) {
        case 7:
            return 0;
        case 8:
            return reinterpret_cast<uintptr_t>(w.foreign.data());
        case 9:
            return reinterpret_cast<uintptr_t>(w.ids) + kIdSlots * sizeof(uint64_t) - 4;  // runs off the block
        case 10:
            return fdp.ConsumeIntegral<uint64_t>();
        case 11:
            return set_out_addr + fdp.ConsumeIntegralInRange<uint64_t>(0, sizeof(FLT_SET_OUT) - 8);
        case 12:
            return reinterpret_cast<uintptr_t>(&w.ids[fdp.ConsumeIntegralInRange<size_t>(0, kIdSlots - 1)]);
        default:
            return reinterpret_cast<uintptr_t>(&w.ids[slot]);
    }
}

// Mostly well-formed rules from a few bytes, so that a short input still adds filters; now and then
// a rule of raw bytes.
TRAFFIC_RULE make_rule(FuzzedDataProvider& fdp) {
    TRAFFIC_RULE rule{};
    if (rarely(fdp, 8)) {
        auto raw = fdp.ConsumeBytes<uint8_t>(sizeof(TRAFFIC_RULE));
        if (!raw.empty()) memcpy(&rule, raw.data(), raw.size());
        return rule;
    }
    rule.flags = RULE_VALID | (fdp.ConsumeIntegral<uint16_t>() & 0xFFFEu);
    if (rarely(fdp, 8)) rule.flags |= fdp.ConsumeIntegral<uint32_t>();
    if (!rarely(fdp, 4)) rule.flags = (rule.flags & ~RULE_IP_FAMILY_MASK) | (RULE_IP_FAMILY_V4 << RULE_IP_FAMILY_SHIFT);
    const uint8_t last = fdp.ConsumeIntegral<uint8_t>();
    rule.remote_addr[0] = 10;
    rule.remote_addr[3] = last;
    rule.local_addr[0] = 192;
    rule.local_addr[1] = 168;
    rule.local_addr[3] = fdp.ConsumeIntegral<uint8_t>();
    rule.remote_port[1] = fdp.ConsumeIntegral<uint8_t>();
    rule.local_port[0] = fdp.ConsumeIntegral<uint8_t>();
    rule.priority = rarely(fdp, 8) ? fdp.ConsumeIntegral<uint32_t>() : 2u * fdp.ConsumeIntegralInRange<uint32_t>(0, 3);
    rule.process_id =
        rarely(fdp, 4) ? fdp.ConsumeIntegral<uint64_t>() : kPids[fdp.ConsumeIntegralInRange<size_t>(0, 3)];
    return rule;
}

std::string describe_items(const FLT_SET_IN& in) {
    std::string s = " items " + std::to_string(in.item_count) + ":";
    for (uint32_t i = 0; i < std::min<uint32_t>(in.item_count, MAX_ITEM_PER_QUERY); ++i) {
        char b[64];
        snprintf(b, sizeof b, " %s%x", in.items[i].add ? "a" : "d", (unsigned)in.items[i].kinds);
        s += b;
    }
    return s;
}

std::vector<uint8_t> make_set_in(World& w, FuzzedDataProvider& fdp) {
    FLT_SET_IN in{};
    in.item_count = rarely(fdp, 8) ? fdp.ConsumeIntegral<uint32_t>()
                                   : fdp.ConsumeIntegralInRange<uint32_t>(1, MAX_ITEM_PER_QUERY + 1) - 1;
    uint32_t n = std::min<uint32_t>(in.item_count, MAX_ITEM_PER_QUERY);
    for (uint32_t i = 0; i < n && fdp.remaining_bytes() > 0; ++i) {
        FLT_SET_ITEM& item = in.items[i];
        item.add = rarely(fdp, 3) ? 0 : 1;
        item.kinds = fdp.ConsumeIntegralInRange<uint32_t>(0, 15);
        if (rarely(fdp, 16)) item.kinds |= fdp.ConsumeIntegral<uint32_t>();
        if (item.add) {
            item.rule = make_rule(fdp);
            if (item.kinds & FLT_KIND_STATIS) ++w.statis_adds;
        } else {
            item.del.rx_id = pick_id(w, fdp);
            item.del.tx_prio_id = pick_id(w, fdp);
            item.del.tx_lowq_id = pick_id(w, fdp);
            item.del.statis_id = pick_id(w, fdp);
        }
    }
    std::vector<uint8_t> bytes(sizeof(in));
    memcpy(bytes.data(), &in, sizeof(in));
    return bytes;
}

// The addresses inside FLT_SET_OUT depend on where set_out itself lands, so they are filled in
// after placement.
void fill_set_out(World& w, FuzzedDataProvider& fdp, Placed& out) {
    if (!out.block || out.content.size() < sizeof(FLT_SET_OUT)) return;
    FLT_SET_OUT rec{};
    memcpy(&rec, out.content.data(), sizeof(rec));
    uint64_t base = reinterpret_cast<uintptr_t>(out.addr);
    for (size_t i = 0; i < MAX_ITEM_PER_QUERY && fdp.remaining_bytes() > 0; ++i) {
        FLT_SET_RESULT& r = rec.results[i];
        r.rx_id_addr = pick_id_addr(w, fdp, 4 * i, base);
        r.tx_prio_id_addr = pick_id_addr(w, fdp, 4 * i + 1, base);
        r.tx_lowq_id_addr = pick_id_addr(w, fdp, 4 * i + 2, base);
        r.statis_id_addr = pick_id_addr(w, fdp, 4 * i + 3, base);
    }
    memcpy(out.content.data(), &rec, sizeof(rec));
    user::WriteMemory(out.addr, &rec, sizeof(rec));
}

std::vector<uint8_t> make_proc_query(FuzzedDataProvider& fdp) {
    PROC_NAME_QUERY q{};
    q.masked_pid = rarely(fdp, 4) ? fdp.ConsumeIntegral<uint64_t>()
                                  : mirlts_mask_pid(kPids[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kPids) - 1)]);
    q.os_major = rarely(fdp, 4) ? fdp.ConsumeIntegral<uint64_t>() : 6;
    q.os_minor = rarely(fdp, 4) ? fdp.ConsumeIntegral<uint64_t>() : fdp.ConsumeIntegralInRange<uint64_t>(1, 3) % 3;
    q.layout_flag = rarely(fdp, 2) ? fdp.ConsumeIntegral<uint32_t>() : 0;
    std::vector<uint8_t> bytes(sizeof(q));
    memcpy(bytes.data(), &q, sizeof(q));
    return bytes;
}

ULONG pick_len(FuzzedDataProvider& fdp, ULONG natural, size_t content) {
    switch (fdp.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            return static_cast<ULONG>(content);
        case 1:
            return natural;
        case 2:
            return fdp.ConsumeIntegral<uint32_t>();
        case 3:
            return fdp.ConsumeIntegralInRange<ULONG>(0, kMaxBlock);
        default: {
            int64_t delta = fdp.ConsumeIntegralInRange<int>(-2, 2);
            return static_cast<ULONG>(std::max<int64_t>(0, (int64_t)natural + delta));
        }
    }
}

void remember_ids(World& w) {
    std::vector<uint64_t> ids(kIdSlots);
    user::ReadMemory(w.ids, ids.data(), ids.size() * sizeof(uint64_t));
    for (uint64_t id : ids) {
        if (id == 0) continue;
        w.recent[w.recent_next++ % kRecentIds] = id;
    }
    std::vector<uint64_t> zero(kIdSlots, 0);
    user::WriteMemory(w.ids, zero.data(), zero.size() * sizeof(uint64_t));
}

std::string hex_prefix(const std::vector<uint8_t>& bytes, size_t max) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < bytes.size() && i < max; ++i) {
        snprintf(b, sizeof b, "%02x", bytes[i]);
        s += b;
    }
    if (bytes.size() > max) s += "...";
    return s;
}

// What every completion must show whatever the buffers were: only three codes report a byte
// count, and a code the driver does not serve succeeds.
void check_completion(ULONG code, const user::IoResult& res, const std::string& trace) {
    switch (code) {
        case GEN_TERVANE_RX_GET_CFG:
            if (res.information != sizeof(RX_SHAPING_CFG))
                fail("GEN_TERVANE_RX_GET_CFG reported a wrong length", trace);
            return;
        case GEN_TERVANE_TX_GET_CFG:
            if (res.information != sizeof(TX_SHAPING_CFG))
                fail("GEN_TERVANE_TX_GET_CFG reported a wrong length", trace);
            return;
        case GEN_TERVANE_RX_LIST_FILTER:
            if (res.information % sizeof(RX_FILTER_RECORD) != 0) fail("rx listing length is no whole record", trace);
            return;
        default:
            break;
    }
    if (res.information != 0) fail("a code that reports no length reported one", trace);
    bool served = std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
    // Other methods may be refused by the I/O manager before the driver sees them.
    if (!served && (code & 3u) == MIRLTS_CTL_METHOD_NEITHER && res.status != STATUS_SUCCESS)
        fail("an unserved code did not succeed", trace);
}

void one_request(World& w, FuzzedDataProvider& fdp, std::string& trace) {
    uint8_t sel = fdp.ConsumeIntegral<uint8_t>();
    ULONG code = sel < 240 ? kCodes[sel % std::size(kCodes)] : fdp.ConsumeIntegral<uint32_t>();

    std::vector<uint8_t> in_bytes;
    if (code == GEN_TERVANE_FLTS_SET && !rarely(fdp, 8))
        in_bytes = make_set_in(w, fdp);
    else if (code == GEN_TERVANE_GET_PROC_NAME && !rarely(fdp, 4))
        in_bytes = make_proc_query(fdp);
    else
        in_bytes = fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<size_t>(0, natural_in_len(code) + 16));
    ULONG in_len = pick_len(fdp, natural_in_len(code), in_bytes.size());
    auto in_how = static_cast<Placement>(fdp.ConsumeIntegralInRange<int>(0, 9) % static_cast<int>(Placement::Count));
    if (!rarely(fdp, 4)) in_how = Placement::Exact;

    ULONG out_len = pick_len(fdp, natural_out_len(code), natural_out_len(code));
    auto out_how = static_cast<Placement>(fdp.ConsumeIntegralInRange<int>(0, 9) % static_cast<int>(Placement::Count));
    if (!rarely(fdp, 4)) out_how = Placement::Exact;
    if ((code & 3u) != MIRLTS_CTL_METHOD_NEITHER) {
        // The stand-in's I/O manager sizes a system buffer from these lengths before it checks the
        // caller's buffers, so a bogus length would only measure the host's memory.
        in_len = std::min(in_len, kMaxBlock);
        out_len = std::min(out_len, kMaxBlock);
    }
    std::vector<uint8_t> out_bytes(std::min<ULONG>(out_len, kMaxBlock), 0);

    const char* fault = nullptr;
    if (rarely(fdp, 8)) {
        fault = kFaultApis[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kFaultApis) - 1)];
        pt::ArmFault(fault, fdp.ConsumeIntegralInRange<int>(0, 12), fdp.ConsumeIntegralInRange<int>(1, 3),
                     kFaultStatuses[fdp.ConsumeIntegralInRange<size_t>(0, std::size(kFaultStatuses) - 1)]);
    }

    Placed in = place(w, in_how, in_bytes, in_len, false);
    Placed out = place(w, out_how, out_bytes, out_len, true);
    if (code == GEN_TERVANE_FLTS_SET) fill_set_out(w, fdp, out);

    char line[256];
    snprintf(line, sizeof line, "  code 0x%08x in %s len %u out %s len %u fault %s: in ", (unsigned)code,
             placement_name(in_how).c_str(), (unsigned)in_len, placement_name(out_how).c_str(), (unsigned)out_len,
             fault ? fault : "-");
    trace += line + hex_prefix(in_bytes, 48);
    if (code == GEN_TERVANE_FLTS_SET && in_bytes.size() >= sizeof(FLT_SET_IN)) {
        FLT_SET_IN rec;
        memcpy(&rec, in_bytes.data(), sizeof(rec));
        trace += describe_items(rec);
    }

    user::IoResult res = user::DeviceIoControl(w.handle, code, in.addr, in_len, out.addr, out_len);
    snprintf(line, sizeof line, " -> 0x%08x info %llu\n", (unsigned)res.status, (unsigned long long)res.information);
    trace += line;
    if (fault) {
        // The driver frees its slot or entry when the engine refuses a delete, as its design says;
        // the engine filter then stays behind, and the sweep takes it as the new normal.
        if (pt::FaultHits("FwpmFilterDeleteById0") != 0) w.orphans_possible = true;
        pt::ClearFaults();
    }

    if (!pt::Violations().empty()) fail("verifier violation", trace);
    check_completion(code, res, trace);
    if (res.status == STATUS_PENDING) fail("a device control request stayed pending", trace);
    if (pt::PendingIrps() != 0) fail("an IRP was left pending", trace);
    if (pt::ProcessReferences() != 0) fail("a process reference was not dropped", trace);
    if (std::any_of(w.foreign.begin(), w.foreign.end(), [](uint8_t b) { return b != kForeignFill; }))
        fail("the driver wrote to memory outside the user range", trace);
    if (in.block && !in.content.empty()) {
        std::vector<uint8_t> now(in.content.size());
        if (!user::ReadMemory(in.block, now.data(), now.size()) || now != in.content)
            fail("the driver changed its input buffer", trace);
    }
    if (out.tail_len) {
        std::vector<uint8_t> tail(out.tail_len);
        user::ReadMemory(static_cast<uint8_t*>(out.block) + out.tail_at, tail.data(), tail.size());
        if (std::any_of(tail.begin(), tail.end(), [](uint8_t b) { return b != kTailFill; }))
            fail("the driver wrote past the declared output length", trace);
    }
    if (in.block) user::Free(in.block);
    if (out.block) user::Free(out.block);
    if (code == GEN_TERVANE_FLTS_SET) remember_ids(w);
}

// Every filter the controller added is gone after the four delete-all codes, and nothing of the
// driver's own stays behind.
void sweep(World& w, const std::string& trace) {
    send_delete_all(w);
    if (!pt::Violations().empty()) fail("verifier violation during the delete-all sweep", trace);
    auto filters = platform::fwp::engine_snapshot().filters;
    if (w.orphans_possible && filters.size() >= w.engine_filters) w.engine_filters = filters.size();
    w.orphans_possible = false;
    if (filters.size() != w.engine_filters) {
        std::string what = "engine holds " + std::to_string(filters.size()) + " filters after deleting all, expected " +
                           std::to_string(w.engine_filters) + ":";
        for (const auto& f : filters)
            what += "\n  filter " + std::to_string(f.id) + " " + f.layer + " " + f.action + " " + f.name;
        fail(what, trace);
    }
    uint8_t list[sizeof(RX_FILTER_RECORD)];
    void* out = user::Alloc(sizeof(list));
    user::IoResult res = user::DeviceIoControl(w.handle, GEN_TERVANE_RX_LIST_FILTER, nullptr, 0, out, sizeof(list));
    user::Free(out);
    if (res.information != 0) fail("rx filters listed after deleting all", trace);

    // Entries beyond the preallocated ones stay allocated until unload; nothing else may remain.
    if (w.statis_adds > STATIS_PREALLOC_ENTRIES)
        w.statis_extra = std::max<size_t>(w.statis_extra, w.statis_adds - STATIS_PREALLOC_ENTRIES);
    w.statis_adds = 0;
    size_t at_rest = w.pool[kDriverTag].count;
    size_t now = pt::PoolOutstanding(kDriverTag).count;
    if (now < at_rest || now > at_rest + w.statis_extra) {
        fail("pool tag mirl holds " + std::to_string(now) + " blocks with every filter deleted, " +
                 std::to_string(at_rest) + " after load",
             trace);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // Leak detection stays on: filters live on from one input to the next but stay reachable, so
    // what it reports was lost for good (the pool accounting and sweeps check the driver's own blocks).
    mirlts_fuzz::add_default_flags(argc, argv, {"-len_control=0", "-max_len=1024"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    // A sweep's findings may come from any input since the one before, so their requests are kept.
    if (w.inputs++ % w.sweep_every == 0) {
        sweep(w, w.since_sweep);
        w.since_sweep.clear();
    }
    std::string trace;
    size_t blocks = user::LiveBlocks();

    FuzzedDataProvider fdp(data, size);
    for (int i = 0; i < 8 && fdp.remaining_bytes() > 0; ++i) one_request(w, fdp, trace);

    if (w.trace) fprintf(stderr, "input %llu:\n%s", (unsigned long long)w.inputs, trace.c_str());
    w.since_sweep += "input " + std::to_string(w.inputs) + ":\n" + trace;
    if (user::LiveBlocks() != blocks) fail("user blocks of the harness leaked", trace);
    // A log that grew across inputs would make libFuzzer take every input for a leak. The violation
    // records go too (failed assertions are among them); any other violation has failed already.
    pt::ClearDebugLog();
    pt::ClearViolations();
    // The driver's own tag grows with statistics owners while their filters exist; the sweep checks it.
    auto pool = pt::PoolByTag();
    for (const auto& [tag, use] : pool) {
        if (tag == kDriverTag) continue;
        auto it = w.pool.find(tag);
        size_t count = it == w.pool.end() ? 0 : it->second.count;
        if (use.count != count) {
            fail("pool tag " + tag + " holds " + std::to_string(use.count) + " blocks after the input, " +
                     std::to_string(count) + " at rest",
                 trace);
        }
    }
    return 0;
}
