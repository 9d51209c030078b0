// The storage's secret side: the server holds persistent secrets, the inherited catalog set caches
// them with their expiries, and DuckDB's "memory" storage mirrors what a listing brings.
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/common/serializer/binary_deserializer.hpp"
#include "duckdb/common/serializer/binary_serializer.hpp"
#include "duckdb/common/serializer/memory_stream.hpp"
#include "duckdb/common/types/blob.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "extensions/quillmarsh/refresh_token_file.hpp"
#include "extensions/quillmarsh/rest_api_secret_storage.hpp"

namespace duckdb {

namespace {

// Answers DuckDB's secret calls from a per-session cache and turns to the server over HTTP when a
// cached secret is missing or not fresh. A lookup takes the session's guard, tries the cache,
// posts to the server, caches the rebuilt secret and reads the result back out of the cache.
// Stores and drops go to the server first and touch the cached copy after it has answered. Cached
// names carry the tenant's prefix while requests by name use the bare name, so names are converted
// at that border. Expiries sit in a separate map under their own mutex and decide whether a cached
// entry may be used.
constexpr size_t kMaxSecretJson = 10485760;
// Limits the Base64 text, not the decoded bytes: 1048576 characters decode to at most 786432
// bytes.
constexpr size_t kMaxSecretData = 1048576;
// Five minutes in microseconds. A secret this close to its expiry already counts as stale, so a
// query does not start on one about to lapse.
constexpr int64_t kFreshMarginUs = 300'000'000;
constexpr const char* kMurrePrefix = "__murre__";

using json = nlohmann::ordered_json;

void Warn(const std::string& text) {
    std::cerr << "[QUILLMARSH:WARN] " << text << "\n";
}

optional_ptr<const TenantContext> TenantOf(optional_ptr<CatalogTransaction> transaction) {
    return TenantSecretHooks::CallTenant(transaction, nullptr);
}

// The size test comes first so that a text shorter than the prefix is rejected before the
// comparison. Case is ignored.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && StringUtil::CIEquals(text.substr(0, prefix.size()), prefix);
}

// Gives the name the server uses. The rest of the name keeps its spelling, and a name without the
// prefix, or a call without a tenant, passes through unchanged.
std::string StripPrefixOf(optional_ptr<const TenantContext> tenant, const std::string& name) {
    if (!tenant || !StartsWithNoCase(name, tenant->GetPrefix())) return name;
    return name.substr(tenant->GetPrefix().size());
}

// The guard of one session, taken by compare-and-exchange and released on every way out.
struct LookupGuard {
    // The exchange from false to true succeeds for one holder at a time; a nested or parallel call
    // on the same session gets held == false and must not contact the server. A null session also
    // leaves held false, so callers test the session as well.
    explicit LookupGuard(QuillmarshConnectionState* session) : session(session) {
        bool expected = false;
        held = session && session->in_secret_lookup.compare_exchange_strong(expected, true);
    }
    ~LookupGuard() {
        // A guard that failed to take the flag must leave it alone, or it would release the lookup
        // that still holds it.
        if (held) session->in_secret_lookup.store(false);
    }
    QuillmarshConnectionState* session;
    bool held = false;
};

// Compares the exact text before any parsing. Other spellings of an empty object, such as one with
// a space inside, go on to the parser and are turned down there for lack of data.
bool IsNoSecretReply(const std::string& reply) {
    return reply.empty() || reply == "null" || reply == "{}";
}

// Cuts at the last "/secrets", so "/a/secrets" gives "/a", to which other API paths are appended.
// An endpoint without that part gives an empty string, which callers take as having no server to
// ask.
std::string ServerBase(const std::string& endpoint) {
    auto at = endpoint.rfind("/secrets");
    return at == std::string::npos ? std::string() : endpoint.substr(0, at);
}

std::string NotConfigured() {
    return "Quillmarsh endpoint not configured. Use PRAGMA quillmarsh_bootstrap_session('https://host/path/:TOKEN') "
           "to set it.";
}

}  // namespace

// --- helpers ---

bool RestApiSecretStorage::IsMultiTenantMode(ClientContext& context) {
    // client_data is tested first because it is a pointer that may be null; such a context counts
    // as having no tenant.
    return context.client_data && context.client_data->tenant.IsActive();
}

std::string RestApiSecretStorage::GetTenantId(ClientContext& context) {
    return IsMultiTenantMode(context) ? context.client_data->tenant.tenant_id : std::string();
}

std::string RestApiSecretStorage::StripTenantPrefix(const std::string& name, ClientContext& context) {
    if (!IsMultiTenantMode(context)) return name;
    return StripPrefixOf(&context.client_data->tenant, name);
}

// Picks the separator by looking for an existing query: "/get" becomes "/get?multitenant=true",
// and "/get?a=1" becomes "/get?a=1&multitenant=true".
std::string RestApiSecretStorage::AppendMultiTenantParam(const std::string& url, ClientContext& context) {
    if (!IsMultiTenantMode(context)) return url;
    return url + (url.find('?') != std::string::npos ? "&multitenant=true" : "?multitenant=true");
}

