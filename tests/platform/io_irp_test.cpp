// The I/O manager with a small driver of the test's own: load and unload, device security, IRP
// paths, METHOD_NEITHER buffers and probing, buffered reads, pended reads, close order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/io.h"
#include "platform/testing.h"
#include "platform/user.h"

namespace pt = platform::testing;
namespace pu = platform::user;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

// The low two bits of a control code hold the transfer method. METHOD_NEITHER is 3 and hands the
// driver raw user pointers, METHOD_BUFFERED is 0 and hands it a system buffer. With device type
// 0x22 the codes come to 0x220043 and 0x220044.
constexpr ULONG kEcho = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x10, METHOD_NEITHER, FILE_ANY_ACCESS);
constexpr ULONG kBuffered = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x11, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kTag = POOL_TAG("Fake");

// The fake driver's state and the behaviour the test selects.
struct Fake {
    // Set by the create call in FakeEntry and used again by FakeUnload.
    PDEVICE_OBJECT device = nullptr;
    std::vector<std::string> seen;  // "CREATE", "READ", ...
    // A read the driver still has to complete. Whoever completes it also clears this, so that
    // cleanup does not complete it again.
    PIRP parked = nullptr;
    // Kept after the read has completed, so it may point at a request that has ended; some tests
    // want exactly that.
    PIRP last_read = nullptr;
    bool pend_reads = false;
    bool keep_parked_at_cleanup = false;
    bool complete_twice = false;
    bool leak_pool = false;
    bool secure = true;
    PVOID block = nullptr;
} g;

// The result points at `s` and copies nothing, so the text must outlive it. The callers pass
// literals.
UNICODE_STRING Str(const char16_t* s) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return u;
}

void Complete(PIRP irp, NTSTATUS st, ULONG_PTR info) {
    // The result must be in place before the completion call, after which the request no longer
    // belongs to the driver.
    irp->IoStatus.Status = st;
    irp->IoStatus.Information = info;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS Echo(PIRP irp, PIO_STACK_LOCATION sl) {
    auto& p = sl->Parameters.DeviceIoControl;
    // The input is copied here before any output is written, so overlapping user buffers can't
    // change what is read.
    std::vector<uint8_t> copy(p.InputBufferLength);
    NTSTATUS st = STATUS_SUCCESS;
    // The probes and copies raise an exception on a bad user address instead of returning a
    // status, and SEH_EXCEPT puts its code in st. The input must be 4-byte aligned, the output
    // needs no alignment. The loop stops at the shorter length: 8 bytes in and 4 out writes 4.
    SEH_TRY {
        ProbeForRead(p.Type3InputBuffer, p.InputBufferLength, 4);
        if (!copy.empty()) memcpy(copy.data(), p.Type3InputBuffer, copy.size());
        ProbeForWrite(irp->UserBuffer, p.OutputBufferLength, 1);
        for (size_t i = 0; i < copy.size() && i < p.OutputBufferLength; ++i)
            ((uint8_t*)irp->UserBuffer)[i] = (uint8_t)~copy[i];
    }
    SEH_EXCEPT(st);
    return st;
}

NTSTATUS FakeDispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sl = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(irp->RequestorMode, UserMode);
    NTSTATUS st = STATUS_SUCCESS;
    ULONG_PTR info = 0;
    switch (sl->MajorFunction) {
        case IRP_MJ_CREATE:
            g.seen.push_back("CREATE");
            break;
        case IRP_MJ_CLEANUP:
            g.seen.push_back("CLEANUP");
            if (g.parked && !g.keep_parked_at_cleanup) {
                Complete(g.parked, STATUS_CANCELLED, 0);
                g.parked = nullptr;
            }
            break;
        case IRP_MJ_CLOSE:
            g.seen.push_back("CLOSE");
            break;
        case IRP_MJ_READ: {
            g.seen.push_back("READ");
            g.last_read = irp;
            if (g.pend_reads) {
                IoMarkIrpPending(irp);
                g.parked = irp;
                return STATUS_PENDING;
            }
            ULONG len = sl->Parameters.Read.Length;
            memset(irp->AssociatedIrp.SystemBuffer, 0x5A, len);
            info = len / 2;  // only this much is copied back
            break;
        }
        case IRP_MJ_DEVICE_CONTROL:
            g.seen.push_back("DEVICE_CONTROL");
            if (sl->Parameters.DeviceIoControl.IoControlCode == kEcho) {
                st = Echo(irp, sl);
                info = NT_SUCCESS(st) ? sl->Parameters.DeviceIoControl.InputBufferLength : 0;
            } else {
                uint8_t* buf = (uint8_t*)irp->AssociatedIrp.SystemBuffer;
                buf[0] = (uint8_t)(buf[0] + 1);
                info = 1;
            }
            break;
        default:
            g.seen.push_back(std::to_string(sl->MajorFunction));
            Complete(irp, STATUS_SUCCESS, 0);
            if (g.complete_twice) IofCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
    }
    Complete(irp, st, info);
    return st;
}

