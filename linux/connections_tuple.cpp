// The plain tuple table behind the connection seam.
#include <list>
#include <map>
#include <mutex>

#include "linux/connections.h"

namespace mirlts::linuxhost {

namespace {

struct Entry {
    net::FlowInfo info;
    bool fin_out = false;
    bool fin_in = false;
    // Points at this connection's key in order_, so a closing connection leaves the list without a
    // search; list iterators survive changes to other elements.
    std::list<net::ConnKey>::iterator age;
};

class TupleConnections final : public Connections {
public:
    // A capacity of 0 becomes 1, because evicting from an empty table would call front() on an
    // empty list.
    explicit TupleConnections(size_t capacity) : capacity_(capacity ? capacity : 1) {}

    std::string start() override { return {}; }
    void stop() override {
        // next_flow_ is not reset, so flow numbers are not reused within one table object.
        std::lock_guard lk(mu_);
        table_.clear();
        order_.clear();
    }

    PacketConnection packet(const PacketTuple& t) override {
        const net::ConnKey& k = t.key();
        std::lock_guard lk(mu_);
        PacketConnection out;
        auto it = table_.find(k);
        if (it == table_.end()) {
            // Evicts the connection learnt longest ago, however busy it is: later packets do not
            // move a key within order_.
            if (table_.size() >= capacity_) {
                table_.erase(order_.front());
                order_.pop_front();
            }
            Entry e;
            e.info.flow = next_flow_++;
            static_cast<net::ConnKey&>(e.info) = k;
            // A connection first seen with a bare SYN-ACK or a packet arriving was accepted here;
            // otherwise the first packet seen leaving is this host's.
            uint8_t syn_ack = t.tcp_flags & (kTcpSyn | kTcpAck);
            // A SYN-ACK (0x12) leaving gives inbound and one arriving gives outbound; a plain SYN
            // (0x02) arriving gives inbound. UDP simply takes the first packet's direction.
            bool outbound = t.protocol == net::kProtoTcp
                                ? (t.outbound() ? syn_ack != (kTcpSyn | kTcpAck) : syn_ack == (kTcpSyn | kTcpAck))
                                : t.outbound();
            e.info.direction = net::direction_of(outbound);
            order_.push_back(k);
            e.age = std::prev(order_.end());
            it = table_.emplace(k, e).first;
            out.first = true;
        }
        Entry& e = it->second;
        // Copied out before the close handling below, so the packet that ends a connection still
        // reports its flow.
        out.flow = e.info.flow;
        out.flow_handle = e.info.flow_handle;
        out.pid = e.info.pid;
        if (t.protocol == net::kProtoTcp) {
            if (t.tcp_flags & kTcpFin) (t.outbound() ? e.fin_out : e.fin_in) = true;
            if ((t.tcp_flags & kTcpRst) || (e.fin_out && e.fin_in)) {
                // The list goes first: e, and the iterator in it, die with the table entry. UDP
                // entries never get here and leave only by eviction or stop().
                order_.erase(e.age);
                table_.erase(it);
            }
        }
        return out;
    }

    std::vector<net::FlowInfo> list() const override {
        std::lock_guard lk(mu_);
        std::vector<net::FlowInfo> out;
        out.reserve(table_.size());
        // Every key in order_ has an entry in table_, as both change together under mu_, so at()
        // finds each one.
        for (const auto& k : order_) out.push_back(table_.at(k).info);
        return out;
    }

private:
    const size_t capacity_;
    mutable std::mutex mu_;
    uint64_t next_flow_ = 1;
    std::map<net::ConnKey, Entry> table_;
    std::list<net::ConnKey> order_;  // oldest first
};

}  // namespace

std::unique_ptr<Connections> make_tuple_connections(size_t capacity) {
    return std::make_unique<TupleConnections>(capacity);
}

}  // namespace mirlts::linuxhost
