// The real host's processes as the stand-in's process objects: names from /proc, exited processes
// not found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "linux/proc_processes.h"
#include "platform/ke.h"
#include "platform/testing.h"

namespace {

namespace pt = platform::testing;
using mirlts::linuxhost::read_process;

// Checks process lookup at two levels: read_process on the live /proc and on a made-up tree, then
// the same source plugged into the platform layer and reached through PsLookupProcessByProcessId.
// Expected image paths come from the test's own executable link. Forked children supply exited
// processes, and the made-up tree supplies shapes that are hard to produce on demand.
std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(LinuxProcesses, ThisProcessByImagePathAndCommandName) {
    // The kernel keeps 15 bytes of a command name plus the terminator, hence the shortened name
    // expected below.
    prctl(PR_SET_NAME, "mirlts-proc-test-long", 0, 0, 0);
    auto e = read_process("/proc", (uint64_t)getpid());
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->image, self_exe());
    EXPECT_EQ(e->short_name, "mirlts-proc-tes");
    EXPECT_FALSE(read_process("/proc", 0).has_value());
}

TEST(LinuxProcesses, AnExitedProcessIsNotFoundReapedOrNot) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    // Until it is reaped it is a zombie: exited all the same.
    for (int i = 0; i < 500; ++i) {
        auto e = read_process("/proc", (uint64_t)child);
        if (!e) break;
        usleep(2000);
    }
    // The child is not reaped yet, so its /proc entry still exists and the answer has to come from
    // its state.
    EXPECT_FALSE(read_process("/proc", (uint64_t)child).has_value());
    int status;
    waitpid(child, &status, 0);
    EXPECT_FALSE(read_process("/proc", (uint64_t)child).has_value());
}

TEST(LinuxProcesses, MadeUpTreeKernelThreadsAndNamesThatAreNotUtf8) {
    auto root = std::filesystem::temp_directory_path() / ("mirlts-proc-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    // The temporary stream closes at the end of its statement, so the text is on disk before
    // anything reads it.
    auto write = [&](const std::string& rel, const std::string& text) {
        std::filesystem::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    };
    write("10/stat", "10 (kworker/0:1 (x)) I 2 0 0");  // a parenthesis inside the name
    write("10/comm", "kworker/0:1 (x)\n");
    write("11/stat", "11 (caf\xc3\xa9) S 1 0 0");
    write("11/comm", "caf\xc3\xa9\n");
    // The target need not exist, since the link itself is read. The literal is split because the
    // "a" of "app" would otherwise extend the \xff escape.
    std::filesystem::create_symlink(
        "/opt/caf\xc3\xa9/bin/\xff"
        "app",
        root / "11/exe");
    // Process 12 has a readable name, so its zombie state is what hides it; 13 has no directory at
    // all.
    write("12/stat", "12 (gone) Z 1 0 0");
    write("12/comm", "gone\n");

    auto k = read_process(root.string(), 10);
    ASSERT_TRUE(k.has_value());
    EXPECT_FALSE(k->image.has_value()) << "no executable link";
    EXPECT_EQ(k->short_name, "kworker/0:1 (x)");
    EXPECT_FALSE(read_process(root.string(), 12).has_value());
    EXPECT_FALSE(read_process(root.string(), 13).has_value());

    auto source = mirlts::linuxhost::proc_process_source(root.string());
    auto r = source(11);
    ASSERT_TRUE(r.has_value());
    // The path becomes UTF-16: the two bytes of é turn into one unit and the invalid 0xff into
    // U+FFFD. The short name keeps its bytes.
    EXPECT_EQ(r->full_image_name, u"/opt/caf\u00e9/bin/\ufffdapp");
    EXPECT_EQ(r->short_name, "caf\xc3\xa9");
    std::filesystem::remove_all(root);
}

TEST(LinuxProcesses, PlatformLookupsOfRealPidsThroughTheSource) {
    pt::Reset();
    pt::SetProcessSource(mirlts::linuxhost::proc_process_source());
    PEPROCESS p = nullptr;
    ASSERT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)getpid(), &p), STATUS_SUCCESS);
    UNICODE_STRING* name;
    memcpy(&name, (const char*)p + 0x184, sizeof(name));
    ASSERT_NE(name, nullptr);
    // Length counts bytes, so half of it is the number of UTF-16 units.
    std::u16string full(name->Buffer, name->Length / 2);
    std::string exe = self_exe();
    EXPECT_EQ(full, std::u16string(exe.begin(), exe.end()));  // the build path is ASCII
    char comm[16] = {};
    // Reads the current name back because another test in this process may have changed it.
    prctl(PR_GET_NAME, comm, 0, 0, 0);
    EXPECT_EQ(std::string((const char*)PsGetProcessImageFileName(p)), comm);
    // Gives back the reference the successful lookup took; the count of zero below depends on it,
    // and on the failed lookup taking none.
    ObfDereferenceObject(p);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status;
    waitpid(child, &status, 0);
    EXPECT_EQ(PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)child, &p), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(pt::ProcessReferences(), 0u);
    EXPECT_THAT(pt::Violations(), ::testing::IsEmpty());
}

}  // namespace
