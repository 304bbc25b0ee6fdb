// A loaded driver with a minimal outbound stack around it: packets classified at the outbound
// transport layer, what the stack lets leave and what the driver re-injects recorded as one wire,
// and the completions of the stack's own packet lists counted.
#pragma once

#include <map>
#include <mutex>
#include <span>

#include "driver/misc.h"
#include "driver/rx_filter.h"
#include "driver/tx_filter.h"
#include "driver/tx_lowq_filter.h"
#include "driver_fixture.h"

namespace mirlts_test {

namespace fwp = platform::fwp;

struct WireOut {
    UINT64 cookie = 0;
    LONGLONG time = 0;
    UINT8 priority = 0;
    bool injected = false;
    fwp::TransportSend send;  // for injected packets; nbl is gone by the time a test looks
};

struct Flow {
    fwp::Tuple tuple;
    UINT64 endpoint = 0x5000;
    UINT32 compartment = 1;
    ULONG scope = 0;
};

inline Flow V4Flow(UINT16 remote_port, UINT16 local_port = 50000) {
    Flow f;
    f.tuple.family = AF_INET;
    f.tuple.protocol = 6;
    f.tuple.local = {10, 0, 0, 1};
    f.tuple.remote = {192, 168, 1, 10};
    f.tuple.local_port = local_port;
    f.tuple.remote_port = remote_port;
    return f;
}

inline Flow V6Flow(UINT16 remote_port, UINT16 local_port = 50000) {
    Flow f = V4Flow(remote_port, local_port);
    f.tuple.family = AF_INET6;
    f.tuple.local = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    f.tuple.remote = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd};
    return f;
}

// A TCP rule on the remote port; IPv4 unless v6.
inline TRAFFIC_RULE TxRule(UINT32 priority, UINT16 remote_port, bool tag = true, bool v6 = false) {
    TRAFFIC_RULE r = {};
    r.flags = RULE_HAS_PROTOCOL | RULE_HAS_REMOTE_PORT | (RULE_TRANSPORT_TCP << RULE_TRANSPORT_SHIFT) |
              ((v6 ? 2u : RULE_IP_FAMILY_V4) << RULE_IP_FAMILY_SHIFT) | (tag ? RULE_TAG_PRIORITY : 0u);
    r.remote_port[0] = (UINT8)(remote_port >> 8);
    r.remote_port[1] = (UINT8)remote_port;
    r.priority = priority;
    return r;
}

// An inbound rule for the remote port: adding it turns shaping on.
inline TRAFFIC_RULE RxRule(UINT16 remote_port) {
    TRAFFIC_RULE r = TxRule(0, remote_port, false);
    r.flags |= RULE_VALID;
    return r;
}

class TxFixture : public DriverFixture {
protected:
    void SetUp() override {
        DriverFixture::SetUp();
        fwp::set_transport_send_handler([this](const fwp::TransportSend& s) { return OnSend(s); });
        fwp::set_completion_observer([this](UINT64 cookie, NET_BUFFER_LIST*) {
            std::lock_guard lk(mu_);
            completed_.push_back(cookie);
        });
        LoadOk();
    }

    void TearDown() override {
        DriverFixture::TearDown();
        fwp::set_transport_send_handler(nullptr);
        fwp::set_completion_observer(nullptr);
    }

    UINT16 OutLayer(const Flow& f) const {
        return f.tuple.family == AF_INET ? FWPS_LAYER_OUTBOUND_TRANSPORT_V4 : FWPS_LAYER_OUTBOUND_TRANSPORT_V6;
    }

    fwp::ClassifyValues OutValues(const Flow& f, ULONG header, std::span<const UINT8> control = {}) {
        fwp::ClassifyValues v = fwp::make_values(OutLayer(f), f.tuple);
        v.meta.currentMetadataValues |= FWPS_METADATA_FIELD_COMPARTMENT_ID |
                                        FWPS_METADATA_FIELD_TRANSPORT_ENDPOINT_HANDLE |
                                        FWPS_METADATA_FIELD_TRANSPORT_HEADER_SIZE | FWPS_METADATA_FIELD_REMOTE_SCOPE_ID;
        v.meta.compartmentId = f.compartment;
        v.meta.transportEndpointHandle = f.endpoint;
        v.meta.transportHeaderSize = header;
        v.meta.remoteScopeId.Value = f.scope;
        if (!control.empty()) v.set_control_data(control);
        return v;
    }

