// The I/O manager: drivers, devices, symbolic links, file objects and IRPs, and the user-mode
// requests that reach them.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>

#include <sys/mman.h>

#include "address_table.h"
#include "kernel_state.h"
#include "platform/testing.h"
#include "platform/user.h"

namespace platform::user {
struct Request::State {
    KEVENT done{};
    IoResult result;
    std::mutex hook_mu;
    std::function<void()> on_done;

    void complete(IoResult r) {
        result = r;
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lk(hook_mu);
            hook = std::move(on_done);
            on_done = nullptr;
        }
        if (hook) hook();
    }
};
}  // namespace platform::user

namespace platform {
namespace {

constexpr size_t kGraveyardSize = 4096;  // completed IRPs kept whole, for a precise report of a late completion
constexpr size_t kSpareBuffers = 16;     // system buffers kept for reuse, so a request costs no heap search

struct DeviceRec {
    DEVICE_OBJECT obj;  // first: the driver sees its address
    std::u16string name;
    std::u16string key;  // upper-cased name
    bool admit_privileged = true;
    bool admit_everyone = true;
    bool exclusive = false;
    int open_files = 0;
    bool deleted = false;
    void* extension = nullptr;
};

struct FileRec {
    FILE_OBJECT obj;  // first
    DeviceRec* dev = nullptr;
    int handles = 0;
    int outstanding = 0;
    bool close_pending = false;
};

// What the driver sees of a request. Each lives in the IRP arena at an address of its own.
struct IrpSlot {
    IRP irp;
    IO_STACK_LOCATION stack;
};

// IRPs are placed in a reserved range of address space, each at the next address never handed out
// before: a request's address is its generation. A completion through a stale pointer then always
// names a request that has ended, however many requests came since; the recent ones keep their full
// record (the graveyard) for a precise report. The memory of a chunk whose requests have all ended
// goes back to the system; the range is only walked again once it is used up (after hundreds of
// millions of requests), skipping every chunk that still holds a pending request.
class IrpArena {
public:
    IrpSlot* take() {
        std::lock_guard<std::mutex> lk(mu_);
        if (!base_) reserve();
        size_t skipped = 0;
        for (;;) {
            if (next_ == slots_) {
                next_ = 0;
                wrapped_ = true;
            }
            size_t i = next_;
            size_t chunk = i / kSlotsPerChunk;
            if (i % kSlotsPerChunk == 0) {
                if (chunk > 0 && chunk_live_[chunk - 1] == 0) release_chunk(chunk - 1);
                // Walking the range again: a chunk with a request of the last round still pending
                // is passed over whole.
                if (wrapped_ && chunk_live_[chunk] > 0) {
                    if (++skipped > chunk_live_.size()) throw std::bad_alloc();
                    next_ = (chunk + 1) * kSlotsPerChunk;
                    continue;
                }
            }
            ++next_;
            ++chunk_live_[chunk];
            auto* slot = (IrpSlot*)(base_ + i * kSlotSize);
            memset((void*)slot, 0, sizeof(IrpSlot));
            return slot;
        }
    }

    void give_back(IrpSlot* slot) {
        std::lock_guard<std::mutex> lk(mu_);
        size_t chunk = index_of(slot) / kSlotsPerChunk;
        // The chunk being handed out is released once the cursor has left it.
        if (--chunk_live_[chunk] == 0 && chunk != (next_ ? next_ - 1 : 0) / kSlotsPerChunk) release_chunk(chunk);
    }

    // Whether p is the IRP of a request the arena handed out before (pending or ended).
    bool handed_out(const void* p) {
        std::lock_guard<std::mutex> lk(mu_);
        if (!base_ || p < (const void*)base_ || p >= (const void*)(base_ + slots_ * kSlotSize)) return false;
        size_t off = (size_t)((const char*)p - base_);
        if (off % kSlotSize) return false;
        return wrapped_ || off / kSlotSize < next_;
    }

private:
    static constexpr size_t kSlotSize = (sizeof(IrpSlot) + 63) / 64 * 64;
    static constexpr size_t kChunkBytes = size_t(1) << 20;
    static constexpr size_t kSlotsPerChunk = kChunkBytes / kSlotSize;

    size_t index_of(const IrpSlot* slot) const { return (size_t)((const char*)slot - base_) / kSlotSize; }

    void reserve() {
        // As much as the process may map, from 64 GiB down.
        for (size_t bytes = size_t(64) << 30; bytes >= (size_t(64) << 20); bytes /= 4) {
            void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED) continue;
            base_ = (char*)p;
            size_t chunks = bytes / kChunkBytes;
            slots_ = chunks * kSlotsPerChunk;
            chunk_live_.assign(chunks, 0);
            return;
        }
        throw std::bad_alloc();
    }

