/*
 * Serves the metrics and the dashboard over HTTP from Snapshots that the provider supplies.
 * Server::start sets up one or two listeners, installs their routes, binds them all and only then
 * starts a thread for each. Dashboard requests pass a token check before routing, while /metrics
 * needs no token. Page data is built by snapshot_json through JsonWriter and shared briefly
 * between requests under a mutex; metrics are rendered anew for each scrape. stop ends the loops,
 * joins the threads and removes the token file, and start calls it too when something fails
 * halfway.
 */
#include "live/server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "live/assets.h"
#include "live/metrics.h"
#include "live/token.h"

namespace mirlts::live {

namespace {

// The page's data is written directly rather than through a JSON tree: with a thousand flows the
// tree's allocations were most of what each poll cost the agent.
class JsonWriter {
public:
    explicit JsonWriter(size_t reserve) { out_.reserve(reserve); }
    std::string take() { return std::move(out_); }

    // Adds no comma and no escaping, and leaves fresh_ alone: for values that follow key() or
    // item().
    JsonWriter& raw(std::string_view t) {
        out_ += t;
        return *this;
    }
    // The key is not escaped, so it must be plain text such as the literals used below.
    JsonWriter& key(std::string_view k) {
        comma();
        out_ += '"';
        out_ += k;
        out_ += "\":";
        fresh_ = false;
        return *this;
    }
    // Like the other scalar writers, this places no comma itself; call key() or item() first.
    JsonWriter& num(uint64_t v) {
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        return *this;
    }
    JsonWriter& num(int64_t v) {
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        return *this;
    }
    JsonWriter& boolean(bool v) { return raw(v ? "true" : "false"); }
    JsonWriter& opt(const std::optional<uint64_t>& v) { return v ? num(*v) : raw("null"); }
    // A string, with bytes that are not UTF-8 replaced by U+FFFD (a process name can hold any).
    JsonWriter& str(std::string_view v) {
        std::string fixed;
        // Pure ASCII text, the common case, is written without a copy. At the first high byte the
        // whole string is repaired once.
        for (char ch : v) {
            if (static_cast<unsigned char>(ch) >= 0x80) {
                fixed = valid_utf8(v);
                // v now views fixed, which is therefore declared outside the loop. The break is
                // needed because the loop still iterates over the old bytes.
                v = fixed;
                break;
            }
        }
        out_ += '"';
        for (char ch : v) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '"')
                out_ += "\\\"";
            else if (c == '\\')
                out_ += "\\\\";
            else if (c < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out_ += "\\u00";
                out_ += hex[c >> 4];
                out_ += hex[c & 15];
            } else
                out_ += ch;
        }
        out_ += '"';
        return *this;
    }
    // Handles its own comma, so it works both as an array element and straight after key().
    JsonWriter& open(char c) {
        comma();
        out_ += c;
        fresh_ = true;
        return *this;
    }
    // Clearing fresh_ makes the next sibling get a comma, even if what was closed is empty.
    JsonWriter& close(char c) {
        out_ += c;
        fresh_ = false;
        return *this;
    }
    // An array element that is not an object or array.
    JsonWriter& item() {
        comma();
        fresh_ = false;
        return *this;
    }

private:
    // A comma is due unless this is the first thing in its container or the value of a key just
    // written. For {"a":[1,2]}, key and the first item find fresh_ set, open finds the ':' and
    // only the second item adds a comma. A finished string ends in a quote, so a ':' at the end
    // can only come from key().
    void comma() {
        if (!fresh_ && !out_.empty() && out_.back() != ':') out_ += ',';
        fresh_ = false;
    }
    std::string out_;
    bool fresh_ = true;
};

}  // namespace

