/*
 * Keeps the signed-in sessions of a database and carries its signed HTTP calls to the server. A
 * connection id maps to a session key, and that key to a shared state holding tokens, signing key
 * and sequence number. Login runs a two-step OPAQUE exchange through HttpPostWithState, then
 * publishes the new state under one lock; resumption repeats it with the refresh token from disk
 * as the credential. Later requests are signed from that state and their replies verified, then
 * decrypted if needed. Where both locks are held together, sessions_mutex_ is taken before a
 * state's mutex.
 */
#include "extensions/quillmarsh/rest_api_secret_storage.hpp"

#include <openssl/crypto.h>
#include <sodium.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/hex.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/common/types/blob.hpp"
#include "duckdb/main/client_context_file_opener.hpp"
#include "engine/http/curl_http_util.hpp"
#include "extensions/quillmarsh/client_settings.hpp"
#include "extensions/quillmarsh/opaque_client_wrapper.hpp"
#include "extensions/quillmarsh/refresh_token_file.hpp"

namespace duckdb {

namespace {

// Margin before the real expiry at which IsSessionTokenValid stops accepting a session, so that
// work begun on it has time to finish.
constexpr int64_t kThirtyMinutesUs = 1'800'000'000;
// Session lifetime assumed when the login reply names no expiry. The product, 28,800,000,000, does
// not fit in 32 bits, hence the LL.
constexpr int64_t kEightHoursUs = 8LL * 3600 * 1'000'000;
constexpr int64_t kLatestExpirySeconds = 253402300799;  // 9999-12-31T23:59:59Z
// Bound on remembered connections; SetActiveSessionKeyForConnection drops a batch once the map has
// grown past it.
constexpr size_t kMaxConnectionKeys = 9999;
constexpr idx_t kMaxReplyBytes = 10485760 + 1;  // the envelope's bound, plus one to report it

std::mutex registry_mutex;
std::unordered_map<DatabaseInstance*, RestApiSecretStorage*>& Registry() {
    // Allocated once and not destroyed, so a storage torn down during process exit can still
    // remove its entry without touching a dead map.
    static auto* registry = new std::unordered_map<DatabaseInstance*, RestApiSecretStorage*>();
    return *registry;
}

// Marks this thread as being inside a signed request. Sending a request may itself look up secrets
// on the same thread and arrive back here; the flag lets the HTTP methods stop that recursion.
// Being per thread, it does not hold up requests on other threads.
thread_local bool in_http_operation = false;

// Clears the flag on every way out, exceptions included. It sets false instead of restoring an
// earlier value, so it may be created only after the flag has been tested, as the three HTTP
// methods do.
struct HttpOperationGuard {
    HttpOperationGuard() { in_http_operation = true; }
    ~HttpOperationGuard() { in_http_operation = false; }
};

void Wipe(std::string& s) {
    // OPENSSL_cleanse is used because a plain memset on memory about to be dropped may be
    // optimised away. It must come before clear(), which sets the size to zero and would leave
    // nothing to overwrite.
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}
void Wipe(std::vector<uint8_t>& v) {
    OPENSSL_cleanse(v.data(), v.size());
    v.clear();
}

void DefaultPause(uint64_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

uint16_t StatusOf(const HTTPResponse& response) {
    return static_cast<uint16_t>(response.status);
}

// Fallback for a reply whose headers do not mark it as encrypted: true only for a JSON object with
// a boolean "encrypted" set to true. The test of the first character spares a full parse for other
// bodies.
bool LooksLikeEnvelope(const std::string& body) {
    if (body.empty() || body[0] != '{') return false;
    auto doc = ParseReplyJson(body);
    if (!doc || !doc->is_object()) return false;
    auto member = doc->find("encrypted");
    return member != doc->end() && member->is_boolean() && member->get<bool>();
}

// The checks of one reply to one attempt; the body may become the plaintext.
void CheckResponse(std::string& body, const HTTPResponse& response, const SessionKey& key, const ResponseCheck& check,
                   bool get) {
    // The signature is checked first, over the body as received; decrypting earlier would replace
    // the bytes that the check needs.
    try {
        VerifyResponseSignature(body, StatusOf(response), ExtractQuillmarshHeaders(response.headers), key, check);
    } catch (std::exception& e) {
        // RawMessage takes the plain text out of the exception, without its type, so the new
        // message does not nest one formatted error inside another.
        throw IOException("Response integrity check failed: %s", ErrorData(e).RawMessage());
    }
    auto map = ExtractQuillmarshHeaders(response.headers);
    bool encrypted = IsResponseEncrypted(map);
    if (!encrypted) {
        // A GET body is only searched for the two member names, while other replies are parsed in
        // full by LooksLikeEnvelope.
        encrypted =
            get ? (body.find("\"encrypted\"") != std::string::npos && body.find("\"ciphertext\"") != std::string::npos)
                : LooksLikeEnvelope(body);
    }
    if (!encrypted) return;
    try {
        // Without a cipher header the suite is taken to be 1.
        uint16_t suite = map.count("x-quillmarsh-cipher") ? ParseCipherSuite(map) : 1;
        body = DecryptResponse(body, key, suite);
    } catch (std::exception& e) {
        throw IOException("Response decryption failed: %s", ErrorData(e).RawMessage());
    }
}

// The request settings every signed call shares: no engine retries or redirects, one deadline,
// a bounded body.
unique_ptr<HTTPParams> SignedRequestParams(HTTPUtil& util, DatabaseInstance& db, const std::string& url,
                                           const RequestDeadline& deadline) {
    // The caller turns a null result into an error that names its own HTTP method.
    auto params = util.InitializeParameters(db, url);
    if (!params) return nullptr;
    deadline.Apply(*params, kMaxReplyBytes);
    return params;
}

}  // namespace

bool InHttpOperation() {
    return in_http_operation;
}

// Monotonic time, for measuring spans only: its zero point is arbitrary, so it must not be
// compared with an expiry, which counts from 1970.
int64_t SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock time since 1970 in microseconds, the same scale as expires_at_us.
int64_t SystemMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives 64 lowercase or uppercase hex digits, as the hex helper writes them, for the 32-byte
// digest. Login sends it as the user id, and resumption uses it to find a session.
std::string Sha256HexOf(const std::string& data) {
    uint8_t digest[32];
    opaque_client_sha256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
    return qm::hex::encode(digest, sizeof digest);
}

// Tells from the message text whether a request failed to reach the server, since the HTTP methods
// report every failure as an IOException. PerformOpaqueResume keeps the token file when this is
// true, so rewording those messages can change whether a file is deleted. The comparison is
// case-sensitive.
bool IsConnectionFailure(const std::string& message) {
    for (auto text : {"scheme is not supported", "not implemented", "Connection refused", "Could not connect",
                      "Failed to connect", "Timeout", "timed out"}) {
        if (message.find(text) != std::string::npos) return true;
    }
    return false;
}

QuillmarshConnectionState::~QuillmarshConnectionState() {
    Clear();
}

// Returns the state to signed-out and wipes its secrets, including the cached day key, which could
// still sign requests. The refresh-token file stays on disk, as only its path is forgotten, and
// the secret cache is not touched. Takes the state's mutex, so the caller must not hold it.
void QuillmarshConnectionState::Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    Wipe(access_token);
    Wipe(session_key);
    Wipe(refresh_token);
    sequence = 0;
    region.clear();
    expires_at_us = kNoExpiry;
    login_in_progress = false;
    bootstrap_token_hash.clear();
    endpoint_url.clear();
    refresh_token_path.clear();
    Wipe(day_signing_key.session_key);
    Wipe(day_signing_key.key);
}

// Builds an empty catalog set for the secrets and installs the real sleep as pause; the retry code
// waits only through that pointer, so another function can take its place.
RestApiSecretStorage::RestApiSecretStorage(DatabaseInstance& db, const std::string& endpoint_url)
    : CatalogSetSecretStorage(db, "quillmarsh", 5), pause(DefaultPause), endpoint_url_(endpoint_url) {
    secrets = make_uniq<CatalogSet>(Catalog::GetSystemCatalog(db));
    persistent = true;
}

RestApiSecretStorage::~RestApiSecretStorage() {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto found = Registry().find(&db);
    // Erases the entry only if it still points here. A later Register for the same database may
    // have replaced it, and that newer storage must stay reachable.
    if (found != Registry().end() && found->second == this) Registry().erase(found);
}

// A second registration for the same database replaces the first. The registry does not own the
// storage.
void RestApiSecretStorage::Register(DatabaseInstance& db, RestApiSecretStorage* storage) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    Registry()[&db] = storage;
}

