#include "live/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "live/assets.h"
#include "live/metrics.h"
#include "live/token.h"

namespace mirlts::live {

std::string snapshot_json(const Snapshot& s) {
    using nlohmann::json;
    json j;
    j["taken_unix_ms"] = s.taken_unix_ms;
    j["host"] = s.host;
    j["high"] = {{"frames", s.high.frames}, {"bytes", s.high.bytes}};
    j["low"] = {{"frames", s.low.frames}, {"bytes", s.low.bytes}};
    j["interval_us"] = s.interval_us;
    j["last_over"] = s.last_over ? json(*s.last_over) : json(nullptr);
    j["windows_over"] = s.windows_over;
    j["windows_under"] = s.windows_under;
    j["flow_starts"] = s.flow_starts;
    j["flow_ends"] = s.flow_ends;
    j["filters"] = s.filters;
    j["rules"] = s.rules;
    json& wins = j["windows"] = json::array();
    for (const auto& w : s.recent_windows)
        wins.push_back({{"end_unix_ms", w.end_unix_ms}, {"highq_bytes", w.highq_bytes}, {"lowq_bytes", w.lowq_bytes},
                        {"budget", w.budget}, {"window_ms", w.window_ms}, {"over", w.over},
                        {"interval_us", w.interval_us}});
    json& apps = j["apps"] = json::array();
    for (const auto& a : s.apps) {
        apps.push_back({{"line", a.line}, {"text", a.text}, {"flows", a.flows},
                        {"rx_bytes", a.rx_bytes ? json(*a.rx_bytes) : json(nullptr)},
                        {"tx_bytes", a.tx_bytes ? json(*a.tx_bytes) : json(nullptr)}});
    }
    json& flows = j["flows"] = json::array();
    for (const auto& f : s.flows) {
        flows.push_back({{"protocol", f.protocol}, {"local", f.local}, {"remote", f.remote}, {"pid", f.pid},
                         {"name", f.name}, {"lines", f.lines}, {"started_unix_ms", f.started_unix_ms}});
    }
    // Bytes that are not UTF-8 (a process name can hold any) are replaced rather than failing the page.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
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
    const size_t n = body->size();
    res.set_content_provider(
        n, type,
        [body](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, length);
        },
        nullptr);
}

void send(httplib::Response& res, std::string_view body, const std::string& type) {
    res.set_content_provider(
        body.size(), type,
        [body](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(body.data() + offset, length);
        },
        nullptr);
}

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
            if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 && part[name.size()] == '=')
                return std::string(part.substr(name.size() + 1));
            pos = end + 1;
        }
    }
    return {};
}

}  // namespace

struct Server::Impl {
    ServerOptions options;
    Provider provider;
    std::string token, token_path;
    uint16_t metrics_port = 0, web_port = 0;

    struct Listener {
        std::unique_ptr<httplib::Server> http;
        std::thread thread;
        bool metrics = false, web = false;
    };
    std::vector<Listener> listeners;

    std::mutex json_mutex;
    Body json_body;
    std::chrono::steady_clock::time_point json_built;

    Body page_data() {
        std::lock_guard lock(json_mutex);
        const auto now = std::chrono::steady_clock::now();
        if (!json_body || now - json_built >= kJsonReuse) {
            json_body = std::make_shared<const std::string>(snapshot_json(provider()));
            json_built = now;
        }
        return json_body;
    }

    void add_routes(Listener& l) {
        auto& http = *l.http;
        http.new_task_queue = [] { return new httplib::ThreadPool(16); };
        http.set_keep_alive_timeout(2);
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
        const bool metrics_here = l.metrics;
        http.set_pre_routing_handler([this, metrics_here](const httplib::Request& req, httplib::Response& res) {
            if (metrics_here && req.path == "/metrics") return httplib::Server::HandlerResponse::Unhandled;
            res.set_header("Cache-Control", "no-store");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_header("X-Frame-Options", "DENY");
            res.set_header("Content-Security-Policy",
                           "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                           "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
            const bool in_query = req.has_param("token");
            const std::string given = in_query ? req.get_param_value("token") : cookie_value(req, kCookie);
            if (!token_equal(given, token)) {
                res.status = 403;
                send(res, std::string_view("403 forbidden: open the dashboard at the address the agent printed, "
                                           "with its token\n"),
                     "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (req.method != "GET" && req.method != "HEAD") {
                res.status = 405;
                res.set_header("Allow", "GET, HEAD");
                send(res, std::string_view("405 the dashboard is read-only\n"), "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (in_query)
                res.set_header("Set-Cookie", std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
            return httplib::Server::HandlerResponse::Unhandled;
        });
        for (const Asset& a : assets()) {
            const std::string type = std::string(a.type) + "; charset=utf-8";
            const std::string_view body = a.body;
            http.Get(std::string(a.path), [body, type](const httplib::Request&, httplib::Response& res) {
                send(res, body, type);
            });
        }
        http.Get("/api/snapshot", [this](const httplib::Request&, httplib::Response& res) {
            send(res, page_data(), "application/json");
        });
    }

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

void Server::start() {
    auto& m = *impl_;
    if (!m.listeners.empty()) throw std::logic_error("live::Server started twice");
    const auto& mo = m.options.metrics;
    const auto& wo = m.options.web;
    // The same address for both (with a fixed port) is one listener: /metrics stays free of the token.
    const bool shared = mo && wo && mo->host == wo->host && mo->port == wo->port && mo->port != 0;
    if (mo) m.listeners.push_back({std::make_unique<httplib::Server>(), {}, true, shared});
    if (wo && !shared) m.listeners.push_back({std::make_unique<httplib::Server>(), {}, false, true});
    try {
        if (wo) {
            m.token = make_token();
            m.token_path = m.options.token_path.empty() ? default_runtime_dir() + "/dashboard.token"
                                                       : m.options.token_path;
            write_token_file(m.token_path, m.token);
        }
        for (auto& l : m.listeners) {
            const Endpoint& ep = l.metrics ? *mo : *wo;
            m.add_routes(l);
            int port = ep.port;
            if (port == 0) port = l.http->bind_to_any_port(ep.host);
            else if (!l.http->bind_to_port(ep.host, port)) port = -1;
            if (port <= 0)
                throw std::runtime_error("cannot listen on " + ep.authority(ep.port) + ": " + std::strerror(errno));
            if (l.metrics) m.metrics_port = static_cast<uint16_t>(port);
            if (l.web) m.web_port = static_cast<uint16_t>(port);
        }
        for (auto& l : m.listeners) {
            httplib::Server* http = l.http.get();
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
        m.shutdown();
        m.metrics_port = m.web_port = 0;
        throw;
    }
}

void Server::stop() {
    if (impl_) impl_->shutdown();
}

uint16_t Server::metrics_port() const { return impl_->metrics_port; }
uint16_t Server::web_port() const { return impl_->web_port; }
const std::string& Server::token() const { return impl_->token; }
const std::string& Server::token_path() const { return impl_->token_path; }

std::string Server::dashboard_url() const {
    if (!impl_->options.web) return {};
    return "http://" + impl_->options.web->authority(impl_->web_port) + "/?token=" + impl_->token;
}

}  // namespace mirlts::live
