// Caller-buffer access under exception protection, for the device and every module that answers a
// request; user-mode buffers are probed first. A missing buffer fails like an unmapped one.
#pragma once

#include "driver/records.h"

NTSTATUS copy_from_caller(PVOID dst, const void* caller_src, SIZE_T len, KPROCESSOR_MODE mode);
NTSTATUS copy_to_caller(PVOID caller_dst, const void* src, SIZE_T len, KPROCESSOR_MODE mode);