std::string snapshot_json(const Snapshot& s) {
    // Rough sizes per element, to spare the string repeated regrowth; a longer result still fits,
    // as the string grows.
    JsonWriter w(1024 + s.flows.size() * 160 + s.apps.size() * 120 + s.recent_windows.size() * 130);
    w.open('{');
    w.key("taken_unix_ms").num(s.taken_unix_ms);
    w.key("host").str(s.host);
    w.key("high").open('{').key("frames").num(s.high.frames).key("bytes").num(s.high.bytes).close('}');
    w.key("low").open('{').key("frames").num(s.low.frames).key("bytes").num(s.low.bytes).close('}');
    w.key("interval_us").num(s.interval_us);
    // Three states reach the page: true, false, and null before the first judgement.
    w.key("last_over");
    if (s.last_over)
        w.boolean(*s.last_over);
    else
        w.raw("null");
    w.key("windows_over").num(s.windows_over);
    w.key("windows_under").num(s.windows_under);
    w.key("flow_starts").num(s.flow_starts);
    w.key("flow_ends").num(s.flow_ends);
    w.key("filters").num(s.filters);
    w.key("rules").num(s.rules);
    w.key("windows").open('[');
    for (const auto& x : s.recent_windows) {
        w.open('{').key("end_unix_ms").num(x.end_unix_ms).key("highq_bytes").num(x.highq_bytes);
        w.key("lowq_bytes").num(x.lowq_bytes).key("budget").num(x.budget).key("window_ms").num(x.window_ms);
        w.key("over").boolean(x.over).key("interval_us").num(x.interval_us).close('}');
    }
    w.close(']');
    w.key("apps").open('[');
    for (const auto& a : s.apps) {
        w.open('{').key("line").num(uint64_t{a.line}).key("text").str(a.text).key("flows").num(a.flows);
        w.key("rx_bytes").opt(a.rx_bytes).key("tx_bytes").opt(a.tx_bytes).close('}');
    }
    w.close(']');
    w.key("flows").open('[');
    for (const auto& f : s.flows) {
        w.open('{').key("protocol").str(f.protocol).key("local").str(f.local).key("remote").str(f.remote);
        w.key("pid").num(f.pid).key("name").str(f.name).key("lines").open('[');
        for (uint32_t l : f.lines) w.item().num(uint64_t{l});
        w.close(']').key("started_unix_ms").num(f.started_unix_ms).close('}');
    }
    w.close(']');
    w.close('}');
    return w.take();
}

namespace {

constexpr const char* kCookie = "mirlts_token";
// Pages poll twice a second; several pages (or one page's connections) within this share one build.
constexpr auto kJsonReuse = std::chrono::milliseconds(200);

using Body = std::shared_ptr<const std::string>;

// A body handed over with its length known: the library then sends it as it is. (It would otherwise
// compress every text response per request, which costs more CPU than the page's data is worth on
// loopback.)
void send(httplib::Response& res, Body body, const std::string& type) {
    // The lambda's copy of the shared pointer keeps the bytes alive until the response is sent,
    // even if page_data has replaced its own body meanwhile.
    const size_t n = body->size();
    res.set_content_provider(
        n, type,
        [body](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, length);
        },
        nullptr);
}

// Captures only the view, so the bytes must outlive the response, as string literals do. For text
// built per request use the overload above.
void send(httplib::Response& res, std::string_view body, const std::string& type) {
    res.set_content_provider(
        body.size(), type,
        [body](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(body.data() + offset, length);
        },
        nullptr);
}

// Returns the first match, or an empty string if there is none. From "a=1; mirlts_token=xyz" the
// second part loses its leading space and yields "xyz".
std::string cookie_value(const httplib::Request& req, const std::string& name) {
    const auto n = req.get_header_value_count("Cookie");
    for (size_t k = 0; k < n; ++k) {
        const std::string h = req.get_header_value("Cookie", k);
        size_t pos = 0;
        while (pos < h.size()) {
            size_t end = h.find(';', pos);
            if (end == std::string::npos) end = h.size();
            std::string_view part(h.data() + pos, end - pos);
            while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
            // The size test keeps part[name.size()] in range, and the '=' test keeps a longer name
            // with the same beginning from matching.
            if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
                return std::string(part.substr(name.size() + 1));
            pos = end + 1;
        }
    }
    return {};
}

}  // namespace

// The route handlers capture this object's address, so it has to stay in place until shutdown has
// joined the listener threads.
struct Server::Impl {
    ServerOptions options;
    Provider provider;
    std::string token, token_path;
    uint16_t metrics_port = 0, web_port = 0;

    // One bound address with its own server and thread; both flags are set when the metrics and
    // the dashboard share it.
    struct Listener {
        std::unique_ptr<httplib::Server> http;
        std::thread thread;
        bool metrics = false, web = false;
    };
    std::vector<Listener> listeners;

    // Guards json_body and json_built, which the HTTP worker threads share.
    std::mutex json_mutex;
    Body json_body;
    std::chrono::steady_clock::time_point json_built;

