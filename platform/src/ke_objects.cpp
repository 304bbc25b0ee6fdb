// Object references, kernel handles and processes.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kernel_state.h"
#include "platform/testing.h"

// The process object: an opaque block whose image-name slots point at the full name.
struct _EPROCESS {
    // Fields in the block are written and read as raw bytes at fixed offsets with memcpy, so no
    // slot has to be aligned for its own type.
    alignas(16) unsigned char block[EPROCESS_OBJECT_SIZE];
};

namespace platform {
namespace {

constexpr size_t kShortNameOffset = 0x5A0;
constexpr size_t kPidOffset = 0x08;
// Each of these offsets gets the same pointer to the object's UNICODE_STRING, see make_process.
constexpr size_t kNameSlots[] = EPROCESS_IMAGE_NAME_OFFSETS;
// The short name takes 15 characters and a terminating zero.
static_assert(kShortNameOffset + 16 <= EPROCESS_OBJECT_SIZE);

// refs is the total and includes driver_refs; the object is destroyed when refs reaches zero. A
// listed process that the driver has looked up once has refs 2 (the list and the driver) and
// driver_refs 1.
struct ObjInfo {
    ObjKind kind;
    long refs;
    long driver_refs;
    void (*destroy)(void*);
};

// The object table is keyed by the ProcessObj address, while the driver hands back the PEPROCESS
// it was given. Both find the same entry only as long as eprocess stays the first member.
struct ProcessObj {
    _EPROCESS eprocess;  // first: the driver sees its address
    ULONG_PTR pid = 0;
    std::u16string full_name;
    // Buffer points into full_name and the block points at this member, so a ProcessObj must not
    // be copied or moved, nor full_name changed, once it is built.
    UNICODE_STRING name_string{};
    std::optional<testing::ProcessRecord> sourced;  // set when the process source gave it
};

// One lock guards all the tables. Each entry in processes owns one reference to its object, which
// is dropped when the entry goes. The mutex is not recursive, so code holding it must not call
// object_register, object_ref or object_deref.
struct Objects {
    std::mutex mu;
    std::unordered_map<void*, ObjInfo> objects;
    std::map<ULONG_PTR, ProcessObj*> processes;
    std::map<HANDLE, void*> handles;
    // Only ever grows, and reset_objects does not rewind it, so a handle kept from before a reset
    // does not match a newer one.
    ULONG_PTR next_handle = 0x1000;
    testing::ProcessSource source;
};

// Allocated on first use and never freed, so it stays usable while other statics are being
// destroyed.
Objects& O() {
    static Objects* o = new Objects;
    return *o;
}

void destroy_process(void* obj) { delete (ProcessObj*)obj; }

// Builds an object that is neither registered nor listed yet: the caller owns it and may still
// delete it directly. No lock is needed.
ProcessObj* make_process(ULONG_PTR pid, const std::optional<std::u16string>& full_image_name,
                         const std::string& short_name) {
    auto* p = new ProcessObj;
    memset(p->eprocess.block, 0, sizeof(p->eprocess.block));
    p->pid = pid;
    memcpy(p->eprocess.block + kPidOffset, &pid, sizeof(pid));
    // Copies at most 15 bytes into the zeroed block, so the name stays terminated: of a
    // 20-character name the first 15 are kept and the 16th byte remains zero.
    memcpy(p->eprocess.block + kShortNameOffset, short_name.data(), std::min<size_t>(short_name.size(), 15));
    UNICODE_STRING* name = nullptr;
    if (full_image_name) {
        p->full_name = *full_image_name;
        // Lengths are in bytes, and only MaximumLength counts the terminator: a three-character
        // name gives Length 6 and MaximumLength 8.
        p->name_string.Length = (USHORT)(p->full_name.size() * 2);
        p->name_string.MaximumLength = (USHORT)(p->full_name.size() * 2 + 2);
        p->name_string.Buffer = p->full_name.data();
        name = &p->name_string;
    }
    // Without a full name, a null pointer is stored in every slot.
    for (size_t off : kNameSlots) memcpy(p->eprocess.block + off, &name, sizeof(name));
    return p;
}

// Takes a driver reference on a listed process. The caller holds O().mu.
PEPROCESS reference_listed(ProcessObj* p) {
    // The result of find is not tested: the list's own reference keeps the entry in the table for
    // as long as the process is listed.
    auto obj = O().objects.find(p);
    ++obj->second.refs;
    ++obj->second.driver_refs;
    return &p->eprocess;
}

// Unlists `pid` when `pred` holds for its object; the list's reference is returned for dropping
// after O().mu is released. The caller holds O().mu.
template <class Pred>
ProcessObj* unlist_locked(ULONG_PTR pid, Pred pred) {
    // Returns null, and changes nothing, when the pid is not listed or pred rejects its object.
    auto it = O().processes.find(pid);
    if (it == O().processes.end() || !pred(*it->second)) return nullptr;
    ProcessObj* p = it->second;
    O().processes.erase(it);
    return p;
}

// A lookup the added processes did not answer: the source's answer, as a listed object.
NTSTATUS lookup_from_source(ULONG_PTR pid, const testing::ProcessSource& source, PEPROCESS* Process) {
    auto is_sourced = [](const ProcessObj& p) { return p.sourced.has_value(); };
    // The source is a supplied callback, so it runs without O().mu; one that adds or removes
    // processes would deadlock otherwise.
    std::optional<testing::ProcessRecord> record = source(pid);
    ProcessObj* fresh = record ? make_process(pid, record->full_image_name, record->short_name) : nullptr;
    if (fresh) fresh->sourced = record;
    ProcessObj* old = nullptr;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    {
        std::lock_guard<std::mutex> lk(O().mu);
        // The list may have changed while the source ran, so the pid is looked up again under the
        // lock.
        auto it = O().processes.find(pid);
        if (it != O().processes.end() && (!it->second->sourced || it->second->sourced == record)) {
            // Added meanwhile, or the same answer as before: the listed object stands.
            if (record) {
                *Process = reference_listed(it->second);
                status = STATUS_SUCCESS;
            }
        } else {
            // Reached when the pid is unlisted, or its sourced object no longer matches the
            // answer. An old object goes off the list but lives on while the driver holds
            // references to it. If the source now knows no such process, nothing replaces it and
            // the lookup fails.
            old = unlist_locked(pid, is_sourced);
            if (fresh) {
                // Written straight into the table because object_register would take the lock
                // again. The 1 is the list's reference; reference_listed then makes it refs 2,
                // driver_refs 1.
                O().objects[fresh] = ObjInfo{ObjKind::Process, 1, 0, destroy_process};
                O().processes[pid] = fresh;
                *Process = reference_listed(fresh);
                // The list owns the object now, so the delete below must not see it.
                fresh = nullptr;
                status = STATUS_SUCCESS;
            }
        }
    }
    // Frees an object that was built but not needed; it was never registered, so a plain delete is
    // enough.
    delete fresh;
    // Drops the list's reference here because object_deref takes O().mu itself.
    if (old) object_deref(old, false);
    return status;
}

// The caller holds O().mu; the destroy runs after it is released.
void (*deref_locked(void* obj, bool by_driver, LONG_PTR* left))(void*) {
    // Returns the destroy function when the last reference went, otherwise null, and sets *left on
    // each path.
    Objects& o = O();
    auto it = o.objects.find(obj);
    if (it == o.objects.end()) {
        violation(platform::Breach::Object, strprintf("ObfDereferenceObject on %p, which is not a live object", obj));
        *left = -1;
        return nullptr;
    }
    // A driver may drop only references it took. With refs 1 and driver_refs 0 the remaining
    // reference belongs to the list or a handle, so the call is reported and both counts stay as
    // they are.
    if (by_driver) {
        if (it->second.driver_refs == 0) {
            violation(platform::Breach::Object,
                      strprintf("ObfDereferenceObject on %p drops a reference the driver never took", obj));
            *left = it->second.refs;
            return nullptr;
        }
        --it->second.driver_refs;
    }
    *left = --it->second.refs;
    if (*left > 0) return nullptr;
    // Copied out first, as erase invalidates the iterator. The entry goes before the memory is
    // freed, so no lookup can find a dying object.
    auto destroy = it->second.destroy;
    o.objects.erase(it);
    return destroy;
}

}  // namespace

// The initial references count as the platform's own, not the driver's, so they do not show up as
// leaks.
void object_register(void* obj, ObjKind kind, long refs, void (*destroy)(void*)) {
    std::lock_guard<std::mutex> lk(O().mu);
    O().objects[obj] = ObjInfo{kind, refs, 0, destroy};
}

bool object_ref(void* obj, bool by_driver) {
    std::lock_guard<std::mutex> lk(O().mu);
    auto it = O().objects.find(obj);
    if (it == O().objects.end()) return false;
    ++it->second.refs;
    if (by_driver) ++it->second.driver_refs;
    return true;
}

LONG_PTR object_deref(void* obj, bool by_driver) {
    LONG_PTR left;
    void (*destroy)(void*);
    {
        std::lock_guard<std::mutex> lk(O().mu);
        destroy = deref_locked(obj, by_driver, &left);
    }
    // Runs without the lock, so a destroy function may itself use the object calls.
    if (destroy) destroy(obj);
    return left;
}

HANDLE handle_create(void* obj) {
    std::lock_guard<std::mutex> lk(O().mu);
    Objects& o = O();
    HANDLE h = (HANDLE)o.next_handle;
    o.next_handle += 4;
    o.handles[h] = obj;
    auto it = o.objects.find(obj);
    // The handle owns a reference that is not a driver reference: an unclosed handle is reported
    // by object_leaks as a handle, not as an object reference.
    if (it != o.objects.end()) ++it->second.refs;
    return h;
}

NTSTATUS handle_close(HANDLE h) {
    void* obj;
    {
        std::lock_guard<std::mutex> lk(O().mu);
        auto it = O().handles.find(h);
        if (it == O().handles.end()) return STATUS_INVALID_HANDLE;
        obj = it->second;
        // Erased under the lock before the reference is dropped, so of two threads closing the
        // same handle only one gets to drop it.
        O().handles.erase(it);
    }
    object_deref(obj, false);
    return STATUS_SUCCESS;
}

std::vector<std::string> object_leaks() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lk(O().mu);
    Objects& o = O();
    if (!o.handles.empty()) out.push_back(strprintf("%zu kernel handle(s) not closed", o.handles.size()));
    // Only driver references count here; those of the process list and of handles are left out.
    for (auto& [obj, info] : o.objects)
        if (info.driver_refs > 0)
            out.push_back(strprintf("%s object %p: %ld reference(s) not dropped",
                                    info.kind == ObjKind::Thread ? "thread" : "process", obj, info.driver_refs));
    return out;
}

