/*
 * Opens sessions with a Murre server, pools the clients that carry their requests and shares both
 * through one process-wide cache. MurreConnectToServer looks a session up by key and otherwise
 * opens one with MurreOpenPrivateSession, which runs the connection request with retries. A
 * session lends a client through GetClient, and the wrapper's destructor brings it back through
 * Return. Sessions kept after a commit sit in a second map of the same cache until
 * MurreTakeKeptSession moves one out. The cache mutex guards both maps and each session's own
 * mutex guards its idle clients; connecting and saying goodbye happen outside the cache mutex.
 */
#include "extensions/murre/client/murre_connection.hpp"

#include <thread>
#include <unordered_map>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/client/murre_secret_lookup.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"

namespace duckdb {
namespace {

// The database is held as a bare address, which does not keep it alive: a database's entries have
// to be cleared before it goes, or a later instance at the same address would match them.
struct CacheKey {
    DatabaseInstance* db;
    std::string uri;
    std::string token;
    std::string tls;
    bool operator==(const CacheKey&) const = default;
};

struct CacheKeyHash {
    size_t operator()(const CacheKey& k) const {
        // The shifts give each string its own position. Without them a uri and a token with the
        // same text would cancel out under XOR, and swapping two fields would give the same hash.
        return std::hash<void*>()(k.db) ^ (std::hash<std::string>()(k.uri) << 1) ^
               (std::hash<std::string>()(k.token) << 2) ^ (std::hash<std::string>()(k.tls) << 3);
    }
};

struct ConnectionCache {
    // Held for lookups and moves in the two maps; code that talks to the server releases it first.
    std::mutex lock;
    std::unordered_map<CacheKey, std::shared_ptr<MurreClientConnection>, CacheKeyHash> entries;
    // Private sessions whose statements committed, for the next statements with the same key.
    std::unordered_map<CacheKey, std::vector<std::shared_ptr<MurreClientConnection>>, CacheKeyHash> kept;
};

ConnectionCache& Cache() {
    // Allocated once and not deleted, so no session destructor runs, and sends its goodbye, while
    // the process tears down its statics.
    static auto* cache = new ConnectionCache();
    return *cache;
}

constexpr size_t kKeptSessionsPerKey = 4;

CacheKey PrivateSessionKey(ClientContext& context, const MurreUri& endpoint, const std::string& given_token,
                           const MurreClientTlsOptions& tls) {
    // An empty token is resolved before it goes into the key, so a caller that names the token and
    // one that takes it from a secret reach the same sessions. No token at all is no error here;
    // opening a session is what refuses that.
    auto token = given_token.empty() ? MurreFindSecretToken(context, endpoint) : given_token;
    return CacheKey{context.db.get(), endpoint.text, token, tls.Identity()};
}

}  // namespace

bool MurreIsRetryableConnectError(const std::string& message) {
    // Tested first because a request that ran out of time also carries "curl_code=28," and would
    // pass the checks below, doubling a wait the caller has already paid for.
    if (StringUtil::Contains(message, "Murre client request exceeded") || StringUtil::Contains(message, "Interrupted!"))
        return false;
    if (!StringUtil::Contains(message, "Failed to send HTTP/2 mTLS message")) return false;
    // The comma ends the number: "curl_code=7," does not match a message with curl_code=70.
    for (auto* cause : {"curl_code=7,", "curl_code=28,", "curl_code=35,", "unexpected eof while reading",
                        "Connection reset by peer"}) {
        if (StringUtil::Contains(message, cause)) return true;
    }
    return false;
}

// Sleeps in slices of at most 25 ms so that an interrupt is noticed within about one slice; 60 ms
// becomes 25, 25 and 10. Without a context the full time passes. The interrupt is looked at before
// the deadline, so even a wait of 0 ms throws for an interrupted statement.
void MurreSleepInterruptibly(optional_ptr<ClientContext> context, int64_t ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        if (context && context->interrupted) throw InterruptException();
        auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(25)));
    }
}

MurreClientWrapper::MurreClientWrapper(unique_ptr<MurreClient> client,
                                       std::shared_ptr<MurreClientConnection> connection)
    : client(std::move(client)), connection(std::move(connection)) {}

