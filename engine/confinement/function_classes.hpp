#pragma once
// What every function, table function, pragma and setting of the engine does, as one class
// each, and which classes each kind of confined connection may use. A name without a class is
// refused wherever confinement applies, so that a function or setting added later stays out of
// reach until it is classified here.
#include <cstdint>
#include <optional>
#include <string_view>

namespace duckdb {

enum class FunctionClass : uint8_t {
    PURE,             // computes from its arguments, the rows it is given, the clock or a random source
    SESSION,          // reads the connection's own state: settings, variables, transaction, identity
    SESSION_CHANGE,   // changes state of the connection's own: its random seed, progress bar, attachments
    TENANT_SETUP,     // makes the connection a tenant's, and records the tenant's base path for the instance
    CATALOG,          // reads the catalog the connection sees (narrowed to a tenant's own entries)
    WRITES,           // reads or advances the connection's sequences, checkpoints its databases
    READS_FILES,      // reads files through the connection's file system
    FULL_TEXT,        // reads a full-text index, from files or from object storage
    RUNS_SQL,         // binds the SQL it is handed in the caller's own binder, under its confinement
    PROTOCOL,         // a Murre protocol function that clients and cluster peers call through a session
    NETWORK,          // connects to another host
    SECRETS,          // lists or matches secrets
    PROFILING,        // profiles the connection's queries
    LOGS,             // reads, writes or configures the instance's log, which holds every connection's SQL
    INSTANCE_READ,    // reads what every connection shares: memory, caches, temporary files, extensions
    ADMIN_LISTING,    // lists every tenant's activity, and refuses tenants itself when it runs
    SERVICE_STATUS,   // reads the state of this process's servers, cluster nodes, replication, caches
    INSTANCE_CHANGE,  // changes what every connection shares: caches, checkpoint and optimizer switches
    SERVER_CONTROL,   // starts, stops or steers a server, a cluster node or its replication
    UNCONFINED_SQL,   // runs or plans SQL outside the caller's statement, where confinement does not follow
    RAW_MEMORY,       // reads memory at an address it is given
    TEST_PROBE,       // a test probe behind the test gate
};

enum class SettingClass : uint8_t {
    CONNECTION,  // shapes this connection's own queries and results
    TENANT,      // the tenant settings, which guard their own changes
    PROFILING,   // what the connection's profiler records (not where it writes)
    LIMITS,      // bounds that keep one statement from exhausting the process
    INSTANCE,    // configuration that every connection shares
    FILES,       // names files or folders the engine reads or writes
    EXTENSIONS,  // decides which extension code is installed and loaded
    NETWORK,     // reaches other hosts, or holds what reaching them needs
    LOGGING,     // the instance's log and the files logs go to
    SECRETS,     // secret storage and redaction
    DEBUG,       // engine debugging and verification switches
    SERVER,      // the Murre server's own settings and the node's identity
};

// The kinds of connection that run confined. A connection may be of two at once (a remote
// session that set a tenant id); it may then use only what both allow.
enum class Confinement : uint8_t {
    READ_ONLY_QUERY,  // the desktop's user, widget, MCP and agent SQL
    TENANT,
    REMOTE_SESSION,
};

// By name, without regard to case; empty when the name has no class.
std::optional<FunctionClass> ClassifyFunction(std::string_view name);
std::optional<SettingClass> ClassifySetting(std::string_view name);

// Whether the function gives the same value on every node, from its arguments alone.
bool IsReplicaStableFunction(std::string_view name);

bool ConfinementAllows(Confinement kind, FunctionClass use);
bool ConfinementAllows(Confinement kind, SettingClass use);

}  // namespace duckdb
