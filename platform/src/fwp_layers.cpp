// Layer schemas, names of engine values, and the incoming-value builders of the stack side.
#include <cstdio>
#include <cstring>

#include "engine_core.h"
#include "internal.h"

namespace platform::engine {
namespace {

// The position in the returned list is the value index used by ClassifyValues and by stored
// conditions, so the order matters. Inbound has the remote address at 2 and the local address type
// at 3; outbound swaps these two. Both have the ports at 4 and 5 and the flags at 6. Addresses are
// a 32-bit integer for v4 and a 16-byte array for v6.
std::vector<LayerField> transport_fields(bool v6, bool inbound) {
    FWP_DATA_TYPE addr = v6 ? FWP_BYTE_ARRAY16_TYPE : FWP_UINT32;
    LayerField proto{&FWPM_CONDITION_IP_PROTOCOL, FWP_UINT8, "IP_PROTOCOL"};
    LayerField local{&FWPM_CONDITION_IP_LOCAL_ADDRESS, addr, "IP_LOCAL_ADDRESS"};
    LayerField remote{&FWPM_CONDITION_IP_REMOTE_ADDRESS, addr, "IP_REMOTE_ADDRESS"};
    LayerField type{&FWPM_CONDITION_IP_LOCAL_ADDRESS_TYPE, FWP_UINT8, "IP_LOCAL_ADDRESS_TYPE"};
    LayerField lport{&FWPM_CONDITION_IP_LOCAL_PORT, FWP_UINT16, "IP_LOCAL_PORT"};
    LayerField rport{&FWPM_CONDITION_IP_REMOTE_PORT, FWP_UINT16, "IP_REMOTE_PORT"};
    LayerField flags{&FWPM_CONDITION_FLAGS, FWP_UINT32, "FLAGS"};
    if (inbound) return {proto, local, remote, type, lport, rport, flags};
    return {proto, local, type, remote, lport, rport, flags};
}

// Here too the position is the value index. The two keyless entries hold places 0 and 1, so the
// local address sits at 2; field_of and make_values pass over them and their slots stay empty. The
// first eight fields are shared. After them, flow-established layers have direction at 8 and flags
// at 9, while authorization layers have flags at 8 and the reauthorization reason at 9, so code
// has to find the flags with field_of.
std::vector<LayerField> ale_fields(bool v6, bool established) {
    FWP_DATA_TYPE addr = v6 ? FWP_BYTE_ARRAY16_TYPE : FWP_UINT32;
    // The application and user ids are not modelled: they carry no condition key.
    std::vector<LayerField> f = {
        {nullptr, FWP_EMPTY, "ALE_APP_ID"},
        {nullptr, FWP_EMPTY, "ALE_USER_ID"},
        {&FWPM_CONDITION_IP_LOCAL_ADDRESS, addr, "IP_LOCAL_ADDRESS"},
        {&FWPM_CONDITION_IP_LOCAL_ADDRESS_TYPE, FWP_UINT8, "IP_LOCAL_ADDRESS_TYPE"},
        {&FWPM_CONDITION_IP_LOCAL_PORT, FWP_UINT16, "IP_LOCAL_PORT"},
        {&FWPM_CONDITION_IP_PROTOCOL, FWP_UINT8, "IP_PROTOCOL"},
        {&FWPM_CONDITION_IP_REMOTE_ADDRESS, addr, "IP_REMOTE_ADDRESS"},
        {&FWPM_CONDITION_IP_REMOTE_PORT, FWP_UINT16, "IP_REMOTE_PORT"},
    };
    if (established) {
        f.push_back({&FWPM_CONDITION_DIRECTION, FWP_UINT32, "DIRECTION"});
        f.push_back({&FWPM_CONDITION_FLAGS, FWP_UINT32, "FLAGS"});
    } else {
        f.push_back({&FWPM_CONDITION_FLAGS, FWP_UINT32, "FLAGS"});
        f.push_back({&FWPM_CONDITION_REAUTHORIZE_REASON, FWP_UINT32, "REAUTHORIZE_REASON"});
    }
    return f;
}

// The one table of known layers. The two booleans in a row are transport and ale_auth: transport
// rows take part in filter-change reports and transport_generation, ale_auth rows trigger
// re-authorization when a filter is added, and flow-established rows do neither. The table is
// built on first use and not changed afterwards, so pointers into it, such as a filter's layer,
// stay valid.
const std::vector<LayerSchema>& schemas() {
    static const std::vector<LayerSchema> all = {
        {FWPS_LAYER_INBOUND_TRANSPORT_V4, &FWPM_LAYER_INBOUND_TRANSPORT_V4, "INBOUND_TRANSPORT_V4", AF_INET, true,
         false, transport_fields(false, true)},
        {FWPS_LAYER_INBOUND_TRANSPORT_V4_DISCARD, &FWPM_LAYER_INBOUND_TRANSPORT_V4_DISCARD,
         "INBOUND_TRANSPORT_V4_DISCARD", AF_INET, true, false, transport_fields(false, true)},
        {FWPS_LAYER_INBOUND_TRANSPORT_V6, &FWPM_LAYER_INBOUND_TRANSPORT_V6, "INBOUND_TRANSPORT_V6", AF_INET6, true,
         false, transport_fields(true, true)},
        {FWPS_LAYER_INBOUND_TRANSPORT_V6_DISCARD, &FWPM_LAYER_INBOUND_TRANSPORT_V6_DISCARD,
         "INBOUND_TRANSPORT_V6_DISCARD", AF_INET6, true, false, transport_fields(true, true)},
        {FWPS_LAYER_OUTBOUND_TRANSPORT_V4, &FWPM_LAYER_OUTBOUND_TRANSPORT_V4, "OUTBOUND_TRANSPORT_V4", AF_INET, true,
         false, transport_fields(false, false)},
        {FWPS_LAYER_OUTBOUND_TRANSPORT_V4_DISCARD, &FWPM_LAYER_OUTBOUND_TRANSPORT_V4_DISCARD,
         "OUTBOUND_TRANSPORT_V4_DISCARD", AF_INET, true, false, transport_fields(false, false)},
        {FWPS_LAYER_OUTBOUND_TRANSPORT_V6, &FWPM_LAYER_OUTBOUND_TRANSPORT_V6, "OUTBOUND_TRANSPORT_V6", AF_INET6, true,
         false, transport_fields(true, false)},
        {FWPS_LAYER_OUTBOUND_TRANSPORT_V6_DISCARD, &FWPM_LAYER_OUTBOUND_TRANSPORT_V6_DISCARD,
         "OUTBOUND_TRANSPORT_V6_DISCARD", AF_INET6, true, false, transport_fields(true, false)},
        {FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V4, &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, "ALE_AUTH_RECV_ACCEPT_V4", AF_INET,
         false, true, ale_fields(false, false)},
        {FWPS_LAYER_ALE_AUTH_RECV_ACCEPT_V6, &FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6, "ALE_AUTH_RECV_ACCEPT_V6", AF_INET6,
         false, true, ale_fields(true, false)},
        {FWPS_LAYER_ALE_AUTH_CONNECT_V4, &FWPM_LAYER_ALE_AUTH_CONNECT_V4, "ALE_AUTH_CONNECT_V4", AF_INET, false, true,
         ale_fields(false, false)},
        {FWPS_LAYER_ALE_AUTH_CONNECT_V6, &FWPM_LAYER_ALE_AUTH_CONNECT_V6, "ALE_AUTH_CONNECT_V6", AF_INET6, false, true,
         ale_fields(true, false)},
        {FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4, &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V4, "ALE_FLOW_ESTABLISHED_V4", AF_INET,
         false, false, ale_fields(false, true)},
        {FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6, &FWPM_LAYER_ALE_FLOW_ESTABLISHED_V6, "ALE_FLOW_ESTABLISHED_V6", AF_INET6,
         false, false, ale_fields(true, true)},
    };
    return all;
}

struct NamedKey {
    const GUID* key;
    const char* name;
};
// Names by condition key, independent of the layer. For a key that is not listed field_name
// returns null, and engine_snapshot shows the GUID text instead.
const NamedKey kFields[] = {
    {&FWPM_CONDITION_IP_PROTOCOL, "IP_PROTOCOL"},
    {&FWPM_CONDITION_IP_LOCAL_ADDRESS, "IP_LOCAL_ADDRESS"},
    {&FWPM_CONDITION_IP_REMOTE_ADDRESS, "IP_REMOTE_ADDRESS"},
    {&FWPM_CONDITION_IP_LOCAL_PORT, "IP_LOCAL_PORT"},
    {&FWPM_CONDITION_IP_REMOTE_PORT, "IP_REMOTE_PORT"},
    {&FWPM_CONDITION_IP_LOCAL_ADDRESS_TYPE, "IP_LOCAL_ADDRESS_TYPE"},
    {&FWPM_CONDITION_FLAGS, "FLAGS"},
    {&FWPM_CONDITION_DIRECTION, "DIRECTION"},
    {&FWPM_CONDITION_REAUTHORIZE_REASON, "REAUTHORIZE_REASON"},
};

}  // namespace

// Keyless fields are passed over but still counted, so the result can be used directly as a slot
// index. A key the layer does not have gives -1, which callers must test before converting to an
// unsigned index.
int LayerSchema::field_of(const GUID& conditionKey) const {
    for (size_t i = 0; i < fields.size(); ++i)
        if (fields[i].key && *fields[i].key == conditionKey) return (int)i;
    return -1;
}

const LayerSchema* schema_by_id(UINT16 layerId) {
    // Every classify asks: an array by id, not a walk.
    static const std::array<const LayerSchema*, kLayerSlots> by_id = [] {
        std::array<const LayerSchema*, kLayerSlots> t{};
        // at throws std::out_of_range for an id at or above kLayerSlots, so a new row with too
        // large an id fails on the first lookup. Ids without a row stay null.
        for (const auto& s : schemas()) t.at(s.id) = &s;
        return t;
    }();
    return layerId < kLayerSlots ? by_id[layerId] : nullptr;
}

const LayerSchema* schema_by_key(const GUID& layerKey) {
    for (const auto& s : schemas())
        if (*s.key == layerKey) return &s;
    return nullptr;
}

const char* field_name(const GUID& conditionKey) {
    for (const auto& f : kFields)
        if (*f.key == conditionKey) return f.name;
    return nullptr;
}

// Also names match types that copy_condition refuses, such as RANGE, so having a name here does
// not mean a filter can use it.
const char* match_name(FWP_MATCH_TYPE match) {
    switch (match) {
        case FWP_MATCH_EQUAL:
            return "EQUAL";
        case FWP_MATCH_GREATER:
            return "GREATER";
        case FWP_MATCH_LESS:
            return "LESS";
        case FWP_MATCH_GREATER_OR_EQUAL:
            return "GREATER_OR_EQUAL";
        case FWP_MATCH_LESS_OR_EQUAL:
            return "LESS_OR_EQUAL";
        case FWP_MATCH_RANGE:
            return "RANGE";
        case FWP_MATCH_FLAGS_ALL_SET:
            return "FLAGS_ALL_SET";
        case FWP_MATCH_FLAGS_ANY_SET:
            return "FLAGS_ANY_SET";
        case FWP_MATCH_FLAGS_NONE_SET:
            return "FLAGS_NONE_SET";
        case FWP_MATCH_EQUAL_CASE_INSENSITIVE:
            return "EQUAL_CASE_INSENSITIVE";
        case FWP_MATCH_NOT_EQUAL:
            return "NOT_EQUAL";
        default:
            return "UNKNOWN";
    }
}

const char* type_name(FWP_DATA_TYPE type) {
    switch (type) {
        case FWP_EMPTY:
            return "EMPTY";
        case FWP_UINT8:
            return "UINT8";
        case FWP_UINT16:
            return "UINT16";
        case FWP_UINT32:
            return "UINT32";
        case FWP_UINT64:
            return "UINT64";
        case FWP_BYTE_ARRAY16_TYPE:
            return "BYTE_ARRAY16_TYPE";
        case FWP_BYTE_BLOB_TYPE:
            return "BYTE_BLOB_TYPE";
        default:
            return "UNKNOWN";
    }
}

const char* action_name(FWP_ACTION_TYPE action) {
    switch (action) {
        case FWP_ACTION_BLOCK:
            return "BLOCK";
        case FWP_ACTION_PERMIT:
            return "PERMIT";
        case FWP_ACTION_CALLOUT_TERMINATING:
            return "CALLOUT_TERMINATING";
        case FWP_ACTION_CALLOUT_INSPECTION:
            return "CALLOUT_INSPECTION";
        case FWP_ACTION_CALLOUT_UNKNOWN:
            return "CALLOUT_UNKNOWN";
        case FWP_ACTION_CONTINUE:
            return "CONTINUE";
        case FWP_ACTION_NONE:
            return "NONE";
        case FWP_ACTION_NONE_NO_MATCH:
            return "NONE_NO_MATCH";
        default:
            return "UNKNOWN";
    }
}

// Reads the 16 bytes as two 64-bit halves through memcpy, which avoids alignment and aliasing
// problems. Multiplication binds tighter than ^, so the first half is multiplied and the second is
// then mixed in.
size_t GuidHash::operator()(const GUID& g) const {
    UINT64 a, b;
    std::memcpy(&a, &g, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
    return std::hash<UINT64>()(a * 0x9E3779B97F4A7C15ull ^ b);
}

// Orders by bytes in memory, not by numeric field value: on a little-endian machine Data1
// 0x00000100 sorts before 0x00000001, as its first byte is 00 against 01. An ordered container
// needs just a consistent order, not a numeric one.
bool GuidLess::operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

bool is_null_guid(const GUID& g) { return g == GUID{}; }

// Null gives an empty string, so names and descriptions may be left out. Other text must be
// zero-terminated.
std::string utf8_of(const WCHAR* text) { return text ? narrow(std::u16string(text)) : std::string(); }

}  // namespace platform::engine

namespace platform::fwp {

using engine::schema_by_id;

// Sizes the three parallel arrays to the layer's field count, so slot i has its own 64-bit and
// 16-byte storage behind it. An unknown layer gives zero slots; the setters then do nothing and
// value returns the empty value.
ClassifyValues::ClassifyValues(UINT16 layerId) {
    const auto* s = schema_by_id(layerId);
    size_t n = s ? s->fields.size() : 0;
    slots_.resize(n);
    u64_.resize(n);
    bytes_.resize(n);
    values_.layerId = layerId;
    repoint();
}

// The copied slots still point into the other object's arrays until repoint redirects them.
// Without that, the copy that flow_create stores would refer to the caller's values after they are
// gone.
ClassifyValues::ClassifyValues(const ClassifyValues& other)
    : meta(other.meta),
      values_(other.values_),
      slots_(other.slots_),
      u64_(other.u64_),
      bytes_(other.bytes_),
      control_(other.control_) {
    repoint();
}

ClassifyValues& ClassifyValues::operator=(const ClassifyValues& other) {
    if (this != &other) {
        meta = other.meta;
        values_ = other.values_;
        slots_ = other.slots_;
        u64_ = other.u64_;
        bytes_ = other.bytes_;
        control_ = other.control_;
        repoint();
    }
    return *this;
}

// The platform's values hold 64-bit and 16-byte values by pointer: aim them at our own storage.
void ClassifyValues::repoint() {
    // Count and pointer are refreshed from slots_, then the slots that hold pointers are
    // redirected to the entry with the same index. Integers up to 32 bits live in the slot itself
    // and need nothing. With no control bytes, meta.controlData is left as it was copied.
    values_.valueCount = (UINT32)slots_.size();
    values_.incomingValue = slots_.empty() ? nullptr : slots_.data();
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].value.type == FWP_UINT64) slots_[i].value.uint64 = &u64_[i];
        if (slots_[i].value.type == FWP_BYTE_ARRAY16_TYPE) slots_[i].value.byteArray16 = &bytes_[i];
    }
    if (!control_.empty()) meta.controlData = reinterpret_cast<WSACMSGHDR*>(control_.data());
}

