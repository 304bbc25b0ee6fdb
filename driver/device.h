// The control device: request dispatch and the control command set.
#pragma once

#include "driver/records.h"

NTSTATUS device_dispatch(PDEVICE_OBJECT device, PIRP irp);
void complete_irp(PIRP irp, NTSTATUS status);
NTSTATUS device_ioctl(PDEVICE_OBJECT device, PIRP irp);

// Process ids cross the control interface with their low 32 bits complemented.
UINT64 unmask_pid(UINT64 masked_pid);
// Writes the process's image name to the caller's output (at least PROC_NAME_OUT_SIZE bytes).
NTSTATUS get_proc_name(const PROC_NAME_QUERY* query, PVOID out, ULONG out_len, KPROCESSOR_MODE mode);

// The items of a batch filter request, one after the other; the ids go to the addresses in
// `results` (the driver's copy of the caller's FLT_SET_OUT), the count to `set_out` at the end.
// Returns STATUS_SUCCESS, or the status of the last operation that failed.
NTSTATUS set_filters(const FLT_SET_IN* set_in, const FLT_SET_OUT* results, PVOID set_out, KPROCESSOR_MODE mode);