// Returns a borrowed pointer, or null when no storage is registered for the connection's database.
RestApiSecretStorage* RestApiSecretStorage::Lookup(ClientContext& context) {
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto found = Registry().find(context.db.get());
    return found == Registry().end() ? nullptr : found->second;
}

// True only if the setting exists, is not NULL and is not empty. Tenant connections neither save
// nor resume a refresh token.
bool RestApiSecretStorage::IsTenantConnection(ClientContext& context) {
    Value tenant;
    if (!context.TryGetCurrentSetting("quillmarsh.tenant_id", tenant)) return false;
    return !tenant.IsNull() && !tenant.ToString().empty();
}

// Follows two maps, connection id to session key and session key to state; null when either step
// finds nothing. The pointer is borrowed from sessions_, and its fields need the state's own
// mutex, as this lock ends on return.
QuillmarshConnectionState* RestApiSecretStorage::GetSessionForConnection(uint64_t connection_id) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    auto key = connection_keys_.find(connection_id);
    if (key == connection_keys_.end()) return nullptr;
    auto state = sessions_.find(key->second);
    return state == sessions_.end() ? nullptr : state->second.get();
}

// Finds the state for a key or creates it with an empty secret cache. Several connections may use
// one key and then share the state. The reference is to the shared object and not to the map slot,
// so later insertions do not invalidate it.
QuillmarshConnectionState& RestApiSecretStorage::GetOrCreateSession(const std::string& key) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    auto& slot = sessions_[key];
    if (!slot) {
        slot = std::make_shared<QuillmarshConnectionState>();
        slot->cache = make_uniq<CatalogSet>(Catalog::GetSystemCatalog(db));
    }
    return *slot;
}

QuillmarshConnectionState* RestApiSecretStorage::GetSessionByKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    auto found = sessions_.find(key);
    return found == sessions_.end() ? nullptr : found->second.get();
}