    // One packet of `header` + `payload` bytes sent by the stack. Returns the verdict; the packet's
    // cookie is in last_cookie_.
    fwp::Verdict SendValues(const fwp::ClassifyValues& v, ULONG length, UINT8 priority = 0) {
        UINT64 cookie = NewCookie(v);
        NET_BUFFER_LIST* nbl = fwp::nbl_create(length, priority, cookie);
        fwp::Verdict verdict = fwp::classify(v, nbl);
        if (verdict.action == FWP_ACTION_PERMIT) Record({cookie, pt::Now(), fwp::nbl_user_priority(nbl), false, {}});
        fwp::nbl_release(nbl);
        return verdict;
    }

    fwp::Verdict Send(const Flow& f, ULONG payload = 100, ULONG header = 20, UINT8 priority = 0) {
        return SendValues(OutValues(f, header), header + payload, priority);
    }

    UINT64 NewCookie(const fwp::ClassifyValues& v) {
        std::lock_guard lk(mu_);
        UINT64 cookie = ++next_cookie_;
        values_.emplace(cookie, v);
        last_cookie_ = cookie;
        return cookie;
    }

    // The stack's side of an injected send: the clone passes the outbound layer again.
    NTSTATUS OnSend(const fwp::TransportSend& s) {
        fwp::ClassifyValues v(FWPS_LAYER_OUTBOUND_TRANSPORT_V4);
        {
            std::lock_guard lk(mu_);
            ++sends_;
            if (send_status_ < 0) return send_status_;
            auto it = values_.find(s.cookie);
            if (it == values_.end()) return STATUS_SUCCESS;
            v = it->second;
        }
        fwp::Verdict verdict = fwp::classify(v, s.nbl);
        if (verdict.action == FWP_ACTION_PERMIT && !verdict.absorbed) {
            WireOut w{s.cookie, pt::Now(), fwp::nbl_user_priority(s.nbl), true, s};
            w.send.nbl = nullptr;
            Record(w);
        }
        return STATUS_SUCCESS;
    }

    void Record(const WireOut& w) {
        std::lock_guard lk(mu_);
        wire_.push_back(w);
    }

    std::vector<WireOut> Wire() {
        std::lock_guard lk(mu_);
        return wire_;
    }
    size_t InjectedCount() {
        size_t n = 0;
        for (const auto& w : Wire()) n += w.injected;
        return n;
    }
    std::vector<UINT64> Completed() {
        std::lock_guard lk(mu_);
        return completed_;
    }

    UINT64 AddTx(const TRAFFIC_RULE& rule, UINT32 lowq_list = 0) {
        UINT64 id = 0;
        EXPECT_EQ(tx_filter_add(&rule, &id, lowq_list), STATUS_SUCCESS);
        return id;
    }
    UINT64 AddLowq(UINT16 remote_port, bool v6 = false) { return AddTx(TxRule(0, remote_port, false, v6), 1); }

    // Shaping is on while an rx filter exists; this one matches no test traffic.
    UINT64 ShapingOn() {
        TRAFFIC_RULE r = RxRule(1);
        UINT64 id = 0;
        EXPECT_EQ(rx_filter_add(&r, &id), STATUS_SUCCESS);
        return id;
    }

    size_t Queued() {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&Tervane_flt.lowq_lock, &lock);
        size_t n = 0;
        for (d2list_entry* e = d2list_first(&Tervane_flt.lowq_queue); e != nullptr; e = e->next) ++n;
        KeReleaseInStackQueuedSpinLock(&lock);
        return n;
    }

    std::mutex mu_;
    std::map<UINT64, fwp::ClassifyValues> values_;
    std::vector<WireOut> wire_;
    std::vector<UINT64> completed_;
    UINT64 next_cookie_ = 0;
    UINT64 last_cookie_ = 0;
    size_t sends_ = 0;
    NTSTATUS send_status_ = STATUS_SUCCESS;  // a negative value refuses every send in the stack
};

}  // namespace mirlts_test
