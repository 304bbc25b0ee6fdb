// A stream of numbered datagrams between the namespaces of a pair, for tests that stop a host under
// load and count what was lost.
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "tests/linux/netns_harness.h"

namespace linux_test {

using namespace std::chrono_literals;

// Numbered datagrams from a to b as fast as the sender goes (in steps of 50 every 1 ms, about
// 50,000 a second), until told to stop; b counts what arrived, per number, in a thread of its own.
class Stream {
public:
    Stream(NetnsPair& pair, uint16_t port) : port_(port) {
        {
            InNetns in(pair.a());
            from_ = udp_socket(pair.a_v4, 0);
        }
        {
            InNetns in(pair.b());
            to_ = udp_socket(pair.b_v4, port);
        }
        int size = 64 << 20;
        setsockopt(to_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        addr_ = pair.b_v4;
        receiver_ = std::thread([this] { receive(); });
        sender_ = std::thread([this] { send(); });
    }
    ~Stream() { finish(); }

    // Stops sending and waits until the stragglers are in.
    void finish() {
        if (!sender_.joinable()) return;
        sending_ = false;
        sender_.join();
        std::this_thread::sleep_for(300ms);
        receiving_ = false;
        receiver_.join();
    }
    uint32_t sent() const { return sent_; }
    uint32_t received() const { return received_; }
    uint32_t duplicates() const { return duplicates_; }

private:
    void send() {
        for (uint32_t i = 0; sending_; ++i) {
            if (udp_send(from_, addr_, port_, &i, sizeof i)) ++sent_;
            if (i % 50 == 49) std::this_thread::sleep_for(1ms);
        }
    }
    void receive() {
        std::vector<bool> seen;
        while (receiving_) {
            pollfd p{to_.get(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            uint32_t i;
            while (recv(to_.get(), &i, sizeof i, MSG_DONTWAIT) == sizeof i) {
                if (i >= seen.size()) seen.resize(i + 1024);
                if (seen[i]) ++duplicates_;
                seen[i] = true;
                ++received_;
            }
        }
    }

    uint16_t port_;
    const char* addr_;
    Fd from_, to_;
    std::atomic<bool> sending_{true}, receiving_{true};
    std::atomic<uint32_t> sent_{0}, received_{0}, duplicates_{0};
    std::thread sender_, receiver_;
};

}  // namespace linux_test
