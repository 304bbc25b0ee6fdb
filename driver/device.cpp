#include "driver/device.h"

#include <cstring>

#include "driver/init.h"
#include "driver/shaping_cfg.h"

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

// ---------------------------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------------------------

void complete_irp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS device_dispatch(PDEVICE_OBJECT device, PIRP irp) {
    if (irp == nullptr) {
        drv_msg("device_dispatch: !irp.");
        return STATUS_SUCCESS;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;

    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        drv_msg("device_dispatch: IRP_MJ_CREATE fileobj 0x%p.", (void*)stack->FileObject);
        // The re-authorization filters that report the existing flows are added here once flow
        // reporting is part of the driver; until then the open succeeds without them.
        break;
    case IRP_MJ_CLOSE:
        drv_msg("device_dispatch: IRP_MJ_CLOSE fileobj 0x%p.", (void*)stack->FileObject);
        break;
    case IRP_MJ_READ:
        // Flow records are read here once flow reporting is part of the driver.
        drv_msg("Error: IRP_MJ_READ: flow reporting is not available.");
        irp->IoStatus.Information = 0;
        status = STATUS_NOT_IMPLEMENTED;
        break;
    case IRP_MJ_DEVICE_CONTROL:
        status = device_ioctl(device, irp);
        break;
    case IRP_MJ_CLEANUP:
        driver_teardown();
        drv_msg("device_dispatch: IRP_MJ_CLEANUP fileobj 0x%p.", (void*)stack->FileObject);
        break;
    default:
        drv_msg("device_dispatch: major 0x%x, minor 0x%x for 0x%p.", stack->MajorFunction, stack->MinorFunction,
                (void*)stack->FileObject);
        break;
    }

    complete_irp(irp, status);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Process ids and image names
// ---------------------------------------------------------------------------------------------

UINT64 unmask_pid(UINT64 masked_pid) { return masked_pid ^ 0xFFFFFFFFull; }

// Where the platform's process object keeps the pointer to the counted image name, per version.
static bool image_name_offset(const PROC_NAME_QUERY* query, SIZE_T* offset) {
    if (query->os_major != 6) return false;
    bool first = query->layout_flag != 0;
    if (query->os_minor == 1) {
        *offset = first ? 0x390 : 0x1EC;
        return true;
    }
    if (query->os_minor == 2) {
        *offset = first ? 0x450 : 0x184;
        return true;
    }
    return false;
}

static NTSTATUS write_proc_name(PEPROCESS process, const PROC_NAME_QUERY* query, PVOID out, ULONG out_len,
                                KPROCESSOR_MODE mode) {
    SIZE_T offset;
    if (!image_name_offset(query, &offset)) return STATUS_NOT_IMPLEMENTED;

    PUNICODE_STRING name;
    memcpy(&name, (const UCHAR*)process + offset, sizeof(name));
    if (name != nullptr && out_len < (ULONG)name->Length + 2u) return STATUS_INFO_LENGTH_MISMATCH;

    if (name != nullptr && name->Buffer != nullptr && name->Length != 0) {
        ULONG len = name->Length;
        if (out == nullptr) return STATUS_ACCESS_VIOLATION;
        return SehGuard([&] {
            if (mode == UserMode) ProbeForWrite(out, (SIZE_T)len + 2u, 1);
            memcpy(out, name->Buffer, len);
            memset((UCHAR*)out + len, 0, 2);
        });
    }

    WCHAR short_name[PROC_SHORT_NAME_LEN + 1];
    const UCHAR* image = PsGetProcessImageFileName(process);
    for (ULONG i = 0; i < PROC_SHORT_NAME_LEN; ++i) short_name[i] = image != nullptr ? (WCHAR)image[i] : 0;
    short_name[PROC_SHORT_NAME_LEN] = 0;
    return copy_to_caller(out, short_name, sizeof(short_name), mode);
}

NTSTATUS get_proc_name(const PROC_NAME_QUERY* query, PVOID out, ULONG out_len, KPROCESSOR_MODE mode) {
    PEPROCESS process = nullptr;
    NTSTATUS status = PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)unmask_pid(query->masked_pid), &process);
    if (status != STATUS_SUCCESS) return status;
    status = write_proc_name(process, query, out, out_len, mode);
    ObfDereferenceObject(process);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Control commands
