#include "controller/controller.h"

#include <algorithm>

#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace mirlts::ctl {

const char* kind_name(uint32_t kind) {
    switch (kind) {
        case FLT_KIND_RX:
            return "rx";
        case FLT_KIND_TX_PRIO:
            return "tx-prio";
        case FLT_KIND_TX_LOWQ:
            return "lowq";
        case FLT_KIND_STATIS:
            return "statis";
        default:
            return "?";
    }
}

// If the open is refused the constructor throws and the destructor does not run; the transport is
// then released by its own unique_ptr.
Controller::Controller(std::unique_ptr<Transport> transport, const std::string& device, bool privileged)
    : transport_(std::move(transport)) {
    uint32_t status = transport_->open(device, privileged);
    if (!status_ok(status)) throw StatusError("opening " + device, status);
}

// A destructor is noexcept by default, so an exception escaping from close would end the process.
Controller::~Controller() {
    try {
        close();
    } catch (const std::exception&) {
        // Nothing more can be done for a connection that is gone.
    }
}

void Controller::close() {
    if (!transport_->is_open()) return;
    // The blocks go before the handle: after the cleanup the driver no longer touches them.
    transport_->close();
    if (batch_block_) transport_->user_free(batch_block_);
    batch_block_ = 0;
}

// The status is tested before the reply is handed back, so callers decode the output of accepted
// requests only.
IoReply Controller::checked(const char* what, uint32_t code, const Buffer& in, const Buffer& out) {
    IoReply r = transport_->ioctl(code, in, out);
    if (!status_ok(r.status)) throw StatusError(what, r.status);
    return r;
}

void Controller::simple(const char* what, uint32_t code) { checked(what, code, Buffer::null(), Buffer::null()); }

namespace {

KindResult* slot_of(ItemResult& r, uint32_t kind) {
    switch (kind) {
        case FLT_KIND_RX:
            return &r.rx;
        case FLT_KIND_TX_PRIO:
            return &r.tx_prio;
        case FLT_KIND_TX_LOWQ:
            return &r.tx_lowq;
        default:
            return &r.statis;
    }
}

// The order matters: the position of a kind here is also its slot within an item's group in the id
// block.
constexpr uint32_t kKinds[] = {FLT_KIND_RX, FLT_KIND_TX_PRIO, FLT_KIND_TX_LOWQ, FLT_KIND_STATIS};

}  // namespace

BatchResult Controller::set_filters(const std::vector<BatchItem>& items) {
    if (items.size() > MAX_ITEM_PER_QUERY)
        throw std::invalid_argument("a batch holds at most 48 items, not " + std::to_string(items.size()));
    // One block: the id slots, then FLT_SET_OUT. A batch's slots are the last ones before FLT_SET_OUT,
    // so that its slots and results are one range to write and its ids and count one range to read:
    // over the host's socket a batch is then one request, each byte travelling twice as hex.
    if (!batch_block_) batch_block_ = transport_->user_alloc(kIdBlockBytes + sizeof(FLT_SET_OUT));
    const uint64_t set_out = batch_block_ + kIdBlockBytes;
    const size_t n = items.size();
    const size_t id_bytes = n * kIdSlotsPerItem * sizeof(uint64_t);
    const uint64_t ids_base = set_out - id_bytes;
    // 0 marks "not stored": the rx and tx adds store an id only when they succeed. The driver reads
    // the results of the batch's own items only, and none of a delete, so a batch of deletes writes nothing.
    bool adds = std::any_of(items.begin(), items.end(), [](const BatchItem& b) { return b.add; });
    std::vector<Transport::UserWrite> writes;
    if (adds) {
        Bytes head(id_bytes, 0);
        Bytes results = encode_set_out(items, ids_base);
        head.insert(head.end(), results.begin(),
                    results.begin() + offsetof(FLT_SET_OUT, results) + n * sizeof(FLT_SET_RESULT));
        writes.push_back({ids_base, std::move(head)});
    }
    // The record is fixed-size; its unused items stay zero when sent short.
    Bytes in = encode_set_in(items);
    in.resize(offsetof(FLT_SET_IN, items) + n * sizeof(FLT_SET_ITEM));
    Buffer in_buf = Buffer::in(std::move(in));
    in_buf.len = sizeof(FLT_SET_IN);
    // The new ids, then the driver's count (the batch's item count, stored last).
    std::vector<Bytes> back;
    const size_t read_ids = adds ? id_bytes : 0;
    IoReply r = transport_->ioctl_user(GEN_TERVANE_FLTS_SET, in_buf, Buffer::at(set_out, sizeof(FLT_SET_OUT)), writes,
                                       {{set_out - read_ids, read_ids + sizeof(uint32_t)}}, &back);
    BatchResult out;
    out.status = r.status;
    out.count = from_bytes<uint32_t>(back.at(0), read_ids);
    Bytes ids =
        adds ? Bytes(back[0].begin(), back[0].begin() + static_cast<std::ptrdiff_t>(id_bytes)) : Bytes(id_bytes, 0);

    // What the ids alone do not tell: deletes and statistics adds (whose id is stored either way).
    size_t unseen = 0, known_failures = 0;
    out.items.resize(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        for (size_t k = 0; k < 4; ++k) {
            uint32_t kind = kKinds[k];
            if (!(items[i].kinds & kind)) continue;
            KindResult* res = slot_of(out.items[i], kind);
            if (items[i].add)
                res->id = from_bytes<uint64_t>(ids, (i * kIdSlotsPerItem + k) * 8);
            else
                res->id = kind == FLT_KIND_RX        ? items[i].ids.rx.value_or(0)
                          : kind == FLT_KIND_TX_PRIO ? items[i].ids.tx_prio.value_or(0)
                          : kind == FLT_KIND_TX_LOWQ ? items[i].ids.tx_lowq.value_or(0)
                                                     : items[i].ids.statis.value_or(0);
            // A statistics add that never took an entry stores no id either.
            if (items[i].add && (kind != FLT_KIND_STATIS || !res->id)) {
                res->outcome = res->id ? Outcome::Done : Outcome::Failed;
                if (!res->id) ++known_failures;
            } else {
                res->outcome = Outcome::Unknown;
                ++unseen;
            }
        }
    }
    Outcome guess = status_ok(r.status)                    ? Outcome::Done
                    : (unseen == 1 && known_failures == 0) ? Outcome::Failed
                                                           : Outcome::Unknown;
    for (auto& item : out.items)
        for (KindResult* res : {&item.rx, &item.tx_prio, &item.tx_lowq, &item.statis})
            if (res->outcome == Outcome::Unknown) res->outcome = guess;
    return out;
}

