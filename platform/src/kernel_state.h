// Shared internals of the kernel services, I/O manager and user side (not used by the engine).
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internal.h"
#include "platform/io.h"

namespace platform {

// printf into a std::string with the host's conventions (for messages of the stand-in itself).
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The platform's DbgPrint formatting, from a va_list.
std::string format_debug(const char* fmt, va_list ap);

std::u16string to_u16(PCUNICODE_STRING s);

// Sets the calling thread's IRQL without the raise/lower checks (stand-in internal).
KIRQL set_irql_raw(KIRQL irql);

// Reference-counted objects (threads, processes) and kernel handles.
enum class ObjKind { Thread, Process };
void object_register(void* obj, ObjKind kind, long refs, void (*destroy)(void*));
// Driver references are counted apart, for the leak checks. False for an unknown object.
bool object_ref(void* obj, bool by_driver);
LONG_PTR object_deref(void* obj, bool by_driver);
HANDLE handle_create(void* obj);
NTSTATUS handle_close(HANDLE h);

// Kernel handles and object references still held, for the unload checks.
std::vector<std::string> object_leaks();

// User address space: whether [p, p + size) lies inside one live block.
bool user_range_ok(const void* p, size_t size);

// Whether any fault is armed (cheap; lets callers skip building fault names).
bool faults_armed();

// Resets of each area, called by testing::Reset.
void reset_sched();
void reset_pool();
void reset_debug();
void reset_objects();
void reset_faults();
void reset_io();
void reset_user();
void reset_verifier();
void run_reset_hooks();
std::vector<Leftover> run_unload_checks();
// How many calls of each name the armed faults have failed so far.
std::map<std::string, size_t> fault_hits_snapshot();

// Pool findings after unload (one text per tag still holding blocks).
std::vector<std::string> pool_leaks();
// Quarantined pool blocks written after they were freed (each reported once).
std::vector<std::string> pool_poison_findings();

}  // namespace platform