void reset_objects() {
    std::vector<ProcessObj*> gone;
    {
        std::lock_guard<std::mutex> lk(O().mu);
        Objects& o = O();
        o.handles.clear();
        for (auto& [pid, p] : o.processes) {
            (void)pid;
            auto it = o.objects.find(p);
            if (it != o.objects.end() && it->second.driver_refs == 0) {
                // The entry is removed whatever its refs says, because the list and the handles
                // are being emptied in this same pass.
                o.objects.erase(it);
                gone.push_back(p);
            } else if (it != o.objects.end()) {
                // Cannot reach zero, as refs still includes the driver's references. The driver's
                // last ObfDereferenceObject then destroys the object.
                --it->second.refs;  // leaked by the driver: leave the object to its holder
            }
        }
        o.processes.clear();
        o.source = nullptr;
    }
    // Deleted directly: the table entries are gone, so object_deref would report these as not
    // live.
    for (ProcessObj* p : gone) delete p;
}

}  // namespace platform

// The type is just a unique address to compare with. Both variables are static because the pointer
// outlives the lambda.
POBJECT_TYPE* PsThreadType = [] {
    static int tag;
    static POBJECT_TYPE type = (POBJECT_TYPE)&tag;
    return &type;
}();

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
    (void)DesiredAccess;
    (void)AccessMode;
    (void)HandleInformation;
    using namespace platform;
    require_irql_at_most(PASSIVE_LEVEL, "ObReferenceObjectByHandle");
    NTSTATUS status;
    if (fault_hit("ObReferenceObjectByHandle", &status)) return status;
    std::lock_guard<std::mutex> lk(O().mu);
    auto it = O().handles.find(Handle);
    if (it == O().handles.end()) return STATUS_INVALID_HANDLE;
    // The table lookup comes before the type checks because the object's kind is stored there. A
    // null ObjectType accepts an object of any kind; otherwise both the type asked for and the
    // object must be a thread.
    auto obj = O().objects.find(it->second);
    if (obj == O().objects.end()) return STATUS_INVALID_HANDLE;
    if (ObjectType && ObjectType != *PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
    if (ObjectType && obj->second.kind != ObjKind::Thread) return STATUS_OBJECT_TYPE_MISMATCH;
    // The new reference is separate from the handle's: an object held by its handle alone goes
    // from refs 1 to 2, and survives ZwClose with 1.
    ++obj->second.refs;
    ++obj->second.driver_refs;
    *Object = it->second;
    return STATUS_SUCCESS;
}