// ---------------------------------------------------------------------------------------------

namespace {

struct IOCTL_ARGS {
    PVOID in;
    ULONG in_len;
    PVOID out;
    ULONG out_len;
    KPROCESSOR_MODE mode;
    PIRP irp;
};

// Effects that belong to modules not yet part of the driver: refused plainly, never faked.
NTSTATUS command_not_available(const char* name) {
    drv_msg("Error: %s: not available in this driver.", name);
    return STATUS_NOT_IMPLEMENTED;
}

// The process id for a failure message: from the input when it holds one, else 0.
UINT64 message_pid(const IOCTL_ARGS* a) {
    UINT64 masked = 0;
    if (a->in_len < sizeof(masked) || copy_from_caller(&masked, a->in, sizeof(masked), a->mode) != STATUS_SUCCESS)
        return 0;
    return unmask_pid(masked);
}

NTSTATUS ioctl_frame_statistics(const IOCTL_ARGS* a) {
    if (a->out_len < sizeof(FRAME_STATISTICS)) {
        drv_msg("Error: GEN_FRAME_STATISTICS: buffer too short 0x%08x.", a->out_len);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // No meter_lock: each counter is read whole, the four need not be of one instant.
    return copy_to_caller(a->out, &Tervane_flt.frame_statistics, sizeof(FRAME_STATISTICS), a->mode);
}

NTSTATUS ioctl_rx_get_cfg(const IOCTL_ARGS* a) {
    a->irp->IoStatus.Information = sizeof(RX_SHAPING_CFG);
    if (a->out == nullptr || a->out_len < sizeof(RX_SHAPING_CFG)) {
        drv_msg("Error: GEN_TERVANE_RX_GET_CFG: out_buffer[0x%p] is too short: %d, should be %d\n", a->out,
                a->out_len, (int)sizeof(RX_SHAPING_CFG));
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    return copy_to_caller(a->out, &Tervane_flt.rx_cfg, sizeof(RX_SHAPING_CFG), a->mode);
}

NTSTATUS ioctl_rx_set_cfg(const IOCTL_ARGS* a) {
    if (a->in == nullptr || a->in_len < sizeof(RX_SHAPING_CFG)) {
        drv_msg("Error: GEN_TERVANE_RX_SET_CFG: InBuffer[0x%p] is too short: %d, should be %d\n", a->in,
                a->in_len, (int)sizeof(RX_SHAPING_CFG));
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    RX_SHAPING_CFG cfg;
    NTSTATUS status = copy_from_caller(&cfg, a->in, sizeof(cfg), a->mode);
    if (status != STATUS_SUCCESS) return status;
    Tervane_flt.rx_cfg = cfg;
    rx_cfg_decode(&Tervane_flt.shaping, &Tervane_flt.rx_cfg);
    return STATUS_SUCCESS;
}

NTSTATUS ioctl_tx_throttle_cfg(const IOCTL_ARGS* a) {
    if (a->in == nullptr || a->in_len < sizeof(TX_THROTTLE_CFG)) {
        drv_msg("Error: GEN_TERVANE_TX_THROTTLE_CFG: InBuffer[0x%p] is too short: %d, should be %d\n", a->in,
                a->in_len, (int)sizeof(TX_THROTTLE_CFG));
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    TX_THROTTLE_CFG cfg;
    NTSTATUS status = copy_from_caller(&cfg, a->in, sizeof(cfg), a->mode);
    if (status != STATUS_SUCCESS) return status;
    if (!throttle_cfg_valid(&cfg)) {
        drv_msg("Error: GEN_TERVANE_TX_THROTTLE_CFG: interval %I64d, threshold sample %I64d, step %d out of range.",
                cfg.lowq_tx_interval, cfg.threshold_sample, cfg.step);
        return STATUS_INVALID_PARAMETER;
    }
    throttle_cfg_apply(&cfg);
    return STATUS_SUCCESS;
}

NTSTATUS ioctl_tx_get_cfg(const IOCTL_ARGS* a) {
    a->irp->IoStatus.Information = sizeof(TX_SHAPING_CFG);
    if (a->out == nullptr || a->out_len < sizeof(TX_SHAPING_CFG)) {
        drv_msg("Error: GEN_TERVANE_TX_GET_CFG: out_buffer[0x%p] is too short: %d, should be %d\n", a->out,
                a->out_len, (int)sizeof(TX_SHAPING_CFG));
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    return copy_to_caller(a->out, &Tervane_flt.tx_cfg, sizeof(TX_SHAPING_CFG), a->mode);
}

NTSTATUS ioctl_tx_set_cfg(const IOCTL_ARGS* a) {
    if (a->in == nullptr || a->in_len < sizeof(TX_SHAPING_CFG)) {
        drv_msg("Error: GEN_TERVANE_TX_SET_CFG: InBuffer[0x%p] is too short: %d, should be %d\n", a->in,
                a->in_len, (int)sizeof(TX_SHAPING_CFG));
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    TX_SHAPING_CFG cfg;
    NTSTATUS status = copy_from_caller(&cfg, a->in, sizeof(cfg), a->mode);
    if (status == STATUS_SUCCESS) Tervane_flt.tx_cfg = cfg;
    return status;
}

NTSTATUS ioctl_rx_list_filter(const IOCTL_ARGS* a) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tervane_flt.rx_filters_lock);
    INT32 count = Tervane_flt.rx_filters_in_use_cnt;
    KeReleaseSpinLock(&Tervane_flt.rx_filters_lock, irql);
    a->irp->IoStatus.Information = (ULONG_PTR)count * sizeof(RX_FILTER_RECORD);
    if (a->out == nullptr || a->out_len < (ULONG)count * sizeof(RX_FILTER_RECORD)) {
        drv_msg("Error: GEN_TERVANE_RX_LIST_FILTER: buffer too short 0x%08x.", a->out_len);
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    return command_not_available("GEN_TERVANE_RX_LIST_FILTER");
}

NTSTATUS ioctl_statis_query_pid(const IOCTL_ARGS* a) {
    NTSTATUS status = STATUS_INFO_LENGTH_MISMATCH;
    if (a->in_len >= STATIS_QUERY_PID_IN_SIZE && a->out_len >= sizeof(STATIS_PID_COUNTERS))
        status = command_not_available("GEN_TERVANE_STATIS_QUERY_PID");
    drv_msg("Error: GEN_TERVANE_STATIS_QUERY_PID[%I64d]: 0x%08x.", message_pid(a), status);
    return status;
}

NTSTATUS ioctl_statis_query_nic(const IOCTL_ARGS* a) {
    if (a->out_len < STATIS_QUERY_NIC_OUT_SIZE) {
        drv_msg("Error: GEN_TERVANE_STATIS_QUERY_NIC out buf len: %d.", a->out_len);
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // Read without statis_lock, as one aligned 64-bit value.
    UINT64 bytes = Tervane_flt.statis_nic_bytes;
    return copy_to_caller(a->out, &bytes, sizeof(bytes), a->mode);
}

NTSTATUS ioctl_get_proc_name(const IOCTL_ARGS* a) {
    NTSTATUS status = STATUS_INFO_LENGTH_MISMATCH;
    PROC_NAME_QUERY query;
    UINT64 pid = 0;
    if (a->in_len >= sizeof(PROC_NAME_QUERY) && a->out_len >= PROC_NAME_OUT_SIZE) {
        status = copy_from_caller(&query, a->in, sizeof(query), a->mode);
        if (status == STATUS_SUCCESS) {
            pid = unmask_pid(query.masked_pid);
            status = get_proc_name(&query, a->out, a->out_len, a->mode);
        }
    } else {
        pid = message_pid(a);
    }
    if (status != STATUS_SUCCESS) drv_msg("Error: GEN_TERVANE_GET_PROC_NAME[pid %I64d]: 0x%08x.", pid, status);
    return status;
}

NTSTATUS ioctl_flts_set(const IOCTL_ARGS* a) {
    if (a->in_len < sizeof(FLT_SET_IN) || a->out_len < sizeof(FLT_SET_OUT)) return STATUS_INFO_LENGTH_MISMATCH;
    return command_not_available("GEN_TERVANE_FLTS_SET");
}

}  // namespace

NTSTATUS device_ioctl(PDEVICE_OBJECT device, PIRP irp) {
    UNREFERENCED_PARAMETER(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    IOCTL_ARGS a = {stack->Parameters.DeviceIoControl.Type3InputBuffer,
                    stack->Parameters.DeviceIoControl.InputBufferLength,
                    irp->UserBuffer,
                    stack->Parameters.DeviceIoControl.OutputBufferLength,
                    irp->RequestorMode,
                    irp};
    // Only the three codes that report a length set it; every other code completes with 0.
    irp->IoStatus.Information = 0;

    switch (code) {
    case GEN_FRAME_STATISTICS:
        return ioctl_frame_statistics(&a);
    case GEN_TERVANE_RX_GET_CFG:
        return ioctl_rx_get_cfg(&a);
    case GEN_TERVANE_RX_SET_CFG:
        return ioctl_rx_set_cfg(&a);
    case GEN_TERVANE_RX_FLTS_DEL_ALL:
        drv_msg("GEN_TERVANE_RX_FLTS_DEL_ALL to del all rx highq.");
        return command_not_available("GEN_TERVANE_RX_FLTS_DEL_ALL");
    case GEN_TERVANE_TX_THROTTLE_CFG:
        return ioctl_tx_throttle_cfg(&a);
    case GEN_TERVANE_TX_GET_CFG:
        return ioctl_tx_get_cfg(&a);
    case GEN_TERVANE_TX_SET_CFG:
        return ioctl_tx_set_cfg(&a);
    case GEN_TERVANE_RX_LIST_FILTER:
        return ioctl_rx_list_filter(&a);
    case GEN_TERVANE_TX_PRIO_DEL_ALL:
        drv_msg("GEN_TERVANE_TX_PRIO_DEL_ALL to del all highq.");
        return command_not_available("GEN_TERVANE_TX_PRIO_DEL_ALL");
    case GEN_TERVANE_TX_LOWQ_DEL_ALL:
        return command_not_available("GEN_TERVANE_TX_LOWQ_DEL_ALL");
    case GEN_TERVANE_STATIS_DEL_ALL: {
        NTSTATUS status = command_not_available("GEN_TERVANE_STATIS_DEL_ALL");
        drv_msg("GEN_TERVANE_STATIS_DEL_ALL: 0x%08x.", status);
        return status;
    }
    case GEN_TERVANE_STATIS_QUERY_PID:
        return ioctl_statis_query_pid(&a);
    case GEN_TERVANE_STATIS_QUERY_NIC:
        return ioctl_statis_query_nic(&a);
    case GEN_TERVANE_GET_PROC_NAME:
        return ioctl_get_proc_name(&a);
    case GEN_TERVANE_FLTS_SET:
        return ioctl_flts_set(&a);
    default:
        drv_msg("Error: unknowd oid[0x%08x].", code);
        return STATUS_SUCCESS;
    }
}
