// What a host runs on: the filtering engine seen from its network stack (classify a layer, create and
// delete flows, take injected sends off the host), packet lists the stack owns, inspection of the
// engine's objects, and the processes the driver may look up. Loading and the clocks are loader.h's.
//
// Deferred engine work runs from the platform's deferred-work queue: re-authorization of existing
// connections after a filter is added at an ALE connect or receive-accept layer, send completions, and
// completions of absorbed packets whose last reference went. All of it has run by the time the next
// clock advance returns; none of it runs inside the call that caused it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fwp.h"
#include "platform/ndis.h"

namespace platform::testing {

// ---------------------------------------------------------------------------------------------
// Processes. full_image_name empty (nullopt): the process object's name pointers are null. The short
// name is cut to 15 bytes. Adding an existing id replaces that process.
void AddProcess(ULONG_PTR pid, std::optional<std::u16string> full_image_name, const std::string& short_name);
void RemoveProcess(ULONG_PTR pid);

// A source of processes beside the added ones: a lookup of an id that was not added asks it, every
// time, so a process that has gone since is not found. It is called outside the stand-in's locks on
// the looking-up thread; the object it gave last is reused while the answer stays the same. Null
// removes the source and the objects it gave (those the driver still holds live on until dropped).
struct ProcessRecord {
    std::optional<std::u16string> full_image_name;  // empty: the name pointers are null
    std::string short_name;                         // cut to 15 bytes
    bool operator==(const ProcessRecord&) const = default;
};
using ProcessSource = std::function<std::optional<ProcessRecord>(ULONG_PTR pid)>;
void SetProcessSource(ProcessSource source);

}  // namespace platform::testing

namespace platform::fwp {

// ---------------------------------------------------------------------------------------------
// Incoming values of one classification

// A layer's incoming values and metadata with storage of their own (64-bit and 16-byte values are
// held by pointer in the platform's structures). Copyable.
class ClassifyValues {
public:
    explicit ClassifyValues(UINT16 layerId);
    ClassifyValues(const ClassifyValues& other);
    ClassifyValues& operator=(const ClassifyValues& other);

    UINT16 layer_id() const { return values_.layerId; }
    UINT32 count() const { return values_.valueCount; }

    void set_empty(UINT32 index);
    void set_u8(UINT32 index, UINT8 v);
    void set_u16(UINT32 index, UINT16 v);
    void set_u32(UINT32 index, UINT32 v);
    void set_u64(UINT32 index, UINT64 v);
    void set_bytes16(UINT32 index, const UINT8 (&bytes)[16]);
    void set_bytes16(UINT32 index, const std::array<UINT8, 16>& bytes);
    const FWP_VALUE0& value(UINT32 index) const;

    const FWPS_INCOMING_VALUES0* values() const { return &values_; }
    FWPS_INCOMING_METADATA_VALUES0 meta{};

    // Control data the metadata points at; set_control_data keeps meta.controlData in step.
    void set_control_data(std::span<const UINT8> bytes);
    std::span<const UINT8> control_data() const { return control_; }

private:
    void repoint();