// kind must be a single FLT_KIND bit: slot_of picks one slot, and a combination of bits would fall
// to its statis default.
uint64_t Controller::add_filter(uint32_t kind, const TRAFFIC_RULE& rule) {
    BatchItem item;
    item.add = true;
    item.kinds = kind;
    item.rule = rule;
    BatchResult r = set_filters({item});
    if (!status_ok(r.status)) throw StatusError(std::string("adding the ") + kind_name(kind) + " filter", r.status);
    return slot_of(r.items[0], kind)->id;
}

void Controller::delete_filter(uint32_t kind, uint64_t id) {
    BatchResult r = set_filters({delete_item(kind, id)});
    if (!status_ok(r.status)) throw StatusError(std::string("deleting the ") + kind_name(kind) + " filter", r.status);
}

void Controller::delete_all_rx() { simple("deleting all rx filters", GEN_TERVANE_RX_FLTS_DEL_ALL); }
void Controller::delete_all_tx_prio() { simple("deleting all tx-prio filters", GEN_TERVANE_TX_PRIO_DEL_ALL); }
void Controller::delete_all_tx_lowq() { simple("deleting all lowq filters", GEN_TERVANE_TX_LOWQ_DEL_ALL); }
void Controller::delete_all_statis() { simple("deleting all statis filters", GEN_TERVANE_STATIS_DEL_ALL); }

// The first request offers no room, so with filters present it serves to learn the length. If the
// list grows before the second request, that one is refused with a larger length and the loop goes
// round again; eight tries bound the wait.
std::vector<RX_FILTER_RECORD> Controller::list_rx_filters() {
    // The driver reports the length it needs even when refusing a short buffer; filters may come
    // and go between two calls, so ask again a few times.
    uint32_t len = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        IoReply r = transport_->ioctl(GEN_TERVANE_RX_LIST_FILTER, Buffer::null(), Buffer::out(len));
        if (status_ok(r.status)) {
            // Without this test the resize below would lengthen the data with zero bytes, and
            // these would be parsed as records.
            if (r.information > r.out.size()) throw TransportError("rx filter listing longer than its buffer");
            r.out.resize(r.information);
            return parse_rx_list(r.out);
        }
        // Only a mismatch asking for more than was offered is worth another try; the same or a
        // smaller length would repeat the request without progress.
        if (r.status != kStatusInfoLengthMismatch || r.information <= len)
            throw StatusError("listing the rx filters", r.status);
        len = static_cast<uint32_t>(r.information);
    }
    throw TransportError("the rx filter list kept changing while it was read");
}

RX_SHAPING_CFG Controller::get_rx_cfg() {
    IoReply r = checked("reading the rx configuration", GEN_TERVANE_RX_GET_CFG, Buffer::null(),
                        Buffer::out(sizeof(RX_SHAPING_CFG)));
    return from_bytes<RX_SHAPING_CFG>(r.out);
}