// An index past the last slot is ignored, here and in the other setters.
void ClassifyValues::set_empty(UINT32 i) {
    if (i < slots_.size()) slots_[i].value = FWP_VALUE0{};
}
void ClassifyValues::set_u8(UINT32 i, UINT8 v) {
    if (i >= slots_.size()) return;
    slots_[i].value.type = FWP_UINT8;
    slots_[i].value.uint8 = v;
}
void ClassifyValues::set_u16(UINT32 i, UINT16 v) {
    if (i >= slots_.size()) return;
    slots_[i].value.type = FWP_UINT16;
    slots_[i].value.uint16 = v;
}
void ClassifyValues::set_u32(UINT32 i, UINT32 v) {
    if (i >= slots_.size()) return;
    slots_[i].value.type = FWP_UINT32;
    slots_[i].value.uint32 = v;
}
void ClassifyValues::set_u64(UINT32 i, UINT64 v) {
    if (i >= slots_.size()) return;
    // The slot holds a pointer, so the number itself is kept in u64_. The setters do not resize
    // that array, so the address stays good between calls.
    u64_[i] = v;
    slots_[i].value.type = FWP_UINT64;
    slots_[i].value.uint64 = &u64_[i];
}
void ClassifyValues::set_bytes16(UINT32 i, const UINT8 (&b)[16]) {
    if (i >= slots_.size()) return;
    std::memcpy(bytes_[i].byteArray16, b, 16);
    slots_[i].value.type = FWP_BYTE_ARRAY16_TYPE;
    slots_[i].value.byteArray16 = &bytes_[i];
}
// Goes through a plain array because the other overload takes a reference to UINT8[16].
void ClassifyValues::set_bytes16(UINT32 i, const std::array<UINT8, 16>& b) {
    UINT8 raw[16];
    std::memcpy(raw, b.data(), 16);
    set_bytes16(i, raw);
}

