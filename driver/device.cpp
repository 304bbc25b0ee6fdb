#include "driver/device.h"

#include <cstring>

#include "driver/ale_established.h"
#include "driver/ale_reauthorize.h"
#include "driver/caller_buffer.h"
#include "driver/rx_filter.h"
#include "driver/shaping_cfg.h"
#include "driver/statistics.h"
#include "driver/teardown.h"
#include "driver/tx_filter.h"

// ---------------------------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------------------------

void complete_irp(PIRP irp, NTSTATUS status) {
    // Only the status is set here, so a transfer length stored earlier by a handler reaches the
    // caller unchanged. It has to be set before the completion call, after which the request no
    // longer belongs to the driver.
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
            // Their re-authorization reports the flows that exist already; without them no open succeeds.
            status = add_ale_reauth_filters();
            drv_msg("Ale add reauthorize filters status[%08X]", status);
            break;
        case IRP_MJ_CLOSE:
            drv_msg("device_dispatch: IRP_MJ_CLOSE fileobj 0x%p.", (void*)stack->FileObject);
            break;
        case IRP_MJ_READ:
            status = flow_read(irp);
            // A parked read belongs to the flow event queue, which completes it.
            if (status == STATUS_PENDING) return STATUS_PENDING;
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
    // Offsets exist for versions 6.1 and 6.2 only. For any other version the function returns
    // false and leaves *offset unset, so the caller must test the result before using it.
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
    // The field holds a pointer to the counted string, not the string itself, so one pointer's
    // worth of bytes is read.
    memcpy(&name, (const UCHAR*)process + offset, sizeof(name));
    // Length counts bytes without a terminator, and 2 more are needed for the closing null: a name
    // of 40 characters has Length 80 and needs an out_len of at least 82.
    if (name != nullptr && out_len < (ULONG)name->Length + 2u) return STATUS_INFO_LENGTH_MISMATCH;

    if (name != nullptr && name->Buffer != nullptr && name->Length != 0) {
        ULONG len = name->Length;
        if (out == nullptr) return STATUS_ACCESS_VIOLATION;
        return SehGuard([&] {
            if (mode == UserMode) ProbeForWrite(out, (SIZE_T)len + 2u, 1);
            memcpy(out, name->Buffer, len);
            // A counted string need not end in a null, so the terminator is written separately
            // after the copied bytes.
            memset((UCHAR*)out + len, 0, 2);
        });
    }

    // Reached when the process has no full image name. The short name is made of single bytes, so
    // each is widened to a WCHAR, and the whole fixed-size array is copied out, whatever the
    // length of the name in it.
    WCHAR short_name[PROC_SHORT_NAME_LEN + 1];
    const UCHAR* image = PsGetProcessImageFileName(process);
    for (ULONG i = 0; i < PROC_SHORT_NAME_LEN; ++i) short_name[i] = image != nullptr ? (WCHAR)image[i] : 0;
    short_name[PROC_SHORT_NAME_LEN] = 0;
    return copy_to_caller(out, short_name, sizeof(short_name), mode);
}

NTSTATUS get_proc_name(const PROC_NAME_QUERY* query, PVOID out, ULONG out_len, KPROCESSOR_MODE mode) {
    PEPROCESS process = nullptr;
    // unmask_pid flips the low 32 bits and leaves the high ones alone: 0xFFFFFB2D becomes 0x4D2,
    // process 1234. A successful lookup takes a reference on the process object, which keeps it
    // valid while the name is read.
    NTSTATUS status = PsLookupProcessByProcessId((HANDLE)(ULONG_PTR)unmask_pid(query->masked_pid), &process);
    if (status != STATUS_SUCCESS) return status;
    status = write_proc_name(process, query, out, out_len, mode);
    // Releases the lookup's reference whether or not the name could be written.
    ObfDereferenceObject(process);
    return status;
}

// ---------------------------------------------------------------------------------------------
// Batch filter request
// ---------------------------------------------------------------------------------------------