    // Builds while holding the lock, so requests that arrive together wait for one build and share
    // it. The provider may still run at the same time for a /metrics request, which doesn't take
    // this lock.
    Body page_data() {
        std::lock_guard lock(json_mutex);
        const auto now = std::chrono::steady_clock::now();
        // After a build at 0 ms, a request at 150 ms gets the same body and one at 250 ms builds
        // again. The age counts from before the provider was called, so a slow build doesn't make
        // old data look newer.
        if (!json_body || now - json_built >= kJsonReuse) {
            json_body = std::make_shared<const std::string>(snapshot_json(provider()));
            json_built = now;
        }
        return json_body;
    }

    // Has to run before the listener is bound, because the socket options are applied when the
    // socket is created.
    void add_routes(Listener& l) {
        auto& http = *l.http;
        // The library takes ownership of the pool. Each listener has its own eight workers, so
        // slow dashboard clients on a separate address don't hold up scrapes.
        http.new_task_queue = [] { return new httplib::ThreadPool(8); };
        // Headers and body leave in separate writes; without this the body waits for the peer's delayed ACK.
        http.set_tcp_nodelay(true);
        // One request a connection: the library watches a kept-alive connection by waking every
        // 10 ms, which for five open dashboards cost the agent four times what answering them did.
        http.set_keep_alive_max_count(1);
        http.set_read_timeout(5);
        http.set_write_timeout(5);
        http.set_payload_max_length(64 * 1024);
        // The library's default also sets SO_REUSEPORT, with which a second agent (or anyone of the
        // same user) binds the same port without an error and takes part of the requests.
        http.set_socket_options([](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        if (l.metrics) {
            http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
                auto body = std::make_shared<const std::string>(render_metrics(provider()));
                send(res, std::move(body), std::string(kMetricsContentType));
            });
        }
        if (!l.web) return;
        // Copied into the handler by value, so it doesn't depend on the Listener reference.
        const bool metrics_here = l.metrics;
        http.set_pre_routing_handler([this, metrics_here](const httplib::Request& req, httplib::Response& res) {
            // Unhandled passes the request on to the normal routes. This comes first so that a
            // scrape on a shared address needs no token and gets none of the page's headers.
            if (metrics_here && req.path == "/metrics") return httplib::Server::HandlerResponse::Unhandled;
            // Set before the token check, so refusals carry them too. The first URL holds the
            // token, which is why no-store and no-referrer matter: they keep that response out of
            // caches and the URL out of Referer headers.
            res.set_header("Cache-Control", "no-store");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_header("X-Frame-Options", "DENY");
            res.set_header("Content-Security-Policy",
                           "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                           "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
            // A token in the query takes precedence over the cookie: a fresh URL works although
            // the browser still holds a cookie from an earlier run, and a wrong query token is
            // refused even beside a good cookie.
            const bool in_query = req.has_param("token");
            const std::string given = in_query ? req.get_param_value("token") : cookie_value(req, kCookie);
            if (!token_equal(given, token)) {
                res.status = 403;
                send(res,
                     std::string_view("403 forbidden: open the dashboard at the address the agent printed, "
                                      "with its token\n"),
                     "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            // Comes after the token check, so a POST without the token gets 403 and not 405. HEAD
            // is let through because the library answers it from the Get routes.
            if (req.method != "GET" && req.method != "HEAD") {
                res.status = 405;
                res.set_header("Allow", "GET, HEAD");
                send(res, std::string_view("405 the dashboard is read-only\n"), "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            // Later requests from the page, for its assets and /api/snapshot, can then do without
            // the token in their URLs. With no expiry given it is a session cookie, and HttpOnly
            // hides it from scripts.
            if (in_query)
                res.set_header("Set-Cookie",
                               std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
            return httplib::Server::HandlerResponse::Unhandled;
        });
        // The view and the type are captured by value, since the handlers run long after this loop
        // has ended.
        for (const Asset& a : assets()) {
            const std::string type = std::string(a.type) + "; charset=utf-8";
            const std::string_view body = a.body;
            http.Get(std::string(a.path),
                     [body, type](const httplib::Request&, httplib::Response& res) { send(res, body, type); });
        }
        http.Get("/api/snapshot", [this](const httplib::Request&, httplib::Response& res) {
            send(res, page_data(), "application/json");
        });
    }

    // Tells every listener to stop before joining any, so their waits overlap. After a failed
    // start some listeners have no thread yet, hence the joinable test. Clearing the list lets a
    // second call do nothing and start run again.
    void shutdown() {
        for (auto& l : listeners) {
            if (l.http) l.http->stop();
        }
        for (auto& l : listeners) {
            if (l.thread.joinable()) l.thread.join();
        }
        listeners.clear();
    }
};

Server::Server(ServerOptions options, Provider provider) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    impl_->provider = std::move(provider);
}

Server::~Server() { stop(); }

// The steps depend on their order: the list of listeners, the token, all the binds, then the
// threads. The handlers read the token and the options without a lock, so these must be final
// before the first thread runs.
void Server::start() {
    auto& m = *impl_;
    if (!m.listeners.empty()) throw std::logic_error("live::Server started twice");
    const auto& mo = m.options.metrics;
    const auto& wo = m.options.web;
    // The same address for both (with a fixed port) is one listener: /metrics stays free of the token.
    const bool shared = mo && wo && mo->host == wo->host && mo->port == wo->port && mo->port != 0;
    // A shared listener takes both roles here and the next line adds none. Two requests for port 0
    // are never shared: each gets a free port of its own.
    if (mo) m.listeners.push_back({std::make_unique<httplib::Server>(), {}, true, shared});
    if (wo && !shared) m.listeners.push_back({std::make_unique<httplib::Server>(), {}, false, true});
    try {
        if (wo) {
            m.token = make_token();
            m.token_path =
                m.options.token_path.empty() ? default_runtime_dir() + "/dashboard.token" : m.options.token_path;
            write_token_file(m.token_path, m.token);
        }
        // Binds all addresses before serving on any, so if the second one is taken, the first has
        // not answered a single request.
        for (auto& l : m.listeners) {
            // On a shared listener either endpoint would do, as host and port are equal.
            const Endpoint& ep = l.metrics ? *mo : *wo;
            m.add_routes(l);
            int port = ep.port;
            if (port == 0)
                port = l.http->bind_to_any_port(ep.host);
            else if (!l.http->bind_to_port(ep.host, port))
                port = -1;
            // Both failures arrive here as a port that is not positive: bind_to_any_port reports
            // -1 itself, and a false from bind_to_port is turned into -1 above.
            if (port <= 0)
                throw std::runtime_error("cannot listen on " + ep.authority(ep.port) + ": " + std::strerror(errno));
            if (l.metrics) m.metrics_port = static_cast<uint16_t>(port);
            if (l.web) m.web_port = static_cast<uint16_t>(port);
        }
        for (auto& l : m.listeners) {
            httplib::Server* http = l.http.get();
            // Set once the loop has returned. Without it the wait below would never end if the
            // loop quit before is_running was seen as true.
            auto ended = std::make_shared<std::atomic<bool>>(false);
            l.thread = std::thread([http, ended] {
                http->listen_after_bind();
                ended->store(true);
            });
            // stop() before the loop runs would be lost; wait until it does.
            while (!http->is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (ended->load()) throw std::runtime_error("the HTTP server stopped as it started");
        }
    } catch (...) {
        // Joins the threads already running and removes the token file; a thread left joinable
        // would end the process when destroyed.
        stop();
        m.metrics_port = m.web_port = 0;
        throw;
    }
}

// The file goes only after the threads have ended. Clearing token_path keeps a repeated call, such
// as the destructor's, from deleting the file a second time.
void Server::stop() {
    if (!impl_) return;
    impl_->shutdown();
    // The token dies with the server; the next start writes a new one.
    if (!impl_->token_path.empty()) {
        unlink(impl_->token_path.c_str());
        impl_->token_path.clear();
    }
}

uint16_t Server::metrics_port() const { return impl_->metrics_port; }
uint16_t Server::web_port() const { return impl_->web_port; }
const std::string& Server::token() const { return impl_->token; }
const std::string& Server::token_path() const { return impl_->token_path; }

std::string Server::dashboard_url() const {
    if (!impl_->options.web) return {};
    // Uses the port actually bound, so the URL is right when the options asked for port 0.
    return "http://" + impl_->options.web->authority(impl_->web_port) + "/?token=" + impl_->token;
}

}  // namespace mirlts::live
