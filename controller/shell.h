// The command language of mirltsctl: one line, one command, over one Controller. Kept in the
// library so that it can be driven in-process as well as from the tool.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "controller/commands.h"
#include "controller/controller.h"

namespace mirlts::ctl {

struct ShellOptions {
    bool json = false;                               // one JSON object per command (and per flow event) instead of text
    bool verbose = false;                            // statistics filters' full ids beside their handles
    const std::atomic<bool>* interrupted = nullptr;  // set by a signal handler: ends `flows watch`, `top`
    std::chrono::milliseconds watch_slice{200};      // how long one wait of `flows watch` may block
    // `top`: waits up to the given time and says whether the user asked to quit ('q'); unset, it
    // sleeps and only `interrupted` ends it. end_wait gives the terminal back afterwards.
    std::function<bool(std::chrono::milliseconds)> wait_quit;
    std::function<void()> end_wait;
    bool terminal = false;  // `top` redraws one screen instead of printing a block per second
    // What cut this controller off, asked once when the driver stops answering its handle.
    std::function<std::string()> cut_off_cause;
    // The time a flow event is shown with; unset, the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
};

class Shell {
public:
    enum class Result { Ok, Error, Quit };

    Shell(Controller& controller, std::ostream& out, ShellOptions options = {});

    // Runs one line. Blank lines and '#' comments do nothing. Errors (bad syntax, a refused
    // request) are printed and reported as Result::Error; `where` ("FILE:LINE") goes before
    // them. A controller cut off from the driver says so once and ends: Result::Quit, cut_off().
    Result execute(const std::string& line, const std::string& where = "");

    bool batch_open() const { return batching_; }
    size_t batch_size() const { return batch_.size(); }
    bool cut_off() const { return cut_off_; }

    // The full help text, or one command's; nullopt for a command that does not exist.
    static std::optional<std::string> help(const std::string& command = "");
    static bool is_command(const std::string& word);
    // Completion: the words that may follow `before` (the line up to the word being completed).
    static std::vector<std::string> complete(const std::string& before);

    // A filter this controller added and has not deleted.
    struct Held {
        uint32_t kind = 0;
        uint64_t id = 0;
        Rule rule;
        std::string handle;  // statistics filters: "s1", "s2", ... in place of their long ids
    };
    const std::vector<Held>& held() const { return held_; }

private:
    using Words = std::vector<std::string>;
    struct Reply;

    void run(const Words& w, Reply& r);
    void print_reply(const Reply& r, Result result, const std::string& error, std::optional<uint32_t> status,
                     const std::string& where);
    void cmd_add(uint32_t kind, const Words& w, Reply& r);
    void cmd_del(const Words& w, Reply& r);
    void cmd_del_all(const Words& w, Reply& r);
    void cmd_commit(Reply& r);
    void cmd_filters(Reply& r);
    void cmd_save(Reply& r);
    void cmd_throttle_show(Reply& r);
    void cmd_list(Reply& r);
    void cmd_rx_cfg(const Words& w, Reply& r);
    void cmd_tx_cfg(const Words& w, Reply& r);
    void cmd_throttle(const Words& w, Reply& r);
    void cmd_frames(Reply& r);
    void cmd_counters(const Words& w, Reply& r);
    void cmd_nic(Reply& r);
    void cmd_proc(const Words& w, Reply& r);
    void cmd_flows(const Words& w, Reply& r);
    void cmd_top(const Words& w, Reply& r);
    bool top_wait(std::chrono::milliseconds slice);

    // The id a `del` names: a number, or a statistics handle this controller gave out.
    uint64_t id_of(uint32_t kind, const std::string& word, const std::string& cmd) const;
    std::string id_text(uint32_t kind, uint64_t id) const;
    std::string handle_for(uint64_t statis_id);
    void warn_about(uint32_t kind, const Rule& rule, Reply& r);

    void submit(const BatchItem& item, const std::string& what, Reply& r);
    void note_result(const BatchItem& item, const ItemResult& res, Reply& r);
    void print_event(const FlowEvent& e);
    std::string owner_name(const FlowEvent& e);

    Controller& ctl_;
    std::ostream& out_;
    ShellOptions opt_;
    std::optional<FlowReader> flows_;
    bool batching_ = false;
    std::vector<BatchItem> batch_;
    std::vector<Rule> batch_rules_;
    std::vector<Held> held_;
    std::map<uint64_t, std::string> statis_handles_;  // id -> handle, kept after a delete
    uint64_t next_handle_ = 1;
    bool cut_off_ = false;
    struct Owner {
        std::string name;
        uint64_t open = 0;  // its flows started and not yet ended
    };
    std::map<uint32_t, Owner> owners_;
    std::optional<TX_THROTTLE_CFG> throttle_sent_;  // the driver cannot give it back
};

// Splits a command line into words; '#' outside a word starts a comment.
std::vector<std::string> split_words(const std::string& line);

}  // namespace mirlts::ctl