const FWP_VALUE0& ClassifyValues::value(UINT32 i) const {
    // Static, so the reference returned for an out-of-range index stays valid after the call.
    static const FWP_VALUE0 empty{};
    return i < slots_.size() ? slots_[i].value : empty;
}

// Keeps pointer, length and metadata bit in step, so a callout that tests the bit does not meet a
// stale pointer. The bytes are copied, so the span need not outlive the call, and the pointer is
// taken after assign because assign may move the buffer.
void ClassifyValues::set_control_data(std::span<const UINT8> bytes) {
    control_.assign(bytes.begin(), bytes.end());
    if (control_.empty()) {
        meta.controlData = nullptr;
        meta.controlDataLength = 0;
        meta.currentMetadataValues &= ~FWPS_METADATA_FIELD_TRANSPORT_CONTROL_DATA;
    } else {
        meta.controlData = reinterpret_cast<WSACMSGHDR*>(control_.data());
        meta.controlDataLength = (ULONG)control_.size();
        meta.currentMetadataValues |= FWPS_METADATA_FIELD_TRANSPORT_CONTROL_DATA;
    }
}

// Chooses the value by each field's key and not by a fixed index, so one loop serves transport and
// ALE layers in both address families. Direction and reason are written just where the layer has
// them. The reason starts at 0, and mark_reauthorize replaces it in a later pass. An unknown layer
// returns values without slots.
ClassifyValues make_values(UINT16 layerId, const Tuple& t) {
    ClassifyValues v(layerId);
    const auto* s = schema_by_id(layerId);
    if (!s) return v;
    for (size_t i = 0; i < s->fields.size(); ++i) {
        const auto& f = s->fields[i];
        if (!f.key) continue;
        const GUID& k = *f.key;
        UINT32 idx = (UINT32)i;
        auto put_addr = [&](const std::array<UINT8, 16>& a) {
            // The field's type decides the form. A v4 address takes the first four bytes with the
            // first one highest: bytes 10, 0, 0, 1 become 0x0A000001. A v6 address keeps its 16
            // bytes in order.
            if (f.type == FWP_UINT32)
                v.set_u32(idx, (UINT32)a[0] << 24 | (UINT32)a[1] << 16 | (UINT32)a[2] << 8 | (UINT32)a[3]);
            else
                v.set_bytes16(idx, a);
        };
        if (k == FWPM_CONDITION_IP_PROTOCOL)
            v.set_u8(idx, t.protocol);
        else if (k == FWPM_CONDITION_IP_LOCAL_ADDRESS)
            put_addr(t.local);
        else if (k == FWPM_CONDITION_IP_REMOTE_ADDRESS)
            put_addr(t.remote);
        else if (k == FWPM_CONDITION_IP_LOCAL_PORT)
            v.set_u16(idx, t.local_port);
        else if (k == FWPM_CONDITION_IP_REMOTE_PORT)
            v.set_u16(idx, t.remote_port);
        else if (k == FWPM_CONDITION_IP_LOCAL_ADDRESS_TYPE)
            v.set_u8(idx, t.local_address_type);
        else if (k == FWPM_CONDITION_FLAGS)
            v.set_u32(idx, t.flags);
        else if (k == FWPM_CONDITION_DIRECTION)
            v.set_u32(idx, (UINT32)t.direction);
        else if (k == FWPM_CONDITION_REAUTHORIZE_REASON)
            v.set_u32(idx, 0);
    }
    return v;
}

std::string guid_to_string(const GUID& g) {
    // The text is 32 hex digits and 4 hyphens, 36 characters plus the terminator, which fits in
    // 40.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::string layer_name(UINT16 layerId) {
    const auto* s = schema_by_id(layerId);
    return s ? s->name : "";
}

std::optional<UINT16> layer_id_of(const GUID& layerKey) {
    const auto* s = engine::schema_by_key(layerKey);
    if (!s) return std::nullopt;
    return s->id;
}

std::string utf8(const WCHAR* text) { return engine::utf8_of(text); }

}  // namespace platform::fwp