namespace {

// The kinds of an item in the order they run, with their failure messages.
const struct {
    // A mask tested against an item's kinds, so a single item can run several of these rows.
    UINT32 kind;
    const char* add_failed_msg;
    const char* del_failed_msg;
} batch_kinds[] = {
    {FLT_KIND_RX, "Error:GEN_TERVANE_RX_FLT_ADD: 0x%08x.", "Error:GEN_TERVANE_RX_FLT_DEL: 0x%08x."},
    {FLT_KIND_TX_PRIO, "Error:GEN_TERVANE_TX_PRIO_ADD: status 0x%08x.", "Error:GEN_TERVANE_TX_PRIO_DEL: 0x%08x."},
    {FLT_KIND_TX_LOWQ, "Error:GEN_TERVANE_TX_LOWQ_ADD: 0x%08x.", "Error:GEN_TERVANE_TX_LOWQ_DEL: 0x%08x."},
    {FLT_KIND_STATIS, "Error:GEN_TERVANE_STATIS_FLT_ADD status: 0x%08x.",
     "Error:GEN_TERVANE_STATIS_FLT_DEL status: 0x%08x."},
};

UINT64 batch_id_addr(const FLT_SET_RESULT* result, UINT32 kind) {
    switch (kind) {
        case FLT_KIND_RX:
            return result->rx_id_addr;
        case FLT_KIND_TX_PRIO:
            return result->tx_prio_id_addr;
        case FLT_KIND_TX_LOWQ:
            return result->tx_lowq_id_addr;
        default:
            return result->statis_id_addr;
    }
}

UINT64 batch_del_id(const FLT_SET_ITEM* item, UINT32 kind) {
    switch (kind) {
        case FLT_KIND_RX:
            return item->del.rx_id;
        case FLT_KIND_TX_PRIO:
            return item->del.tx_prio_id;
        case FLT_KIND_TX_LOWQ:
            return item->del.tx_lowq_id;
        default:
            return item->del.statis_id;
    }
}

NTSTATUS batch_del(UINT32 kind, UINT64 id) {
    switch (kind) {
        case FLT_KIND_RX:
            return rx_filter_del(id);
        case FLT_KIND_TX_PRIO:
        case FLT_KIND_TX_LOWQ:
            return tx_filter_del(id);
        default:
            return statis_filter_del(id);
    }
}

// An id address must lie in the controller's own range and take 8 bytes before anything is added.
NTSTATUS probe_id_addr(UINT64 addr, KPROCESSOR_MODE mode) {
    // A null address is refused for every requestor, but the write probe applies to user mode
    // only.
    PVOID p = (PVOID)(ULONG_PTR)addr;
    if (p == nullptr) return STATUS_ACCESS_VIOLATION;
    if (mode != UserMode) return STATUS_SUCCESS;
    return SehGuard([&] { ProbeForWrite(p, sizeof(UINT64), 1); });
}

NTSTATUS batch_add(UINT32 kind, const TRAFFIC_RULE* rule, UINT64 addr, KPROCESSOR_MODE mode) {
    NTSTATUS status = probe_id_addr(addr, mode);
    if (status != STATUS_SUCCESS) return status;

    UINT64 id = 0;
    switch (kind) {
        case FLT_KIND_RX:
            status = rx_filter_add(rule, &id);
            break;
        case FLT_KIND_TX_PRIO:
            status = tx_filter_add(rule, &id, 0);
            break;
        case FLT_KIND_TX_LOWQ:
            status = tx_filter_add(rule, &id, 1);
            break;
        default:
            status = statis_filter_add(rule, &id);
            break;
    }
    // rx and tx ids are stored on success only; a statistics add hands out its entry's id at once.
    bool store = status == STATUS_SUCCESS || (kind == FLT_KIND_STATIS && id != 0);
    if (!store) return status;
    NTSTATUS stored = copy_to_caller((PVOID)(ULONG_PTR)addr, &id, sizeof(id), mode);
    if (stored != STATUS_SUCCESS && status == STATUS_SUCCESS) {
        // The controller could never name this filter again: take it back.
        batch_del(kind, id);
        return stored;
    }
    return status;
}

}  // namespace

NTSTATUS set_filters(const FLT_SET_IN* set_in, const FLT_SET_OUT* results, PVOID set_out, KPROCESSOR_MODE mode) {
    NTSTATUS status = STATUS_SUCCESS;
    for (UINT32 i = 0; i < set_in->item_count; ++i) {
        const FLT_SET_ITEM* item = &set_in->items[i];
        for (const auto& k : batch_kinds) {
            if (!(item->kinds & k.kind)) continue;
            NTSTATUS st = item->add != 0
                              ? batch_add(k.kind, &item->rule, batch_id_addr(&results->results[i], k.kind), mode)
                              : batch_del(k.kind, batch_del_id(item, k.kind));
            if (st != STATUS_SUCCESS) {
                drv_msg(item->add != 0 ? k.add_failed_msg : k.del_failed_msg, st);
                status = st;
            }
        }
    }
    UINT32 count = set_in->item_count;
    NTSTATUS written = copy_to_caller(set_out, &count, sizeof(count), mode);
    return written != STATUS_SUCCESS ? written : status;
}

// ---------------------------------------------------------------------------------------------
// Control commands
// ---------------------------------------------------------------------------------------------

