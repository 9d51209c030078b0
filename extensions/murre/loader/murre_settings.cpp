/*
 * Declares the Murre settings of a database instance with their types, defaults, scopes and set
 * callbacks. RegisterSettings works through three small helpers for text, flags and counts, and
 * calls AddExtensionOption directly for byte sizes and the load time. Settings without a callback
 * only hold a value for other code to read. The admission limits and the authentication function
 * also move an epoch when set, so that readers can tell that what they hold is out of date; the
 * identity scopes and byte limits go through a verifying callback instead.
 */
#include "extensions/murre/loader/murre_settings.hpp"

#include "duckdb/common/types/timestamp.hpp"
#include "engine/confinement/resource_shares.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_statement.hpp"
#include "extensions/murre/server/murre_scope_authorization.hpp"

namespace duckdb {
namespace {

// The engine stores a SET or RESET value only after the option's callback has run. Storing it
// here first, then moving the epoch, means a reader that sees the new epoch also sees the value.
template <const char* Name>
void OnAdmissionLimitSet(ClientContext& context, SetScope scope, Value& value) {
    // A plain SET arrives as AUTOMATIC and belongs to the global value, because these options are
    // registered with global scope. For SET murre_typed_mutation_max_in_flight = 600, the 600 is
    // stored and then the epoch moves; in the other order a reader could take the old 512 as
    // current for the new epoch. A session-scoped SET stores nothing here but still moves the
    // epoch.
    if (scope == SetScope::GLOBAL || scope == SetScope::AUTOMATIC) DBConfig::GetConfig(context).SetOption(Name, value);
    MurreBumpAdmissionLimitsEpoch();
}

// These are named arrays because each is a template argument of OnAdmissionLimitSet, and C++ does
// not accept a string literal there. The same array also names the option at registration, so a
// callback writes the option it is attached to.
constexpr char kLimitSettingTotal[] = "murre_typed_mutation_max_in_flight";
constexpr char kLimitSettingTenant[] = "murre_typed_mutation_max_in_flight_per_tenant";
constexpr char kLimitSettingCatalog[] = "murre_typed_mutation_max_in_flight_per_catalog";
constexpr char kLimitSettingGroup[] = "murre_typed_mutation_max_in_flight_per_group";
constexpr char kLimitSettingLane[] = "murre_typed_mutation_max_in_flight_per_lane";
constexpr char kLimitSettingCatalogLoads[] = "murre_catalog_load_max_active";

}  // namespace

void MurreOnAuthenticationFunctionSet(ClientContext&, SetScope, Value&) {
    // The new value is not compared with the old one, so setting the same name again also moves
    // the epoch.
    MurreBumpAuthnEpoch();
}

namespace murre {

void RegisterSettings(DBConfig& config) {
    // The scope given with an option is the one that a SET without GLOBAL or SESSION uses.
    const auto G = SetScope::GLOBAL, S = SetScope::SESSION;
    auto text = [&](const char* name, const char* description, const char* value, SetScope scope,
                    set_option_callback_t callback = nullptr) {
        config.AddExtensionOption(name, description, LogicalType::VARCHAR, Value(value), callback, scope);
    };
    auto flag = [&](const char* name, const char* description, SetScope scope) {
        config.AddExtensionOption(name, description, LogicalType::BOOLEAN, Value::BOOLEAN(false), nullptr, scope);
    };
    auto count = [&](const char* name, const char* description, uint64_t value, SetScope scope,
                     set_option_callback_t callback = nullptr) {
        config.AddExtensionOption(name, description, LogicalType::UBIGINT, Value::UBIGINT(value), callback, scope);
    };
    text("murre_authentication_function", "Name of a callback function for authentication", "murre_check_token", G,
         MurreOnAuthenticationFunctionSet);
    text("murre_authorization_function", "Name of a callback function for authorization", "murre_nop_authorization", G);
    // Callbacks run before the engine stores the value, so a callback that throws leaves the
    // previous scopes in force.
    text(kMurreIdentityScopesSetting,
         "Catalog scopes each client certificate identity may name, as 'identity=tenant[@catalog],...; ...' (empty: "
         "every identity names every scope)",
         "", G, MurreVerifyIdentityScopesSetting);
    flag("murre_enable_test_probes",
         "Enable unsafe test-only probe functions (run arbitrary SQL / inject into consensus); test/dev only", G);
    // Session scope lets each session choose its own batch size. At the default, a result of 30
    // chunks needs at least three fetches, such as 12, 12 and 6.
    count("murre_fetch_batch_chunks", "Maximum number of DataChunks returned per FETCH response", 12, S);
    count("murre_session_idle_timeout_seconds",
          "Seconds a served session may stay unused before the server closes it (0: never)", 3600, G);
    count("murre_session_idle_in_transaction_timeout_seconds",
          "Seconds a served session's open transaction, once it has written, may wait for its next statement "
          "before the server rolls it back (0: never)",
          30, G);
    count("murre_session_orphan_timeout_seconds",
          "Seconds a served session outlives the last closed connection that carried it, for its client to come "
          "back (0: until idle)",
          60, G);
    count("murre_max_sessions", "Maximum open sessions per served database before new connections are refused", 1024,
          G);
    // With the defaults, 64 of the 1024 sessions are kept for members, which leaves 960 for other
    // clients.
    count("murre_sessions_reserved_for_members",
          "Of murre_max_sessions, the sessions that only the cluster's committed member peers may open", 64, G);
    // Four identities at 256 each would need 1024 sessions, more than the 960 left to non-members,
    // so the overall limit can refuse a peer that is still below its own.
    count("murre_max_sessions_per_peer",
          "Maximum open sessions of one client certificate identity per served database before its new connections "
          "are refused",
          256, G);
    // This limit is in milliseconds, unlike the session timeouts above, which are in seconds:
    // 300000 is five minutes.
    count(kSessionStatementTimeoutSetting,
          "Milliseconds a statement of a remote session may run, its result read included, before it is stopped (0: "
          "no limit)",
          300000, G);
    // Byte limits are text so that a value can carry a unit; 1GiB is 1073741824 bytes. VARCHAR
    // accepts any text, so the type alone checks nothing and a callback is attached.
    config.AddExtensionOption(kSessionMemoryLimitSetting,
                              "Memory outside the buffer pool that the statements of one remote session may hold (0: "
                              "no limit)",
                              LogicalType::VARCHAR, Value("1GiB"), VerifyConfinedByteSetting, G);
    config.AddExtensionOption(kSessionTempLimitSetting,
                              "Temporary-file space that one statement of a remote session may spill into (0: no "
                              "limit)",
                              LogicalType::VARCHAR, Value("4GiB"), VerifyConfinedByteSetting, G);
    count("murre_max_sessions_per_connection",
          "Maximum open sessions that the CONNECTION_REQUESTs of one TLS connection may open before its further "
          "ones are refused",
          64, G);
    flag("murre_server_catalog_scan",
         "Restrict catalog enumeration to the current database for this session (set internally on murre server "
         "scan connections)",
         S);
    // This option and the next two have no callback, so SET stores the number as given and the
    // range in the description is not applied at this point. 10000 is ten seconds.
    count("murre_mtls_handshake_timeout_ms",
          "Milliseconds a client may take to finish its TLS handshake before the server closes the connection "
          "(held to 100..3600000)",
          10000, G);
    count("murre_http_request_timeout_ms",
          "Milliseconds a request's headers and body may take to arrive before the server resets its stream "
          "(held to 100..3600000)",
          10000, G);
    count("murre_http_write_timeout_ms",
          "Milliseconds a client may leave answers unread before the server closes the connection "
          "(held to 100..3600000)",
          10000, G);
    count("murre_http_max_active_handlers",
          "Maximum active Murre HTTP/2 request handlers per server before returning retryable 503", 256, G);
    // The total and the tenant limit work together: four tenants at 128 each fill the total of
    // 512, so a tenant limit above the total has no further effect.
    count(kLimitSettingTotal, "Maximum typed Raft mutations admitted on the leader at once before retryable overload",
          512, G, OnAdmissionLimitSet<kLimitSettingTotal>);
    count(kLimitSettingTenant, "Maximum typed Raft mutations admitted per tenant at once before retryable overload",
          128, G, OnAdmissionLimitSet<kLimitSettingTenant>);
    count(kLimitSettingCatalog,
          "Maximum typed Raft mutations admitted per tenant/catalog at once before retryable overload", 128, G,
          OnAdmissionLimitSet<kLimitSettingCatalog>);
    count(kLimitSettingGroup,
          "Maximum typed Raft mutations admitted per physical catalog_group at once before retryable overload", 64, G,
          OnAdmissionLimitSet<kLimitSettingGroup>);
    count(kLimitSettingLane,
          "Maximum conflicting typed Raft mutations admitted per tenant/catalog lane at once before retryable "
          "overload",
          1, G, OnAdmissionLimitSet<kLimitSettingLane>);
    count("murre_typed_mutation_proposal_timeout_ms",
          "Maximum milliseconds a typed Raft mutation request waits for proposal/apply visibility", 30000, G);
    count("murre_forwarded_typed_mutation_max_in_flight",
          "Maximum forwarded typed Raft mutations admitted on the leader at once before retryable overload", 256, G);
    count(kLimitSettingCatalogLoads, "Maximum concurrent Murre catalog metadata loads before retryable overload", 8, G,
          OnAdmissionLimitSet<kLimitSettingCatalogLoads>);
    config.AddExtensionOption(kMurreReplicatedDefaultLimitSetting,
                              "Bytes the value of a replicated DEFAULT may hold, which every node writes into every "
                              "row (0: no limit)",
                              LogicalType::VARCHAR, Value("64KiB"), VerifyConfinedByteSetting, G);
    count("murre_replicated_apply_retention_entries",
          "Committed Raft log-index window retained in murre_internal.result_cache", 100000, G);
    // The clock is read while this call runs, so the default is fixed at registration and does not
    // advance when the setting is read.
    config.AddExtensionOption("murre_loaded_at_us", "Epoch microseconds at extension load", LogicalType::BIGINT,
                              Value::BIGINT(Timestamp::GetCurrentTimestamp().value), nullptr, S);
    text("whoami_name", "Human-readable name for this node", "", S);
    text("whoami_provider", "Deployment provider (ec2, docker, local, ...)", "", S);
    text("whoami_hostname", "Network hostname / public address", "", S);
    text("whoami_region", "Deployment region", "", S);
    text("whoami_started_at", "Node start time (ISO-8601 TIMESTAMP)", "", S);
    // The default is an empty JSON object, not empty text, so the value parses as JSON before
    // anything is set.
    text("whoami_meta", "Provider-specific metadata as JSON", "{}", S);
}

}  // namespace murre
}  // namespace duckdb
