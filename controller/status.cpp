/*
 * Turns 32-bit driver status values into text for messages and exceptions. One fixed table pairs
 * each known value with its symbolic name and a short meaning, and a single private lookup serves
 * every function that needs it. A value outside the table is no error: name and meaning come back
 * as empty strings, and the full description falls back to the hex number. The exceptions build
 * their message from that description unless the caller supplies its own wording.
 */
#include "controller/status.h"

#include <cstdio>

namespace mirlts::ctl {

namespace {

struct StatusText {
    uint32_t value;
    const char* name;
    const char* meaning;
};

// Searched from the top, so the order is free, but a repeated value would only ever show its first
// entry.
const StatusText kStatuses[] = {
    {0x00000000u, "STATUS_SUCCESS", "the request succeeded"},
    {0x00000102u, "STATUS_TIMEOUT", "the wait timed out"},
    {0x00000103u, "STATUS_PENDING", "the request is still in progress"},
    {0x80000005u, "STATUS_BUFFER_OVERFLOW", "the data did not fit into the buffer"},
    {0xC0000001u, "STATUS_UNSUCCESSFUL", "the request failed"},
    {0xC0000002u, "STATUS_NOT_IMPLEMENTED", "the request is not implemented"},
    {0xC0000004u, "STATUS_INFO_LENGTH_MISMATCH", "a buffer of the request has the wrong length"},
    {0xC0000005u, "STATUS_ACCESS_VIOLATION", "a buffer address of the request is not accessible"},
    {0xC0000008u, "STATUS_INVALID_HANDLE", "the handle is not valid"},
    {0xC000000Du, "STATUS_INVALID_PARAMETER", "a parameter of the request is not valid"},
    {0xC000000Eu, "STATUS_NO_SUCH_DEVICE", "the device does not exist"},
    {0xC0000010u, "STATUS_INVALID_DEVICE_REQUEST", "the device does not serve this request"},
    {0xC0000017u, "STATUS_NO_MEMORY", "not enough memory"},
    {0xC0000022u, "STATUS_ACCESS_DENIED", "access is denied"},
    {0xC0000023u, "STATUS_BUFFER_TOO_SMALL", "the buffer is too small"},
    {0xC0000034u, "STATUS_OBJECT_NAME_NOT_FOUND", "no device of that name exists"},
    {0xC000009Au, "STATUS_INSUFFICIENT_RESOURCES", "the driver has no free resources left (filter pool or memory)"},
    {0xC00000BBu, "STATUS_NOT_SUPPORTED", "the request is not supported"},
    {0xC0000120u, "STATUS_CANCELLED", "the request was cancelled"},
    {0xC0000184u, "STATUS_INVALID_DEVICE_STATE", "the device is not in a state to serve the request"},
    {0xC0000225u, "STATUS_NOT_FOUND", "the object was not found"},
    {0xC0220001u, "STATUS_FWP_CALLOUT_NOT_FOUND", "the filtering engine has no such callout"},
    {0xC0220003u, "STATUS_FWP_FILTER_NOT_FOUND", "the filtering engine has no such filter"},
    {0xC0220009u, "STATUS_FWP_ALREADY_EXISTS", "the filtering engine object already exists"},
    {0xC0220035u, "STATUS_FWP_INVALID_PARAMETER", "the filtering engine refused a parameter"},
};

const StatusText* find(uint32_t status) {
    for (const StatusText& s : kStatuses)
        if (s.value == status) return &s;
    return nullptr;
}

}  // namespace

// Never returns null, so the result can be joined or printed directly; it points to static text
// that nobody has to free.
const char* status_name(uint32_t status) {
    const StatusText* s = find(status);
    return s ? s->name : "";
}

const char* status_meaning(uint32_t status) {
    const StatusText* s = find(status);
    return s ? s->meaning : "";
}

// Pads to eight upper-case digits: 0x103 becomes 0x00000103, ten characters and a terminator in a
// buffer of 16.
std::string status_hex(uint32_t status) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", status);
    return buf;
}

std::string describe_status(uint32_t status) {
    const StatusText* s = find(status);
    if (!s) return "status " + status_hex(status);
    return std::string(s->name) + " (" + status_hex(status) + "): " + s->meaning;
}

// The base class is initialised before the members, so the message is built from operation before
// it is moved away.
StatusError::StatusError(std::string operation, uint32_t status)
    : std::runtime_error(operation + " failed: " + describe_status(status)),
      operation_(std::move(operation)),
      status_(status) {}

// what() gives the advice alone; the operation and status are reachable only through their
// accessors.
StatusError::StatusError(std::string operation, uint32_t status, const std::string& advice)
    : std::runtime_error(advice), operation_(std::move(operation)), status_(status) {}

}  // namespace mirlts::ctl
