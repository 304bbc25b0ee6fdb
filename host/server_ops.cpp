// The protocol's operation table, and the operations on the driver's lifecycle and the stand-in's state.
#include "host/server_ops.h"

#include <climits>

#include "backend/wire_log.h"
#include "host/server_state.h"
#include "platform/testing.h"
#include "sim/net_host.h"

// The driver's entry point, as a loader knows it: by its name only.
extern "C" DRIVER_INITIALIZE DriverEntry;

namespace mirlts::server {

namespace {

namespace pt = platform::testing;

void op_load(State& st, Session&, const Json&, Json& reply) {
    if (st.loaded) throw ProtocolError("the driver is already loaded");
    NTSTATUS status = pt::LoadDriver(DriverEntry);
    // A failed load is not a protocol error: the reply carries the status, and the flag stays
    // false so that load may be asked again.
    st.loaded = NT_SUCCESS(status);
    reply["status"] = status_field(status);
}

void op_unload(State& st, Session&, const Json&, Json& reply) {
    if (!st.loaded) throw ProtocolError("the driver is not loaded");
    pt::UnloadReport report = pt::UnloadDriver();
    st.loaded = false;
    // Additions: what the platform found left behind.
    reply["clean"] = report.clean();
    reply["problems"] = report.problems;
}

void op_time(State& st, Session&, const Json&, Json& reply) { reply["system_time"] = st.net->time(); }

void op_advance(State& st, Session&, const Json& req, Json& reply) {
    net::SimulatedTraffic& traffic = require_simulated(st, "advance");
    uint64_t us = need_u64(req, "us");
    if (st.clock != ClockMode::Virtual) throw ProtocolError("advance needs the virtual clock (--clock virtual)");
    LONGLONG now = pt::Now();
    // Dividing the room left avoids the overflow that multiplying `us` could cause. With 95 ticks
    // left and 10 ticks to a microsecond, 95 / 10 gives 9, so 9 is taken and 10 is refused.
    if (us > static_cast<uint64_t>((LLONG_MAX - now) / pt::kTicksPerMicrosecond))
        throw ProtocolError("field 'us' moves the clock past its end");
    auto moved = traffic.advance(us);
    if (!moved) throw ProtocolError(moved.error());
    reply["system_time"] = *moved;
}

// `next` is the index after the last item returned; past the end, it is the end.
uint64_t next_index(uint64_t since, size_t returned, size_t total) {
    // From since 5 with 3 items returned, the answer is 8. With nothing returned and a total of 8,
    // since 50 is pulled back to 8, so a caller polling with the result does not miss later items.
    return returned ? since + returned : std::min<uint64_t>(since, total);
}

void op_debug_log(State&, Session&, const Json& req, Json& reply) {
    uint64_t since = u64_or(req, "since", 0);
    auto limit = static_cast<size_t>(u64_or_max(req, "limit", pt::kDebugLogLines, pt::kDebugLogLines));
    pt::DebugSlice slice = pt::DebugLinesFrom(since, limit);
    reply["lines"] = std::move(slice.lines);
    reply["next"] = slice.next;
    reply["dropped"] = slice.dropped;
}

void op_asserts(State&, Session&, const Json& req, Json& reply) {
    uint64_t since = u64_or(req, "since", 0);
    auto list = pt::Assertions(since);
    Json out = Json::array();
    for (const auto& a : list) out.push_back({{"expr", a.expr}, {"file", a.file}, {"line", a.line}});
    reply["asserts"] = std::move(out);
    // The total matters only when nothing was returned, so the whole list is fetched a second time
    // just in that case; otherwise the 0 passed here is ignored.
    reply["next"] = next_index(since, list.size(), list.empty() ? pt::Assertions(0).size() : 0);
}

// Whatever the backend: what the stand-in's verifier raised, also outside an unload.
void op_violations(State&, Session&, const Json& req, Json& reply) {
    uint64_t since = u64_or(req, "since", 0);
    size_t total = 0;
    auto list = pt::ViolationRecords(static_cast<size_t>(since), &total);
    Json out = Json::array();
    for (const auto& v : list) out.push_back({{"kind", v.kind}, {"text", v.text}});
    reply["violations"] = std::move(out);
    reply["next"] = next_index(since, list.size(), total);
}

void op_pool(State&, Session&, const Json&, Json& reply) {
    Json tags = Json::object();
    for (const auto& [tag, use] : pt::PoolByTag()) tags[tag] = {{"count", use.count}, {"bytes", use.bytes}};
    reply["tags"] = std::move(tags);
}

// Faults are a test's controls: a host shaping real traffic must not have its driver made to fail.
void require_test_host(const State& st, const char* op) {
    // A backend without simulated traffic counts as a real host here, so both arming and clearing
    // faults are refused on it.
    if (!st.net->traffic())
        throw ProtocolError("'" + std::string(op) + "' is not offered by the " + st.net->name() +
                            " backend: a host shaping real traffic takes no test controls");
}

// A signed count: the platform also takes -1 for "every call from then on".
int fault_count(const Json& req) {
    auto it = req.find("count");
    if (it == req.end() || it->is_null()) return 1;
    // The range is checked on the JSON value, before the conversion to int could cut it down. A
    // missing or null count has already returned 1, and 0 is accepted as given.
    if (!it->is_number_integer() || *it < -1 || *it > INT_MAX)
        throw ProtocolError("field 'count' must be an integer >= 0 (or -1 for every call)");
    return it->get<int>();
}

void op_fault(State& st, Session&, const Json& req, Json& reply) {
    require_test_host(st, "fault");
    std::string api = need_string(req, "api");
    if (api.empty()) throw ProtocolError("field 'api' must name a platform function");
    auto after = static_cast<int>(u64_or_max(req, "after", 0, INT_MAX));
    int count = fault_count(req);
    // The status travels as an unsigned 32-bit number, while NTSTATUS is signed with failures
    // negative: 3221225473 (0xC0000001) becomes -1073741823 after the cast.
    auto status =
        static_cast<NTSTATUS>(u64_or_max(req, "status", static_cast<uint32_t>(STATUS_UNSUCCESSFUL), 0xFFFFFFFFu));
    // A fault that "succeeds" would have the call report success without doing its work.
    if (!pt::FaultStatusAllowed(api, status))
        throw ProtocolError("field 'status' must be a failure status (" + std::to_string(status_field(status)) +
                            " is a success, and " + api +
                            " defines no outcome for it); an injected fault fails, except "
                            "FwpsFlowAssociateContext0 with 1073741824 (STATUS_OBJECT_NAME_EXISTS)");
    pt::ArmFault(api, after, count, status);
    // Armed all the same, as asked; the warning tells a typo from a call that simply never came.
    if (!pt::IsFaultPoint(api)) reply["warning"] = "no call of the platform checks a fault named '" + api + "'";
}

void op_faults_clear(State& st, Session&, const Json&, Json&) {
    require_test_host(st, "faults_clear");
    pt::ClearFaults();
}

// Only raises the flag that state_quit reports. Nothing is torn down here, which leaves the reply
// to this request able to go out first.
void op_quit(State& st, Session&, const Json&, Json&) { st.quit = true; }

const Op kHostOps[] = {
    {"load", op_load},           {"unload", op_unload},
    {"time", op_time},           {"advance", op_advance},
    {"debug_log", op_debug_log}, {"asserts", op_asserts},
    {"pool", op_pool},           {"violations", op_violations},
    {"fault", op_fault},         {"faults_clear", op_faults_clear},
    {"quit", op_quit},
};

}  // namespace

// Builds the state in a fixed order: the clock mode is selected before the backend is made, so a
// backend that reads the time while being constructed already gets the chosen clock. The caller
// owns the returned pointer.
Server::State* make_state(ClockMode clock, const BackendFactory& make_backend) {
    auto st = std::make_unique<State>();
    st->clock = clock;
    if (clock == ClockMode::Virtual)
        pt::UseVirtualClock();
    else
        pt::UseRealClock();
    std::unique_ptr<net::Backend> host;
    if (make_backend) host = make_backend();
    // Covers both an empty factory and one that returned null, so st->net has a backend to wrap in
    // either case.
    if (!host) host = std::make_unique<net::NetHost>();
    st->net = std::make_unique<net::WireLog>(std::move(host));
    return st.release();
}

net::Result<net::Ok> start_state(State& st) {
    if (st.started) return net::Ok{};
    auto r = st.net->start();
    // A failed start leaves the flag false: a later call tries again, and shutdown_state then
    // skips both quiesce and stop. Once started, further calls succeed without touching the
    // backend.
    st.started = static_cast<bool>(r);
    return r;
}

net::SimulatedTraffic& require_simulated(const State& st, const char* op) {
    net::SimulatedTraffic* traffic = st.net->traffic();
    if (!traffic) throw ProtocolError(st.net->refusal(op));
    return *traffic;
}

// Pairs with the release in make_state. The delete has to stand where State is a complete type, or
// its members would not be destroyed properly.
void Server::StateDeleter::operator()(State* st) const { delete st; }

ClockMode state_clock(const State& st) { return st.clock; }
bool state_quit(const State& st) { return st.quit; }

void dispatch(State& st, Session& session, std::string_view op, const Json& request, Json& reply) {
    if (st.shut_down) throw ProtocolError("the host has shut down");
    // The tables are searched in order and the first match wins, so a name in this one would hide
    // the same name in the user or network table. Names are compared exactly, case included.
    for (const Op& o : kHostOps)
        if (op == o.name) return o.fn(st, session, request, reply);
    for (size_t i = 0; i < kUserOpCount; ++i)
        if (op == kUserOps[i].name) return kUserOps[i].fn(st, session, request, reply);
    for (size_t i = 0; i < kNetOpCount; ++i)
        if (op == kNetOps[i].name) return kNetOps[i].fn(st, session, request, reply);
    throw ProtocolError("unknown op '" + std::string(op) + "'");
}

void release_session(State& st, Session& session) { release_user_session(st, session); }

void shutdown_state(State& st) {
    if (st.shut_down) return;
    // Set before any teardown, so that a repeated call returns at once and dispatch refuses every
    // further operation, quit included.
    st.shut_down = true;
    // Rules out and the queue drained first: what arrives while the driver goes is not lost.
    if (st.started) st.net->quiesce();
    // A temporary session that claims the handles and reads of all connections lets
    // release_user_session do the closing. The numbers are copied first because that function
    // erases from st.handles and st.reads as it goes.
    Session everything;
    for (const auto& [n, h] : st.handles) everything.handles.insert(n);
    for (const auto& [n, r] : st.reads) everything.reads.insert(n);
    release_user_session(st, everything);
    // The driver goes after the handles to it are closed and before the backend stops. The unload
    // report is dropped, as there is no reply to carry it.
    if (st.loaded) pt::UnloadDriver();
    st.loaded = false;
    if (st.started) st.net->stop();
    st.started = false;
}

}  // namespace mirlts::server