VOID FakeUnload(PDRIVER_OBJECT) {
    // Undoes FakeEntry in full. FakeEntry also calls it when the pool allocation fails; block is
    // then null and the free is skipped.
    UNICODE_STRING link = Str(u"\\??\\Fake");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g.device);
    if (g.block && !g.leak_pool) ExFreePoolWithTag(g.block, kTag);
}

NTSTATUS FakeEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name = Str(u"\\Device\\Fake"), link = Str(u"\\??\\Fake");
    // Stops short of IRP_MJ_PNP, so that slot keeps what the loader put there. IRP_MJ_SET_QUOTA,
    // the one before it, is the last to be replaced.
    for (int i = 0; i < IRP_MJ_PNP; ++i) driver->MajorFunction[i] = FakeDispatch;
    driver->DriverUnload = FakeUnload;
    // The secure variant limits opens to the system and administrators through its SDDL string;
    // the plain one sets no such rule.
    NTSTATUS st = g.secure ? IoCreateDeviceSecure(driver, 0, &name, FILE_DEVICE_NETWORK, 0, FALSE,
                                                  &SDDL_DEVOBJ_SYS_ALL_ADM_ALL, nullptr, &g.device)
                           : IoCreateDevice(driver, 0, &name, FILE_DEVICE_NETWORK, 0, FALSE, &g.device);
    if (!NT_SUCCESS(st)) return st;
    // With this flag reads come with a system buffer, which the read case in FakeDispatch fills.
    g.device->Flags |= DO_BUFFERED_IO;
    st = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(st)) {
        // Just the device exists at this point, so it is deleted directly instead of through
        // FakeUnload, which would also delete the link.
        IoDeleteDevice(g.device);
        return st;
    }
    g.block = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
    if (!g.block) {
        // A driver whose entry fails does not get its unload routine called, so the device and the
        // link have to be removed here.
        FakeUnload(driver);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

class IoIrp : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the load because FakeEntry stores the device and the block in g;
        // afterwards it would lose them.
        g = Fake{};
        ASSERT_EQ(pt::LoadDriver(FakeEntry), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Some tests unload the driver themselves, and then there is nothing left to unload or
        // report on.
        if (pt::LoadedDriver()) {
            auto rep = pt::UnloadDriver();
            EXPECT_TRUE(rep.clean()) << ::testing::PrintToString(rep.problems);
        }
        EXPECT_THAT(pt::Violations(), IsEmpty());
        EXPECT_THAT(pt::UnexpectedAssertions(), IsEmpty());
    }
    HANDLE Open() {
        HANDLE h = nullptr;
        EXPECT_EQ(pu::OpenDevice("\\\\.\\Fake", true, &h), STATUS_SUCCESS);
        return h;
    }
};

}  // namespace

