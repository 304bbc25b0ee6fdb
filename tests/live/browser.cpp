/*
 * Drives a headless Chromium over two pipes with its DevTools protocol, as JSON messages that each
 * end in a zero byte. A reader thread takes in everything the browser sends and sorts it under m_:
 * replies by id, event names and error texts by session. call() writes a command and sleeps on cv_
 * until the reader has filed its reply, and wait_event() sleeps there for an event. open() makes a
 * tab and attaches a session, whose id a Page then passes with its commands.
 */
#include "browser.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace mirlts::live::testing {

using nlohmann::json;

namespace {

// Collects 6 bits per character and gives out a byte whenever 8 are there. Characters with the
// values 19 and 22 make 19 * 64 + 22 = 1238 in 12 bits; shifted right by the 4 left over, that is
// the byte 77.
std::string base64_decode(const std::string& in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int bits = 0, acc = 0;
    for (char c : in) {
        const int v = val(c);
        // Padding and line breaks carry no bits and are passed over. Fewer than 8 bits left at the
        // end are dropped.
        if (v < 0) continue;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

Browser::Browser(const std::string& dir) {
    int to[2], from[2];
    // With close-on-exec the browser does not inherit the test's own ends. If it held a copy of
    // to[1], closing to_ would never show it the end of its input.
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = {kChromium,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir + "/profile",
                                     "--remote-debugging-pipe",
                                     "--window-size=1280,1500",
                                     "about:blank"};
    // The sandbox refuses to run as root; anyone else keeps it.
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    // Its own temporary files (a singleton socket) go with the test's directory too.
    child_ = std::make_unique<Child>(argv, dir + "/chromium.log", std::vector<int>{to[0], from[1]},
                                     std::vector<std::string>{"TMPDIR=" + dir});
    // The browser has its own copies now. If from[1] stayed open here, read_loop() would never see
    // the end of the pipe after the browser exits.
    close(to[0]);
    close(from[1]);
    to_ = to[1];
    from_ = from[0];
    reader_ = std::thread([this] { read_loop(); });
}

Browser::~Browser() {
    // The browser may be gone already, in which case call() throws, and nothing may leave a
    // destructor.
    try {
        call("Browser.close", json::object(), "", std::chrono::seconds(5));
    } catch (...) {}
    // The order matters from here on. The closed pipe and the end of the child make the reader's
    // read() return, so the join can finish, and from_ is closed only when no thread reads it any
    // more.
    if (to_ >= 0) close(to_);
    child_.reset();  // waits for it, or kills it
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) close(from_);
}

void Browser::read_loop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(from_, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t start = 0, end;
        // One read may bring several messages or part of one. The whole ones are handled here, and
        // the unfinished rest stays in buf for the next read.
        while ((end = buf.find('\0', start)) != std::string::npos) {
            // Parses without exceptions, as one thrown on this thread would end the whole test
            // program. A malformed message is skipped.
            json msg = json::parse(buf.begin() + static_cast<long>(start), buf.begin() + static_cast<long>(end),
                                   nullptr, false);
            start = end + 1;
            if (msg.is_discarded()) continue;
            std::lock_guard lock(m_);
            if (msg.contains("id")) {
                const int id = msg["id"].get<int>();
                replies_[id] = std::move(msg);
            } else if (msg.contains("method")) {
                const std::string session = msg.value("sessionId", "");
                const std::string method = msg["method"];
                const json& p = msg["params"];
                events_[session].push_back(method);
                if (method == "Runtime.consoleAPICalled" && (p["type"] == "error" || p["type"] == "assert")) {
                    std::string text = "console." + p["type"].get<std::string>() + ":";
                    // An object is shown by its description and a plain value as JSON, so a logged
                    // string appears in quotes.
                    for (const auto& a : p["args"])
                        text += " " + a.value("description", a.contains("value") ? a["value"].dump() : "");
                    errors_[session].push_back(text);
                } else if (method == "Runtime.exceptionThrown") {
                    const auto& d = p["exceptionDetails"];
                    errors_[session].push_back(
                        "exception: " + d.value("text", "") + " " +
                        (d.contains("exception") ? d["exception"].value("description", "") : ""));
                } else if (method == "Log.entryAdded" && p["entry"]["level"] == "error") {
                    errors_[session].push_back("log: " + p["entry"].value("text", "") + " " +
                                               p["entry"].value("url", ""));
                }
            }
            cv_.notify_all();
        }
        buf.erase(0, start);
    }
    std::lock_guard lock(m_);
    // Wakes all waiters when the pipe ends, so they fail at once instead of waiting out their
    // limits.
    closed_ = true;
    cv_.notify_all();
}

json Browser::call(const std::string& method, json params, const std::string& session,
                   std::chrono::milliseconds limit) {
    int id;
    {
        // The lock is held through the whole write, so commands from two threads cannot mix on the
        // pipe.
        std::lock_guard lock(m_);
        if (closed_) throw std::runtime_error("the browser has gone: " + method);
        id = next_id_++;
        json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
        if (!session.empty()) msg["sessionId"] = session;
        const std::string text = msg.dump() + '\0';
        size_t off = 0;
        while (off < text.size()) {
            const ssize_t n = write(to_, text.data() + off, text.size() - off);
            if (n <= 0) throw std::runtime_error("cannot write to the browser");
            off += static_cast<size_t>(n);
        }
    }
    std::unique_lock lock(m_);
    // A reply that came before this wait is already in replies_ and is found at once. One that
    // arrived just before the browser closed still counts.
    if (!cv_.wait_for(lock, limit, [&] { return replies_.count(id) || closed_; }) || !replies_.count(id))
        throw std::runtime_error("no reply from the browser to " + method);
    json reply = std::move(replies_[id]);
    replies_.erase(id);
    if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
    return reply["result"];
}

bool Browser::wait_event(const std::string& session, const std::string& method, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    auto seen = [&] {
        auto& list = events_[session];
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == method) {
                // Uses up the match and everything before it. With a, load, b in the list, waiting
                // for load leaves b, and a second wait needs a new load.
                list.erase(list.begin(), it + 1);
                return true;
            }
        }
        return false;
    };
    return cv_.wait_for(lock, limit, [&] { return seen() || closed_; }) && !closed_;
}