MurreClientWrapper::~MurreClientWrapper() {
    // The members are still alive in this body, and the shared pointer keeps the session alive
    // through Return. If the wrapper held the last reference, the session's destructor runs just
    // afterwards and finds this client idle, ready to carry the goodbye.
    if (connection && client) connection->Return(std::move(client));
}

MurreClientConnection::MurreClientConnection(unique_ptr<MurreClient> first, MurreUri endpoint,
                                             std::string connection_id, MurreClientTlsOptions tls, uint64_t max_idle)
    : endpoint(std::move(endpoint)), tls(std::move(tls)), connection_id(std::move(connection_id)), max_idle(max_idle) {
    // Goes through Return so that the limit holds from the start: with max_idle 0 the first client
    // is dropped at once, and the destructor then has no client to say goodbye with.
    if (first) Return(std::move(first));
}

void MurreClientConnection::Return(unique_ptr<MurreClient> client) {
    std::unique_lock<std::mutex> guard(pool_lock);
    if (!closed && idle.size() < max_idle) {
        idle.push_back(std::move(client));
        return;
    }
    // The surplus client is destroyed after the unlock, so other threads can use the pool while
    // its connection is torn down.
    guard.unlock();
    client.reset();
}

// Closing drops the idle clients and makes Return drop the lent ones as they come back. It also
// silences the goodbye in the destructor. The list is swapped into a local that outlives the
// guard, so the clients are destroyed without the lock.
void MurreClientConnection::Close() {
    std::vector<unique_ptr<MurreClient>> dropped;
    {
        std::lock_guard<std::mutex> guard(pool_lock);
        closed = true;
        dropped.swap(idle);
    }
}

MurreClientConnection::~MurreClientConnection() {
    // Each wrapper holds a reference to the session, so no client is on loan by now. One idle
    // client is set aside for the goodbye; a closed session, or one with nothing idle, ends
    // silently.
    unique_ptr<MurreClient> last;
    {
        std::lock_guard<std::mutex> guard(pool_lock);
        if (!closed && !idle.empty()) {
            last = std::move(idle.back());
            idle.pop_back();
        }
        idle.clear();
    }
    if (!last) return;
    // An exception that left a destructor would end the process.
    try {
        last->RequestExpecting<SuccessResponse>(nullptr, make_uniq<DisconnectMessage>(connection_id));
    } catch (...) {
        // The server forgets idle sessions on its own; a failed goodbye changes nothing here.
    }
}

// Takes the client returned last, or creates one when none is idle. max_idle limits what is kept,
// not what is lent: with a limit of 1, three threads may hold three clients, and two of those are
// dropped on return.
unique_ptr<MurreClientWrapper> MurreClientConnection::GetClient(ClientContext& context) {
    unique_ptr<MurreClient> client;
    {
        std::lock_guard<std::mutex> guard(pool_lock);
        if (!idle.empty()) {
            client = std::move(idle.back());
            idle.pop_back();
        } else {
            client = MurreClient::GetClient(context, endpoint, tls);
        }
    }
    // shared_from_this needs a session that a shared_ptr already owns; on any other it throws.
    return make_uniq<MurreClientWrapper>(std::move(client), shared_from_this());
}

std::shared_ptr<MurreClientConnection> MurreConnectToServer(ClientContext& context, const MurreUri& endpoint,
                                                            const std::string& given_token, MurreClientTlsOptions tls) {
    auto token = given_token.empty() ? MurreFindSecretToken(context, endpoint) : given_token;
    if (token.empty()) throw InvalidInputException("Could not find a Murre authentication token");
    // The key reads the TLS identity here because `tls` is moved away when the session is opened
    // below.
    CacheKey key{context.db.get(), endpoint.text, token, tls.Identity()};
    auto& cache = Cache();
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        auto it = cache.entries.find(key);
        // Returned without asking the server; a session it has forgotten shows up at the next
        // request.
        if (it != cache.entries.end()) return it->second;
    }
    // Opened without the cache lock, since the attempts and their waits can take over a second and
    // would hold up every other lookup. The resolved token is passed on, so the session is opened
    // with the very token in its key.
    auto connection = MurreOpenPrivateSession(context, endpoint, token, std::move(tls));
    // Declared after `connection`, so it is released first: a session that lost the race says
    // goodbye without the cache lock.
    std::lock_guard<std::mutex> guard(cache.lock);
    auto [it, inserted] = cache.entries.emplace(std::move(key), connection);
    // The later of two racing first connects keeps the earlier session; its own disconnects
    // when `connection` goes.
    return it->second;
}

