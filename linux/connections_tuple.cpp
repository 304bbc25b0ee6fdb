// The plain tuple table behind the connection seam.
#include <list>
#include <map>
#include <mutex>

#include "linux/connections.h"

namespace mirlts::linuxhost {

namespace {

struct Key {
    bool v6;
    uint8_t protocol;
    std::array<uint8_t, 16> local;
    std::array<uint8_t, 16> remote;
    uint16_t local_port;
    uint16_t remote_port;
    auto operator<=>(const Key&) const = default;
};

struct Entry {
    ConnectionInfo info;
    bool fin_out = false;
    bool fin_in = false;
    std::list<Key>::iterator age;
};

class TupleConnections final : public Connections {
public:
    explicit TupleConnections(size_t capacity) : capacity_(capacity ? capacity : 1) {}

    std::string start() override { return {}; }
    void stop() override {
        std::lock_guard lk(mu_);
        table_.clear();
        order_.clear();
    }

    PacketConnection packet(const PacketTuple& t) override {
        Key k{t.v6, t.protocol, t.local, t.remote, t.local_port, t.remote_port};
        std::lock_guard lk(mu_);
        PacketConnection out;
        auto it = table_.find(k);
        if (it == table_.end()) {
            if (table_.size() >= capacity_) {
                table_.erase(order_.front());
                order_.pop_front();
            }
            Entry e;
            e.info.flow = next_flow_++;
            e.info.protocol = t.protocol;
            // A connection first seen with a bare SYN-ACK or a packet arriving was accepted here;
            // otherwise the first packet seen leaving is this host's.
            e.info.outbound = t.protocol == 6
                                  ? (t.outbound ? (t.tcp_flags & (kTcpSyn | kTcpAck)) != (kTcpSyn | kTcpAck)
                                                : (t.tcp_flags & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck))
                                  : t.outbound;
            e.info.v6 = t.v6;
            e.info.local = t.local;
            e.info.remote = t.remote;
            e.info.local_port = t.local_port;
            e.info.remote_port = t.remote_port;
            order_.push_back(k);
            e.age = std::prev(order_.end());
            it = table_.emplace(k, e).first;
            out.first = true;
        }
        Entry& e = it->second;
        out.flow = e.info.flow;
        out.flow_handle = e.info.flow_handle;
        out.pid = e.info.pid;
        if (t.protocol == 6) {
            if (t.tcp_flags & kTcpFin) (t.outbound ? e.fin_out : e.fin_in) = true;
            if ((t.tcp_flags & kTcpRst) || (e.fin_out && e.fin_in)) {
                order_.erase(e.age);
                table_.erase(it);
            }
        }
        return out;
    }

    std::vector<ConnectionInfo> list() const override {
        std::lock_guard lk(mu_);
        std::vector<ConnectionInfo> out;
        out.reserve(table_.size());
        for (const auto& k : order_) out.push_back(table_.at(k).info);
        return out;
    }

private:
    const size_t capacity_;
    mutable std::mutex mu_;
    uint64_t next_flow_ = 1;
    std::map<Key, Entry> table_;
    std::list<Key> order_;  // oldest first
};

}  // namespace

std::unique_ptr<Connections> make_tuple_connections(size_t capacity) {
    return std::make_unique<TupleConnections>(capacity);
}

}  // namespace mirlts::linuxhost