// Finds the session by connection id. Calls that arrive without a transaction or a client context
// have no connection to go by and get null, which callers must handle.
QuillmarshConnectionState* RestApiSecretStorage::SessionForCall(optional_ptr<CatalogTransaction> transaction) {
    if (!transaction || !transaction->context) return nullptr;
    return GetSessionForConnection(transaction->context->GetConnectionId());
}

// The session's own endpoint wins over the one from GetEndpointUrl. This locks session->mutex,
// which is not recursive, so a caller must have released that mutex first.
std::string RestApiSecretStorage::EndpointFor(QuillmarshConnectionState* session) {
    if (session) {
        std::lock_guard<std::mutex> lock(session->mutex);
        if (!session->endpoint_url.empty()) return session->endpoint_url;
    }
    return GetEndpointUrl();
}

std::string PlatformUrl(const std::string& url, optional_ptr<CatalogTransaction> transaction) {
    if (!transaction || !transaction->context) return url;
    return RestApiSecretStorage::AppendMultiTenantParam(url, *transaction->context);
}

// --- the secret JSON ---

std::string RestApiSecretStorage::SerializeSecret(const BaseSecret& secret, int64_t now_us) {
    MemoryStream stream(512);
    BinarySerializer serializer(stream);
    serializer.Begin();
    secret.Serialize(serializer);
    serializer.End();
    // The length is the stream's write position, not its buffer size, so unused capacity does not
    // end up in the data.
    std::string bytes(const_char_ptr_cast(stream.GetData()), stream.GetPosition());

    json doc = json::object();
    doc["name"] = secret.GetName();
    doc["type"] = secret.GetType();
    doc["provider"] = secret.GetProvider();
    doc["scope"] = secret.GetScope();
    // The serialized secret is arbitrary binary, which a JSON string cannot hold, hence Base64.
    doc["data"] = Blob::ToBase64(string_t(bytes));
    // A plain text search through the serialized bytes. It finds the key in all upper or all lower
    // case; a mixed spelling such as "Session_Token" is treated as a long-lived secret.
    bool session_token =
        bytes.find("SESSION_TOKEN") != std::string::npos || bytes.find("session_token") != std::string::npos;
    // Converts microseconds to seconds, then adds an hour for session tokens or 365 days
    // otherwise. With now_us = 5000000 and a session token the result is 5 + 3600 = 3605 seconds
    // after the epoch.
    std::time_t expiry = static_cast<std::time_t>(now_us / 1'000'000 + (session_token ? 3600 : 31536000));
    std::tm tm{};
    ::gmtime_r(&expiry, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    doc["expires_at"] = text;
    return doc.dump();
}

// Oversized text throws, while text that does not parse gives null, so callers must be ready for
// both outcomes.
unique_ptr<BaseSecret> RestApiSecretStorage::DeserializeSecret(const std::string& text, SecretManager& manager) {
    if (text.size() > kMaxSecretJson) {
        throw IOException("DeserializeSecret: JSON data too large (%llu bytes, max %llu)", text.size(), kMaxSecretJson);
    }
    auto doc = ParseReplyJson(text);
    if (!doc) return nullptr;
    return DeserializeSecretObject(*doc, manager);
}

// Rebuilds the secret from the "data" member alone; the name, type and scope beside it in the JSON
// are not read, since the serialized bytes carry them. Missing, non-text or empty data gives null,
// and oversized data throws.
unique_ptr<BaseSecret> RestApiSecretStorage::DeserializeSecretObject(const nlohmann::ordered_json& doc,
                                                                     SecretManager& manager) {
    if (!doc.is_object()) return nullptr;
    std::string bytes;
    {
        auto data = doc.find("data");
        if (data == doc.end() || !data->is_string()) return nullptr;
        auto& encoded = data->get_ref<const std::string&>();
        if (encoded.empty()) return nullptr;
        if (encoded.size() > kMaxSecretData) {
            throw IOException("DeserializeSecret: Encoded data too large (%llu bytes, max %llu)", encoded.size(),
                              kMaxSecretData);
        }
        bytes = Blob::FromBase64(string_t(encoded));
    }
    // The stream reads directly from the buffer of bytes, so bytes is declared outside the block
    // above and must outlive the deserializer.
    MemoryStream stream(data_ptr_cast(bytes.data()), bytes.size());
    BinaryDeserializer deserializer(stream);
    deserializer.Begin();
    auto secret = manager.DeserializeSecret(deserializer);
    deserializer.End();
    return secret;
}

// --- expiries ---

void RestApiSecretStorage::StoreExpiration(const std::string& name, const std::string& expires_at,
                                           QuillmarshConnectionState& session) {
    auto parsed = ParseExpiresAt(expires_at);
    // ParseExpiresAt counts in seconds and the map in microseconds: 1000 becomes 1000000000. An
    // unreadable text is stored as kNoExpiry, which IsFresh treats as stale.
    int64_t value = parsed ? *parsed * 1'000'000 : kNoExpiry;
    std::lock_guard<std::mutex> lock(session.expirations_mutex);
    auto& map = session.secret_expirations;
    // Keeps the map bounded by dropping 5000 entries in the map's own iteration order, not by age.
    // A dropped name merely stops being fresh, so its next lookup asks the server again.
    if (map.size() >= 10000) {
        auto end = map.begin();
        std::advance(end, 5000);
        map.erase(map.begin(), end);
    }
    map[name] = value;
}

void RestApiSecretStorage::ClearExpiration(const std::string& name, QuillmarshConnectionState& session) {
    std::lock_guard<std::mutex> lock(session.expirations_mutex);
    session.secret_expirations.erase(name);
}

// Returns 0 both without a session and for a name with no recorded expiry. A recorded but
// unreadable expiry comes back as kNoExpiry instead.
int64_t RestApiSecretStorage::GetSecretExpiration(const std::string& name,
                                                  optional_ptr<CatalogTransaction> transaction) {
    auto* session = SessionForCall(transaction);
    if (!session) return 0;
    std::lock_guard<std::mutex> lock(session->expirations_mutex);
    auto found = session->secret_expirations.find(name);
    return found == session->secret_expirations.end() ? 0 : found->second;
}

// True only for a known expiry more than kFreshMarginUs ahead. With an expiry at second 1000 the
// secret is fresh until just before second 700. A name without an entry is not fresh, so a secret
// whose reply had no expires_at is asked for again on the next lookup.
bool RestApiSecretStorage::IsFresh(const std::string& name, QuillmarshConnectionState& session) {
    std::lock_guard<std::mutex> lock(session.expirations_mutex);
    auto found = session.secret_expirations.find(name);
    return found != session.secret_expirations.end() && found->second != kNoExpiry &&
           clock() < found->second - kFreshMarginUs;
}

// --- the cache ---

unique_ptr<const BaseSecret> RestApiSecretStorage::ForCaller(unique_ptr<BaseSecret> secret,
                                                             optional_ptr<CatalogTransaction> transaction) {
    // A null from deserialization passes straight through, so callers test once, after this call,
    // for both an unreadable and a refused secret.
    if (!secret) return nullptr;
    auto tenant = TenantOf(transaction);
    auto& name = secret->GetName();
    if (tenant) {
        // The server answers with bare names, while the cache and the visibility test work with
        // prefixed ones. A name that already has the prefix is left alone, so it is not added
        // twice.
        if (!StartsWithNoCase(name, tenant->GetPrefix())) secret->SetName(tenant->PrefixName(name));
    } else if (TenantContext::LooksLikeTenantPrefix(name)) {
        // A plain connection's secret must not become visible to the tenant its name imitates.
        Warn("server secret '" + name + "' has a tenant's name and is not cached");
        return nullptr;
    }
    return secret;
}

// A persistent entry of this storage; an entry of the name already there is kept.
void RestApiSecretStorage::CreateCacheEntry(CatalogTransaction transaction, QuillmarshConnectionState& session,
                                            const std::string& name, unique_ptr<const BaseSecret> secret) {
    auto entry = make_uniq<SecretCatalogEntry>(std::move(secret), Catalog::GetSystemCatalog(db));
    entry->temporary = false;
    // These marks are set on the entry after construction, so a secret rebuilt from the server is
    // listed as persistent and as belonging to this storage.
    entry->secret->storage_mode = storage_name;
    entry->secret->persist_type = SecretPersistType::PERSISTENT;
    LogicalDependencyList dependencies;
    session.cache->CreateEntry(transaction, name, std::move(entry), dependencies);
}

// Creating an entry does not overwrite one of the same name, so the old one has to be dropped
// first or the cache would keep the stale secret. The name is copied before the secret is moved
// away.
void RestApiSecretStorage::AddOrUpdateSecretInCatalog(unique_ptr<const BaseSecret> secret,
                                                      QuillmarshConnectionState& session,
                                                      optional_ptr<CatalogTransaction> transaction) {
    auto txn = GetTransactionOrDefault(transaction);
    auto name = secret->GetName();
    if (session.cache->GetEntry(txn, name)) session.cache->DropEntry(txn, name, false, true);
    CreateCacheEntry(txn, session, name, std::move(secret));
}

// Returns copies, so callers can use them after the scan has ended. Scope prefixes are removed on
// the copy, and the cached entry keeps its own form.
vector<SecretEntry> RestApiSecretStorage::CachedSecrets(QuillmarshConnectionState* session,
                                                        optional_ptr<CatalogTransaction> transaction) {
    vector<SecretEntry> out;
    if (!session) return out;
    session->cache->Scan(GetTransactionOrDefault(transaction), [&](CatalogEntry& entry) {
        out.push_back(*entry.Cast<SecretCatalogEntry>().secret);
        if (auto stripped = TenantSecretHooks::WithoutScopePrefixes(*out.back().secret)) {
            out.back().secret = std::move(stripped);
        }
    });
    return out;
}

// Looks the name up as given, with no prefix added or removed, and ignores freshness; callers
// check IsFresh themselves. Null means no session or no such entry.
unique_ptr<SecretEntry> RestApiSecretStorage::CachedSecret(QuillmarshConnectionState* session, const string& name,
                                                           optional_ptr<CatalogTransaction> transaction) {
    if (!session) return nullptr;
    auto entry = session->cache->GetEntry(GetTransactionOrDefault(transaction), name);
    if (!entry) return nullptr;
    return make_uniq<SecretEntry>(*entry->Cast<SecretCatalogEntry>().secret);
}

// Rebuilds one secret of a match or get reply and caches it; null when the server has none.
unique_ptr<const BaseSecret> RestApiSecretStorage::RebuildServerSecret(const std::string& reply,
                                                                       const std::string& expiry_name,
                                                                       QuillmarshConnectionState& session,
                                                                       optional_ptr<CatalogTransaction> transaction) {
    if (IsNoSecretReply(reply)) return nullptr;
    // The reply is parsed here only for its expiry. The inner block frees this document before
    // DeserializeSecret parses the same text again.
    std::string expires_at;
    {
        auto doc = ParseReplyJson(reply);
        if (!doc || !doc->is_object()) return nullptr;
        auto member = doc->find("expires_at");
        if (member != doc->end() && member->is_string()) expires_at = member->get<std::string>();
    }
    auto secret = ForCaller(DeserializeSecret(reply, SecretManager::Get(db)), transaction);
    if (!secret) return nullptr;
    // Only the expiry is recorded here; the caller puts the secret itself into the cache.
    // GetSecretByName passes the name it was asked for, so its next IsFresh test uses the same
    // key, while LookupSecret passes an empty name and the secret's own name is used. Without
    // expires_at an earlier entry in the map stays as it was.
    if (!expires_at.empty())
        StoreExpiration(expiry_name.empty() ? secret->GetName() : expiry_name, expires_at, session);
    return secret;
}

// --- storing and dropping ---

void RestApiSecretStorage::WriteSecret(const BaseSecret&, OnCreateConflict) {
    // This signature carries no transaction, so there is no way to find the session whose endpoint
    // and credentials the write needs.
    throw InvalidInputException(
        "WriteSecret called without connection state. Use StoreSecret with transaction instead.");
}

// Sends one secret to the server and does not touch the cache. The caller has already removed the
// tenant's prefix from the name.
void RestApiSecretStorage::WriteSecretWithState(const BaseSecret& secret, OnCreateConflict on_conflict,
                                                QuillmarshConnectionState& session) {
    auto endpoint = EndpointFor(&session);
    if (endpoint.empty()) throw InvalidInputException(NotConfigured());
    json body = json::object();
    // Parsed back from text so that the secret is nested as an object; the plain string would be
    // sent as one escaped JSON string.
    body["secret"] = json::parse(SerializeSecret(secret, clock()));
    // Every mode but REPLACE goes out as "error". IGNORE can get this far too, when the cache does
    // not know the name.
    body["on_conflict"] = on_conflict == OnCreateConflict::REPLACE_ON_CONFLICT ? "replace" : "error";
    HttpPostWithState(endpoint, body.dump(), session);
}

// Writes to the server before the cache, so an exception from the request leaves no new entry
// behind. Returns a copy of the cached entry, or null when the name is already cached and the mode
// is IGNORE.
unique_ptr<SecretEntry> RestApiSecretStorage::StoreSecret(unique_ptr<const BaseSecret> secret,
                                                          OnCreateConflict on_conflict,
                                                          optional_ptr<CatalogTransaction> transaction) {
    auto txn = GetTransactionOrDefault(transaction);
    auto name = secret->GetName();
    auto* session = SessionForCall(transaction);
    // Kept only in memory, a persistent secret would be reported stored and be gone at restart.
    if (!session) throw IOException("No active session for this connection");
    // This sees the session's cache only. A name that exists on the server but was not yet fetched
    // skips the switch and is left to the server's on_conflict handling.
    if (session->cache->GetEntry(txn, name)) {
        switch (on_conflict) {
            case OnCreateConflict::IGNORE_ON_CONFLICT:
                return nullptr;
            case OnCreateConflict::REPLACE_ON_CONFLICT:
                session->cache->DropEntry(txn, name, false, true);
                // The old expiry belongs to the replaced secret. If it stayed, IsFresh would judge
                // the new secret by it.
                ClearExpiration(name, *session);
                break;
            case OnCreateConflict::ALTER_ON_CONFLICT:
                throw InvalidInputException("unknown OnCreateConflict found while registering secret");
            // The remaining modes go on to the post, which carries "error", so a duplicate is the
            // server's to judge.
            default:
                break;
        }
    }
    // The server knows the tenant's secrets by their own names.
    auto tenant = TenantOf(transaction);
    auto stripped = StripPrefixOf(tenant, name);
    if (stripped != name) {
        // The secret is const and is cached below under its prefixed name, so the server is sent a
        // renamed copy.
        WriteSecretWithState(*TenantSecretHooks::Renamed(*secret, stripped), on_conflict, *session);
    } else {
        WriteSecretWithState(*secret, on_conflict, *session);
    }

    CreateCacheEntry(txn, *session, name, std::move(secret));
    auto stored = session->cache->GetEntry(txn, name);
    if (!stored) return nullptr;
    return make_uniq<SecretEntry>(*stored->Cast<SecretCatalogEntry>().secret);
}

// Deletes on the server first and then locally, under two names: the bare one in the URL and the
// full one in the cache. Without a configured endpoint it throws even if the name is cached.
// Without a session it either throws or returns having done nothing, depending on
// on_entry_not_found.
void RestApiSecretStorage::DropSecretByName(const string& name, OnEntryNotFound on_entry_not_found,
                                            optional_ptr<CatalogTransaction> transaction) {
    auto* session = SessionForCall(transaction);
    auto endpoint = EndpointFor(session);
    if (endpoint.empty()) throw InvalidInputException(NotConfigured());
    if (session) {
        auto server_name = StripPrefixOf(TenantOf(transaction), name);
        // The name is encoded with its slashes, so "a/b" becomes "a%2Fb" and remains one path
        // segment.
        auto url = PlatformUrl(endpoint + "/" + StringUtil::URLEncode(server_name, true), transaction);
        // A 404 returns normally; any other failure leaves the server's copy, so the local one stays too.
        HttpDelete(url, *session);
    } else if (on_entry_not_found == OnEntryNotFound::THROW_EXCEPTION) {
        throw IOException("No active session for this connection");
    }
    if (!session) return;
    auto txn = GetTransactionOrDefault(transaction);
    if (session->cache->GetEntry(txn, name)) session->cache->DropEntry(txn, name, false, true);
    // Dropped with the entry, so a secret created later under this name does not inherit the old
    // expiry.
    ClearExpiration(name, *session);
}

// --- lookups ---

// As the inherited lookup, but a secret is copied only when it becomes the best match: the
// inherited one copies the best match again for every entry scanned after it.
void RestApiSecretStorage::CachedMatch(QuillmarshConnectionState* session, const string& path, const string& type,
                                       optional_ptr<CatalogTransaction> transaction, SecretMatch& best) {
    // Clears what an earlier call left in best, since LookupSecret passes the same object twice.
    // The minimum score stands for no match.
    best.secret_entry.reset();
    best.score = NumericLimits<int64_t>::Minimum();
    if (!session) return;
    auto tenant = TenantSecretHooks::CallTenant(transaction, &db);
    session->cache->Scan(GetTransactionOrDefault(transaction), [&](CatalogEntry& entry) {
        auto& secret_entry = *entry.Cast<SecretCatalogEntry>().secret;
        auto& secret = *secret_entry.secret;
        // Other tenants' secrets are skipped before scoring, so they cannot influence which secret
        // wins.
        if (!TenantSecretHooks::Visible(tenant, secret.GetName()) || !StringUtil::CIEquals(secret.GetType(), type)) {
            return;
        }
        auto score = secret.MatchScore(path);
        // Minimum means the scope does not cover the path. It must be caught before the
        // multiplication below, which would overflow on it.
        if (score == NumericLimits<int64_t>::Minimum()) return;
        // Scaling by 100 leaves room for the storage's offset between two scores. With an offset
        // of 20, scores 5 and 6 become 480 and 580, so the better scope still wins over the offset
        // when storages are compared.
        score = 100 * score - tie_break_offset;
        // On equal scores the smaller name wins, which makes the result independent of the scan
        // order.
        if (score > best.score ||
            (score == best.score && best.secret_entry && secret.GetName() < best.GetSecret().GetName())) {
            best.secret_entry = make_uniq<SecretEntry>(secret_entry);
            best.score = score;
        }
    });
}

// Tries the cache, then the server's match endpoint. A stale local match is not handed out when
// the server cannot be asked or has no secret; the result is then empty. The cached entry itself
// stays in place.
SecretMatch RestApiSecretStorage::LookupSecret(const string& path, const string& type,
                                               optional_ptr<CatalogTransaction> transaction) {
    // One result object on every path: SecretMatch cannot move, and each copy clones its secret.
    SecretMatch match;
    auto lower_type = StringUtil::Lower(type);
    // Runs before the guard below is taken, because LookupMurreSecret takes the same guard and
    // would return empty if it were already held. Without a match there, the general lookup goes
    // on.
    if (lower_type == "murre") {
        auto murre = LookupMurreSecret(path, transaction);
        if (murre.HasMatch()) {
            match.secret_entry = std::move(murre.secret_entry);
            match.score = murre.score;
            return match;
        }
    }
    auto* session = SessionForCall(transaction);
    LookupGuard guard(session);
    // Another lookup is running on this session, perhaps the one whose request led here. Answering
    // from the cache keeps it from starting a further request and recursing.
    if (session && !guard.held) {
        CachedMatch(session, path, type, transaction, match);
        return match;
    }
    if (InHttpOperation()) return match;

    CachedMatch(session, path, type, transaction, match);
    bool had_local = match.HasMatch();
    if (had_local) {
        if (!session) return match;
        // The one path that returns a cached match without a request: the expiry is looked up
        // under the name of the winning secret.
        if (IsFresh(match.GetSecret().GetName(), *session)) return match;
    }
    auto endpoint = EndpointFor(session);
    if (endpoint.empty()) {
        match.secret_entry.reset();
        return match;
    }
    if (!session) return match;

    json body = json::object();
    body["path"] = path;
    body["type"] = lower_type;
    // Tells the server that a local match exists but is no longer fresh.
    body["expired"] = had_local;
    std::string reply;
    try {
        reply = HttpPostWithState(PlatformUrl(endpoint + "/match", transaction), body.dump(), *session);
    } catch (std::exception&) {
        match.secret_entry.reset();
        return match;
    }
    auto secret = RebuildServerSecret(reply, "", *session, transaction);
    if (!secret) {
        match.secret_entry.reset();
        return match;
    }
    AddOrUpdateSecretInCatalog(std::move(secret), *session, transaction);
    // The new secret is matched again through the cache, so it passes the same visibility, type
    // and scope tests as the others. If it does not cover the path, another cached secret or none
    // is returned.
    CachedMatch(session, path, type, transaction, match);
    return match;
}

// Follows the path of LookupSecret but goes by exact name, with no scope scoring. A fresh cached
// copy is returned at once; a stale one is withheld if the server fails or has no such secret.
unique_ptr<SecretEntry> RestApiSecretStorage::GetSecretByName(const string& name,
                                                              optional_ptr<CatalogTransaction> transaction) {
    auto* session = SessionForCall(transaction);
    LookupGuard guard(session);
    if (session && !guard.held) {
        Warn("GetSecretByName: BLOCKED by atomic recursion guard for name='" + name +
             "' — falling back to local catalog (will likely return nullptr)");
        return CachedSecret(session, name, transaction);
    }
    if (InHttpOperation()) {
        Warn("GetSecretByName: BLOCKED by in_http_operation guard for name='" + name +
             "' — returning nullptr; downstream SECRET lookup will fail");
        return nullptr;
    }
    auto local = CachedSecret(session, name, transaction);
    bool expired = false;
    if (local && local->secret && session) {
        if (IsFresh(name, *session)) return local;
        expired = true;
    }
    auto endpoint = EndpointFor(session);
    if (endpoint.empty()) return nullptr;
    if (!session) return local;

    json body = json::object();
    // For a tenant asking for its prefix plus "s", the request carries "s". ForCaller puts the
    // prefix back on the reply, so the read from the cache at the end finds the full name.
    body["name"] = StripPrefixOf(TenantOf(transaction), name);
    body["expired"] = expired;
    std::string reply;
    try {
        reply = HttpPostWithState(PlatformUrl(endpoint + "/get", transaction), body.dump(), *session);
    } catch (std::exception&) {
        return nullptr;
    }
    auto secret = RebuildServerSecret(reply, name, *session, transaction);
    if (!secret) return nullptr;
    AddOrUpdateSecretInCatalog(std::move(secret), *session, transaction);
    return CachedSecret(session, name, transaction);
}

// --- listings ---

vector<SecretEntry> RestApiSecretStorage::AllSecrets(optional_ptr<CatalogTransaction> transaction) {
    // Passing no session selects the ordinary mode, with the guard and the ten-second limit in
    // force.
    return FetchAllSecretsFromServer(transaction, nullptr);
}

// A given session forces the fetch: the guard, the test for a running HTTP operation and the time
// limit are skipped. Problems in asking the server or reading its array fall back to the cached
// secrets with a warning.
vector<SecretEntry> RestApiSecretStorage::FetchAllSecretsFromServer(optional_ptr<CatalogTransaction> transaction,
                                                                    QuillmarshConnectionState* given) {
    bool forced = given != nullptr;
    auto* session = forced ? given : SessionForCall(transaction);
    LookupGuard guard(forced ? nullptr : session);
    // Captures session by reference, so after a resumption below it lists the cache of the new
    // session.
    auto local = [&] { return CachedSecrets(session, transaction); };
    if (!forced && session && !guard.held) return local();
    if (!forced && InHttpOperation()) return local();
    // Ten seconds between fetches, on the steady clock so that a change of the system time does
    // not matter. After a fetch at second 100, a call at 105 lists the cache and one at 110 asks
    // again, as the difference is no longer below the limit.
    if (!forced && session && session->last_secrets_fetch != kNoExpiry &&
        steady_clock() - session->last_secrets_fetch < 10'000'000) {
        return local();
    }
    if (session) CheckCatalogVersions(*session);

    auto endpoint = EndpointFor(session);
    bool signed_in = false;
    if (session) {
        // The lock ends with this block, because EndpointFor below locks the same mutex.
        std::lock_guard<std::mutex> lock(session->mutex);
        signed_in = !session->access_token.empty();
    }
    // Only a connection that named a refresh-token file resumes: another's saved session is not its own.
    if (!signed_in && transaction && transaction->context && WantsResumption(*transaction->context)) {
        try {
            PerformOpaqueResume(*transaction->context);
            // Resuming may have changed the connection's session and endpoint, so both are read
            // again. A session given by the caller is kept.
            if (!forced) session = SessionForCall(transaction);
            endpoint = EndpointFor(session);
        } catch (std::exception& e) {
            Warn("AllSecrets: session resumption failed: " + ErrorData(e).RawMessage());
        }
    }
    if (endpoint.empty() || !session) return local();

    std::string reply;
    try {
        reply = HttpGetWithState(PlatformUrl(endpoint, transaction), *session);
    } catch (std::exception& e) {
        Warn("AllSecrets: the server could not be asked (" + ErrorData(e).RawMessage() +
             "); listing the cached secrets instead");
        return local();
    }
    auto parsed = ParseReplyJson(reply);
    if (!parsed || !parsed->is_array()) {
        Warn("AllSecrets: the server's listing is not a JSON array; listing the cached secrets instead");
        return local();
    }
    auto& doc = *parsed;
    auto& manager = SecretManager::Get(db);
    size_t count = 0;
    for (auto& element : doc) {
        // One unusable element is skipped and the rest of the listing is still cached.
        if (!element.is_object()) continue;
        std::string expires_at;
        auto member = element.find("expires_at");
        if (member != element.end() && member->is_string()) expires_at = member->get<std::string>();
        auto secret = ForCaller(DeserializeSecretObject(element, manager), transaction);
        if (!secret) continue;
        auto name = secret->GetName();
        if (!expires_at.empty()) StoreExpiration(name, expires_at, *session);
        // Entries are added or replaced, not removed: a cached secret that the server no longer
        // lists stays in the cache and in the result.
        AddOrUpdateSecretInCatalog(std::move(secret), *session, transaction);
        ++count;
    }
    Warn("AllSecrets: cached " + std::to_string(count) +
         " secret(s) from server response; force_fetch=" + (forced ? "true" : "false"));
    // Set after a complete listing only. The early returns above leave it alone, so a failed
    // attempt does not delay the next one.
    session->last_secrets_fetch = steady_clock();
    auto listing = local();
    // The two numbers can differ: three secrets in the reply plus one cached earlier under another
    // name give 3 and 4.
    Warn("AllSecrets EXIT: cached " + std::to_string(count) + " for this session; its cache now has " +
         std::to_string(listing.size()) + " secret(s)");
    return listing;
}

// --- catalog versions ---

case_insensitive_map_t<QuillmarshConnectionState::CatalogVersion> RestApiSecretStorage::FetchCatalogVersions(
    QuillmarshConnectionState& session) {
    case_insensitive_map_t<QuillmarshConnectionState::CatalogVersion> versions;
    {
        std::lock_guard<std::mutex> lock(session.mutex);
        // Without an access token no request is made. The block releases the mutex before
        // EndpointFor takes it again.
        if (session.access_token.empty()) return versions;
    }
    auto base = ServerBase(EndpointFor(&session));
    if (base.empty()) return versions;
    try {
        auto doc = ParseReplyJson(HttpGetWithState(base + "/api/v1/catalog-versions", session));
        if (!doc || !doc->is_object()) return versions;
        auto catalogs = doc->find("catalogs");
        if (catalogs == doc->end() || !catalogs->is_object()) return versions;
        for (auto& [id, value] : catalogs->items()) {
            if (!value.is_object()) continue;
            auto version = value.find("version");
            auto name = value.find("catalog_name");
            // Accepts whole, non-negative numbers; a version of -1, 3.5 or "3" skips that catalog
            // and leaves the others.
            if (version == value.end() || !version->is_number_unsigned() || name == value.end() || !name->is_string())
                continue;
            auto catalog_name = name->get<std::string>();
            if (id.empty() || catalog_name.empty()) continue;
            versions[id] = {version->get<uint64_t>(), catalog_name};
        }
    } catch (std::exception&) {
        // Drops what was read before the failure, so the caller sees either the whole reply or
        // nothing.
        versions.clear();
    }
    return versions;
}

// Finds catalogs whose version rose and marks the secrets of the same name as stale, so that their
// next lookup goes to the server. The mutex is not held during the request.
void RestApiSecretStorage::CheckCatalogVersions(QuillmarshConnectionState& session) {
    {
        std::lock_guard<std::mutex> lock(session.catalog_versions_mutex);
        auto now = clock();
        if (session.last_catalog_version_check != kNoExpiry && now - session.last_catalog_version_check < 60'000'000)
            return;
        // Recorded before the request, so parallel calls return at once and a failed check also
        // waits a full minute before it is repeated.
        session.last_catalog_version_check = now;
    }
    auto versions = FetchCatalogVersions(session);
    if (versions.empty()) return;
    std::vector<std::string> changed;
    {
        std::lock_guard<std::mutex> lock(session.catalog_versions_mutex);
        for (auto& [id, record] : versions) {
            auto known = session.catalog_versions.find(id);
            // A catalog seen for the first time is only recorded. With version 4 known, a reply of
            // 5 marks the name, while 4 or 3 does not.
            if (known != session.catalog_versions.end() && record.version > known->second.version) {
                changed.push_back(record.catalog_name);
            }
            // Stored even when the version went down, so after a drop from 4 to 3 a later 4 counts
            // as a rise.
            session.catalog_versions[id] = record;
        }
    }
    // Taken after the versions mutex is released, so the two are not held together. That is why
    // the changed names are collected first.
    std::lock_guard<std::mutex> lock(session.expirations_mutex);
    for (auto& name : changed) session.secret_expirations[name] = kNoExpiry;
}

// --- Murre credentials ---

SecretMatch RestApiSecretStorage::LookupMurreSecret(const string& path, optional_ptr<CatalogTransaction> transaction) {
    if (!transaction || !transaction->context) return SecretMatch();
    auto* session = SessionForCall(transaction);
    if (!session) return SecretMatch();
    // Held until this method returns, then free again for LookupSecret, which takes it if no match
    // came back.
    LookupGuard guard(session);
    if (!guard.held) return SecretMatch();

    auto tenant = TenantOf(transaction);
    // For path "p" the name is "__murre__p", with the tenant's prefix in front of that when there
    // is one.
    auto secret_name = std::string(kMurrePrefix) + path;
    if (tenant) secret_name = tenant->PrefixName(secret_name);
    SecretMatch local;
    CachedMatch(session, path, "murre", transaction, local);
    if (local.HasMatch()) {
        auto& found = local.GetSecret().GetName();
        // A match without the marker was not made by this method, so it is returned as it is, with
        // no expiry test.
        if (!StartsWithNoCase(StripPrefixOf(tenant, found), kMurrePrefix)) return local;
        int64_t expiry = kNoExpiry;
        {
            std::lock_guard<std::mutex> lock(session->expirations_mutex);
            auto it = session->secret_expirations.find(found);
            if (it != session->secret_expirations.end()) expiry = it->second;
        }
        // The margin here is 30 seconds instead of kFreshMarginUs: an expiry at second 1000 serves
        // until just before 970. An unknown expiry leads to a new request.
        if (expiry != kNoExpiry && expiry != 0 && clock() < expiry - 30'000'000) return local;
    }
    auto base = ServerBase(EndpointFor(session));
    if (base.empty()) return SecretMatch();
    std::string reply;
    try {
        reply = HttpGetWithState(PlatformUrl(base + "/auth/api/murre/credentials", transaction), *session);
    } catch (...) {
        // An empty match is not final: LookupSecret then goes on to the cache and the match
        // endpoint.
        return SecretMatch();
    }
    if (IsNoSecretReply(reply)) return SecretMatch();
    auto parsed = ParseReplyJson(reply);
    if (!parsed || !parsed->is_object()) return SecretMatch();
    auto& doc = *parsed;
    auto text = [&](const char* key) {
        auto member = doc.find(key);
        return member != doc.end() && member->is_string() ? member->get<std::string>() : std::string();
    };
    auto token = text("token");
    if (token.empty()) return SecretMatch();
    // The scope is the requested path itself, so the match at the end can find this secret for the
    // same path.
    auto secret = make_uniq<KeyValueSecret>(vector<string>{path}, "murre", "config", secret_name);
    secret->secret_map["token"] = Value(token);
    auto endpoint = text("endpoint");
    if (!endpoint.empty()) secret->secret_map["endpoint"] = Value(endpoint);
    // Keeps the token hidden when the secret is printed or listed.
    secret->redact_keys = {"token"};
    auto expires_at = text("expires_at");
    // Stored under secret_name, the key that the expiry test above reads on the next call.
    if (!expires_at.empty()) StoreExpiration(secret_name, expires_at, *session);
    AddOrUpdateSecretInCatalog(std::move(secret), *session, transaction);
    SecretMatch found;
    CachedMatch(session, path, "murre", transaction, found);
    return found;
}

}  // namespace duckdb