// Returns the total left, the list's and handles' references included, or -1 for an unknown
// object.
LONG_PTR ObfDereferenceObject(PVOID Object) {
    platform::require_irql_at_most(DISPATCH_LEVEL, "ObfDereferenceObject");
    return platform::object_deref(Object, true);
}

LONG_PTR ObfReferenceObject(PVOID Object) {
    platform::require_irql_at_most(DISPATCH_LEVEL, "ObfReferenceObject");
    if (!platform::object_ref(Object, true)) {
        platform::violation(platform::Breach::Object,
                            platform::strprintf("ObfReferenceObject on %p, which is not a live object", Object));
        return 0;
    }
    // Signals success only; it is not the reference count.
    return 1;
}

NTSTATUS ZwClose(HANDLE Handle) {
    platform::require_irql_at_most(PASSIVE_LEVEL, "ZwClose");
    NTSTATUS status = platform::handle_close(Handle);
    if (status == STATUS_INVALID_HANDLE)
        platform::violation(platform::Breach::Object,
                            platform::strprintf("ZwClose of %p, which is not an open kernel handle", Handle));
    return status;
}

NTSTATUS PsLookupProcessByProcessId(HANDLE ProcessId, PEPROCESS* Process) {
    using namespace platform;
    require_irql_at_most(APC_LEVEL, "PsLookupProcessByProcessId");
    NTSTATUS status;
    if (fault_hit("PsLookupProcessByProcessId", &status)) return status;
    // Copied under the lock so that it can be called after the lock is released, even if
    // SetProcessSource replaces it meanwhile.
    platform::testing::ProcessSource source;
    {
        std::lock_guard<std::mutex> lk(O().mu);
        auto it = O().processes.find((ULONG_PTR)ProcessId);
        // Only processes given by AddProcess are answered from the list. Sourced ones ask the
        // source on every lookup, so that a changed answer is noticed.
        if (it != O().processes.end() && !it->second->sourced) {
            *Process = reference_listed(it->second);
            return STATUS_SUCCESS;
        }
        source = O().source;
    }
    if (!source) return STATUS_INVALID_PARAMETER;
    return lookup_from_source((ULONG_PTR)ProcessId, source, Process);
}