    void release_chunk(size_t chunk) { madvise(base_ + chunk * kChunkBytes, kChunkBytes, MADV_DONTNEED); }

    std::mutex mu_;
    char* base_ = nullptr;
    size_t slots_ = 0;
    size_t next_ = 0;
    bool wrapped_ = false;
    std::vector<uint32_t> chunk_live_;
};

IrpArena& arena() {
    static IrpArena* a = new IrpArena;
    return *a;
}

struct IrpRec {
    IrpSlot* slot = arena().take();
    IRP& irp = slot->irp;
    IO_STACK_LOCATION& stack = slot->stack;
    bool completed = false;
    FileRec* file = nullptr;
    std::shared_ptr<user::Request::State> state;
    std::vector<uint8_t> system_buffer;
    void* user_out = nullptr;  // copy-back target of a buffered request
    ULONG user_out_len = 0;
    bool copy_back = false;

    IrpRec() = default;
    IrpRec(const IrpRec&) = delete;
    IrpRec& operator=(const IrpRec&) = delete;
    ~IrpRec() { arena().give_back(slot); }
};

struct DriverRec {
    DRIVER_OBJECT obj;  // first
    std::u16string name;
    std::set<std::u16string> foreign_links;  // there before the load: not the driver's to delete
    std::map<std::string, size_t> fault_hits_at_load;
};

struct Io {
    std::mutex mu;
    DriverRec* driver = nullptr;
    std::vector<DeviceRec*> devices;
    std::map<std::u16string, std::u16string> links;  // upper-cased link -> upper-cased device name
    AddressTable<IrpRec*> known;                     // by IRP address: pending and recently completed
    std::vector<IrpRec*> graveyard;                  // a ring once full; graveyard_next is its oldest
    size_t graveyard_next = 0;
    std::vector<std::vector<uint8_t>> spare_buffers;
    std::map<HANDLE, FileRec*> handles;
    ULONG_PTR next_handle = 0x40;
    // Objects that refused calls left behind stay (a callout whose unregister failed is still
    // registered): they are explained at the next unloads too, until Reset.
    std::map<std::string, size_t> refused_leftovers;
};

Io& I() {
    static Io* io = new Io;
    return *io;
}

std::u16string upper(std::u16string s) {
    for (auto& c : s)
        if (c >= u'a' && c <= u'z') c = (char16_t)(c - 32);
    return s;
}

const char* major_name(UCHAR major) {
    static const char* names[] = {"CREATE",
                                  "CREATE_NAMED_PIPE",
                                  "CLOSE",
                                  "READ",
                                  "WRITE",
                                  "QUERY_INFORMATION",
                                  "SET_INFORMATION",
                                  "QUERY_EA",
                                  "SET_EA",
                                  "FLUSH_BUFFERS",
                                  "QUERY_VOLUME_INFORMATION",
                                  "SET_VOLUME_INFORMATION",
                                  "DIRECTORY_CONTROL",
                                  "FILE_SYSTEM_CONTROL",
                                  "DEVICE_CONTROL",
                                  "INTERNAL_DEVICE_CONTROL",
                                  "SHUTDOWN",
                                  "LOCK_CONTROL",
                                  "CLEANUP",
                                  "CREATE_MAILSLOT",
                                  "QUERY_SECURITY",
                                  "SET_SECURITY",
                                  "POWER",
                                  "SYSTEM_CONTROL",
                                  "DEVICE_CHANGE",
                                  "QUERY_QUOTA",
                                  "SET_QUOTA",
                                  "PNP"};
    return major <= IRP_MJ_MAXIMUM_FUNCTION ? names[major] : "?";
}

// "dispatch routine for IRP_MJ_READ" and the like, made once rather than per request.
const char* dispatch_routine_name(UCHAR major) {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (unsigned m = 0; m <= 0xFF; ++m)
            v.push_back(strprintf("dispatch routine for IRP_MJ_%s", major_name((UCHAR)m)));
        return v;
    }();
    return names[major].c_str();
}