TEST_F(IoIrp, LoadPresetsTheTableAndUnloadChecksForLeftovers) {
    PDRIVER_OBJECT d = pt::LoadedDriver();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->MajorFunction[IRP_MJ_SET_QUOTA], FakeDispatch);
    EXPECT_NE(d->MajorFunction[IRP_MJ_PNP], FakeDispatch);  // still the platform's default
    EXPECT_EQ(g.device->DeviceType, (ULONG)FILE_DEVICE_NETWORK);
    // FakeEntry never clears this flag, so the loader has to do it after the entry returns.
    EXPECT_FALSE(g.device->Flags & DO_DEVICE_INITIALIZING);
    EXPECT_THAT(pt::DeviceNames(), ElementsAre(u"\\Device\\Fake"));
    HANDLE h = Open();
    // This request goes to the default handler, not to FakeDispatch, which would have answered
    // with success.
    EXPECT_EQ(pu::SendRequest(h, IRP_MJ_PNP, 0).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(pu::CloseHandle(h), STATUS_SUCCESS);

    // Makes FakeUnload skip its free, which leaves the 64-byte block from FakeEntry for the report
    // to find.
    g.leak_pool = true;
    auto rep = pt::UnloadDriver();
    EXPECT_EQ(rep.pool["Fake"].first, 1u);
    EXPECT_EQ(rep.pool["Fake"].second, 64u);
    ASSERT_THAT(rep.problems, SizeIs(1));
    EXPECT_THAT(rep.problems[0], HasSubstr("pool tag 'Fake': 1 block(s), 64 byte(s) still allocated"));
    EXPECT_THAT(pt::DeviceNames(), IsEmpty());
    EXPECT_THAT(pt::SymbolicLinks(), IsEmpty());
    // The leak was deliberate, and TearDown expects an empty list.
    pt::ClearViolations();
}

TEST_F(IoIrp, AFailedEntryIsCheckedWithoutUnload) {
    // SetUp has already loaded the driver, so it is removed before loading is tried again under
    // faults.
    pt::UnloadDriver();
    g = Fake{};
    // The allocation is the last step of FakeEntry, so the device and link already exist when it
    // fails. The empty device list below shows that the entry's own cleanup ran.
    pt::ArmFault("ExAllocatePoolWithTag", 0, 1);
    EXPECT_EQ(pt::LoadDriver(FakeEntry), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pt::LoadedDriver(), nullptr);
    EXPECT_THAT(pt::DeviceNames(), IsEmpty());
    pt::ArmFault("IoCreateDeviceSecure", 0, 1, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pt::LoadDriver(FakeEntry), STATUS_INSUFFICIENT_RESOURCES);
    // Loads again under the same names, which needs both earlier failures to have left nothing
    // behind and both faults to be used up.
    ASSERT_EQ(pt::LoadDriver(FakeEntry), STATUS_SUCCESS);
}

TEST_F(IoIrp, OpensFollowLinksAndTheDeviceRule) {
    HANDLE h = nullptr;
    // Three ways to be refused: a caller without the rights the device asks for, a name that leads
    // nowhere, and a name without a device prefix. Each has its own status.
    EXPECT_EQ(pu::OpenDevice("\\\\.\\Fake", false, &h), STATUS_ACCESS_DENIED);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(pu::OpenDevice("\\\\.\\Nothing", true, &h), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(pu::OpenDevice("Fake", true, &h), STATUS_OBJECT_NAME_INVALID);
    EXPECT_THAT(g.seen, IsEmpty());  // the driver saw none of these
    // The prefix differs from the one Open uses and the name is in lower case, yet both lead to
    // the same link: names are compared without regard to case.
    EXPECT_EQ(pu::OpenDevice("\\??\\fake", true, &h), STATUS_SUCCESS);
    EXPECT_NE(h, nullptr);
    pu::CloseHandle(h);
    EXPECT_EQ(pu::CloseHandle(h), STATUS_INVALID_HANDLE);
    EXPECT_THAT(g.seen, ElementsAre("CREATE", "CLEANUP", "CLOSE"));

    pt::UnloadDriver();
    g = Fake{};
    // Has to be set between the reset and the load, because FakeEntry reads it when it creates the
    // device.
    g.secure = false;
    ASSERT_EQ(pt::LoadDriver(FakeEntry), STATUS_SUCCESS);
    EXPECT_EQ(pu::OpenDevice("\\\\.\\Fake", false, &h), STATUS_SUCCESS);  // IoCreateDevice admits all
    pu::CloseHandle(h);
}

TEST_F(IoIrp, NeitherBuffersAreProbed) {
    HANDLE h = Open();
    uint8_t* in = (uint8_t*)pu::Alloc(8);
    uint8_t* out = (uint8_t*)pu::Alloc(8);
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(pu::WriteMemory(in, bytes, 8));
    pu::IoResult r = pu::DeviceIoControl(h, kEcho, in, 8, out, 8);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 8u);
    // Echo inverts each byte: 1 becomes 0xFE and 8 becomes 0xF7.
    EXPECT_EQ(out[0], 0xFE);
    EXPECT_EQ(out[7], 0xF7);

    struct Case {
        const char* name;
        void* in;
        ULONG in_len;
        void* out;
        ULONG out_len;
        NTSTATUS expect;
    };
    // An ordinary local variable: its address did not come from pu::Alloc, so the probe has to
    // refuse it.
    int kernel_local = 0;
    // Each failing row has one thing wrong. In the first, 4 bytes from in + 1 still fit the 8-byte
    // block, so alignment alone is at fault; in the second the start is fine and the ninth byte is
    // one too many.
    const Case cases[] = {
        {"misaligned input", in + 1, 4, out, 8, STATUS_DATATYPE_MISALIGNMENT},
        {"input runs past its block", in, 9, out, 8, STATUS_ACCESS_VIOLATION},
        {"kernel address", &kernel_local, 4, out, 8, STATUS_ACCESS_VIOLATION},
        {"null output with a length", in, 8, nullptr, 8, STATUS_ACCESS_VIOLATION},
        {"zero lengths check nothing", nullptr, 0, nullptr, 0, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pu::DeviceIoControl(h, kEcho, c.in, c.in_len, c.out, c.out_len).status, c.expect);
    }
    pu::Free(in);
    EXPECT_EQ(pu::DeviceIoControl(h, kEcho, in, 8, out, 8).status, STATUS_ACCESS_VIOLATION);  // freed block

    std::vector<uint8_t> got;
    // The driver turns 41 into 42 and reports 1 byte, while `got` has the full output length of 2.
    r = pu::DeviceIoControlBytes(h, kBuffered, {41, 0}, 2, false, &got);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_THAT(got, ElementsAre(42, 0));  // METHOD_BUFFERED copies back Information bytes
    pu::Free(out);
    pu::CloseHandle(h);
}