// Points into the object itself, so the name is valid only while the object is referenced.
PUCHAR PsGetProcessImageFileName(PEPROCESS Process) { return Process->block + platform::kShortNameOffset; }

HANDLE PsGetProcessId(PEPROCESS Process) {
    HANDLE pid;
    memcpy(&pid, Process->block + platform::kPidOffset, sizeof(pid));
    return pid;
}

HANDLE PsGetCurrentProcessId() { return (HANDLE)(ULONG_PTR)4; }

namespace platform::testing {

void AddProcess(ULONG_PTR pid, std::optional<std::u16string> full_image_name, const std::string& short_name) {
    ProcessObj* p = make_process(pid, full_image_name, short_name);
    // Drops an earlier process with this pid. Merely overwriting its list entry would lose the
    // reference that the entry owned.
    RemoveProcess(pid);
    // Must come before the listing: reference_listed expects every listed process to be in the
    // object table.
    object_register(p, ObjKind::Process, 1, destroy_process);
    std::lock_guard<std::mutex> lk(O().mu);
    O().processes[pid] = p;
}

void RemoveProcess(ULONG_PTR pid) {
    ProcessObj* p;
    {
        std::lock_guard<std::mutex> lk(O().mu);
        auto it = O().processes.find(pid);
        if (it == O().processes.end()) return;
        p = it->second;
        O().processes.erase(it);
    }
    // Only the list's reference goes. A process the driver still references stays readable, but
    // new lookups no longer find it here.
    object_deref(p, false);
}

void SetProcessSource(ProcessSource source) {
    std::vector<ProcessObj*> gone;
    {
        std::lock_guard<std::mutex> lk(O().mu);
        O().source = std::move(source);
        // With a new source, the objects of the previous one stay listed; lookup_from_source
        // compares and replaces them pid by pid. Only clearing the source unlists them all,
        // leaving the added processes in place.
        if (O().source) return;
        for (auto it = O().processes.begin(); it != O().processes.end();) {
            if (it->second->sourced) {
                gone.push_back(it->second);
                it = O().processes.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (ProcessObj* p : gone) object_deref(p, false);
}

size_t ProcessReferences() {
    std::lock_guard<std::mutex> lk(O().mu);
    size_t n = 0;
    // Sums references, not objects: two lookups of one process count as 2.
    for (auto& [obj, info] : O().objects)
        if (info.kind == ObjKind::Process) n += (size_t)info.driver_refs;
    return n;
}

}  // namespace platform::testing