Page& Browser::open(bool isolated) {
    json params = {{"url", "about:blank"}};
    if (isolated) params["browserContextId"] = call("Target.createBrowserContext")["browserContextId"];
    const std::string target = call("Target.createTarget", params)["targetId"];
    // With `flatten`, the messages of all tabs share the one pipe and carry a sessionId, by which
    // read_loop() sorts them.
    const std::string session = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})["sessionId"];
    for (const char* domain : {"Runtime.enable", "Log.enable", "Page.enable"}) call(domain, json::object(), session);
    // Pages are held by pointer, so the reference returned stays valid when pages_ grows.
    pages_.push_back(std::unique_ptr<Page>(new Page(*this, session)));
    return *pages_.back();
}

void Page::navigate(const std::string& url) {
    {
        // Cleared before the command goes out, so the load event of an earlier page cannot pass
        // for this one. Clearing later could lose a quick load.
        std::lock_guard lock(browser_.m_);
        browser_.events_[session_].clear();
    }
    const json r = browser_.call("Page.navigate", {{"url", url}}, session_);
    // A failed navigation comes back as an ordinary reply with errorText, which call() does not
    // treat as an error.
    if (r.contains("errorText") && !r["errorText"].get<std::string>().empty())
        throw std::runtime_error("navigate " + url + ": " + r["errorText"].get<std::string>());
    if (!browser_.wait_event(session_, "Page.loadEventFired", std::chrono::seconds(20)))
        throw std::runtime_error("no load event for " + url);
}

json Page::eval(const std::string& expression) {
    const json r = browser_.call(
        "Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session_);
    if (r.contains("exceptionDetails")) throw std::runtime_error("eval: " + r["exceptionDetails"].dump());
    // A promise has been waited for by now. An expression without a value, such as undefined,
    // gives a JSON null.
    return r["result"].value("value", json());
}

std::vector<std::string> Page::errors() {
    std::lock_guard lock(browser_.m_);
    // Covers the whole life of the session, since navigate() clears the events but not the errors.
    return browser_.errors_[session_];
}

void Page::screenshot(const std::string& png_path) {
    const json r =
        browser_.call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}}, session_);
    std::ofstream(png_path, std::ios::binary) << base64_decode(r["data"].get<std::string>());
}

}  // namespace mirlts::live::testing