namespace {

// The two buffer pointers are raw addresses in the requesting process, so a handler must be done
// with them before it returns. mode decides whether they are probed, and irp is there for handlers
// that report a transfer length.
struct IOCTL_ARGS {
    PVOID in;
    ULONG in_len;
    PVOID out;
    ULONG out_len;
    KPROCESSOR_MODE mode;
    PIRP irp;
};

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
    FRAME_STATISTICS fs;
    frame_statistics_snapshot(&fs);
    return copy_to_caller(a->out, &fs, sizeof(fs), a->mode);
}

NTSTATUS ioctl_rx_get_cfg(const IOCTL_ARGS* a) {
    a->irp->IoStatus.Information = sizeof(RX_SHAPING_CFG);
    if (a->out == nullptr || a->out_len < sizeof(RX_SHAPING_CFG)) {
        drv_msg("Error: GEN_TERVANE_RX_GET_CFG: out_buffer[0x%p] is too short: %d, should be %d\n", a->out, a->out_len,
                (int)sizeof(RX_SHAPING_CFG));
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    return copy_to_caller(a->out, &Tervane_flt.rx_cfg, sizeof(RX_SHAPING_CFG), a->mode);
}

NTSTATUS ioctl_rx_set_cfg(const IOCTL_ARGS* a) {
    if (a->in == nullptr || a->in_len < sizeof(RX_SHAPING_CFG)) {
        drv_msg("Error: GEN_TERVANE_RX_SET_CFG: InBuffer[0x%p] is too short: %d, should be %d\n", a->in, a->in_len,
                (int)sizeof(RX_SHAPING_CFG));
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
        drv_msg("Error: GEN_TERVANE_TX_THROTTLE_CFG: InBuffer[0x%p] is too short: %d, should be %d\n", a->in, a->in_len,
                (int)sizeof(TX_THROTTLE_CFG));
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
        drv_msg("Error: GEN_TERVANE_TX_GET_CFG: out_buffer[0x%p] is too short: %d, should be %d\n", a->out, a->out_len,
                (int)sizeof(TX_SHAPING_CFG));
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    return copy_to_caller(a->out, &Tervane_flt.tx_cfg, sizeof(TX_SHAPING_CFG), a->mode);
}

NTSTATUS ioctl_tx_set_cfg(const IOCTL_ARGS* a) {
    if (a->in == nullptr || a->in_len < sizeof(TX_SHAPING_CFG)) {
        drv_msg("Error: GEN_TERVANE_TX_SET_CFG: InBuffer[0x%p] is too short: %d, should be %d\n", a->in, a->in_len,
                (int)sizeof(TX_SHAPING_CFG));
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    TX_SHAPING_CFG cfg;
    NTSTATUS status = copy_from_caller(&cfg, a->in, sizeof(cfg), a->mode);
    if (status == STATUS_SUCCESS) Tervane_flt.tx_cfg = cfg;
    return status;
}

NTSTATUS ioctl_rx_list_filter(const IOCTL_ARGS* a) {
    // Starts at 0 so that a failure before the count is set reports no data. Otherwise the length
    // covers whole records: a count of 3 gives three times the record size.
    INT32 count = 0;
    NTSTATUS status = rx_filters_list(a->out, a->out_len, a->mode, &count);
    a->irp->IoStatus.Information = (ULONG_PTR)count * sizeof(RX_FILTER_RECORD);
    return status;
}

NTSTATUS ioctl_statis_query_pid(const IOCTL_ARGS* a) {
    if (a->in_len < STATIS_QUERY_PID_IN_SIZE || a->out_len < sizeof(STATIS_PID_COUNTERS)) {
        drv_msg("Error: GEN_TERVANE_STATIS_QUERY_PID[%I64d]: 0x%08x.", message_pid(a), STATUS_INFO_LENGTH_MISMATCH);
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    UINT64 masked = 0;
    NTSTATUS status = copy_from_caller(&masked, a->in, sizeof(masked), a->mode);
    // An unreadable input shows as process 0, as a short one does.
    UINT64 pid = status == STATUS_SUCCESS ? unmask_pid(masked) : 0;
    // A failed read skips the query and falls through to the message below, so both kinds of
    // failure are logged in one place.
    if (status == STATUS_SUCCESS) status = statis_query_pid(pid, a->out, a->mode);
    if (status != STATUS_SUCCESS) drv_msg("Error: GEN_TERVANE_STATIS_QUERY_PID[%I64d]: 0x%08x.", pid, status);
    return status;
}

NTSTATUS ioctl_statis_query_nic(const IOCTL_ARGS* a) {
    if (a->out_len < STATIS_QUERY_NIC_OUT_SIZE) {
        drv_msg("Error: GEN_TERVANE_STATIS_QUERY_NIC out buf len: %d.", a->out_len);
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    UINT64 bytes = statis_nic_total();
    return copy_to_caller(a->out, &bytes, sizeof(bytes), a->mode);
}

NTSTATUS ioctl_get_proc_name(const IOCTL_ARGS* a) {
    // Starts as the length error, so the else branch only has to find a process id for the
    // message.
    NTSTATUS status = STATUS_INFO_LENGTH_MISMATCH;
    PROC_NAME_QUERY query;
    UINT64 pid = 0;
    if (a->in_len >= sizeof(PROC_NAME_QUERY) && a->out_len >= PROC_NAME_OUT_SIZE) {
        status = copy_from_caller(&query, a->in, sizeof(query), a->mode);
        if (status == STATUS_SUCCESS) {
            pid = unmask_pid(query.masked_pid);
            // The query is passed on with its id still masked, because get_proc_name unmasks it
            // itself; unmasking it here as well would flip the bits back. pid serves the message
            // only.
            status = get_proc_name(&query, a->out, a->out_len, a->mode);
        }
    } else {
        pid = message_pid(a);
    }
    if (status != STATUS_SUCCESS) drv_msg("Error: GEN_TERVANE_GET_PROC_NAME[pid %I64d]: 0x%08x.", pid, status);
    return status;
}

// Driver copies of both batch records: the items, and the addresses the ids go to.
typedef struct _FLT_SET_COPY {
    // Both records share one allocation, so a single free releases them.
    FLT_SET_IN in;
    FLT_SET_OUT out;
} FLT_SET_COPY;

bool item_count_ok(const FLT_SET_IN* set_in) {
    ASSERT(set_in->item_count <= MAX_ITEM_PER_QUERY);
    return set_in->item_count <= MAX_ITEM_PER_QUERY;
}

NTSTATUS ioctl_flts_set(const IOCTL_ARGS* a) {
    if (a->in_len < sizeof(FLT_SET_IN) || a->out_len < sizeof(FLT_SET_OUT)) return STATUS_INFO_LENGTH_MISMATCH;
    const void* set_in = a->in;
    PVOID set_out = a->out;
    ASSERT(NULL != set_in);
    ASSERT(NULL != set_out);

    // Both records are read whole before any item runs, so a bad buffer changes nothing.
    FLT_SET_COPY* copy = (FLT_SET_COPY*)ExAllocatePoolWithTag(NonPagedPool, sizeof(FLT_SET_COPY), DRIVER_POOL_TAG);
    if (copy == nullptr) {
        drv_msg("Error: GEN_TERVANE_FLTS_SET: no memory for the request.");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = copy_from_caller(&copy->in, set_in, sizeof(FLT_SET_IN), a->mode);
    if (status == STATUS_SUCCESS) {
        if (set_out == nullptr) {
            status = STATUS_ACCESS_VIOLATION;
        } else {
            // The output buffer is read as well as written: it brings in the addresses for the new
            // ids and later takes the count, hence the write probe before a copy that reads from
            // it.
            status = SehGuard([&] {
                if (a->mode == UserMode) ProbeForWrite(set_out, sizeof(FLT_SET_OUT), 1);
                memcpy(&copy->out, set_out, sizeof(FLT_SET_OUT));
            });
        }
    }
    // The count is tested in the driver's copy, which the caller cannot change between this check
    // and the loop in set_filters.
    if (status == STATUS_SUCCESS && !item_count_ok(&copy->in)) {
        drv_msg("Error: GEN_TERVANE_FLTS_SET: item_count %u above %u.", copy->in.item_count, MAX_ITEM_PER_QUERY);
        status = STATUS_INVALID_PARAMETER;
    }
    if (status == STATUS_SUCCESS) status = set_filters(&copy->in, &copy->out, set_out, a->mode);
    // Every path after the allocation comes through here, so the copy is freed whether or not the
    // items ran.
    ExFreePoolWithTag(copy, DRIVER_POOL_TAG);
    return status;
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
            rx_filters_del_all();
            return STATUS_SUCCESS;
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
            tx_filters_del_all(1, 0);
            return STATUS_SUCCESS;
        case GEN_TERVANE_TX_LOWQ_DEL_ALL:
            tx_filters_del_all(0, 1);
            drv_msg("GEN_TERVANE_TX_LOWQ_DEL_ALL success.");
            return STATUS_SUCCESS;
        case GEN_TERVANE_STATIS_DEL_ALL: {
            NTSTATUS status = statis_del_all();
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