std::shared_ptr<MurreClientConnection> MurreOpenPrivateSession(ClientContext& context, const MurreUri& endpoint,
                                                               const std::string& given_token,
                                                               MurreClientTlsOptions tls) {
    auto token = given_token.empty() ? MurreFindSecretToken(context, endpoint) : given_token;
    if (token.empty()) throw InvalidInputException("Could not find a Murre authentication token");
    unique_ptr<MurreClient> client;
    unique_ptr<ConnectionResponseMessage> reply;
    // The wait grows by 25 ms per attempt and the tenth failure, at delay 250, is final. The nine
    // waits before it are 25, 50 and so on to 225 ms, 1125 ms in all.
    for (int64_t delay = 25;; delay += 25) {
        if (context.interrupted) throw InterruptException();
        // Each attempt gets a new client. This call is outside the try, so an error in creating
        // one is not retried.
        client = MurreClient::GetClient(context, endpoint, tls);
        try {
            reply = client->RequestExpecting<ConnectionResponseMessage>(&context,
                                                                        make_uniq<ConnectionRequestMessage>(token));
            break;
        } catch (std::exception& e) {
            ErrorData error(e);
            // The bare throw passes on the original exception with its type, not the ErrorData
            // built to read its text.
            if (!MurreIsRetryableConnectError(error.RawMessage()) || delay == 250) throw;
        }
        client.reset();
        MurreSleepInterruptibly(&context, delay);
    }
    if (!reply) throw IOException("Failed to connect to Murre server");
    // At most one idle client is kept per session, which is also the one that carries the goodbye.
    return std::make_shared<MurreClientConnection>(std::move(client), endpoint, reply->header.connection_id,
                                                   std::move(tls), 1);
}

std::shared_ptr<MurreClientConnection> MurreTakeKeptSession(ClientContext& context, const MurreUri& endpoint,
                                                            const std::string& token,
                                                            const MurreClientTlsOptions& tls) {
    auto key = PrivateSessionKey(context, endpoint, token, tls);
    auto& cache = Cache();
    std::lock_guard<std::mutex> guard(cache.lock);
    auto it = cache.kept.find(key);
    // Null tells the caller that it has to open a session itself. An emptied list stays in the
    // map, hence the second test.
    if (it == cache.kept.end() || it->second.empty()) return nullptr;
    // Moved out of the cache, so a session has one taker until it is kept again.
    auto session = std::move(it->second.back());
    it->second.pop_back();
    return session;
}

void MurreKeepSession(ClientContext& context, const MurreUri& endpoint, const std::string& token,
                      const MurreClientTlsOptions& tls, std::shared_ptr<MurreClientConnection> session) {
    // The key is built before the lock because it may search the secrets.
    auto key = PrivateSessionKey(context, endpoint, token, tls);
    auto& cache = Cache();
    {
        std::lock_guard<std::mutex> guard(cache.lock);
        auto& kept = cache.kept[std::move(key)];
        if (kept.size() < kKeptSessionsPerKey) {
            // The session is moved in this branch alone; at the limit of 4 it is still owned here
            // and is dropped below.
            kept.push_back(std::move(session));
            return;
        }
    }
    // One more than is kept says goodbye now, without the lock.
    session.reset();
}

// Takes the database's sessions out of both maps under the lock and closes them after it. Close
// comes before the last reference goes, so they end without a goodbye request each. A statement
// still using one holds its own reference and can finish; its client is dropped on return.
void ClearMurreConnectionCache(DatabaseInstance& db) {
    std::vector<std::shared_ptr<MurreClientConnection>> removed;
    {
        std::lock_guard<std::mutex> guard(Cache().lock);
        auto& entries = Cache().entries;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->first.db == &db) {
                removed.push_back(std::move(it->second));
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        auto& kept = Cache().kept;
        for (auto it = kept.begin(); it != kept.end();) {
            if (it->first.db == &db) {
                for (auto& session : it->second) removed.push_back(std::move(session));
                it = kept.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : removed) connection->Close();
}

}  // namespace duckdb