void RestApiSecretStorage::SetActiveSessionKeyForConnection(uint64_t connection_id, const std::string& key) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    // The test comes before the insert: with 10,000 entries, the first 5000 in map order go and
    // the new one makes 5001. Map order says nothing about age. Only the links are dropped; the
    // session states stay in sessions_.
    if (connection_keys_.size() > kMaxConnectionKeys) {
        auto end = connection_keys_.begin();
        std::advance(end, 5000);
        connection_keys_.erase(connection_keys_.begin(), end);
    }
    connection_keys_[connection_id] = key;
}

void RestApiSecretStorage::SetEndpoint(const std::string& url) {
    std::lock_guard<std::mutex> lock(endpoint_mutex_);
    endpoint_url_ = url;
}

// Returns a copy, so the caller's URL does not change when another connection sets a new endpoint.
std::string RestApiSecretStorage::GetEndpointUrl() {
    std::lock_guard<std::mutex> lock(endpoint_mutex_);
    return endpoint_url_;
}

// Empties the state but leaves it in the map with its key, so other connections that share the key
// are signed out too. Clear takes the state's mutex while sessions_mutex_ is held; code that holds
// a state's mutex must therefore not ask for sessions_mutex_.
void RestApiSecretStorage::ClearSession(ClientContext& context) {
    std::lock_guard<std::mutex> lock(sessions_mutex_);
    auto key = connection_keys_.find(context.GetConnectionId());
    if (key == connection_keys_.end()) return;
    auto state = sessions_.find(key->second);
    if (state != sessions_.end()) state->second->Clear();
}

bool RestApiSecretStorage::IsSessionTokenValid(ClientContext& context) {
    auto* state = GetSessionForConnection(context.GetConnectionId());
    if (!state) return false;
    std::lock_guard<std::mutex> lock(state->mutex);
    // kNoExpiry is ruled out before the subtraction, which has meaning only for a real time. A
    // session that expires at 10:00 is accepted until just before 09:30.
    return !state->access_token.empty() && !state->session_key.empty() && state->expires_at_us != kNoExpiry &&
           clock() < state->expires_at_us - kThirtyMinutesUs;
}

std::string RestApiSecretStorage::GetBootstrapTokenHash(ClientContext& context) {
    auto* state = GetSessionForConnection(context.GetConnectionId());
    if (!state) return {};
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->bootstrap_token_hash;
}

// Does nothing when the connection has no session yet, so the hash can be kept only after a login
// has linked the two.
void RestApiSecretStorage::SetBootstrapTokenHash(ClientContext& context, const std::string& hash) {
    auto* state = GetSessionForConnection(context.GetConnectionId());
    if (!state) return;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->bootstrap_token_hash = hash;
}

// Microseconds since 1970, or kNoExpiry when the connection has no session.
int64_t RestApiSecretStorage::GetTokenExpiresAt(ClientContext& context) {
    auto* state = GetSessionForConnection(context.GetConnectionId());
    if (!state) return kNoExpiry;
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->expires_at_us;
}

std::string RestApiSecretStorage::GetRefreshTokenPath(ClientContext& context) {
    ClientContextFileOpener opener(context);
    auto named = RequestedRefreshTokenFile(context);
    if (!named.empty()) return FileSystem::ExpandPath(named, &opener);
    auto folder = FileSystem::ExpandPath("~/.duckdb", &opener);
    // With an empty home directory "~/.duckdb" expands to "/.duckdb", which would put the token at
    // the root of the file system; that is reported as an error.
    if (folder.empty() || folder == "/.duckdb") {
        throw IOException(
            "Cannot determine home directory for refresh token storage. Set the home_directory setting or HOME "
            "environment variable.");
    }
    return folder + "/.quillmarsh_refresh_token";
}

// Resumption has to be asked for by naming a token file; the default path alone does not turn it
// on.
bool RestApiSecretStorage::WantsResumption(ClientContext& context) {
    return !IsTenantConnection(context) && !RequestedRefreshTokenFile(context).empty();
}

void RestApiSecretStorage::SaveRefreshToken(ClientContext& context, QuillmarshConnectionState& state, bool persist) {
    if (!persist) return;
    RefreshTokenRecord record;
    {
        // The record is copied under the lock, and the file is written after its release, so slow
        // disk work does not hold up requests on the same session.
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.refresh_token.empty()) throw IOException("SaveRefreshToken: No refresh token to save");
        record.refresh_token = state.refresh_token;
        record.region = state.region;
        // The file holds whole seconds. An unknown expiry is stored as 0, that is
        // 1970-01-01T00:00:00Z, which the reader treats as expired.
        record.expires_at = state.expires_at_us == kNoExpiry ? 0 : state.expires_at_us / 1'000'000;
        record.endpoint_url = state.endpoint_url;
    }
    auto path = GetRefreshTokenPath(context);
    auto slash = path.rfind('/');
    // A bare file name goes into the current folder: creating "." fails with EEXIST, which the
    // writer accepts.
    WriteRefreshTokenFile(slash == std::string::npos ? "." : path.substr(0, slash), path, record);
    Wipe(record.refresh_token);
    // The path is recorded only after the write has succeeded; a failed write throws before this.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.refresh_token_path = path;
}

