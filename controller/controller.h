// The controller: one device handle held for the controller's lifetime, and the driver's commands
// over it with typed records in and out. Refused requests throw StatusError (status, name, meaning);
// a broken connection throws TransportError.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "abi/control.h"
#include "controller/records.h"
#include "controller/rule.h"
#include "controller/status.h"
#include "controller/transport.h"

namespace mirlts::ctl {

inline const char kDefaultDevicePath[] = "\\\\.\\MirlTS";

// Which filters one batch item asked for, and what became of each.
enum class Outcome {
    NotAsked,
    Done,  // added (id valid) or deleted
    Failed,
    // A statistics add in a failed request that also holds other possible failures: the driver
    // stores its id even when the add fails, so the id alone cannot tell.
    Unknown,
};

struct KindResult {
    Outcome outcome = Outcome::NotAsked;
    uint64_t id = 0;
};

struct ItemResult {
    KindResult rx, tx_prio, tx_lowq, statis;
};

struct BatchResult {
    uint32_t status = 0;  // STATUS_SUCCESS, or the status of the last operation that failed
    uint32_t count = 0;   // items processed, as the driver wrote it
    std::vector<ItemResult> items;
};

// The names the batch request uses for its kinds: "rx", "tx-prio", "lowq", "statis".
const char* kind_name(uint32_t kind);

struct ProcNameQuery {
    uint64_t os_major = 6;
    uint64_t os_minor = 1;
    uint32_t layout_flag = 1;
};

class Controller {
public:
    // Takes the transport and opens the device on it; throws StatusError when the open is refused.
    explicit Controller(std::unique_ptr<Transport> transport, const std::string& device = kDefaultDevicePath,
                        bool privileged = true);
    // Closes the handle: the driver then stops its filtering work for this load.
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    Transport& transport() { return *transport_; }
    void close();

    // Batch filter request: up to 48 items, one GEN_TERVANE_FLTS_SET. Does not throw for a failed
    // status: the result carries it, with each filter's outcome.
    BatchResult set_filters(const std::vector<BatchItem>& items);

    // One filter of one kind; throws StatusError when the driver refuses it. Returns the new id.
    uint64_t add_filter(uint32_t kind, const TRAFFIC_RULE& rule);
    void delete_filter(uint32_t kind, uint64_t id);

    void delete_all_rx();
    void delete_all_tx_prio();
    void delete_all_tx_lowq();
    void delete_all_statis();

    std::vector<RX_FILTER_RECORD> list_rx_filters();

    RX_SHAPING_CFG get_rx_cfg();
    void set_rx_cfg(const RX_SHAPING_CFG& cfg);
    uint32_t get_tx_cfg();
    void set_tx_cfg(uint32_t value);
    void set_throttle(const TX_THROTTLE_CFG& cfg);

    FRAME_STATISTICS frame_statistics();
    // Counters of a process with statistics filters (the id is plain; the request masks it).
    STATIS_PID_COUNTERS process_counters(uint64_t pid);
    uint64_t adapter_bytes();
    std::string process_name(uint64_t pid, const ProcNameQuery& query = {});

    // A raw device control request (for tools and tests); never throws for a status.
    IoReply ioctl(uint32_t code, const Buffer& in, const Buffer& out) { return transport_->ioctl(code, in, out); }

private:
    void simple(const char* what, uint32_t code);
    IoReply checked(const char* what, uint32_t code, const Buffer& in, const Buffer& out);

    std::unique_ptr<Transport> transport_;
    uint64_t batch_block_ = 0;  // the new ids' slots and FLT_SET_OUT, in user memory because the driver reads them
};

// Keeps one read outstanding and turns the driver's flow records into events.
class FlowReader {
public:
    explicit FlowReader(Controller& controller) : ctl_(controller) {}

    // Starts the read if none is outstanding.
    void start();
    // The events of a completed read (empty when it is still pending); the next poll, wait or arm
    // starts the next read.
    // Throws StatusError when the driver fails the read (after the handle's cleanup, for instance).
    std::vector<FlowEvent> poll();
    // As poll, waiting up to `timeout` for the read to complete (a poll in-process).
    std::vector<FlowEvent> wait(std::chrono::milliseconds timeout);
    bool outstanding() const { return read_.has_value() || starting_; }
    // Asks the transport to signal the read's completion for up to `wait`: the descriptor to poll
    // before the next poll(), or -1 where the transport cannot (poll on a timer then).
    int arm(std::chrono::milliseconds wait);

private:
    std::vector<FlowEvent> take(const Transport::ReadResult& r);
    bool started(std::vector<FlowEvent>* events);

    Controller& ctl_;
    std::optional<uint64_t> read_;
    bool starting_ = false;  // a read was started armed: its number comes with its reply
};

}  // namespace mirlts::ctl
