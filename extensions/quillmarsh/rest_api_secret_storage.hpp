#pragma once
// The database's link to the Quillmarsh server: a secret storage that keeps every signed-in
// session, the signed request layer and the OPAQUE login and resumption.
#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json_fwd.hpp>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog_set.hpp"
#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/secret/secret.hpp"
#include "duckdb/main/secret/secret_storage.hpp"
#include "extensions/quillmarsh/signed_request.hpp"

namespace duckdb {

constexpr int64_t kNoExpiry = std::numeric_limits<int64_t>::min();

class QuillmarshConnectionState : public ClientContextState {
   public:
    ~QuillmarshConnectionState() override;
    // Wipes the secrets and resets the session fields; caches stay.
    void Clear();

    std::string access_token;
    std::vector<uint8_t> session_key;
    std::vector<uint8_t> refresh_token;
    uint64_t sequence = 0;
    std::string region;
    int64_t expires_at_us = kNoExpiry;
    bool login_in_progress = false;
    std::string bootstrap_token_hash;
    // The endpoint this session signed in with: its requests and its refresh-token file go
    // there, whatever another connection's login sets on the storage.
    std::string endpoint_url;
    // The refresh-token file this session's sign-in wrote or its resumption read.
    std::string refresh_token_path;
    // The signing key of the day and region last signed for, kept with the session key it came
    // from so that a new session never signs with the old one's key.
    struct DayKey {
        std::vector<uint8_t> session_key;
        std::string date_stamp;
        std::string region;
        std::vector<uint8_t> key;
    } day_signing_key;
    std::atomic<bool> in_secret_lookup{false};
    std::mutex mutex;

    // Server secrets' expiries, microseconds since the epoch; kNoExpiry marks expired or unknown.
    case_insensitive_map_t<int64_t> secret_expirations;
    std::mutex expirations_mutex;
    struct CatalogVersion {
        uint64_t version = 0;
        std::string catalog_name;
    };
    case_insensitive_map_t<CatalogVersion> catalog_versions;
    int64_t last_catalog_version_check = kNoExpiry;
    std::mutex catalog_versions_mutex;
    int64_t last_secrets_fetch = kNoExpiry;  // steady clock
    // The secrets the server gave this session; no other session's connections see them.
    unique_ptr<CatalogSet> cache;
};

// Clock of the session checks; tests replace it.
using MicrosClock = int64_t (*)();
int64_t SystemMicros();
int64_t SteadyMicros();
// Set on the thread while one of the storage's requests runs.
bool InHttpOperation();

// An enrolment begun by quillmarsh_register_user and not yet confirmed. The e-mail and the
// connection are kept so that only the caller who started it is shown its TOTP secret again.
struct PendingRegistration {
    std::string url;
    std::string session_token;
    std::string totp_uri;
    std::string email;
    uint64_t connection_id = 0;
};

class RestApiSecretStorage : public CatalogSetSecretStorage {
   public:
    RestApiSecretStorage(DatabaseInstance& db, const std::string& endpoint_url);
    ~RestApiSecretStorage() override;

    // The storage of the context's database; null when the extension did not load there.
    static RestApiSecretStorage* Lookup(ClientContext& context);
    static void Register(DatabaseInstance& db, RestApiSecretStorage* storage);

    QuillmarshConnectionState* GetSessionForConnection(uint64_t connection_id);
    QuillmarshConnectionState& GetOrCreateSession(const std::string& key);
    QuillmarshConnectionState* GetSessionByKey(const std::string& key);
    void SetActiveSessionKeyForConnection(uint64_t connection_id, const std::string& key);
    void SetEndpoint(const std::string& url);
    std::string GetEndpointUrl();

    void ClearSession(ClientContext& context);
    bool IsSessionTokenValid(ClientContext& context);
    std::string GetBootstrapTokenHash(ClientContext& context);
    void SetBootstrapTokenHash(ClientContext& context, const std::string& hash);
    int64_t GetTokenExpiresAt(ClientContext& context);

    // The file the connection named in quillmarsh_refresh_token_file, else one in the home
    // folder (the connection's home_directory setting, else HOME).
    std::string GetRefreshTokenPath(ClientContext& context);
    void SaveRefreshToken(ClientContext& context, QuillmarshConnectionState& state, bool persist);
    // Reads the file into the state; the storage's shared endpoint is left alone.
    bool LoadRefreshToken(const std::string& path, QuillmarshConnectionState& state);
    void DeleteRefreshToken(const std::string& path);

    // Signed requests; texts begin "HTTP POST failed: " and "HTTP GET failed: ".
    std::string HttpPostWithState(const std::string& url, const std::string& body, QuillmarshConnectionState& state,
                                  HTTPHeaders* response_headers = nullptr, bool finalization = false);
    std::string HttpGetWithState(const std::string& url, QuillmarshConnectionState& state);
    // The eight signed headers; takes the state's next sequence number.
    HTTPHeaders BuildAuthenticatedHeaders(const std::string& method, const std::string& url, const std::string& body,
                                          QuillmarshConnectionState& state, uint64_t& sequence);

    void PerformOpaqueLogin(ClientContext& context, const std::string& credential, const std::string& key,
                            const std::string& endpoint);
    // Resumes from the connection's own refresh-token file; a refusal by the server removes
    // that file only.
    void PerformOpaqueResume(ClientContext& context);
    // Whether the connection asked to resume: it named a refresh-token file.
    static bool WantsResumption(ClientContext& context);

    // A connection of a tenant never shares the process owner's refresh-token file.
    static bool IsTenantConnection(ClientContext& context);

