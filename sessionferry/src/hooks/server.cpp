#include "sessionferry/src/hooks/server.hpp"

#include <httplib.h>

#include "common/json_strict.hpp"
#include "common/white_space.hpp"
#include "sessionferry/src/arrow_convert.hpp"
#include "sessionferry/src/hooks/routes.hpp"
#include "sessionferry/src/record_bounds.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/logging.hpp"

namespace sessionferry::hooks {

namespace {

constexpr std::string_view kServerLog = "sessionferry::hooks::server";

const char* kFields[] = {"hook_event_name", "session_id", "transcript_path", "tool_name",
                         "tool_use_id",     "tool_input", "tool_output",     "last_assistant_message",
                         "stop_reason",     "agent_id",   "agent_type"};

bool known_field(std::string_view k) {
    for (const char* f : kFields)
        if (k == f) return true;
    return false;
}

const char* type_name(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::object:
            return "map";
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::boolean:
            return "boolean";
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return "integer";
        case nlohmann::json::value_t::number_float:
            return "floating point";
        case nlohmann::json::value_t::string:
            return "string";
        default:
            return "null";
    }
}

Rejection shape_error(std::string detail) {
    return {422, "Failed to deserialize the JSON body into the target type: " + std::move(detail)};
}

std::string lower(std::string_view s) {
    std::string o(s);
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

// The first value of a header, when every byte is a tab or visible ASCII.
std::optional<std::string> header(const httplib::Headers& headers, const char* name) {
    auto range = headers.equal_range(name);
    if (range.first == range.second) return std::nullopt;
    const std::string& v = range.first->second;
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return v;
}

bool routed(const std::string& path) {
    for (const auto& r : kHookRoutes)
        if (path == r.path) return true;
    return false;
}

void plain(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "text/plain; charset=utf-8");
}

// Connection workers that grow with the number of open connections (up to a bound), so that
// clients holding idle connections cannot keep a hook call waiting for a free worker.
class GrowingPool final : public httplib::TaskQueue {
   public:
    explicit GrowingPool(std::size_t max_threads) : max_(max_threads) {}
    ~GrowingPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::lock_guard lk(mu_);
        jobs_.push_back(std::move(fn));
        if (idle_ == 0 && threads_.size() < max_) threads_.emplace_back([this] { work(); });
        cv_.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard lk(mu_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

   private:
    void work() {
        std::unique_lock lk(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;  // stopping, and nothing left
            auto fn = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            fn();
            lk.lock();
        }
    }
    std::size_t max_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// Enough for hundreds of idle keep-alive connections (each holds a worker for up to its
// two-second timeout) with room to answer a hook call at once.
constexpr std::size_t kMaxWorkers = 1024;
// A body beyond the limit is still read (and dropped) up to this much, so that the client
// gets to read its 413 rather than a reset connection.
constexpr std::size_t kDrainBytes = 32 * 1024 * 1024;

}  // namespace

bool is_json_content_type(std::string_view ct) {
    auto semi = ct.find(';');
    std::string mt = lower(qm::text::trim_ows(ct.substr(0, semi)));
    if (mt == "application/json") return true;
    if (!mt.starts_with("application/")) return false;
    return mt.size() > 17 && mt.ends_with("+json");
}

std::variant<HookEvent, Rejection> parse_hook_event(std::string_view body) {
    // Only the fields of a hook call may not repeat at the top level.
    auto parsed = qm::json::parse_reporting(
        body, {qm::json::Repeats::Scope::top_level, [](std::string_view k) { return known_field(k); }});
    if (!parsed) return Rejection{400, "Failed to parse the request body as JSON: " + parsed.error().message};
    nlohmann::json& root = parsed->value;
    const std::optional<std::string>& duplicate = parsed->repeated_key;
    if (!root.is_object())
        return shape_error(std::string("invalid type: ") + type_name(root) + ", expected struct HookEvent");
    if (duplicate) return shape_error(*duplicate + ": duplicate field `" + *duplicate + "`");

    HookEvent ev;
    auto text = [&](const char* key, std::optional<std::string>& out) -> std::optional<Rejection> {
        auto it = root.find(key);
        if (it == root.end() || it->is_null()) return std::nullopt;
        if (!it->is_string())
            return shape_error(std::string(key) + ": invalid type: " + type_name(*it) + ", expected a string");
        out = it->get<std::string>();
        return std::nullopt;
    };
    std::optional<std::string> name;
    if (auto r = text("hook_event_name", name)) return *r;
    ev.hook_event_name = name.value_or("");
    for (auto [key, slot] : {std::pair{"session_id", &ev.session_id},
                             {"transcript_path", &ev.transcript_path},
                             {"tool_name", &ev.tool_name},
                             {"tool_use_id", &ev.tool_use_id},
                             {"tool_output", &ev.tool_output},
                             {"last_assistant_message", &ev.last_assistant_message},
                             {"stop_reason", &ev.stop_reason},
                             {"agent_id", &ev.agent_id},
                             {"agent_type", &ev.agent_type}}) {
        if (auto r = text(key, *slot)) return *r;
    }
    if (auto it = root.find("tool_input"); it != root.end() && !it->is_null()) ev.tool_input = std::move(*it);
    return ev;
}

namespace {

HookContext extract_context(const httplib::Headers& headers, const HookEvent& event) {
    HookContext ctx;
    if (auto v = header(headers, "X-Claude-Session-Id"))
        ctx.session_id = *v;
    else
        ctx.session_id = event.session_id.value_or("unknown");
    ctx.project_dir = header(headers, "X-Claude-Project-Dir").value_or(".");
    ctx.user_email = header(headers, "X-Claude-User-Email");
    ctx.account_uuid = header(headers, "X-Claude-Account-Uuid");
    ctx.org_uuid = header(headers, "X-Claude-Org-Uuid");
    return ctx;
}

struct QueueState {
    ProcessorHandle processor;
    qm::Sender<records::ParsedRecord> sender;
    std::shared_ptr<std::atomic<std::size_t>> bytes;
    std::atomic<bool> full{false};  // so that a full channel is reported once, not per call
};

// False when the channel had no room (by count or by bytes): the caller is to try later.
bool handle_hook(QueueState& q, qm::Sender<records::ParsedRecord>& sender, const httplib::Headers& headers,
                 HookEvent event, std::string_view route_event) {
    if (event.hook_event_name.empty()) event.hook_event_name = std::string(route_event);
    HookContext ctx = extract_context(headers, event);
    for (auto& rec : q.processor->process(std::move(event), ctx)) {
        records::bound_text_fields(rec);
        std::size_t size = arrow_convert::column_bytes(rec);
        if (q.bytes->fetch_add(size) + size > kHookQueueBytes) {
            q.bytes->fetch_sub(size);
            if (!q.full.exchange(true))
                qm::log::warn(kServerLog, "Hook record channel full (bytes), answering 503 until it drains");
            return false;
        }
        if (auto back = sender.try_send(std::move(rec))) {
            q.bytes->fetch_sub(size);
            if (sender.is_closed()) {
                qm::log::warn(kServerLog, "Hook record channel full, dropping record: channel closed");
                continue;
            }
            if (!q.full.exchange(true))
                qm::log::warn(kServerLog, "Hook record channel full, answering 503 until it drains");
            return false;
        }
        if (q.full.exchange(false)) qm::log::info(kServerLog, "Hook record channel takes records again");
    }
    return true;
}

bool is_loopback_literal(std::string_view h) {
    if (h == "localhost" || h == "::1") return true;
    if (h.ends_with(".localhost")) return true;
    in_addr a{};
    std::string text(h);
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace

std::optional<records::ParsedRecord> HookRecords::try_recv() {
    auto r = rx_.try_recv();
    if (r && bytes_) bytes_->fetch_sub(arrow_convert::column_bytes(*r));
    return r;
}

std::optional<records::ParsedRecord> HookRecords::recv_for(std::chrono::milliseconds timeout) {
    auto r = rx_.recv_for(timeout);
    if (r && bytes_) bytes_->fetch_sub(arrow_convert::column_bytes(*r));
    return r;
}

bool is_loopback_host(std::string_view host) {
    host = qm::text::trim_ows(host);
    std::string lowered = lower(host);
    std::string_view h = lowered;
    if (h.starts_with("[")) {
        auto close = h.find(']');
        if (close == std::string_view::npos) return false;
        auto rest = h.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(":")) return false;
        return h.substr(1, close - 1) == "::1";
    }
    if (auto colon = h.rfind(':'); colon != std::string_view::npos) {
        auto port = h.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
        h = h.substr(0, colon);
    }
    if (h.ends_with(".")) h.remove_suffix(1);
    return is_loopback_literal(h);
}

namespace {

void build_router_with_processor(httplib::Server& server, ProcessorHandle processor,
                                 qm::Sender<records::ParsedRecord> sender,
                                 std::shared_ptr<std::atomic<std::size_t>> bytes) {
    server.set_payload_max_length(kMaxBodyBytes);
    // Idle and slow connections let go of their worker within seconds.
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(std::chrono::seconds(2));
    server.set_write_timeout(std::chrono::seconds(2));
    server.new_task_queue = [] { return new GrowingPool(kMaxWorkers); };
    // The library's default also sets SO_REUSEPORT, which would let a second collector
    // share a port that is taken instead of failing to bind.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Method, path and media type are judged before the body is read, so that 404, 405 and
    // 415 do not depend on the body.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        if (req.path == "/health") {
            if (req.method == "GET" || req.method == "HEAD") return R::Unhandled;
            plain(res, 405, "");
            return R::Handled;
        }
        // A web page the user visits can reach this port; naming it by another host (DNS
        // rebinding) or posting something that is not JSON gets it nowhere.
        if (!req.has_header("Host") || !is_loopback_host(req.get_header_value("Host"))) {
            plain(res, 403, "The hook collector answers requests for a loopback host only");
            return R::Handled;
        }
        if (!routed(req.path)) {
            plain(res, 404, "");
            return R::Handled;
        }
        if (req.method != "POST") {
            plain(res, 405, "");
            return R::Handled;
        }
        if (!is_json_content_type(req.get_header_value("Content-Type"))) {
            plain(res, 415, "Expected request with `Content-Type: application/json`");
            return R::Handled;
        }
        return R::Unhandled;
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        if (res.status == 413) {
            plain(res, 413, "Failed to buffer the request body: length limit exceeded");
            return R::Handled;
        }
        return R::Unhandled;
    }));
    server.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    auto state = std::make_shared<QueueState>();
    state->processor = std::move(processor);
    state->sender = std::move(sender);
    state->bytes = std::move(bytes);
    for (const auto& route : kHookRoutes) {
        std::string event(route.event);
        server.Post(std::string(route.path), [state, event](const httplib::Request& req, httplib::Response& res,
                                                            const httplib::ContentReader& content) {
            // The limit holds for every body, chunked ones included, as it arrives.
            std::string body;
            std::size_t seen = 0;
            bool read = content([&](const char* data, std::size_t n) {
                seen += n;
                if (seen <= kMaxBodyBytes) body.append(data, n);
                return seen <= kDrainBytes;
            });
            // A declared length beyond the limit is refused by the library before any byte.
            if (seen > kMaxBodyBytes || (!read && res.status == 413)) {
                plain(res, 413, "Failed to buffer the request body: length limit exceeded");
                res.set_header("Connection", "close");
                return;
            }
            if (!read) {
                plain(res, 400, "Failed to buffer the request body");
                return;
            }
            auto parsed = parse_hook_event(body);
            if (auto* rej = std::get_if<Rejection>(&parsed)) {
                plain(res, rej->status, rej->body);
                return;
            }
            auto sender = state->sender;  // each request sends through its own copy
            if (!handle_hook(*state, sender, req.headers, std::move(std::get<HookEvent>(parsed)), event)) {
                // Claude Code takes an answer other than 2xx as a failed hook that does not
                // block the session.
                plain(res, 503, "The hook collector is busy; try again later");
                res.set_header("Retry-After", std::to_string(kRetryAfterSecs));
                return;
            }
            res.status = 200;
        });
    }
}

}  // namespace