TEST_F(IoIrp, BufferedReadCopiesBackInformationBytes) {
    HANDLE h = Open();
    uint8_t* buf = (uint8_t*)pu::Alloc(16);
    // For 16 bytes the driver fills 16 and reports 8, so index 7 is the last one copied and index
    // 8 keeps the zero it was allocated with.
    pu::IoResult r = pu::Read(h, buf, 16);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 8u);
    EXPECT_EQ(buf[7], 0x5A);
    EXPECT_EQ(buf[8], 0);  // beyond Information: untouched
    pu::Free(buf);
    pu::CloseHandle(h);
}

TEST_F(IoIrp, EveryBufferedRequestGetsAClearedSystemBuffer) {
    HANDLE h = Open();
    uint8_t* buf = (uint8_t*)pu::Alloc(16);
    // Repeated so that a buffer released in one round has a chance to be reused in the next.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The read fills its whole buffer; the control request after it finds zeros all the same.
        EXPECT_EQ(pu::Read(h, buf, 16).status, STATUS_SUCCESS);
        EXPECT_EQ(g.last_read->AssociatedIrp.SystemBuffer, nullptr);  // released at completion
        std::vector<uint8_t> got;
        EXPECT_EQ(pu::DeviceIoControlBytes(h, kBuffered, {}, 16, false, &got).status, STATUS_SUCCESS);
        // The driver adds 1 to the first byte, so a cleared buffer gives 1. A leftover from the
        // read would give 0x5A + 1 = 0x5B.
        EXPECT_EQ(got[0], 1);
    }
    pu::Free(buf);
    pu::CloseHandle(h);
}

// Freed blocks are reused without system calls; a freed block must still be refused, and one handed
// out again must come back cleared.
TEST_F(IoIrp, FreedUserBlocksAreRefusedAndReusedCleared) {
    // The sizes run from a single byte through exactly one 4096-byte page to several pages and 1
    // MiB.
    for (size_t size : {size_t(1), size_t(24), size_t(4096), size_t(20000), size_t(1) << 20}) {
        SCOPED_TRACE(size);
        void* a = pu::Alloc(size);
        ASSERT_NE(a, nullptr);
        // A nonzero pattern, so that old contents would show if the block came back without being
        // cleared.
        std::vector<UINT8> ones(size, 0xA5);
        ASSERT_TRUE(pu::WriteMemory(a, ones.data(), size));
        ASSERT_TRUE(pu::Free(a));
        UINT8 byte = 0;
        EXPECT_FALSE(pu::IsUserRange(a, 1));
        EXPECT_FALSE(pu::ReadMemory(a, &byte, 1));
        EXPECT_FALSE(pu::Free(a));
        void* b = pu::Alloc(size);
        ASSERT_NE(b, nullptr);
        // Filled with 0xFF so that zeros found afterwards must have come from the block and not
        // from this vector.
        std::vector<UINT8> back(size, 0xFF);
        ASSERT_TRUE(pu::ReadMemory(b, back.data(), size));
        EXPECT_EQ(std::count(back.begin(), back.end(), 0), (long)size);
        EXPECT_FALSE(pu::IsUserRange((UINT8*)b + size, 1)) << "the guard page";
        ASSERT_TRUE(pu::Free(b));
    }
    EXPECT_EQ(pu::LiveBlocks(), 0u);
}