// Fills only what the file carries. The state still has no access token or session key, so it
// cannot sign anything until a login has run with the refresh token. False means the file is
// absent or was refused; text that is not Base64 throws instead.
bool RestApiSecretStorage::LoadRefreshToken(const std::string& path, QuillmarshConnectionState& state) {
    auto record = ReadRefreshTokenFile(path, clock() / 1'000'000);
    if (!record) return false;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.refresh_token = record->refresh_token;
        state.region = record->region;
        state.expires_at_us = record->expires_at * 1'000'000;
        state.endpoint_url = record->endpoint_url;
        state.refresh_token_path = path;
    }
    Wipe(record->refresh_token);
    return true;
}

void RestApiSecretStorage::DeleteRefreshToken(const std::string& path) {
    RemoveRefreshTokenFile(path);
}

// Signs one request and hands back the sequence number it used, which the caller needs to check
// the reply. The key for the day is derived from the session key, date and region and then cached,
// so later requests on that day skip the derivation. Each call takes a fresh number and time, so a
// retry must call it again.
HTTPHeaders RestApiSecretStorage::BuildAuthenticatedHeaders(const std::string& method, const std::string& url,
                                                            const std::string& body, QuillmarshConnectionState& state,
                                                            uint64_t& sequence) {
    auto now = static_cast<uint64_t>(clock() / 1'000'000);
    auto date_stamp = SigningDateStamp(now);
    std::string access_token, region;
    SessionKey key;
    std::vector<uint8_t> day_key;
    // Compares in constant time, because both sides are secret. It reads state.session_key, so the
    // caller must hold the state's mutex; both uses below do.
    auto is_session_key = [&](const std::vector<uint8_t>& k) {
        return k.size() == state.session_key.size() && CRYPTO_memcmp(k.data(), state.session_key.data(), k.size()) == 0;
    };
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        access_token = state.access_token;
        region = state.region;
        // Reading and advancing the counter under the lock gives concurrent requests on one
        // session different numbers.
        sequence = state.sequence++;  // used up even when signing refuses
        auto& day = state.day_signing_key;
        // The cached key serves only if date, region and session key all still match. A new login
        // changes the session key, so the old entry misses without having to be cleared.
        if (!day.key.empty() && day.date_stamp == date_stamp && day.region == region &&
            is_session_key(day.session_key)) {
            day_key = state.day_signing_key.key;
        } else {
            key = state.session_key;
        }
    }
    if (day_key.empty()) {
        if (key.empty()) throw IOException("BuildAuthenticatedHeaders: No active session for this connection");
        // The derivation runs without the lock, on the copies taken above.
        day_key = DeriveDaySigningKey(key, date_stamp, region);
        std::lock_guard<std::mutex> lock(state.mutex);
        // Another thread may have signed in again meanwhile. The key is cached only if it still
        // belongs to the current session; this request uses its own copies either way.
        if (is_session_key(key) && region == state.region) {
            Wipe(state.day_signing_key.session_key);
            Wipe(state.day_signing_key.key);
            state.day_signing_key = {key, date_stamp, region, day_key};
        }
    }
    auto signature = SignRequestWithDayKey(method, url, body, now, sequence, day_key, access_token, region);
    auto headers = AuthenticatedHeaders(signature, access_token, sequence);
    Wipe(access_token);
    Wipe(key);
    Wipe(day_key);
    return headers;
}

namespace {

// A 3xx reply is not followed: signed requests go to the server that was named, nowhere else.
[[noreturn]] void RefuseRedirect(const char* method, uint16_t status, const HTTPResponse& response) {
    auto location = response.headers.HasHeader("Location") ? response.headers.GetHeaderValue("Location") : "";
    throw IOException("HTTP %s failed: HTTP %d - redirect%s refused", method, status,
                      location.empty() ? std::string() : " to '" + BodyExcerpt(location) + "'");
}

// After a transport failure: the pause before the next attempt, or false when none may follow.
bool RetryAfterTransportFailure(const HTTPResponse& response, const RequestDeadline& deadline, int attempt,
                                void (*pause)(uint64_t)) {
    // Attempts count from 0, so failures at 0, 1 and 2 wait 100, 200 and 400 ms, and a failure at
    // attempt 3 ends the call.
    if (attempt >= 3 || deadline.IsFinal(response)) return false;
    auto wait = std::chrono::milliseconds(100ULL << attempt);
    // A pause the deadline has no room for is not begun; the caller reports the failure at once.
    if (!deadline.Allows(wait)) return false;
    pause(wait.count());
    return true;
}

}  // namespace