HookServerTask::HookServerTask(std::shared_ptr<httplib::Server> server, std::uint16_t port)
    : server_(std::move(server)), port_(port) {
    thread_ = std::thread([srv = server_, done = ended_] {
        bool ok = srv->listen_after_bind();
        std::optional<std::string> err;
        if (!ok && srv->is_valid()) {
            err = std::string("serving ended: ") + std::strerror(errno);
            qm::log::error(kServerLog, "Hook server error: " + *err);
        }
        done.complete(std::move(err));
    });
}

void HookServerTask::stop() {
    if (!thread_.joinable()) return;
    // A stop that comes before the serving loop has started is not seen by it: repeat.
    do {
        if (server_) server_->stop();
    } while (!ended_.wait_for(std::chrono::milliseconds(10)));
    thread_.join();
}

HookServerTask::~HookServerTask() {
    stop();
}

qm::Result<StartedHookServer> start_hook_server_with_processor(std::uint16_t port, ProcessorHandle processor) {
    auto [tx, rx] = qm::channel<records::ParsedRecord>(kHookChannelCapacity);
    auto bytes = std::make_shared<std::atomic<std::size_t>>(0);
    auto server = std::make_shared<httplib::Server>();
    build_router_with_processor(*server, std::move(processor), std::move(tx), bytes);
    int bound = port;
    if (port == 0) {
        bound = server->bind_to_any_port("127.0.0.1");
        if (bound < 0) return qm::fail("Failed to bind 127.0.0.1:0", std::strerror(errno));
    } else if (!server->bind_to_port("127.0.0.1", port)) {
        return qm::fail("Failed to bind 127.0.0.1:" + std::to_string(port), std::strerror(errno));
    }
    qm::log::info(kServerLog, "Hook collector listening on 127.0.0.1:" + std::to_string(bound));
    auto task = std::make_unique<HookServerTask>(server, static_cast<std::uint16_t>(bound));
    return StartedHookServer{HookRecords(std::move(rx), std::move(bytes)), std::move(task)};
}

}  // namespace sessionferry::hooks
