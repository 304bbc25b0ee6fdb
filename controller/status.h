// Driver statuses as the controller reports them: the NTSTATUS value with its name and meaning.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace mirlts::ctl {

// The values the controller meets most; any other status is still carried and shown in hex.
inline constexpr uint32_t kStatusSuccess = 0x00000000u;
inline constexpr uint32_t kStatusPending = 0x00000103u;
inline constexpr uint32_t kStatusUnsuccessful = 0xC0000001u;
inline constexpr uint32_t kStatusInfoLengthMismatch = 0xC0000004u;
inline constexpr uint32_t kStatusBufferTooSmall = 0xC0000023u;
inline constexpr uint32_t kStatusNotFound = 0xC0000225u;
inline constexpr uint32_t kStatusCancelled = 0xC0000120u;

// Success and informational values; warnings and errors have the top bit set.
inline constexpr bool status_ok(uint32_t status) { return (status & 0x80000000u) == 0; }

// "STATUS_NOT_SUPPORTED", or "" for a value the table does not know.
const char* status_name(uint32_t status);
// "the request is not supported", or "" when unknown.
const char* status_meaning(uint32_t status);
// "STATUS_NOT_SUPPORTED (0xC00000BB): the request is not supported"; "status 0x12345678" if unknown.
std::string describe_status(uint32_t status);
std::string status_hex(uint32_t status);

// A request the driver refused (or completed with a failure status).
class StatusError : public std::runtime_error {
public:
    StatusError(std::string operation, uint32_t status);
    // With the tool's own words for what went wrong in place of the status's.
    StatusError(std::string operation, uint32_t status, const std::string& advice);
    uint32_t status() const { return status_; }
    const std::string& operation() const { return operation_; }

private:
    std::string operation_;
    uint32_t status_;
};

// The connection to the driver (or to the host that holds it) failed, or the answer made no sense.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace mirlts::ctl