void Controller::set_rx_cfg(const RX_SHAPING_CFG& cfg) {
    checked("setting the rx configuration", GEN_TERVANE_RX_SET_CFG, Buffer::in(to_bytes(cfg)), Buffer::null());
}

uint32_t Controller::get_tx_cfg() {
    IoReply r = checked("reading the tx configuration", GEN_TERVANE_TX_GET_CFG, Buffer::null(),
                        Buffer::out(sizeof(TX_SHAPING_CFG)));
    return from_bytes<uint32_t>(r.out);
}

void Controller::set_tx_cfg(uint32_t value) {
    TX_SHAPING_CFG cfg{value};
    checked("setting the tx configuration", GEN_TERVANE_TX_SET_CFG, Buffer::in(to_bytes(cfg)), Buffer::null());
}

void Controller::set_throttle(const TX_THROTTLE_CFG& cfg) {
    checked("setting the throttle", GEN_TERVANE_TX_THROTTLE_CFG, Buffer::in(to_bytes(cfg)), Buffer::null());
}

FRAME_STATISTICS Controller::frame_statistics() {
    IoReply r = checked("reading the frame statistics", GEN_FRAME_STATISTICS, Buffer::null(),
                        Buffer::out(sizeof(FRAME_STATISTICS)));
    return from_bytes<FRAME_STATISTICS>(r.out);
}

// Takes the plain pid; the request itself carries the masked form, as in process_name.
STATIS_PID_COUNTERS Controller::process_counters(uint64_t pid) {
    IoReply r = checked("reading the counters of the process", GEN_TERVANE_STATIS_QUERY_PID,
                        Buffer::in(to_bytes(mirlts_mask_pid(pid))), Buffer::out(sizeof(STATIS_PID_COUNTERS)));
    return from_bytes<STATIS_PID_COUNTERS>(r.out);
}

uint64_t Controller::adapter_bytes() {
    IoReply r = checked("reading the adapter total", GEN_TERVANE_STATIS_QUERY_NIC, Buffer::null(),
                        Buffer::out(STATIS_QUERY_NIC_OUT_SIZE));
    return from_bytes<uint64_t>(r.out);
}

std::string Controller::process_name(uint64_t pid, const ProcNameQuery& query) {
    PROC_NAME_QUERY q;
    // Clears padding bytes as well as fields, so no stray stack contents go out with the
    // structure.
    std::memset(&q, 0, sizeof q);
    q.masked_pid = mirlts_mask_pid(pid);
    q.os_major = query.os_major;
    q.os_minor = query.os_minor;
    q.layout_flag = query.layout_flag;
    IoReply r = checked("reading the process's image name", GEN_TERVANE_GET_PROC_NAME, Buffer::in(to_bytes(q)),
                        Buffer::out(PROC_NAME_OUT_SIZE));
    return parse_proc_name(r.out);
}

// The token in read_ marks a pending read, so repeated calls do not queue a second one.
void FlowReader::start() {
    if (!read_) read_ = ctl_.transport().read_start(FLOW_READ_MIN_LENGTH);
}

std::vector<FlowEvent> FlowReader::take(const Transport::ReadResult& r) {
    read_.reset();
    if (!status_ok(r.status)) throw StatusError("reading flow events", r.status);
    // The next read starts with the next poll or arm: a caller that acts on these events first
    // (filters for new flows) has one round trip less before it does.
    return parse_flow_reply(r.data, r.information);
}

// The started read's reply, once it came; false while it is still held.
bool FlowReader::started(std::vector<FlowEvent>* events) {
    auto s = ctl_.transport().read_start_poll();
    if (!s) return false;
    starting_ = false;
    read_ = s->read;
    if (s->result) *events = take(*s->result);
    return true;
}

std::vector<FlowEvent> FlowReader::poll() {
    std::vector<FlowEvent> events;
    if (starting_) {
        started(&events);
        return events;
    }
    start();
    auto r = ctl_.transport().read_poll(*read_);
    return r ? take(*r) : std::vector<FlowEvent>{};
}

int FlowReader::arm(std::chrono::milliseconds wait) {
    if (starting_) return ctl_.transport().wait_fd();
    if (!read_ && ctl_.transport().read_start_arm(FLOW_READ_MIN_LENGTH, wait)) {
        starting_ = true;
        return ctl_.transport().wait_fd();
    }
    start();
    return ctl_.transport().read_arm(*read_, wait) ? ctl_.transport().wait_fd() : -1;
}

std::vector<FlowEvent> FlowReader::wait(std::chrono::milliseconds timeout) {
    std::vector<FlowEvent> events;
    if (starting_ && !started(&events)) return events;
    if (!events.empty()) return events;
    start();
    auto r = ctl_.transport().read_wait(*read_, timeout);
    return r ? take(*r) : std::vector<FlowEvent>{};
}

}  // namespace mirlts::ctl