NTSTATUS default_dispatch(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

DeviceRec* find_device_locked(PDEVICE_OBJECT d) {
    for (DeviceRec* r : I().devices)
        if (&r->obj == d) return r;
    return nullptr;
}

// Device security from an SDDL string: which kinds of caller its allow entries admit.
bool parse_sddl(const std::u16string& sddl, DeviceRec* rec) {
    std::string s = narrow(sddl);
    if (s.rfind("D:", 0) != 0) return false;
    size_t pos = 2;
    while (pos < s.size() && s[pos] != '(') ++pos;  // flags such as P or AI
    rec->admit_privileged = rec->admit_everyone = false;
    while (pos < s.size()) {
        if (s[pos] != '(') return false;
        size_t end = s.find(')', pos);
        if (end == std::string::npos) return false;
        std::string ace = s.substr(pos + 1, end - pos - 1);
        std::vector<std::string> f;
        size_t b = 0;
        for (size_t i = 0; i <= ace.size(); ++i)
            if (i == ace.size() || ace[i] == ';') {
                f.push_back(ace.substr(b, i - b));
                b = i + 1;
            }
        if (f.size() != 6) return false;
        if (f[0] == "A") {
            const std::string& sid = f[5];
            if (sid == "SY" || sid == "BA")
                rec->admit_privileged = true;
            else if (sid == "WD" || sid == "AU" || sid == "BU" || sid == "IU")
                rec->admit_privileged = rec->admit_everyone = true;
        } else if (f[0] != "D") {
            return false;
        }
        pos = end + 1;
    }
    return true;
}

NTSTATUS create_device(PDRIVER_OBJECT driver, ULONG ext_size, PUNICODE_STRING name, DEVICE_TYPE type, ULONG chars,
                       BOOLEAN exclusive, const std::u16string* sddl, PDEVICE_OBJECT* out) {
    auto* rec = new DeviceRec{};
    if (sddl && !parse_sddl(*sddl, rec)) {
        delete rec;
        return STATUS_INVALID_PARAMETER;
    }
    rec->name = to_u16(name);
    rec->key = upper(rec->name);
    rec->exclusive = exclusive;
    std::lock_guard<std::mutex> lk(I().mu);
    if (!rec->key.empty())
        for (DeviceRec* d : I().devices)
            if (d->key == rec->key) {
                delete rec;
                return STATUS_OBJECT_NAME_COLLISION;
            }
    if (ext_size) rec->extension = calloc(1, ext_size);
    rec->obj.Type = 3;
    rec->obj.Size = sizeof(DEVICE_OBJECT);
    rec->obj.ReferenceCount = 0;
    rec->obj.DriverObject = driver;
    rec->obj.Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    rec->obj.Characteristics = chars;
    rec->obj.DeviceExtension = rec->extension;
    rec->obj.DeviceType = type;
    rec->obj.StackSize = 1;
    rec->obj.NextDevice = driver ? driver->DeviceObject : nullptr;
    if (driver) driver->DeviceObject = &rec->obj;
    I().devices.push_back(rec);
    *out = &rec->obj;
    return STATUS_SUCCESS;
}

void free_device(DeviceRec* rec) {
    free(rec->extension);
    delete rec;
}

// Gives r a zeroed system buffer of n bytes, reusing a released one.
void assign_system_buffer(IrpRec* r, size_t n) {
    {
        std::lock_guard<std::mutex> lk(I().mu);
        auto& spares = I().spare_buffers;
        if (!spares.empty()) {
            r->system_buffer = std::move(spares.back());
            spares.pop_back();
        }
    }
    r->system_buffer.assign(n, 0);
}

// A completed request's system buffer is the I/O manager's again, as on the platform: the IRP no
// longer points at it, so a late touch through the IRP faults instead of landing in a later request.
void release_system_buffer(IrpRec* r) {
    r->irp.AssociatedIrp.SystemBuffer = nullptr;
    std::lock_guard<std::mutex> lk(I().mu);
    auto& spares = I().spare_buffers;
    if (r->system_buffer.capacity() && spares.size() < kSpareBuffers) spares.push_back(std::move(r->system_buffer));
    r->system_buffer = {};
}

IrpRec* new_irp(FileRec* f, UCHAR major, UCHAR minor) {
    auto* r = new IrpRec;
    r->irp.Type = 6;
    r->irp.Size = sizeof(IRP);
    r->irp.IoStatus.Status = STATUS_SUCCESS;  // what dispatch routines see before they set it
    r->irp.IoStatus.Information = 0;
    r->irp.RequestorMode = UserMode;
    r->irp.StackCount = 1;
    r->irp.CurrentLocation = 1;
    r->irp.Tail.Overlay.CurrentStackLocation = &r->stack;
    r->irp.Tail.Overlay.OriginalFileObject = &f->obj;
    r->stack.MajorFunction = major;
    r->stack.MinorFunction = minor;
    r->stack.DeviceObject = &f->dev->obj;
    r->stack.FileObject = &f->obj;
    r->file = f;
    r->state = std::make_shared<user::Request::State>();
    KeInitializeEvent(&r->state->done, NotificationEvent, FALSE);
    return r;
}

void finish(IrpRec* r, NTSTATUS status, ULONG_PTR info) {
    if (r->copy_back && ((ULONG)status >> 30) != 3) {
        ULONG_PTR n = info;
        if (n > r->user_out_len) {
            violation(platform::Breach::Irp,
                      strprintf("IRP %p (%s) completed with Information %zu beyond its %u-byte buffer", (void*)&r->irp,
                                major_name(r->stack.MajorFunction), (size_t)info, r->user_out_len));
            n = r->user_out_len;
        }
        if (n) user::WriteMemory(r->user_out, r->system_buffer.data(), n);
    }
    release_system_buffer(r);
    r->state->complete(user::IoResult{status, info});
}

void send_close(FileRec* f);

// Hands the IRP to the driver on the calling thread and checks how the dispatch routine left it.
user::Request dispatch(IrpRec* r) {
    FileRec* f = r->file;
    DeviceRec* dev = f->dev;
    auto state = r->state;
    PDRIVER_DISPATCH fn;
    {
        std::lock_guard<std::mutex> lk(I().mu);
        if (dev->deleted || !I().driver) {
            delete r;
            state->complete(user::IoResult{STATUS_DELETE_PENDING, 0});
            return user::Request(state);
        }
        fn = I().driver->obj.MajorFunction[r->stack.MajorFunction];
        I().known.insert(&r->irp) = r;
        ++f->outstanding;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        violation(platform::Breach::Irql, strprintf("a user-mode request sent at IRQL %u", KeGetCurrentIrql()));
    NTSTATUS st;
    {
        DriverCallScope scope(dispatch_routine_name(r->stack.MajorFunction));
        st = fn ? fn(&dev->obj, &r->irp) : default_dispatch(&dev->obj, &r->irp);
    }
    bool completed;
    {
        std::lock_guard<std::mutex> lk(I().mu);
        completed = r->completed;  // r stays known (pending or in the graveyard) until Reset
    }
    if (st == STATUS_PENDING) {
        if (!completed && !(__atomic_load_n(&r->stack.Control, __ATOMIC_RELAXED) & SL_PENDING_RETURNED))
            violation(platform::Breach::Irp,
                      strprintf("dispatch routine for IRP_MJ_%s returned STATUS_PENDING without IoMarkIrpPending",
                                major_name(r->stack.MajorFunction)));
    } else if (!completed) {
        violation(platform::Breach::Irp,
                  strprintf("dispatch routine for IRP_MJ_%s returned 0x%08X without completing the IRP",
                            major_name(r->stack.MajorFunction), (unsigned)st));
        r->irp.IoStatus.Status = st;
        IofCompleteRequest(&r->irp, IO_NO_INCREMENT);
    }
    return user::Request(state);
}

void send_close(FileRec* f) {
    IrpRec* r = new_irp(f, IRP_MJ_CLOSE, 0);
    dispatch(r).Wait();
    std::lock_guard<std::mutex> lk(I().mu);
    DeviceRec* dev = f->dev;
    if (--dev->open_files == 0 && dev->deleted) free_device(dev);
    delete f;
}

FileRec* file_of(HANDLE h) {
    std::lock_guard<std::mutex> lk(I().mu);
    auto it = I().handles.find(h);
    return it == I().handles.end() ? nullptr : it->second;
}

user::Request immediate(NTSTATUS st) {
    auto s = std::make_shared<user::Request::State>();
    KeInitializeEvent(&s->done, NotificationEvent, TRUE);
    s->result = user::IoResult{st, 0};
    return user::Request(s);
}

}  // namespace

void reset_io() {
    std::lock_guard<std::mutex> lk(I().mu);
    Io& io = I();
    io.known.for_each([](const void*, IrpRec* r) { delete r; });
    io.known.clear();
    io.graveyard.clear();
    io.graveyard_next = 0;
    io.spare_buffers.clear();
    for (auto& [h, f] : io.handles) {
        (void)h;
        if (--f->handles == 0) delete f;
    }
    io.handles.clear();
    for (DeviceRec* d : io.devices) free_device(d);
    io.devices.clear();
    io.links.clear();
    io.refused_leftovers.clear();
    delete io.driver;
    io.driver = nullptr;
}

}  // namespace platform

