#include "driver/caller_buffer.h"

#include <cstring>

// ---------------------------------------------------------------------------------------------
// Caller buffers
// ---------------------------------------------------------------------------------------------

NTSTATUS copy_from_caller(PVOID dst, const void* caller_src, SIZE_T len, KPROCESSOR_MODE mode) {
    if (len == 0) return STATUS_SUCCESS;
    if (caller_src == nullptr) return STATUS_ACCESS_VIOLATION;
    return SehGuard([&] {
        if (mode == UserMode) ProbeForRead(caller_src, len, 1);
        memcpy(dst, caller_src, len);
    });
}

NTSTATUS copy_to_caller(PVOID caller_dst, const void* src, SIZE_T len, KPROCESSOR_MODE mode) {
    if (len == 0) return STATUS_SUCCESS;
    if (caller_dst == nullptr) return STATUS_ACCESS_VIOLATION;
    return SehGuard([&] {
        if (mode == UserMode) ProbeForWrite(caller_dst, len, 1);
        memcpy(caller_dst, src, len);
    });
}