    // Server-backed secrets: the cache is the inherited catalog set, mirrored into "memory".
    unique_ptr<SecretEntry> StoreSecret(unique_ptr<const BaseSecret> secret, OnCreateConflict on_conflict,
                                        optional_ptr<CatalogTransaction> transaction = nullptr) override;
    vector<SecretEntry> AllSecrets(optional_ptr<CatalogTransaction> transaction = nullptr) override;
    void DropSecretByName(const string& name, OnEntryNotFound on_entry_not_found,
                          optional_ptr<CatalogTransaction> transaction = nullptr) override;
    SecretMatch LookupSecret(const string& path, const string& type,
                             optional_ptr<CatalogTransaction> transaction = nullptr) override;
    unique_ptr<SecretEntry> GetSecretByName(const string& name,
                                            optional_ptr<CatalogTransaction> transaction = nullptr) override;

    // A forced fetch when a session is given.
    vector<SecretEntry> FetchAllSecretsFromServer(optional_ptr<CatalogTransaction> transaction,
                                                  QuillmarshConnectionState* session);
    void WriteSecretWithState(const BaseSecret& secret, OnCreateConflict on_conflict,
                              QuillmarshConnectionState& session);
    void CheckCatalogVersions(QuillmarshConnectionState& session);
    case_insensitive_map_t<QuillmarshConnectionState::CatalogVersion> FetchCatalogVersions(
        QuillmarshConnectionState& session);
    SecretMatch LookupMurreSecret(const string& path, optional_ptr<CatalogTransaction> transaction);
    int64_t GetSecretExpiration(const string& name, optional_ptr<CatalogTransaction> transaction);
    // Replaces the session's cache entry of the secret's name.
    void AddOrUpdateSecretInCatalog(unique_ptr<const BaseSecret> secret, QuillmarshConnectionState& session,
                                    optional_ptr<CatalogTransaction> transaction);

    static std::string SerializeSecret(const BaseSecret& secret, int64_t now_us = SystemMicros());
    static unique_ptr<BaseSecret> DeserializeSecret(const std::string& json, SecretManager& manager);
    // The same for an element already parsed (a listing's).
    static unique_ptr<BaseSecret> DeserializeSecretObject(const nlohmann::ordered_json& element,
                                                          SecretManager& manager);
    static void StoreExpiration(const std::string& name, const std::string& expires_at,
                                QuillmarshConnectionState& session);
    static void ClearExpiration(const std::string& name, QuillmarshConnectionState& session);
    static bool IsMultiTenantMode(ClientContext& context);
    static std::string GetTenantId(ClientContext& context);
    static std::string StripTenantPrefix(const std::string& name, ClientContext& context);
    static std::string AppendMultiTenantParam(const std::string& url, ClientContext& context);

    // Returns once the server answered 2xx or 404.
    void HttpDelete(const std::string& url, QuillmarshConnectionState& state);

    void StoreRegistrationState(PendingRegistration state);
    // Throws IOException when nothing is pending.
    PendingRegistration GetRegistrationState();
    void ClearRegistrationState();

    MicrosClock clock = SystemMicros;
    MicrosClock steady_clock = SteadyMicros;
    // Pauses between retried attempts; tests record them.
    void (*pause)(uint64_t milliseconds);

   protected:
    void WriteSecret(const BaseSecret& secret, OnCreateConflict on_conflict) override;
    void RemoveSecret(const string&, OnEntryNotFound) override {}

   private:
    void PerformOpaqueLoginCommon(ClientContext& context, const std::string& credential, const std::string& key,
                                  const std::string& endpoint);
    std::string GetEndpointUrlLocked();
    // A session's cache: what the server gave that session, seen by no other.
    void CachedMatch(QuillmarshConnectionState* session, const string& path, const string& type,
                     optional_ptr<CatalogTransaction> transaction, SecretMatch& best);
    vector<SecretEntry> CachedSecrets(QuillmarshConnectionState* session, optional_ptr<CatalogTransaction> transaction);
    unique_ptr<SecretEntry> CachedSecret(QuillmarshConnectionState* session, const string& name,
                                         optional_ptr<CatalogTransaction> transaction);
    void CreateCacheEntry(CatalogTransaction transaction, QuillmarshConnectionState& session, const std::string& name,
                          unique_ptr<const BaseSecret> secret);
    QuillmarshConnectionState* SessionForCall(optional_ptr<CatalogTransaction> transaction);
    // E of the server calls: the session's own endpoint, else the storage's.
    std::string EndpointFor(QuillmarshConnectionState* session);
    bool IsFresh(const std::string& name, QuillmarshConnectionState& session);
    // Server names carry the tenant's prefix in this database, so only that tenant finds them.
    unique_ptr<const BaseSecret> ForCaller(unique_ptr<BaseSecret> secret, optional_ptr<CatalogTransaction> transaction);
    unique_ptr<const BaseSecret> RebuildServerSecret(const std::string& reply, const std::string& expiry_name,
                                                     QuillmarshConnectionState& session,
                                                     optional_ptr<CatalogTransaction> transaction);

    std::string endpoint_url_;
    std::mutex endpoint_mutex_;
    std::map<std::string, std::shared_ptr<QuillmarshConnectionState>> sessions_;
    std::unordered_map<std::string, std::string> resumption_keys_;
    std::map<uint64_t, std::string> connection_keys_;
    std::mutex sessions_mutex_;
    PendingRegistration registration_;
    std::mutex registration_mutex_;
};

// True when the message marks a failure to reach the server rather than a refusal by it.
bool IsConnectionFailure(const std::string& message);

std::string Sha256HexOf(const std::string& data);

}  // namespace duckdb