// Sends a body with up to four attempts under one deadline and returns the checked, decrypted
// reply of a 2xx status; other outcomes throw. While a login is in progress on the state, the
// request goes out without authentication headers. Set finalization for the last login step, whose
// reply must be signed even though the request was not.
std::string RestApiSecretStorage::HttpPostWithState(const std::string& url, const std::string& body,
                                                    QuillmarshConnectionState& state, HTTPHeaders* response_headers,
                                                    bool finalization) {
    if (url.empty()) {
        throw IOException(
            "HTTP POST failed: No endpoint URL configured. Use PRAGMA quillmarsh_bootstrap_session() or "
            "quillmarsh_login() first.");
    }
    if (in_http_operation) throw IOException("HTTP POST failed: Recursive secret lookup detected");
    HttpOperationGuard guard;
    RequestDeadline deadline(db);
    auto& util = HTTPUtil::Get(db);
    auto params = SignedRequestParams(util, db, url, deadline);
    if (!params) throw IOException("HTTP POST failed: Could not initialize HTTP parameters");

    // One random key per call: equal bodies of distinct calls must not be merged by the server.
    uint64_t idempotency;
    // Drawn outside the loop, so all attempts carry the same key and the server can recognise a
    // repeat of a request whose reply was lost.
    randombytes_buf(&idempotency, sizeof idempotency);
    const std::string idempotency_key = std::to_string(idempotency);

    uint16_t status = 0;
    std::string reply;
    for (int attempt = 0; attempt <= 3; ++attempt) {
        HTTPHeaders headers;
        SessionKey key;
        bool in_login;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            // Key and login flag are read under one lock, so they belong to the same moment of the
            // session.
            key = state.session_key;
            in_login = state.login_in_progress;
        }
        ResponseCheck check;
        if (!in_login) {
            uint64_t sequence;
            // Built anew for each attempt, because time and sequence number are part of what is
            // signed.
            headers = BuildAuthenticatedHeaders("POST", url, body, state, sequence);
            check.has_sequence = true;
            check.sequence = sequence;
        }
        headers.Insert("Idempotency-Key", idempotency_key);
        PostRequestInfo info(url, headers, *params, const_data_ptr_cast(body.data()), body.size());
        // Makes the HTTP layer return a transport failure in the response instead of throwing it,
        // which the retry logic below depends on.
        info.try_request = true;
        auto response = util.Request(info);
        if (response->HasRequestError()) {
            if (RetryAfterTransportFailure(*response, deadline, attempt, pause)) continue;
            throw IOException("HTTP POST failed: %s", deadline.FailureOf(*response));
        }
        status = StatusOf(*response);
        // Statuses the HTTP library calls retryable wait here first. A 429 therefore reaches its
        // own message only when attempts or time have run out.
        if (response->ShouldRetry() && attempt < 3 && deadline.Allows(std::chrono::milliseconds(100ULL << attempt))) {
            pause(100ULL << attempt);
            continue;
        }
        // Filled before the reply is checked, so the caller may rely on these headers only if the
        // call returns normally.
        if (response_headers) *response_headers = response->headers;
        reply = info.buffer_out;
        // At the first step of a fresh login there is no session key yet, hence nothing to check
        // the reply against.
        if (!key.empty()) {
            // A signature is demanded only of 2xx replies to signed calls and to login
            // finalization.
            check.require_signature = (finalization || check.has_sequence) && status >= 200 && status <= 299;
            check.now_seconds = clock() / 1'000'000;
            CheckResponse(reply, *response, key, check, false);
        }
        if (status >= 300 && status <= 399) RefuseRedirect("POST", status, *response);
        if (status >= 400 && status <= 499) {
            if (status == 429) {
                throw IOException(
                    "HTTP POST failed: HTTP 429 - Too Many Requests. The server is rate-limiting your requests. "
                    "Please wait a few minutes before retrying.");
            }
            throw IOException("HTTP POST failed: HTTP %d - Client error: %s", status, BodyExcerpt(reply));
        }
        if (status >= 500 && status <= 599) {
            if (status == 501 || status == 505) {
                throw IOException("HTTP POST failed: HTTP %d - Server does not support this operation: %s", status,
                                  BodyExcerpt(reply));
            }
            // A server error that did not take the waiting branch above is tried again at once, as
            // long as attempts and time remain.
            if (attempt < 3 && !deadline.Passed()) continue;
            break;
        }
        if (status >= 200 && status <= 299) return reply;
        break;
    }
    // A used-up deadline is named as the cause in preference to the last reply's body.
    if (deadline.Passed()) throw IOException("HTTP POST failed: HTTP %d - %s", status, deadline.TimedOut());
    throw IOException("HTTP POST failed: HTTP %d - %s", status, BodyExcerpt(reply));
}