    FWPS_INCOMING_VALUES0 values_{};
    std::vector<FWPS_INCOMING_VALUE0> slots_;
    std::vector<UINT64> u64_;
    std::vector<FWP_BYTE_ARRAY16> bytes_;
    std::vector<UINT8> control_;
};

// A connection's 5-tuple and flags, as the stack knows it. Addresses in network byte order (IPv4 in
// the first four bytes), ports in host order.
struct Tuple {
    ADDRESS_FAMILY family = AF_INET;
    UINT8 protocol = 6;
    std::array<UINT8, 16> local{};
    std::array<UINT8, 16> remote{};
    UINT16 local_port = 0;
    UINT16 remote_port = 0;
    UINT32 flags = 0;  // FWP_CONDITION_FLAG_*
    UINT8 local_address_type = NlatUnicast;
    FWP_DIRECTION direction = FWP_DIRECTION_OUTBOUND;  // ALE_FLOW_ESTABLISHED only
};

// The incoming values `layerId` carries for the tuple: IPv4 addresses as host-order 32-bit values,
// IPv6 as 16 bytes, ports in host order; metadata empty.
ClassifyValues make_values(UINT16 layerId, const Tuple& tuple);

// ---------------------------------------------------------------------------------------------
// Classification

struct Verdict {
    FWP_ACTION_TYPE action = FWP_ACTION_PERMIT;  // FWP_ACTION_PERMIT or FWP_ACTION_BLOCK
    bool absorbed = false;                       // blocked with the absorb flag: consumed silently
    UINT32 rights = FWPS_RIGHT_ACTION_WRITE;     // as the last callout left them
    UINT64 filter_id = 0;                        // the filter that decided, 0 when none did
};

// Runs every matching filter of the layer. Transport layers are classified at DISPATCH_LEVEL, the
// ALE layers at PASSIVE_LEVEL, as the platform does. `layerData` is a NET_BUFFER_LIST chain or null.
Verdict classify(const ClassifyValues& values, void* layerData);
Verdict classify(const FWPS_INCOMING_VALUES0& values, const FWPS_INCOMING_METADATA_VALUES0& meta, void* layerData);

// ---------------------------------------------------------------------------------------------
// What the filters in force could do to a flow

// Filters of `callout` that let everything pass untouched while the layer holds no filter of any
// of `active_with`: a gate that acts only once some filter gives it something to act on. Only the
// stack knows its driver well enough to say so; the engine takes its word.
struct DormantCallout {
    GUID callout{};
    std::vector<GUID> active_with;
};

// Whether a packet with these incoming values could meet a filter at their layer: the filters the
// layer's indexes give for the values, as a classify finds them, less dormant ones. Every value
// given is taken as it is; a stack that gives only a connection's constant values (addresses, ports,
// protocol, address type, flags) gets the answer for every packet of that connection's direction.
// Any thread, at any IRQL at or below DISPATCH_LEVEL.
bool may_match(const FWPS_INCOMING_VALUES0& values, std::span<const DormantCallout> dormant = {});
// The same for a connection's tuple at a transport layer.
bool flow_may_match(UINT16 layerId, const Tuple& flow, std::span<const DormantCallout> dormant = {});

// A filter at a transport layer was added or deleted. Reported from inside the add or delete (and
// a transaction's undo), after the change is in force for classifies and queries and before the
// call returns, on the calling thread, with no engine lock but the management one held: the
// observer may query and classify, not manage.
struct FilterChange {
    UINT16 layer_id = 0;
    UINT64 filter_id = 0;
    bool added = false;
};
void set_filter_change_observer(std::function<void(const FilterChange&)> observer);
// Counts every add and delete at a transport layer, raised before the observer hears of it: a
// stack that read it before a query knows the query saw every change up to that count.
UINT64 transport_filter_generation();

// ---------------------------------------------------------------------------------------------
// Flows

// A new flow at its ALE connect or receive-accept layer: the engine keeps a copy of `auth` for
// re-authorization, gives the flow a handle and writes it (with its metadata bit) into auth.meta.
UINT64 flow_create(ClassifyValues& auth);
// The flow ends: every flow context it holds goes to its callout's flow-delete function (outside
// the engine's locks). Unknown handles are ignored (returns false).
bool flow_delete(UINT64 flowHandle);
bool flow_exists(UINT64 flowHandle);

struct FlowContextInfo {
    UINT16 layer_id;
    UINT32 callout_id;
    UINT64 context;
};
std::vector<FlowContextInfo> flow_contexts(UINT64 flowHandle);
// The flow's contexts are let go without their flow-delete functions being called, as when the stack
// loses a flow's end: a test of how a callout's owner recovers. Returns how many there were.
size_t flow_drop_contexts(UINT64 flowHandle);

// ---------------------------------------------------------------------------------------------
// Packet lists of the stack

// A chain of NET_BUFFER_LISTs, one NET_BUFFER of `lengths[i]` zero bytes each, with the given 802.1Q
// user priority on every list. The stack holds the chain until nbl_release. `cookie` is the stack's
// own tag; clones inherit it.
NET_BUFFER_LIST* nbl_create(std::span<const ULONG> lengths, UINT8 userPriority = 0, UINT64 cookie = 0);
NET_BUFFER_LIST* nbl_create(ULONG length, UINT8 userPriority = 0, UINT64 cookie = 0);
// One list of one buffer that says `length` bytes and has no storage behind them (Data is null),
// for a stack whose packet bytes live elsewhere, such as a real host's kernel queue.
NET_BUFFER_LIST* nbl_create_unbacked(ULONG length, UINT8 userPriority = 0, UINT64 cookie = 0);
// The stack is done with the chain: each list completes (and is freed) once no reference holds it.
void nbl_release(NET_BUFFER_LIST* chain);

UINT64 nbl_cookie(const NET_BUFFER_LIST* nbl);
bool nbl_is_clone(const NET_BUFFER_LIST* nbl);
UINT8 nbl_user_priority(const NET_BUFFER_LIST* nbl);
ULONG nbl_chain_length(const NET_BUFFER_LIST* chain);  // summed data length of every buffer

// Called whenever a list the stack created completes (freed after its last reference). Null: none.
void set_completion_observer(std::function<void(UINT64 cookie, NET_BUFFER_LIST* nbl)> observer);

struct NblCounts {
    size_t stack_lists = 0;      // lists created by nbl_create and not completed
    size_t clones = 0;           // clones not yet freed
    size_t references = 0;       // references taken and not dropped
    size_t sends_in_flight = 0;  // injected sends whose completion has not run
};
NblCounts nbl_counts();

// Reports every reference and clone still held (the driver's leftovers) as a violation; true when
// there were none. The stand-in calls it when a driver has unloaded.
bool check_packet_leftovers();

// ---------------------------------------------------------------------------------------------
// Injected sends leaving the host

struct TransportSend {
    NET_BUFFER_LIST* nbl = nullptr;  // the injected clone
    HANDLE injection_handle = nullptr;
    UINT64 endpoint_handle = 0;
    ADDRESS_FAMILY family = AF_UNSPEC;
    COMPARTMENT_ID compartment = 0;
    bool has_remote_address = false;
    std::array<UINT8, 16> remote_address{};
    SCOPE_ID remote_scope{};
    std::vector<UINT8> control_data;
    UINT64 cookie = 0;  // of the list the clone was made from
};

// The stack's side of an injected transport send: called from deferred work, it classifies the
// packet at the outbound transport layer (the clone carries its injection state) and puts it on the
// wire; it returns the send's completion status. Without a handler the packet leaves unexamined.
using TransportSendHandler = std::function<NTSTATUS(const TransportSend& send)>;
void set_transport_send_handler(TransportSendHandler handler);

// ---------------------------------------------------------------------------------------------
// Inspection

struct SublayerInfo {
    GUID key{};
    std::string name;
    std::string description;
    UINT16 weight = 0;
};

struct CalloutInfo {
    UINT32 id = 0;  // run-time id, 0 when not registered
    GUID key{};
    bool registered = false;
    bool added = false;
    GUID layer_key{};   // applicable layer, when added
    std::string layer;  // its name without prefix, empty when not added
    std::string name;
    std::string description;
};

struct ConditionInfo {
    GUID field_key{};
    std::string field;  // "IP_REMOTE_PORT", ...
    std::string match;  // "EQUAL", "FLAGS_ALL_SET", "FLAGS_NONE_SET", ...
    std::string type;   // "UINT8", ..., "BYTE_ARRAY16_TYPE", "EMPTY"
    FWP_DATA_TYPE data_type = FWP_EMPTY;
    UINT64 value = 0;               // integer types
    std::array<UINT8, 16> bytes{};  // FWP_BYTE_ARRAY16_TYPE
};

struct FilterInfo {
    UINT64 id = 0;
    GUID key{};
    GUID layer_key{};
    std::string layer;
    UINT16 layer_id = 0;
    GUID sublayer{};
    std::optional<UINT64> weight;  // as given; empty for FWP_EMPTY
    UINT64 effective_weight = 0;
    FWP_ACTION_TYPE action_type = 0;
    std::string action;  // "PERMIT", "BLOCK", "CALLOUT_TERMINATING", "CALLOUT_INSPECTION", ...
    GUID callout_key{};  // all zero unless a callout action
    UINT64 raw_context = 0;
    std::string name;
    std::string description;
    std::vector<ConditionInfo> conditions;  // in the order given
};

struct EngineSnapshot {
    bool engine_open = false;  // at least one session open
    size_t sessions = 0;
    std::vector<SublayerInfo> sublayers;
    std::vector<CalloutInfo> callouts;  // by run-time id, then the added-only ones by key
    std::vector<FilterInfo> filters;    // by id
};
EngineSnapshot engine_snapshot();

std::string guid_to_string(const GUID& guid);  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lowercase
std::string layer_name(UINT16 layerId);        // "INBOUND_TRANSPORT_V4", ...; empty when unknown
std::optional<UINT16> layer_id_of(const GUID& layerKey);
std::string utf8(const WCHAR* text);  // null gives ""

}  // namespace platform::fwp