using namespace platform;

const UNICODE_STRING SDDL_DEVOBJ_SYS_ALL_ADM_ALL = {(USHORT)(sizeof(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)") - 2),
                                                    (USHORT)sizeof(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)"),
                                                    (WCHAR*)u"D:P(A;;GA;;;SY)(A;;GA;;;BA)"};

VOID IoMarkIrpPending(PIRP Irp) {
    interleaving_point("irp.pending", Irp);
    __atomic_fetch_or(&IoGetCurrentIrpStackLocation(Irp)->Control, (UCHAR)SL_PENDING_RETURNED, __ATOMIC_RELAXED);
}

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    (void)PriorityBoost;
    require_irql_at_most(DISPATCH_LEVEL, "IofCompleteRequest");
    IrpRec* r;
    bool close_now = false;
    {
        std::lock_guard<std::mutex> lk(I().mu);
        IrpRec** known = I().known.find(Irp);
        if (!known) {
            if (arena().handed_out(Irp))
                violation(
                    platform::Breach::Irp,
                    strprintf("IRP %p completed twice: its request ended long ago (a stale IRP pointer)", (void*)Irp));
            else
                violation(platform::Breach::Irp,
                          strprintf("IofCompleteRequest of %p, which is not an IRP of the I/O manager", (void*)Irp));
            return;
        }
        r = *known;
        if (r->completed) {
            violation(platform::Breach::Irp,
                      strprintf("IRP %p (IRP_MJ_%s) completed twice", (void*)Irp, major_name(r->stack.MajorFunction)));
            return;
        }
        r->completed = true;
        FileRec* f = r->file;
        close_now = --f->outstanding == 0 && f->close_pending;
        // Once: the close request's own completion must not send another.
        if (close_now) f->close_pending = false;
        Io& io = I();
        if (io.graveyard.size() < kGraveyardSize) {
            io.graveyard.push_back(r);
        } else {
            IrpRec* old = io.graveyard[io.graveyard_next];
            io.graveyard[io.graveyard_next] = r;
            io.graveyard_next = (io.graveyard_next + 1) % kGraveyardSize;
            io.known.erase(&old->irp);
            delete old;
        }
    }
    finish(r, Irp->IoStatus.Status, Irp->IoStatus.Information);
    if (close_now) {
        FileRec* f = r->file;
        defer_passive([f] { send_close(f); });
    }
}

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    require_irql_at_most(PASSIVE_LEVEL, "IoCreateDevice");
    NTSTATUS status;
    if (fault_hit("IoCreateDevice", &status)) return status;
    return create_device(DriverObject, DeviceExtensionSize, DeviceName, DeviceType, DeviceCharacteristics, Exclusive,
                         nullptr, DeviceObject);
}

