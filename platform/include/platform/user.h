// The user-mode side of the stand-in I/O manager: one emulated controller process with its user
// address space, opening devices by link name, device control, reads, other requests and close.
//
// Requests are sent on the calling thread at PASSIVE_LEVEL, as the caller's own system calls would
// be; RequestorMode is UserMode.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/io.h"

namespace platform::user {

// ---------------------------------------------------------------------------------------------------
// User address space. Blocks live in an emulated user range of real memory: addresses are valid
// pointers for the process (a driver dereferences them after probing) and only live blocks are
// accessible. ProbeForRead/ProbeForWrite accept exactly ranges that lie inside one live block.

// A zero-filled block of at least one byte, page aligned; null when the range is exhausted.
void* Alloc(size_t size);
// False when p is not the start of a live block.
bool Free(void* p);
// Copy into / out of user memory; false (nothing copied) unless the whole range is inside one live block.
bool WriteMemory(void* dst, const void* src, size_t size);
bool ReadMemory(const void* src, void* dst, size_t size);
bool IsUserRange(const void* p, size_t size);
// Live blocks and their total size (for leak checks of tests).
size_t LiveBlocks();

// ---------------------------------------------------------------------------------------------------
// Requests.
struct IoResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

// Opens "\\.\NAME" (the link "\??\NAME"); also accepts "\??\NAME". The driver sees IRP_MJ_CREATE.
// On success *handle is set; on failure it is left null and no handle exists. An unprivileged caller
// is refused with STATUS_ACCESS_DENIED by devices created with a privileged-only rule.
NTSTATUS OpenDevice(const std::string& path, bool privileged, HANDLE* handle);

// Closing the last handle of a file object sends IRP_MJ_CLEANUP, then IRP_MJ_CLOSE (CLOSE waits for
// the file object's outstanding requests). STATUS_INVALID_HANDLE for an unknown handle.
NTSTATUS CloseHandle(HANDLE handle);

// Device control with buffers given by user address (either may be null). METHOD_NEITHER passes the
// addresses as they are (Type3InputBuffer, UserBuffer); METHOD_BUFFERED and the direct methods go
// through a system buffer of max(in, out) bytes, Information bytes copied back on success.
// Waits for completion if the driver pends the request.
IoResult DeviceIoControl(HANDLE handle, ULONG code, void* in, ULONG in_len, void* out, ULONG out_len);

// Convenience: copies `in` into a fresh user block, gives an output block of out_len bytes (or a null
// output when out_null), and returns the output block's bytes after the call in *out.
IoResult DeviceIoControlBytes(HANDLE handle, ULONG code, const std::vector<uint8_t>& in, ULONG out_len, bool out_null,
                              std::vector<uint8_t>* out);

// An outstanding request that the driver may complete later.
class Request {
public:
    struct State;
    explicit Request(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Request() = default;

    bool valid() const { return state_ != nullptr; }
    // Whether the driver has completed the request.
    bool Done() const;
    // Result once done (STATUS_PENDING and 0 while outstanding).
    IoResult Result() const;
    // Waits for completion. Under the virtual clock the clock jumps to the next timer whenever every
    // platform thread is blocked; if nothing can complete the request a violation is recorded and the
    // result stays STATUS_PENDING. timeout100ns < 0 waits without limit.
    IoResult Wait(LONGLONG timeout100ns = -1) const;
    // Calls `fn` once when the request completes: at once on this thread if it has, otherwise on
    // the completing thread, which may hold the driver's locks: `fn` must only signal (no waits, no
    // requests). A later call replaces an earlier one that has not run.
    void OnDone(std::function<void()> fn) const;

private:
    std::shared_ptr<State> state_;
};

// A read of `length` bytes into the user buffer. Buffered-I/O devices get a system buffer of the
// read length; on completion IoStatus.Information bytes are copied back to the user buffer.
// The returned request may still be pending.
Request ReadAsync(HANDLE handle, void* buffer, ULONG length);
// A read that waits for completion.
IoResult Read(HANDLE handle, void* buffer, ULONG length);

// A request of any other major function (no buffers); waits for completion.
IoResult SendRequest(HANDLE handle, UCHAR major, UCHAR minor);

// The file object behind a handle (null for an unknown handle), as the driver sees it.
PFILE_OBJECT FileObjectOf(HANDLE handle);

}  // namespace platform::user