TEST_F(IoIrp, PendedReadCompletesLaterAndCleanupComesBeforeClose) {
    g.pend_reads = true;
    HANDLE h = Open();
    uint8_t* buf = (uint8_t*)pu::Alloc(4);
    pu::Request req = pu::ReadAsync(h, buf, 4);
    EXPECT_FALSE(req.Done());
    EXPECT_EQ(req.Result().status, STATUS_PENDING);
    // The request counts as pending until the driver completes it, although the call that sent it
    // has returned.
    EXPECT_EQ(pt::PendingIrps(), 1u);

    // Completed from another thread at DISPATCH_LEVEL, as an event would.
    std::thread([] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        memset(g.parked->AssociatedIrp.SystemBuffer, 7, 4);
        // The pointer is taken out of g before the completion, so that a later cleanup finds
        // nothing parked and does not complete this request again.
        PIRP irp = g.parked;
        g.parked = nullptr;
        Complete(irp, STATUS_SUCCESS, 4);
        KeLowerIrql(old);
    }).join();
    EXPECT_TRUE(req.Done());
    EXPECT_EQ(req.Wait().information, 4u);
    EXPECT_EQ(buf[3], 7);

    // pend_reads is still set, so this read is parked as well.
    pu::Request second = pu::ReadAsync(h, buf, 4);
    pu::CloseHandle(h);  // the driver cancels the parked read in its cleanup
    // Result is asked without waiting: the cancellation has finished by the time CloseHandle
    // returns.
    EXPECT_EQ(second.Result().status, STATUS_CANCELLED);
    EXPECT_THAT(g.seen, ElementsAre("CREATE", "READ", "READ", "CLEANUP", "CLOSE"));
    pu::Free(buf);
}

// The point before a request is parked runs with the IRP not yet marked pending.
TEST_F(IoIrp, ThePendingPointRunsBeforeTheMark) {
    HANDLE h = Open();
    g.pend_reads = true;
    std::vector<std::pair<const void*, bool>> seen;
    pt::SetPointHook("irp.pending", [&](const void* object) {
        auto* irp = (PIRP) const_cast<void*>(object);
        seen.emplace_back(object, (IoGetCurrentIrpStackLocation(irp)->Control & SL_PENDING_RETURNED) != 0);
    });
    uint8_t* buf = (uint8_t*)pu::Alloc(4);
    pu::Request read = pu::ReadAsync(h, buf, 4);
    pt::ClearPointHooks();
    ASSERT_NE(g.parked, nullptr);
    EXPECT_THAT(seen, ElementsAre(std::make_pair((const void*)g.parked, false)));
    EXPECT_TRUE(IoGetCurrentIrpStackLocation(g.parked)->Control & SL_PENDING_RETURNED);
    pu::CloseHandle(h);  // the driver cancels the parked read in its cleanup
    EXPECT_EQ(read.Wait().status, STATUS_CANCELLED);
    pu::Free(buf);
}

