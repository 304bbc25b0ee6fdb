// A headless chromium driven through its DevTools protocol over a pipe (no port, no websocket).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

namespace mirlts::live::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

class Browser;

class Page {
public:
    // Loads the address and waits for the page's load event.
    void navigate(const std::string& url);
    // The expression's value (promises awaited); throws std::runtime_error when it throws.
    nlohmann::json eval(const std::string& expression);
    // Console errors, uncaught exceptions and the browser's own error entries (failed loads, blocked
    // content) since the page was opened.
    std::vector<std::string> errors();
    void screenshot(const std::string& png_path);

private:
    friend class Browser;
    Page(Browser& b, std::string session) : browser_(b), session_(std::move(session)) {}
    Browser& browser_;
    std::string session_;
};

class Browser {
public:
    // Starts chromium with a profile of its own under `dir`; its log goes to dir/chromium.log.
    explicit Browser(const std::string& dir);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // A new tab; `isolated` puts it in a browser context of its own (no cookies shared).
    Page& open(bool isolated);

    nlohmann::json call(const std::string& method, nlohmann::json params = nlohmann::json::object(),
                        const std::string& session = "", std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    friend class Page;
    void read_loop();
    bool wait_event(const std::string& session, const std::string& method, std::chrono::milliseconds limit);

    int to_ = -1, from_ = -1;
    std::unique_ptr<Child> child_;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    int next_id_ = 1;
    std::map<int, nlohmann::json> replies_;
    std::map<std::string, std::vector<std::string>> errors_;  // by session
    std::map<std::string, std::vector<std::string>> events_;  // methods seen, by session
    bool closed_ = false;
    std::vector<std::unique_ptr<Page>> pages_;
};

}  // namespace mirlts::live::testing
