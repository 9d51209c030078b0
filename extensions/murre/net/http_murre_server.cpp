/*
 * Runs a mutual-TLS RPC listener from bind to shutdown. The constructor binds the socket, starts
 * an accept thread and then Raft, and undoes this when a step fails. A request takes a slot in
 * EnterHandler, then HandleMurreHttpRequestEntered binds server, peer and connection to the
 * thread, dispatches the body and gives the slot back. handler_mutex guards the slot count and the
 * accepting flag, listener_mutex the handover from starting to running. Stopping closes admission
 * first, then the acceptor, and the thread is joined last. The remaining functions keep per-thread
 * marks and the interrupts of the current request.
 */
#include "extensions/murre/net/http_murre_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "duckdb/common/exception.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/net/murre_http2_handler_executor.hpp"
#include "extensions/murre/net/murre_request_interrupts.hpp"

namespace duckdb {
namespace {

constexpr uint64_t kHandlerCeiling = 256;
// Deadline settings are held to this range.
constexpr uint64_t kMinDeadlineMs = 100;
constexpr uint64_t kMaxDeadlineMs = 3600000;

// The constructor sets kStarting, only the listen thread moves on to kRunning, and either side can
// set kStopped. A stop that lands before kRunning makes the thread leave without serving.
enum ListenerState : int { kIdle = 0, kStarting = 1, kRunning = 2, kStopped = 3 };

// Marks of one thread. handler_server, connection and verified_peer last for one request and are
// then restored; admin_verified_peer and the scan depth are changed by the free functions below
// and stay until those change them again.
struct ThreadIdentity {
    const MurreServer* handler_server = nullptr;
    std::shared_ptr<MurreTransportConnection> connection;
    std::string verified_peer;
    std::string admin_verified_peer;
    int32_t catalog_scan_depth = 0;
};

ThreadIdentity& Identity() {
    thread_local ThreadIdentity identity;
    return identity;
}

}  // namespace

const MurreServer* MurreCurrentHandlerServer() {
    return Identity().handler_server;
}

std::shared_ptr<MurreTransportConnection> MurreCurrentRequestConnection() {
    return Identity().connection;
}

void MurreTransportConnection::Close(bool by_peer) {
    closed_by_peer = by_peer;
    closed_at_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // Cleared last, so a thread that sees open as false also sees why and when the connection
    // closed.
    open = false;
}

void MurreEnterThreadServerCatalogScan() {
    // A depth instead of a flag, because scans can nest: after two enters, one exit still leaves
    // the thread inside a scan.
    ++Identity().catalog_scan_depth;
}

void MurreExitThreadServerCatalogScan() {
    auto& depth = Identity().catalog_scan_depth;
    // An exit without an enter is ignored; a negative depth would hide the next real scan.
    if (depth > 0) --depth;
}

bool MurreThreadInServerCatalogScan() {
    return Identity().catalog_scan_depth > 0;
}

void MurreSetThreadAdminVerifiedPeer(const std::string& node_id) {
    Identity().admin_verified_peer = node_id;
}

void MurreClearThreadAdminVerifiedPeer() {
    Identity().admin_verified_peer.clear();
}

std::string MurreThreadAdminVerifiedPeer() {
    return Identity().admin_verified_peer;
}

uint64_t MurreHandlerLimitFromSetting(bool found, bool is_null, uint64_t value) {
    if (!found || is_null) return kHandlerCeiling;
    // A limit of 0 would refuse every request, so it is raised to 1.
    if (value == 0) return 1;
    return std::min(value, kHandlerCeiling);
}

HttpMurreServer::HttpMurreServer(weak_ptr<DatabaseInstance> database_p, MurreUri listen_uri_p, MurreTlsOptions tls_p,
                                 MurreMessageDispatch dispatch, std::shared_ptr<MurreClusterNode> cluster)
    : MurreServer(std::move(database_p), std::move(listen_uri_p), std::move(dispatch), std::move(cluster)),
      tls(std::move(tls_p)) {
    // Tested before the acceptor exists, so a configuration without client certificates fails
    // before a socket is opened.
    if (tls.cert_file.empty() || tls.key_file.empty() || !tls.require_client_cert || tls.client_ca_file.empty()) {
        throw InvalidInputException(
            "Murre RPC server requires mutual TLS: cert_file, key_file, client_ca_file, and require_client_cert=true "
            "are mandatory");
    }
    acceptor = std::make_shared<MurreOpenSslHttpServer>(*this, tls);
    if (!acceptor->Ready()) {
        throw IOException(
            "Failed to load TLS certificate/key/client CA for Murre RPC server (cert_file='%s', key_file='%s', "
            "client_ca_file='%s', openssl_error=%d). Ensure all configured files exist and are valid PEM-encoded.",
            tls.cert_file, tls.key_file, tls.client_ca_file, acceptor->LastTlsError());
    }
    // A copy, because listen_uri may be replaced below while the thread and the error text still
    // need the requested address.
    const MurreUri requested = listen_uri;
    uint16_t bound = 0;
    if (!acceptor->Listen(requested.host, requested.port, bound)) {
        throw IOException(
            "Failed to bind DuckDB Murre RPC server to %s (address in use, permission denied, or invalid host/port)",
            requested.Http());
    }
    // Port 0 asks the system for a free port, so the published address takes the one Listen
    // reported: a request for port 0 bound to 49152 is shown with 49152.
    if (requested.port == 0) listen_uri = MurreUri(requested, bound);
    // Set before the thread exists, because ListenThread stops the acceptor and returns when it
    // finds any other state.
    listener_state = kStarting;
    // The thread binds nothing itself; it serves the socket Listen opened.
    listen_threads.emplace_back(ListenThread, this, requested.host, requested.port);
    // The destructor does not run when the constructor throws, so a failed start has to stop and
    // join here. The listen thread holds a raw pointer to this server and must be gone before the
    // object is.
    auto fail_start = [&](const char* text) {
        acceptor->Stop();
        JoinListenThreads();
        throw IOException(text, listen_uri.Http());
    };
    if (!acceptor->WaitUntilStarted()) fail_start("DuckDB Murre RPC server timed out while starting listener at %s");
    if (!acceptor->AcceptLoopRunning()) fail_start("DuckDB Murre RPC server failed to start listening at %s");
    try {
        StartRaft();
        StartConfiguredSnapshotDRSchedule();
    } catch (...) {
        // Each cleanup step runs even if the one before it throws, and the bare throw at the end
        // passes on the first failure, not one from the cleanup. Raft is shut down after the
        // listen thread has been joined.
        auto quietly = [](auto&& step) {
            try {
                step();
            } catch (...) {
            }
        };
        quietly([&] { StopAccepting(); });
        quietly([&] { StopRaftListener(); });
        quietly([&] { JoinListenThreads(); });
        quietly([&] { ShutdownRaft(); });
        throw;
    }
}

HttpMurreServer::~HttpMurreServer() {
    // An exception leaving a destructor ends the process, so failures while stopping are dropped.
    try {
        StopAcceptingOnce();
        JoinListenThreads();
    } catch (...) {
    }
    // Comes after the join, because the listen thread reaches the acceptor through its server
    // pointer.
    acceptor.reset();
}

void HttpMurreServer::ListenThread(HttpMurreServer* server, std::string host, uint16_t port) {
    {
        // Test and change share one hold of the lock. A concurrent stop is either seen here, and
        // the loop never starts, or it finds kRunning and stops the acceptor itself.
        std::unique_lock lock(server->listener_mutex);
        if (server->listener_state != kStarting) {
            server->acceptor->Stop();
            return;
        }
        server->listener_state = kRunning;
    }
    try {
        server->acceptor->AcceptLoop();
        {
            std::lock_guard lock(server->listener_mutex);
            server->listener_state = kStopped;
        }
        // Called after listener_mutex is released, so this thread never holds both mutexes at
        // once.
        server->MarkStopped();
    } catch (const std::exception& e) {
        // An exception leaving a thread function would end the process, so it is logged and turned
        // into a stop; after MarkStopped, new requests get 503.
        std::fprintf(stderr, "Murre HTTP/2 listener stopped after exception on %s:%u: %s\n", host.c_str(),
                     static_cast<unsigned>(port), e.what());
        server->acceptor->Stop();
        server->listener_state = kStopped;
        server->MarkStopped();
    } catch (...) {
        std::fprintf(stderr, "Murre HTTP/2 listener stopped after unknown exception on %s:%u\n", host.c_str(),
                     static_cast<unsigned>(port));
        server->acceptor->Stop();
        server->listener_state = kStopped;
        server->MarkStopped();
    }
}

// The setting is read again on each call, so a change counts from the next admission. A database
// that is gone or a value that does not convert gives the ceiling.
uint64_t HttpMurreServer::MaxActiveHandlers() const {
    auto db = database.lock();
    if (!db) return kHandlerCeiling;
    Value value;
    const bool found = static_cast<bool>(db->TryGetCurrentSetting("murre_http_max_active_handlers", value));
    if (!found || value.IsNull()) return kHandlerCeiling;
    uint64_t number = 0;
    try {
        number = value.GetValue<uint64_t>();
    } catch (...) {
        return kHandlerCeiling;
    }
    return MurreHandlerLimitFromSetting(true, false, number);
}

MurreTransportDeadlines HttpMurreServer::TransportDeadlines() const {
    // The struct's own defaults serve as fallbacks and are returned unchanged when the database is
    // gone.
    MurreTransportDeadlines limits;
    auto db = database.lock();
    if (!db) return limits;
    auto read = [&](const char* name, int64_t fallback) {
        Value value;
        if (!db->TryGetCurrentSetting(name, value) || value.IsNull()) return fallback;
        // Only a configured value is clamped: 50 becomes 100 and 5000000 becomes 3600000, while a
        // fallback passes as it is.
        return static_cast<int64_t>(std::clamp<uint64_t>(value.GetValue<uint64_t>(), kMinDeadlineMs, kMaxDeadlineMs));
    };
    limits.handshake = std::chrono::milliseconds(read("murre_mtls_handshake_timeout_ms", limits.handshake.count()));
    limits.http2.request_ms = read("murre_http_request_timeout_ms", limits.http2.request_ms);
    limits.http2.write_ms = read("murre_http_write_timeout_ms", limits.http2.write_ms);
    return limits;
}

// Test and count happen under one lock, so two threads cannot both take the last slot. After true
// the slot must be released; after false none is held, and status and text carry the answer to
// send.
bool HttpMurreServer::EnterHandler(int& status, std::string& text) {
    std::lock_guard lock(handler_mutex);
    if (!accepting_handlers) {
        status = 503;
        text = "Murre RPC server is stopping\n";
        return false;
    }
    // With a limit of 256, the request that finds 255 active gets in and the next is refused.
    // Lowering the limit below the current count ends no running handler; it refuses new ones
    // until enough have finished.
    if (active_handlers < MaxActiveHandlers()) {
        ++active_handlers;
        MurreRaisePeak(max_active_observed, active_handlers);
        return true;
    }
    handler_rejections++;
    status = 503;
    text = "Murre RPC server is overloaded; retry later\n";
    return false;
}

void HttpMurreServer::ReleaseHandlerSlot() {
    std::lock_guard lock(handler_mutex);
    // The count is unsigned: going below 0 would wrap to a huge number and shut out later
    // requests.
    if (active_handlers > 0) --active_handlers;
    handler_cv.notify_all();
}

// The caller must already hold a slot from EnterHandler. It is released at the end, whether the
// message was handled, rejected or failed.
void HttpMurreServer::HandleMurreHttpRequestEntered(const std::string& peer, const std::string& body, int& status,
                                                    std::string& content_type, std::string& response,
                                                    std::shared_ptr<MurreTransportConnection> connection) {
    status = 200;
    content_type = "application/vnd.duckdb";
    response.clear();
    auto& identity = Identity();
    // The previous identity is kept because a request may be handled on a thread that is already
    // inside one, and the outer request needs its own peer and connection back.
    const MurreServer* saved_server = identity.handler_server;
    std::string saved_peer = std::move(identity.verified_peer);
    auto saved_connection = std::move(identity.connection);
    identity.handler_server = this;
    // A moved-from string has no specified content, so it is cleared; otherwise a request without
    // a peer could run under the outer request's name.
    identity.verified_peer.clear();
    identity.connection = std::move(connection);
    auto fail = [&](int code, std::string text) {
        status = code;
        content_type = "text/plain";
        response = std::move(text);
    };
    try {
        // Takes the same way out as a rejection thrown by the handling below: the client gets a
        // general 403 and the reason goes to stderr.
        if (peer.empty()) throw MurreMtlsRejection("Murre mTLS peer certificate must carry node_id in subjectAltName");
        identity.verified_peer = peer;
        response = HandleMessage(body);
    } catch (const MurreMtlsRejection& rejection) {
        fail(403, "Murre mTLS client certificate required or invalid\n");
        std::fprintf(stderr, "Murre mTLS admission rejected: %s\n", rejection.what());
    } catch (const std::exception& e) {
        fail(500, std::string("Murre RPC handler exception: ") + e.what() + "\n");
        std::fprintf(stderr, "%s", response.c_str());
    } catch (...) {
        fail(500, "Murre RPC handler exception: unknown exception\n");
        std::fprintf(stderr, "%s", response.c_str());
    }
    identity.handler_server = saved_server;
    identity.verified_peer = std::move(saved_peer);
    identity.connection = std::move(saved_connection);
    // Must stay last: once the count reaches 0, WaitForHandlers can return and the owner may go on
    // to tear the server down.
    ReleaseHandlerSlot();
}

int HttpMurreServer::TryEnterLoopbackHandler(int& status, std::string& text) {
    // 2 means a slot is held; 1 means refused, with status and text filled in by EnterHandler.
    return EnterHandler(status, text) ? 2 : 1;
}

void HttpMurreServer::HandleEnteredLoopbackRequest(const std::string& peer, const std::string& body, int& status,
                                                   std::string& content_type, std::string& response) {
    HandleMurreHttpRequestEntered(peer, body, status, content_type, response);
}

void HttpMurreServer::ExitLoopbackHandler() {
    ReleaseHandlerSlot();
}

bool HttpMurreServer::CurrentThreadIsHandler() const {
    return Identity().handler_server == this;
}

std::string HttpMurreServer::CurrentVerifiedPeerNodeId() const {
    auto& identity = Identity();
    // Inside one of this server's requests the TLS peer decides, and the admin mark is not looked
    // at. On other threads the admin mark is returned, which is empty unless set.
    return identity.handler_server == this ? identity.verified_peer : identity.admin_verified_peer;
}

void HttpMurreServer::StopAccepting() {
    StopAcceptingOnce();
}

void HttpMurreServer::StopAcceptingOnce() {
    // Admission closes before the listener does, so requests on connections still open are refused
    // with 503 from here on.
    MarkStopped();
    int previous;
    {
        std::lock_guard lock(listener_mutex);
        // The exchange lets one caller alone see kRunning and stop the acceptor. A repeat, such as
        // Close followed by the destructor, sees kStopped and returns; a stop during kStarting is
        // left to the listen thread.
        previous = listener_state.exchange(kStopped);
    }
    if (previous != kRunning || !acceptor) return;
    acceptor->WaitUntilStarted();
    if (CurrentThreadIsHandler()) {
        // The calling request rides on one of the open connections: leave them to finish.
        acceptor->CloseListeningSocket();
    } else {
        acceptor->Stop();
    }
}

void HttpMurreServer::Close() {
    StopAccepting();
    JoinListenThreads();
}

void HttpMurreServer::JoinListenThreads() {
    for (auto& thread : listen_threads) {
        // A thread cannot join itself, so the listen thread skips its own entry. Threads already
        // joined are no longer joinable, which makes repeated calls harmless.
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }
}

void HttpMurreServer::WaitForHandlers() {
    std::unique_lock lock(handler_mutex);
    // There is no time limit. Stop admission first, or new requests can keep the count above 0,
    // and do not call this from a handler, whose own slot would keep it waiting forever.
    handler_cv.wait(lock, [&] { return active_handlers == 0; });
}

void HttpMurreServer::WaitForClientConnections() {
    if (acceptor) acceptor->WaitForConnections();
}

void HttpMurreServer::MarkStopped() {
    std::lock_guard lock(handler_mutex);
    accepting_handlers = false;
    handler_cv.notify_all();
}

void HttpMurreServer::AppendServerStatusInfo(MurreStatusRows& rows) {
    uint64_t active;
    bool accepting;
    {
        // Both values are copied under one hold of the lock, so they belong together; the counters
        // below are read one by one and may be slightly newer.
        std::lock_guard lock(handler_mutex);
        active = active_handlers;
        accepting = accepting_handlers;
    }
    auto add = [&](const char* key, uint64_t value) { rows.emplace_back(key, std::to_string(value)); };
    add("murre_http_active_handlers", active);
    add("murre_http_max_active_handlers", MaxActiveHandlers());
    add("murre_http_max_active_observed", max_active_observed.load());
    add("murre_http_handler_rejections", handler_rejections.load());
    rows.emplace_back("murre_http_accepting_handlers", accepting ? "true" : "false");
    add("murre_http_connection_workers", counters.connection_workers.load());
    add("murre_http_connection_workers_max_observed", counters.connection_workers_max.load());
    add("murre_http_connection_worker_capacity", MurreOpenSslHttpServer::kMaxWorkers);
    for (auto& [key, value] : MurreNgHttp2HandlerExecutorStats().Rows()) add(key, value);
    add("murre_http_pre_auth_in_flight", counters.pre_auth_in_flight.load());
    add("murre_http_pre_auth_max_in_flight_observed", counters.pre_auth_max_in_flight.load());
    add("murre_http_pre_auth_rejections", counters.pre_auth_rejections.load());
    add("murre_http_pre_auth_per_ip_rejections", counters.pre_auth_per_ip_rejections.load());
    add("murre_mtls_handshake_timeouts", counters.mtls_handshake_timeouts.load());
}

namespace {

// Returned by reference so that the scope class can swap the thread's entry in place.
std::shared_ptr<MurreRequestInterrupts>& CurrentInterrupts() {
    thread_local std::shared_ptr<MurreRequestInterrupts> current;
    return current;
}

}  // namespace

uint64_t MurreRequestInterrupts::Add(std::function<void()> interrupt) {
    std::lock_guard guard(lock);
    // Registering after the cancel runs the interrupt at once, so work started late is still
    // stopped. Nothing is stored then, and 0 is returned.
    if (cancelled) {
        interrupt();
        return 0;
    }
    auto id = next_id++;
    interrupts.emplace_back(id, std::move(interrupt));
    return id;
}

void MurreRequestInterrupts::Remove(uint64_t id) {
    std::lock_guard guard(lock);
    std::erase_if(interrupts, [&](const auto& entry) { return entry.first == id; });
}

void MurreRequestInterrupts::Cancel() {
    // Under the lock, so that an interrupt removed meanwhile never runs after its Remove.
    std::lock_guard guard(lock);
    // The first call alone runs the interrupts, in the order they were added.
    if (cancelled) return;
    cancelled = true;
    for (auto& entry : interrupts) entry.second();
    interrupts.clear();
}

bool MurreRequestInterrupts::Cancelled() const {
    std::lock_guard guard(lock);
    return cancelled;
}

std::shared_ptr<MurreRequestInterrupts> MurreCurrentRequestInterrupts() {
    return CurrentInterrupts();
}

// Keeps the previous entry so that nested scopes unwind to the outer request. The scope has to end
// on the thread that created it, because the entry is thread-local.
MurreRequestInterruptsScope::MurreRequestInterruptsScope(std::shared_ptr<MurreRequestInterrupts> interrupts)
    : saved(std::exchange(CurrentInterrupts(), std::move(interrupts))) {}

MurreRequestInterruptsScope::~MurreRequestInterruptsScope() {
    CurrentInterrupts() = std::move(saved);
}

}  // namespace duckdb