// No later request gets the address of one that ended, so a late completion through a stale pointer
// is caught however many requests came since, and never completes a request of someone else.
TEST_F(IoIrp, AStaleCompletionIsCaughtAfterAnyNumberOfRequests) {
    HANDLE h = Open();
    uint8_t* buf = (uint8_t*)pu::Alloc(4);
    ASSERT_EQ(pu::Read(h, buf, 4).status, STATUS_SUCCESS);
    // This read was completed inside FakeDispatch, so from here on the pointer names a request
    // that has ended.
    PIRP stale = g.last_read;
    // Flush requests take the default case and leave last_read alone. Their number gives an
    // address ample chance to be reused.
    for (int i = 0; i < 20000; ++i) pu::SendRequest(h, IRP_MJ_FLUSH_BUFFERS, 0);
    g.pend_reads = true;
    pu::Request parked = pu::ReadAsync(h, buf, 4);
    ASSERT_NE(g.parked, nullptr);
    EXPECT_NE(g.parked, stale);
    // If the parked read had been given the old address, this call would complete it, and the Done
    // check below would fail.
    IofCompleteRequest(stale, IO_NO_INCREMENT);
    EXPECT_THAT(pt::Violations(), ElementsAre(HasSubstr("completed twice: its request ended long ago")));
    pt::ClearViolations();
    EXPECT_FALSE(parked.Done());
    PIRP irp = g.parked;
    g.parked = nullptr;
    Complete(irp, STATUS_SUCCESS, 0);
    EXPECT_EQ(parked.Wait().status, STATUS_SUCCESS);
    pu::CloseHandle(h);
    pu::Free(buf);
}

// A handle closed while one of its requests is outstanding is closed by that request's completion,
// once: the close request's own completion sends no second close.
TEST_F(IoIrp, TheLastCompletionAfterTheHandleClosedSendsOneClose) {
    HANDLE h = Open();
    g.pend_reads = true;
    // Without this the cleanup would cancel the read, and no request would be left when the handle
    // is closed.
    g.keep_parked_at_cleanup = true;
    uint8_t* buf = (uint8_t*)pu::Alloc(4);
    pu::Request read = pu::ReadAsync(h, buf, 4);
    ASSERT_NE(g.parked, nullptr);
    EXPECT_EQ(pu::CloseHandle(h), STATUS_SUCCESS);
    // Cleanup is sent at once, but close is held back while the read is outstanding.
    EXPECT_THAT(g.seen, ElementsAre("CREATE", "READ", "CLEANUP"));
    PIRP irp = g.parked;
    g.parked = nullptr;
    Complete(irp, STATUS_SUCCESS, 0);
    EXPECT_EQ(read.Wait().status, STATUS_SUCCESS);
    // The close is sent as a result of the completion, so the test lets things settle first. The
    // exact sequence below would also show a second CLOSE.
    pt::WaitIdle();
    EXPECT_THAT(g.seen, ElementsAre("CREATE", "READ", "CLEANUP", "CLOSE"));
    pu::Free(buf);
}

TEST_F(IoIrp, CompletionMistakesAreReported) {
    HANDLE h = Open();
    g.complete_twice = true;
    // The caller gets the result of the first completion; the second one shows up just as a
    // violation.
    EXPECT_EQ(pu::SendRequest(h, IRP_MJ_FLUSH_BUFFERS, 0).status, STATUS_SUCCESS);
    auto v = pt::Violations();
    ASSERT_THAT(v, SizeIs(1));
    EXPECT_THAT(v[0], HasSubstr("(IRP_MJ_FLUSH_BUFFERS) completed twice"));
    pt::ClearViolations();

    // Still caught once thousands of completed requests have gone before.
    g.complete_twice = false;
    // Completed properly, these add no violations, so the single entry expected below belongs to
    // the request sent after them.
    for (int i = 0; i < 5000; ++i) pu::SendRequest(h, IRP_MJ_FLUSH_BUFFERS, 0);
    g.complete_twice = true;
    pu::SendRequest(h, IRP_MJ_FLUSH_BUFFERS, 0);
    EXPECT_THAT(pt::Violations(), ElementsAre(HasSubstr("completed twice")));
    pt::ClearViolations();

    g.complete_twice = false;
    g.pend_reads = true;
    uint8_t* buf = (uint8_t*)pu::Alloc(4);
    pu::Request req = pu::ReadAsync(h, buf, 4);
    // With the pointer gone neither cleanup nor unload can complete the read, so it is still
    // pending when the driver is unloaded with the handle open.
    g.parked = nullptr;  // the driver forgets it
    auto rep = pt::UnloadDriver();
    EXPECT_EQ(rep.pending_irps, 1u);
    EXPECT_THAT(pt::Violations(), ::testing::Contains(HasSubstr("(IRP_MJ_READ) still pending after unload")));
    pt::ClearViolations();
    pu::CloseHandle(h);  // the driver is gone: nothing reaches it
    pu::Free(buf);
}