NTSTATUS IoCreateDeviceSecure(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                              DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                              PCUNICODE_STRING DefaultSDDLString, LPCGUID DeviceClassGuid,
                              PDEVICE_OBJECT* DeviceObject) {
    (void)DeviceClassGuid;
    require_irql_at_most(PASSIVE_LEVEL, "IoCreateDeviceSecure");
    NTSTATUS status;
    // The secure form is the same creation: a fault armed on the plain name reaches it too.
    if (fault_hit("IoCreateDeviceSecure", &status) || fault_hit("IoCreateDevice", &status)) return status;
    if (!DefaultSDDLString) return STATUS_INVALID_PARAMETER;
    std::u16string sddl = to_u16(DefaultSDDLString);
    return create_device(DriverObject, DeviceExtensionSize, DeviceName, DeviceType, DeviceCharacteristics, Exclusive,
                         &sddl, DeviceObject);
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    require_irql_at_most(PASSIVE_LEVEL, "IoDeleteDevice");
    std::lock_guard<std::mutex> lk(I().mu);
    Io& io = I();
    DeviceRec* rec = find_device_locked(DeviceObject);
    if (!rec) {
        violation(platform::Breach::Object,
                  strprintf("IoDeleteDevice of %p, which is not a device", (void*)DeviceObject));
        return;
    }
    io.devices.erase(std::find(io.devices.begin(), io.devices.end(), rec));
    if (PDRIVER_OBJECT drv = DeviceObject->DriverObject) {
        for (PDEVICE_OBJECT* p = &drv->DeviceObject; *p; p = &(*p)->NextDevice)
            if (*p == DeviceObject) {
                *p = DeviceObject->NextDevice;
                break;
            }
    }
    if (rec->open_files > 0) {
        rec->deleted = true;  // freed with its last file object
        rec->key.clear();
    } else {
        free_device(rec);
    }
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    require_irql_at_most(PASSIVE_LEVEL, "IoCreateSymbolicLink");
    NTSTATUS status;
    if (fault_hit("IoCreateSymbolicLink", &status)) return status;
    if (!SymbolicLinkName || !DeviceName || !SymbolicLinkName->Length) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard<std::mutex> lk(I().mu);
    std::u16string key = upper(to_u16(SymbolicLinkName));
    if (I().links.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    I().links[key] = upper(to_u16(DeviceName));
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    require_irql_at_most(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
    if (!SymbolicLinkName) return STATUS_OBJECT_NAME_INVALID;
    std::lock_guard<std::mutex> lk(I().mu);
    return I().links.erase(upper(to_u16(SymbolicLinkName))) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---------------------------------------------------------------------------------------------------
// Driver load and unload.
namespace platform::testing {

NTSTATUS LoadDriver(DRIVER_INITIALIZE* entry, const std::u16string& registry_path) {
    DriverRec* drv;
    {
        std::lock_guard<std::mutex> lk(I().mu);
        if (I().driver) {
            violation(platform::Breach::Unload, "LoadDriver while a driver is loaded");
            return STATUS_OBJECT_NAME_COLLISION;
        }
        drv = new DriverRec{};
        drv->name = u"\\Driver\\mirlts";
        drv->obj.Type = 4;
        drv->obj.Size = sizeof(DRIVER_OBJECT);
        drv->obj.DriverName =
            UNICODE_STRING{(USHORT)(drv->name.size() * 2), (USHORT)(drv->name.size() * 2 + 2), drv->name.data()};
        drv->obj.DriverInit = entry;
        for (auto& f : drv->obj.MajorFunction) f = default_dispatch;
        for (auto& [link, target] : I().links) drv->foreign_links.insert(link);
        drv->fault_hits_at_load = fault_hits_snapshot();
        I().driver = drv;
    }
    std::u16string path = registry_path.empty()
                              ? std::u16string(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\mirlts")
                              : registry_path;
    UNICODE_STRING reg{(USHORT)(path.size() * 2), (USHORT)(path.size() * 2 + 2), path.data()};
    KIRQL old = set_irql_raw(PASSIVE_LEVEL);
    NTSTATUS st;
    {
        DriverCallScope scope("DriverEntry");
        st = entry(&drv->obj, &reg);
    }
    set_irql_raw(old);
    {
        std::lock_guard<std::mutex> lk(I().mu);
        for (PDEVICE_OBJECT d = drv->obj.DeviceObject; d; d = d->NextDevice) d->Flags &= ~(ULONG)DO_DEVICE_INITIALIZING;
    }
    if (!NT_SUCCESS(st)) {
        drv->obj.DriverUnload = nullptr;  // a failed entry has cleaned up after itself
        UnloadDriver();
    }
    return st;
}

PDRIVER_OBJECT LoadedDriver() {
    std::lock_guard<std::mutex> lk(I().mu);
    return I().driver ? &I().driver->obj : nullptr;
}

UnloadReport UnloadDriver() {
    UnloadReport rep;
    DriverRec* drv;
    {
        std::lock_guard<std::mutex> lk(I().mu);
        drv = I().driver;
    }
    if (!drv) {
        rep.problems.push_back("UnloadDriver without a loaded driver");
        violation(platform::Breach::Unload, rep.problems.back());
        return rep;
    }
    WaitIdle();
    if (drv->obj.DriverUnload) {
        KIRQL old = set_irql_raw(PASSIVE_LEVEL);
        {
            DriverCallScope scope("DriverUnload");
            drv->obj.DriverUnload(&drv->obj);
        }
        set_irql_raw(old);
        WaitIdle();
    }
    {
        std::lock_guard<std::mutex> lk(I().mu);
        Io& io = I();
        io.known.for_each([&](const void* irp, IrpRec* r) {
            if (r->completed) return;
            ++rep.pending_irps;
            rep.problems.push_back(
                strprintf("IRP %p (IRP_MJ_%s) still pending after unload", irp, major_name(r->stack.MajorFunction)));
        });
        for (DeviceRec* d : io.devices) {
            rep.problems.push_back("device \"" + narrow(d->name) + "\" not deleted at unload");
            d->deleted = true;
        }
        for (DeviceRec* d : io.devices)
            if (d->open_files == 0) free_device(d);
        io.devices.clear();
        for (auto it = io.links.begin(); it != io.links.end();) {
            if (drv->foreign_links.count(it->first)) {
                ++it;
                continue;
            }
            rep.problems.push_back("symbolic link \"" + narrow(it->first) + "\" not deleted at unload");
            it = io.links.erase(it);
        }
        io.driver = nullptr;
    }
    for (auto& [tag, use] : PoolByTag()) rep.pool[tag] = {use.count, use.bytes};
    for (auto& p : pool_leaks()) rep.problems.push_back(p);
    for (auto& p : pool_poison_findings()) rep.problems.push_back(p);
    for (auto& p : object_leaks()) rep.problems.push_back(p);
    // A leftover whose removal an armed fault refused while the driver was loaded (its teardown may
    // run before the unload) is listed apart, as many of each kind as calls were refused.
    std::map<std::string, size_t> refused = fault_hits_snapshot();
    for (auto& [name, n] : drv->fault_hits_at_load) refused[name] -= n;
    std::map<std::string, size_t> still_left;
    {
        std::lock_guard<std::mutex> lk(I().mu);
        for (auto& [name, n] : I().refused_leftovers) refused[name] += n;
    }
    for (auto& l : run_unload_checks()) {
        size_t* left = l.removed_by ? &refused[l.removed_by] : nullptr;
        if (left && *left >= l.count) {
            *left -= l.count;
            still_left[l.removed_by] += l.count;
            rep.refused.push_back(l.text + " (" + l.removed_by + " was refused by an armed fault)");
        } else {
            rep.problems.push_back(l.text);
        }
    }
    {
        std::lock_guard<std::mutex> lk(I().mu);
        I().refused_leftovers = std::move(still_left);
    }
    if (size_t n = LivePlatformThreads())
        rep.problems.push_back(strprintf("%zu platform thread(s) alive after unload", n));
    for (const std::string& p : rep.problems) violation(platform::Breach::Unload, p);
    delete drv;
    return rep;
}

std::vector<std::u16string> DeviceNames() {
    std::lock_guard<std::mutex> lk(I().mu);
    std::vector<std::u16string> out;
    for (DeviceRec* d : I().devices) out.push_back(d->name);
    return out;
}

std::vector<std::u16string> SymbolicLinks() {
    std::lock_guard<std::mutex> lk(I().mu);
    std::vector<std::u16string> out;
    for (auto& [link, target] : I().links) {
        (void)target;
        out.push_back(link);
    }
    return out;
}

size_t PendingIrps() {
    std::lock_guard<std::mutex> lk(I().mu);
    size_t n = 0;
    I().known.for_each([&](const void*, IrpRec* r) { n += !r->completed; });
    return n;
}

}  // namespace platform::testing

// ---------------------------------------------------------------------------------------------------
// The user-mode side.
namespace platform::user {

bool Request::Done() const { return state_ && KeReadStateEvent(&state_->done) != 0; }

IoResult Request::Result() const {
    if (!Done()) return IoResult{};
    return state_->result;
}

IoResult Request::Wait(LONGLONG timeout100ns) const {
    if (!state_) return IoResult{STATUS_INVALID_HANDLE, 0};
    LARGE_INTEGER t;
    t.QuadPart = -timeout100ns;
    KeWaitForSingleObject(&state_->done, UserRequest, UserMode, FALSE, timeout100ns < 0 ? nullptr : &t);
    return Result();
}

void Request::OnDone(std::function<void()> fn) const {
    if (!state_) return;
    {
        std::lock_guard<std::mutex> lk(state_->hook_mu);
        if (!Done()) {
            state_->on_done = std::move(fn);
            return;
        }
    }
    fn();
}

NTSTATUS OpenDevice(const std::string& path, bool privileged, HANDLE* handle) {
    *handle = nullptr;
    std::string name;
    if (path.rfind("\\\\.\\", 0) == 0)
        name = path.substr(4);
    else if (path.rfind("\\??\\", 0) == 0)
        name = path.substr(4);
    else
        return STATUS_OBJECT_NAME_INVALID;
    if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
    std::u16string key = u"\\??\\";
    for (char c : name) key += (char16_t)(unsigned char)c;
    key = upper(key);
    FileRec* f;
    {
        std::lock_guard<std::mutex> lk(I().mu);
        Io& io = I();
        auto link = io.links.find(key);
        if (link == io.links.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
        DeviceRec* dev = nullptr;
        for (DeviceRec* d : io.devices)
            if (d->key == link->second) dev = d;
        if (!dev || !io.driver) return STATUS_OBJECT_NAME_NOT_FOUND;
        if (!(privileged ? dev->admit_privileged : dev->admit_everyone)) return STATUS_ACCESS_DENIED;
        if (dev->exclusive && dev->open_files > 0) return STATUS_ACCESS_DENIED;
        f = new FileRec{};
        f->obj.Type = 5;
        f->obj.Size = sizeof(FILE_OBJECT);
        f->obj.DeviceObject = &dev->obj;
        f->dev = dev;
        ++dev->open_files;
    }
    IoResult res = dispatch(new_irp(f, IRP_MJ_CREATE, 0)).Wait();
    std::lock_guard<std::mutex> lk(I().mu);
    if (!NT_SUCCESS(res.status)) {
        DeviceRec* dev = f->dev;
        if (--dev->open_files == 0 && dev->deleted) free_device(dev);
        delete f;
        return res.status;
    }
    HANDLE h = (HANDLE)I().next_handle;
    I().next_handle += 4;
    f->handles = 1;
    I().handles[h] = f;
    *handle = h;
    return res.status;
}

NTSTATUS CloseHandle(HANDLE handle) {
    FileRec* f;
    {
        std::lock_guard<std::mutex> lk(I().mu);
        auto it = I().handles.find(handle);
        if (it == I().handles.end()) return STATUS_INVALID_HANDLE;
        f = it->second;
        I().handles.erase(it);
        if (--f->handles > 0) return STATUS_SUCCESS;
    }
    dispatch(new_irp(f, IRP_MJ_CLEANUP, 0)).Wait();
    {
        std::lock_guard<std::mutex> lk(I().mu);
        if (f->outstanding > 0) {
            f->close_pending = true;  // the last completion sends the close
            return STATUS_SUCCESS;
        }
    }
    send_close(f);
    return STATUS_SUCCESS;
}

PFILE_OBJECT FileObjectOf(HANDLE handle) {
    FileRec* f = file_of(handle);
    return f ? &f->obj : nullptr;
}

IoResult DeviceIoControl(HANDLE handle, ULONG code, void* in, ULONG in_len, void* out, ULONG out_len) {
    FileRec* f = file_of(handle);
    if (!f) return IoResult{STATUS_INVALID_HANDLE, 0};
    IrpRec* r = new_irp(f, IRP_MJ_DEVICE_CONTROL, 0);
    r->stack.Parameters.DeviceIoControl.IoControlCode = code;
    r->stack.Parameters.DeviceIoControl.InputBufferLength = in_len;
    r->stack.Parameters.DeviceIoControl.OutputBufferLength = out_len;
    if (METHOD_FROM_CTL_CODE(code) == METHOD_NEITHER) {
        r->stack.Parameters.DeviceIoControl.Type3InputBuffer = in;
        r->irp.UserBuffer = out;
    } else {
        // No memory descriptor lists here: the direct methods are served like METHOD_BUFFERED.
        // Both user ranges are checked before the system buffer exists, so a bogus length costs nothing.
        if ((in_len && !(in && IsUserRange(in, in_len))) || (out_len && !(out && IsUserRange(out, out_len)))) {
            delete r;
            return IoResult{STATUS_ACCESS_VIOLATION, 0};
        }
        assign_system_buffer(r, std::max(in_len, out_len));
        if (in_len && !ReadMemory(in, r->system_buffer.data(), in_len)) {
            delete r;
            return IoResult{STATUS_ACCESS_VIOLATION, 0};
        }
        r->irp.AssociatedIrp.SystemBuffer = r->system_buffer.empty() ? nullptr : r->system_buffer.data();
        r->irp.UserBuffer = out;
        r->user_out = out;
        r->user_out_len = out_len;
        r->copy_back = out_len > 0;
    }
    return dispatch(r).Wait();
}

IoResult DeviceIoControlBytes(HANDLE handle, ULONG code, const std::vector<uint8_t>& in, ULONG out_len, bool out_null,
                              std::vector<uint8_t>* out) {
    void* in_block = in.empty() ? nullptr : Alloc(in.size());
    if (in_block) WriteMemory(in_block, in.data(), in.size());
    void* out_block = out_null ? nullptr : Alloc(out_len);
    IoResult res = DeviceIoControl(handle, code, in_block, (ULONG)in.size(), out_block, out_len);
    if (out) {
        out->assign(out_null ? 0 : out_len, 0);
        if (out_block && out_len) ReadMemory(out_block, out->data(), out_len);
    }
    if (in_block) Free(in_block);
    if (out_block) Free(out_block);
    return res;
}

Request ReadAsync(HANDLE handle, void* buffer, ULONG length) {
    FileRec* f = file_of(handle);
    if (!f) return immediate(STATUS_INVALID_HANDLE);
    if (length && !(buffer && IsUserRange(buffer, length))) return immediate(STATUS_ACCESS_VIOLATION);
    IrpRec* r = new_irp(f, IRP_MJ_READ, 0);
    r->stack.Parameters.Read.Length = length;
    r->irp.UserBuffer = buffer;
    if (f->dev->obj.Flags & DO_BUFFERED_IO) {
        assign_system_buffer(r, length);
        r->irp.AssociatedIrp.SystemBuffer = length ? r->system_buffer.data() : nullptr;
        r->user_out = buffer;
        r->user_out_len = length;
        r->copy_back = length > 0;
    }
    return dispatch(r);
}

IoResult Read(HANDLE handle, void* buffer, ULONG length) { return ReadAsync(handle, buffer, length).Wait(); }

IoResult SendRequest(HANDLE handle, UCHAR major, UCHAR minor) {
    FileRec* f = file_of(handle);
    if (!f) return IoResult{STATUS_INVALID_HANDLE, 0};
    if (major > IRP_MJ_MAXIMUM_FUNCTION) return IoResult{STATUS_INVALID_PARAMETER, 0};
    return dispatch(new_irp(f, major, minor)).Wait();
}

}  // namespace platform::user