// GET counterpart of HttpPostWithState, with the same attempts, pauses and deadline. It has no
// idempotency key and no login mode.
std::string RestApiSecretStorage::HttpGetWithState(const std::string& url, QuillmarshConnectionState& state) {
    // A nested GET on the same thread gives an empty body, where POST and DELETE throw.
    if (in_http_operation) return {};
    HttpOperationGuard guard;
    RequestDeadline deadline(db);
    auto& util = HTTPUtil::Get(db);
    auto params = SignedRequestParams(util, db, url, deadline);
    if (!params) throw IOException("HTTP GET failed: Could not initialize HTTP parameters");

    uint16_t status = 0;
    std::string reply;
    for (int attempt = 0; attempt <= 3; ++attempt) {
        HTTPHeaders headers;
        SessionKey key;
        ResponseCheck check;
        try {
            // Signing throws when the state has no session key; the catch below turns that into an
            // unsigned request.
            uint64_t sequence;
            headers = BuildAuthenticatedHeaders("GET", url, "", state, sequence);
            {
                std::lock_guard<std::mutex> lock(state.mutex);
                key = state.session_key;
            }
            check.has_sequence = true;
            check.sequence = sequence;
        } catch (IOException&) {
            key.clear();  // the attempt goes out unsigned and its reply is not checked
        }
        HTTPHeaders kept;
        // Declared inside the loop, so bytes received by a failed attempt do not end up in front
        // of the next reply.
        std::string collected;
        GetRequestInfo info(
            url, headers, *params,
            [&](const HTTPResponse& response) {
                kept = response.headers;
                return true;
            },
            [&](const_data_ptr_t data, idx_t length) {
                collected.append(const_char_ptr_cast(data), length);
                return true;
            });
        info.try_request = true;
        auto response = util.Request(info);
        if (response->HasRequestError()) {
            if (RetryAfterTransportFailure(*response, deadline, attempt, pause)) continue;
            throw IOException("HTTP GET failed: %s", deadline.FailureOf(*response));
        }
        status = StatusOf(*response);
        if (response->ShouldRetry() && attempt < 3 && deadline.Allows(std::chrono::milliseconds(100ULL << attempt))) {
            pause(100ULL << attempt);
            continue;
        }
        reply = collected;
        if (!key.empty()) {
            check.require_signature = status >= 200 && status <= 299;
            check.now_seconds = clock() / 1'000'000;
            CheckResponse(reply, *response, key, check, true);
        }
        if (status >= 300 && status <= 399) RefuseRedirect("GET", status, *response);
        if (status >= 400 && status <= 499) {
            throw IOException("HTTP GET failed: HTTP %d - Client error: %s", status, BodyExcerpt(reply));
        }
        if (status >= 500 && status <= 599) {
            if (status == 501 || status == 505) {
                throw IOException("HTTP GET failed: HTTP %d - Server does not support this operation: %s", status,
                                  BodyExcerpt(reply));
            }
            // The last attempt, or a passed deadline, ends the loop with the number of attempts
            // made: attempt 3 is reported as 4.
            if (attempt == 3 || deadline.Passed()) {
                throw IOException("HTTP GET failed: HTTP %d - Server error after %d attempts: %s", status, attempt + 1,
                                  deadline.Passed() ? deadline.TimedOut() : BodyExcerpt(reply));
            }
            continue;
        }
        if (status >= 200 && status <= 299) return reply;
        throw IOException("HTTP GET failed: HTTP %d - %s", status, BodyExcerpt(reply));
    }
    throw IOException("HTTP GET failed: HTTP %d - %s", status, BodyExcerpt(reply));
}

// Unlike GET, a DELETE is not sent without a session: the exception from signing leaves the
// method.
void RestApiSecretStorage::HttpDelete(const std::string& url, QuillmarshConnectionState& state) {
    if (in_http_operation) throw IOException("HTTP DELETE failed: Recursive secret lookup detected");
    HttpOperationGuard guard;
    RequestDeadline deadline(db);
    auto& util = HTTPUtil::Get(db);
    auto params = SignedRequestParams(util, db, url, deadline);
    if (!params) throw IOException("HTTP DELETE failed: Could not initialize HTTP parameters");

    uint16_t status = 0;
    std::string reply;
    for (int attempt = 0; attempt <= 3; ++attempt) {
        uint64_t sequence;
        auto headers = BuildAuthenticatedHeaders("DELETE", url, "", state, sequence);
        SessionKey key;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            key = state.session_key;
        }
        ResponseCheck check;
        check.has_sequence = true;
        check.sequence = sequence;
        DeleteRequestInfo info(url, headers, *params);
        info.try_request = true;
        auto response = util.Request(info);
        if (response->HasRequestError()) {
            if (RetryAfterTransportFailure(*response, deadline, attempt, pause)) continue;
            throw IOException("HTTP DELETE failed: %s", deadline.FailureOf(*response));
        }
        status = StatusOf(*response);
        if (response->ShouldRetry() && attempt < 3 && deadline.Allows(std::chrono::milliseconds(100ULL << attempt))) {
            pause(100ULL << attempt);
            continue;
        }
        reply = response->body;
        check.require_signature = status >= 200 && status <= 299;
        check.now_seconds = clock() / 1'000'000;
        CheckResponse(reply, *response, key, check, false);
        // A 404 counts as done, since the secret is gone either way. This also lets a retry
        // succeed when an earlier attempt deleted it but the reply was lost.
        if (status == 404 || (status >= 200 && status <= 299)) return;
        if (status >= 300 && status <= 399) RefuseRedirect("DELETE", status, *response);
        if (status >= 400 && status <= 499) {
            throw IOException("HTTP DELETE failed: HTTP %d - Client error: %s", status, BodyExcerpt(reply));
        }
        // 501 and 505 say that the server does not support the request, so repeating it would not
        // help.
        if (status >= 500 && status <= 599 && status != 501 && status != 505 && attempt < 3 && !deadline.Passed())
            continue;
        break;
    }
    if (deadline.Passed()) throw IOException("HTTP DELETE failed: HTTP %d - %s", status, deadline.TimedOut());
    throw IOException("HTTP DELETE failed: HTTP %d - %s", status, BodyExcerpt(reply));
}

// The connection is linked to the session only after the login has succeeded; a failed one throws
// first and leaves the connection with the session it had.
void RestApiSecretStorage::PerformOpaqueLogin(ClientContext& context, const std::string& credential,
                                              const std::string& key, const std::string& endpoint) {
    PerformOpaqueLoginCommon(context, credential, key, endpoint);
    SetActiveSessionKeyForConnection(context.GetConnectionId(), key);
}

