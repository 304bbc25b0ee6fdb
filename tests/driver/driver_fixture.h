// The world of a driver test: a fresh stand-in on the virtual clock, the driver loaded into it and,
// when asked, the controller's handle open. The teardown closes what is open, unloads, and checks
// that nothing leaked: no verifier violation, no pool block of any tag, no pending IRP, no device,
// link, engine session or platform thread left, and no failed assertion the test did not declare.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <platform/testing.h>
#include <platform/user.h>
#include "platform/host.h"

#include "driver/init.h"

namespace mirlts_test {

namespace pt = platform::testing;
namespace pu = platform::user;

inline const std::string kPrefix = "MirlTS6_drv: ";

// A driver message as the debugger log shows it.
inline std::string Msg(const std::string& text) { return kPrefix + text; }

// %p as the platform prints it.
inline std::string Ptr(const void* p) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%016llX", (unsigned long long)(uintptr_t)p);
    return buf;
}

// Lines with every non-null %p value replaced by "<p>": the tests cannot know the user addresses.
inline std::vector<std::string> WithoutPointers(std::vector<std::string> lines) {
    static const std::regex ptr("0x(?!0{16})[0-9A-F]{16}");
    for (auto& line : lines) line = std::regex_replace(line, ptr, "0x<p>");
    return lines;
}

// Whether `expected` appears within `lines` in its order, other lines allowed between.
inline ::testing::AssertionResult ContainsInOrder(const std::vector<std::string>& lines,
                                                  const std::vector<std::string>& expected) {
    size_t next = 0;
    for (const auto& line : lines)
        if (next < expected.size() && line == expected[next]) ++next;
    if (next == expected.size()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "missing in order: \"" << expected[next] << "\" in "
                                         << ::testing::PrintToString(lines);
}

struct IoctlCall {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> out;  // the output buffer after the call (empty when it was null)
};

class DriverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        pt::Reset();
        pt::UseVirtualClock();
    }

    void TearDown() override {
        CloseAll();
        if (loaded_) Unload();
        EXPECT_THAT(pt::Violations(), ::testing::IsEmpty());
        // A failed assertion fails the test unless the test declared it (pt::ExpectAssertion).
        EXPECT_THAT(pt::UnexpectedAssertions(), ::testing::IsEmpty());
        for (const auto& [tag, usage] : pt::PoolByTag()) {
            EXPECT_EQ(usage.count, 0u) << "pool tag " << tag;
            EXPECT_EQ(usage.bytes, 0u) << "pool tag " << tag;
        }
        EXPECT_EQ(pt::PendingIrps(), 0u);
        EXPECT_THAT(pt::DeviceNames(), ::testing::IsEmpty());
        EXPECT_THAT(pt::SymbolicLinks(), ::testing::IsEmpty());
        EXPECT_EQ(pt::LivePlatformThreads(), 0u);
        EXPECT_EQ(platform::fwp::engine_snapshot().sessions, 0u);
        EXPECT_EQ(pt::ProcessReferences(), 0u);
    }

    // Loads the driver; a failed load leaves nothing loaded.
    NTSTATUS Load() {
        NTSTATUS status = pt::LoadDriver(DriverEntry);
        loaded_ = NT_SUCCESS(status);
        return status;
    }

    void LoadOk() {
        NTSTATUS status = Load();
        ASSERT_EQ(status, STATUS_SUCCESS);
    }

    // Loaded, with the controller's handle open, so that its open writes nothing later.
    void LoadAndOpen() {
        LoadOk();
        Controller();
    }

    pt::UnloadReport Unload() {
        CloseAll();
        loaded_ = false;
        pt::UnloadReport report = pt::UnloadDriver();
        EXPECT_TRUE(report.clean()) << ::testing::PrintToString(report.problems);
        return report;
    }

    // Opens the control device as a privileged (or unprivileged) caller; the handle is closed by the
    // teardown unless the test closes it.
    NTSTATUS Open(HANDLE* handle, bool privileged = true) {
        *handle = nullptr;
        NTSTATUS status = pu::OpenDevice("\\\\.\\MirlTS", privileged, handle);
        if (NT_SUCCESS(status)) handles_.push_back(*handle);
        return status;
    }

    HANDLE OpenOk() {
        HANDLE h = nullptr;
        NTSTATUS status = Open(&h);
        EXPECT_EQ(status, STATUS_SUCCESS);
        return h;
    }

    // The controller's handle, opened on first use.
    HANDLE Controller() {
        if (controller_ == nullptr) controller_ = OpenOk();
        return controller_;
    }

    NTSTATUS Close(HANDLE h) {
        std::erase(handles_, h);
        if (h == controller_) controller_ = nullptr;
        return pu::CloseHandle(h);
    }

    void CloseAll() {
        while (!handles_.empty()) Close(handles_.back());
    }

    // A device control request on the controller's handle with the input copied into a fresh user
    // block (null when in_null) and an output block of out_len bytes filled with 0xA5 (null when
    // out_null), so a byte the driver leaves unwritten shows up.
    IoctlCall Ioctl(ULONG code, const std::vector<uint8_t>& in, ULONG out_len, bool in_null = false,
                    bool out_null = false) {
        return IoctlOn(Controller(), code, in, (ULONG)in.size(), out_len, in_null, out_null);
    }

    IoctlCall IoctlOn(HANDLE h, ULONG code, const std::vector<uint8_t>& in, ULONG in_len, ULONG out_len,
                      bool in_null = false, bool out_null = false) {
        void* in_buf = nullptr;
        if (!in_null && !in.empty()) {
            in_buf = pu::Alloc(in.size());
            pu::WriteMemory(in_buf, in.data(), in.size());
        }
        void* out_buf = nullptr;
        if (!out_null && out_len > 0) {
            out_buf = pu::Alloc(out_len);
            std::vector<uint8_t> fill(out_len, 0xA5);
            pu::WriteMemory(out_buf, fill.data(), out_len);
        }
        pu::IoResult r = pu::DeviceIoControl(h, code, in_buf, in_len, out_buf, out_len);
        IoctlCall call{r.status, r.information, {}};
        if (out_buf != nullptr) {
            call.out.resize(out_len);
            pu::ReadMemory(out_buf, call.out.data(), out_len);
            pu::Free(out_buf);
        }
        if (in_buf != nullptr) pu::Free(in_buf);
        return call;
    }

    template <class T>
    static std::vector<uint8_t> Bytes(const T& record) {
        std::vector<uint8_t> v(sizeof(T));
        memcpy(v.data(), &record, sizeof(T));
        return v;
    }

    // Debugger lines written since the mark.
    size_t Mark() { return pt::DebugLineCount(); }
    std::vector<std::string> LinesSince(size_t mark) { return pt::DebugLines(mark); }

    bool loaded_ = false;
    HANDLE controller_ = nullptr;
    std::vector<HANDLE> handles_;
};

}  // namespace mirlts_test