// The endpoint comes from the caller, never from the storage's shared value, which another
// connection's bootstrap may change while this login runs.
void RestApiSecretStorage::PerformOpaqueLoginCommon(ClientContext& context, const std::string& credential,
                                                    const std::string& key, const std::string& endpoint) {
    auto& state = GetOrCreateSession(key);
    auto set_in_login = [&](bool value) {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.login_in_progress = value;
    };
    // From here until it is cleared, posts on this state go out unsigned, so each way out below
    // has to reset the flag; left set, it would keep later requests unsigned.
    set_in_login(true);
    if (endpoint.empty()) {
        set_in_login(false);
        throw InvalidInputException("Quillmarsh endpoint not configured");
    }
    // Cuts the endpoint at its first "/secrets" to reach the login paths beside it. Without that
    // part find gives npos, and substr keeps the whole text.
    auto base = endpoint.substr(0, endpoint.find("/secrets"));
    LoginStartResult start;
    try {
        start = OpaqueClientWrapper::LoginStart(credential);
    } catch (...) {
        set_in_login(false);
        throw;
    }
    nlohmann::ordered_json start_body;
    // The server gets only a hash of the credential, as the user id; the credential itself goes
    // into the OPAQUE computation.
    start_body["user_id"] = Sha256HexOf(credential);
    start_body["credential_request"] = start.credential_request;
    std::string start_reply;
    // For failures before LoginFinish: ends the login mode and frees the OPAQUE client state, then
    // throws.
    auto refuse_start = [&](const std::string& message) {
        set_in_login(false);
        opaque_free_login_state(start.state);
        throw IOException(message);
    };
    try {
        start_reply = HttpPostWithState(base + "/auth/api/opaque-login-start", start_body.dump(), state);
    } catch (std::exception& e) {
        refuse_start("OPAQUE login failed (server request): " + ErrorData(e).RawMessage());
    }
    auto start_parsed = ParseReplyJson(start_reply);
    if (!start_parsed) refuse_start("OPAQUE login failed: Invalid JSON response from server");
    auto& start_doc = *start_parsed;
    auto response = start_doc.is_object() ? start_doc.find("credential_response") : start_doc.end();
    if (!start_doc.is_object() || response == start_doc.end() || !response->is_string()) {
        refuse_start("OPAQUE login failed: No credential_response in server response");
    }
    if (response->get_ref<const std::string&>().empty()) {
        refuse_start("OPAQUE login failed: credential_response is empty");
    }
    std::string state_id;
    auto id = start_doc.find("state_id");
    // Optional: if the server sends an id for the exchange, it is returned in the second step;
    // otherwise the member is left out.
    if (id != start_doc.end() && id->is_string()) state_id = id->get<std::string>();

    LoginFinishResult finish;
    try {
        finish = OpaqueClientWrapper::LoginFinish(start.state, response->get<std::string>());
    } catch (...) {
        set_in_login(false);
        throw;
    }
    auto session_key_text = Blob::FromBase64(string_t(finish.session_key));
    SessionKey session_key(session_key_text.begin(), session_key_text.end());
    Wipe(session_key_text);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Stored before the second request, because HttpPostWithState takes the key from the state
        // to verify and decrypt the reply. The login flag is still set, so the key does not yet
        // sign anything.
        state.session_key = session_key;
    }
    // For failures once the key has been stored: takes it out of the state again, so that a login
    // the server did not confirm leaves no usable key.
    auto refuse_finish = [&](const std::string& message) {
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            state.login_in_progress = false;
            Wipe(state.session_key);
        }
        Wipe(session_key);
        throw IOException(message);
    };
    nlohmann::ordered_json finish_body;
    if (!state_id.empty()) finish_body["state_id"] = state_id;
    finish_body["credential_finalization"] = finish.credential_finalization;
    HTTPHeaders finish_headers;
    std::string finish_reply;
    try {
        finish_reply =
            HttpPostWithState(base + "/auth/api/opaque-login-finish", finish_body.dump(), state, &finish_headers, true);
    } catch (std::exception& e) {
        refuse_finish("OPAQUE login failed (finalization): " + ErrorData(e).RawMessage());
    }
    auto parsed = ParseReplyJson(finish_reply);
    if (!parsed) refuse_finish("OPAQUE login failed: Invalid finalization response from server (JSON parse error)");
    auto& doc = *parsed;
    if (doc.is_object()) {
        auto success = doc.find("success");
        auto error = doc.find("error");
        // Either sign is enough: success set to false, or an error given as text. A missing
        // success member alone is not a failure.
        bool failed = (success != doc.end() && success->is_boolean() && !success->get<bool>()) ||
                      (error != doc.end() && error->is_string());
        if (failed) {
            std::string text = error != doc.end() && error->is_string() ? error->get<std::string>() : "";
            refuse_finish("OPAQUE login failed: " + (text.empty() ? std::string("Unknown error") : text));
        }
    }
    auto token = doc.is_object() ? doc.find("access_token") : doc.end();
    if (!doc.is_object() || token == doc.end() || !token->is_string()) {
        refuse_finish("OPAQUE login failed: No access_token in finalization response");
    }
    auto access_token = token->get<std::string>();
    if (access_token.size() != 64) {
        refuse_finish("OPAQUE login failed: Invalid access_token format - must be 64 characters (got " +
                      std::to_string(access_token.size()) + ")");
    }
    for (char c : access_token) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            refuse_finish("OPAQUE login failed: Invalid access_token format - must be lowercase hexadecimal");
        }
    }
    // Stands when expires_at is missing, null or an empty string; any other value must be valid or
    // the login fails.
    int64_t expires_at_us = clock() + kEightHoursUs;
    auto expires = doc.find("expires_at");
    if (expires != doc.end() && !expires->is_null() &&
        !(expires->is_string() && expires->get_ref<const std::string&>().empty())) {
        std::optional<int64_t> seconds;
        if (expires->is_number_unsigned()) {
            // Compared as unsigned before the conversion, so a number beyond the int64_t range is
            // refused instead of wrapping to a negative one.
            if (expires->get<uint64_t>() <= static_cast<uint64_t>(kLatestExpirySeconds)) {
                seconds = expires->get<int64_t>();
            }
        } else if (expires->is_number_integer()) {
            // Only a negative integer is signed here: before 1970.
        } else if (expires->is_string()) {
            seconds = ParseExpiresAt(expires->get<std::string>());
        }
        if (!seconds || *seconds <= 0 || *seconds > kLatestExpirySeconds) {
            refuse_finish(
                "OPAQUE login failed: Invalid expires_at in finalization response - must be seconds since "
                "1970 or a UTC time (YYYY-MM-DDTHH:MM:SSZ) before the year 10000, got " +
                BodyExcerpt(expires->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
        }
        // Cannot overflow: the latest accepted time, 253402300799 s, gives about 2.5e17 µs, well
        // below the int64_t limit of about 9.2e18.
        expires_at_us = *seconds * 1'000'000;
    }
    // Required, because the region goes into each day signing key and into the signature.
    auto region = doc.find("region");
    if (region == doc.end() || !region->is_string() || region->get_ref<const std::string&>().empty()) {
        refuse_finish("PerformOpaqueLogin: Server response missing required 'region' field");
    }
    std::vector<uint8_t> refresh(32);
    // The refresh token is derived here from the session key and is not read from the reply. Its
    // 32 bytes match the length the token file demands.
    if (opaque_client_derive_refresh_token(session_key.data(), session_key.size(), refresh.data()) != 0) {
        refuse_finish("Failed to derive refresh token");
    }
    {
        // All fields change under one lock together with the login flag, so no request can pair
        // the new token with an old region or counter. The sequence starts again at 0 for the new
        // session key.
        std::lock_guard<std::mutex> lock(state.mutex);
        state.access_token = access_token;
        state.session_key = session_key;
        state.refresh_token = refresh;
        state.sequence = 0;
        state.region = region->get<std::string>();
        state.expires_at_us = expires_at_us;
        state.endpoint_url = endpoint;
        state.login_in_progress = false;
    }
    Wipe(access_token);
    Wipe(session_key);

    auto map = ExtractQuillmarshHeaders(finish_headers);
    auto offer = map.find("x-quillmarsh-session-resumption");
    // Resumption needs an offer in the reply headers, compared without regard to case, and a
    // connection that is not a tenant's. Otherwise no file is written, though the state keeps its
    // refresh token.
    if (offer == map.end() || StringUtil::Lower(offer->second) != "enabled" || IsTenantConnection(context)) {
        Wipe(refresh);
        return;
    }
    try {
        SaveRefreshToken(context, state, true);
        // SaveRefreshToken has released the state's mutex by now, so taking sessions_mutex_ keeps
        // the lock order.
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        // Remembers which session key belongs to this refresh token, so a resumption in the same
        // process returns to the same state with its cached secrets.
        resumption_keys_[Sha256HexOf(std::string(refresh.begin(), refresh.end()))] = key;
    } catch (std::exception&) {
        // The login stands without resumption.
    }
    Wipe(refresh);
}

// Signs the connection in again from the token file, by running the normal login with the refresh
// token as the credential. A successful login derives a new refresh token and, if the server
// offers resumption again, replaces the file.
void RestApiSecretStorage::PerformOpaqueResume(ClientContext& context) {
    if (IsTenantConnection(context)) {
        throw IOException("Session resumption failed: No valid refresh token found");
    }
    auto path = GetRefreshTokenPath(context);
    // Temporary state for the file's contents; its destructor wipes the token on every way out.
    QuillmarshConnectionState loaded;
    if (!LoadRefreshToken(path, loaded)) throw IOException("Session resumption failed: No valid refresh token found");
    if (loaded.refresh_token.empty()) throw IOException("Session resumption failed: Refresh token is empty");
    std::string credential(loaded.refresh_token.begin(), loaded.refresh_token.end());
    auto digest = Sha256HexOf(credential);
    // After a restart the map is empty, so the digest itself names the session; within the same
    // process the key stored at login is used.
    std::string key = digest;
    {
        std::lock_guard<std::mutex> lock(sessions_mutex_);
        auto found = resumption_keys_.find(digest);
        if (found != resumption_keys_.end() && !found->second.empty()) key = found->second;
    }
    auto& state = GetOrCreateSession(key);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.refresh_token = loaded.refresh_token;
        state.region = loaded.region;
    }
    try {
        // The endpoint comes from the file, so the token goes back to the server it was saved for,
        // whatever the storage's current endpoint is.
        PerformOpaqueLoginCommon(context, credential, key, loaded.endpoint_url);
        SetActiveSessionKeyForConnection(context.GetConnectionId(), key);
        std::lock_guard<std::mutex> lock(state.mutex);
        state.refresh_token_path = path;
    } catch (std::exception& e) {
        Wipe(credential);
        // Only the file this connection read goes; other connections' sessions and the shared
        // endpoint are theirs.
        if (!IsConnectionFailure(ErrorData(e).RawMessage())) DeleteRefreshToken(path);
        throw;
    }
    Wipe(credential);
}

}  // namespace duckdb
