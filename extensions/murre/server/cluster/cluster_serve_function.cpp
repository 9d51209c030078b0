/*
 * Provides the SQL table functions that start a cluster server and list its Raft status. For the
 * serve call, bind turns the arguments into checked cluster options and throws on the first bad
 * one; execute then creates the server in the database's registry and returns one row describing
 * it. The status call reads its rows once and hands them out chunk by chunk.
 * InstallMurreClusterServerBodies registers both functions.
 */
#include "extensions/murre/server/cluster/cluster_serve_function.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/function/table_function.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/net/murre_openssl_http_server.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/seams/murre_table_surface.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"

namespace duckdb {
namespace {

constexpr const char* kFunction = "murre_cluster_serve";
constexpr uint64_t kMaxKeyFileBytes = 4096;

// Carries the checked arguments from bind to execute.
struct ClusterServeData : public TableFunctionData {
    MurreUri listen{"murre:localhost", true};
    std::string listen_text;
    std::string token;
    MurreTlsOptions tls;
    // These values are also in `cluster_options`, but execute moves that away before it writes the
    // result row, so the row is filled from these copies.
    std::string node_id;
    std::string role;
    std::string peers;
    uint64_t raft_id = 0;
    // Moved into the server when the call executes.
    mutable MurreClusterOptions cluster_options;
};

// DuckDB calls a table function again until it returns no rows; the flag makes the second call
// return none.
struct Done : public GlobalTableFunctionState {
    bool done = false;
};

unique_ptr<GlobalTableFunctionState> InitDone(ClientContext&, TableFunctionInitInput&) {
    return make_uniq<Done>();
}

// A parameter given as NULL counts as not given: token => NULL gets a generated token, and node_id
// => NULL is refused as missing. The pointer refers into the bind input and is valid only during
// bind.
const Value* Named(TableFunctionBindInput& input, const char* name) {
    auto it = input.named_parameters.find(name);
    if (it == input.named_parameters.end() || it->second.IsNull()) return nullptr;
    return &it->second;
}

std::string Text(const Value& value) {
    return StringValue::Get(value);
}

// Being noreturn, it lets callers use a pointer straight after the check that refuses null.
[[noreturn]] void Refuse(const std::string& text) {
    throw InvalidInputException(text);
}

// Compares the text only and resolves nothing, so another name for the local machine needs
// allow_other_hostname.
bool IsLoopbackHost(const std::string& host) {
    auto lower = StringUtil::Lower(host);
    return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

// The key a file holds: a regular file of at most 4 KiB, trailing line feeds removed, not empty.
std::string ReadKeyFile(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        Refuse(StringUtil::Format("%s raft_log_encryption_key_file cannot be read: %s", kFunction, path));
    }
    // Checked before opening, since opening a FIFO for reading would block until a writer came.
    if (!S_ISREG(st.st_mode)) {
        Refuse(StringUtil::Format("%s raft_log_encryption_key_file must be a regular file: %s", kFunction, path));
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxKeyFileBytes) {
        Refuse(StringUtil::Format("%s raft_log_encryption_key_file must hold at most %llu bytes: %s", kFunction,
                                  kMaxKeyFileBytes, path));
    }
    std::ifstream in(path, std::ios::binary);
    // One byte larger than the limit, so that a file which grew after the size check shows up:
    // 4,097 bytes read means it is too long.
    std::string key(kMaxKeyFileBytes + 1, '\0');
    in.read(key.data(), static_cast<std::streamsize>(key.size()));
    // A file shorter than the buffer sets the end and fail bits, which is the normal case; only
    // the bad bit means a read error.
    if (in.bad()) Refuse(StringUtil::Format("%s raft_log_encryption_key_file cannot be read: %s", kFunction, path));
    // Cuts the zero filling off, leaving just the bytes that were read.
    key.resize(static_cast<size_t>(in.gcount()));
    if (key.size() > kMaxKeyFileBytes) {
        Refuse(StringUtil::Format("%s raft_log_encryption_key_file must hold at most %llu bytes: %s", kFunction,
                                  kMaxKeyFileBytes, path));
    }
    while (!key.empty() && key.back() == '\n') key.pop_back();
    // Tested after the trimming, so a file of nothing but line feeds counts as empty. Carriage
    // returns and spaces stay part of the key.
    if (key.empty()) Refuse(StringUtil::Format("%s raft_log_encryption_key_file is empty: %s", kFunction, path));
    return key;
}

std::vector<std::string> SplitPathComponents(const std::string& prefix) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : prefix) {
        if (c == '/' || c == '\\') {
            if (!current.empty()) parts.push_back(std::move(current));
            // The moved-from string has an unspecified value, so it is cleared before it collects
            // the next part.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

// The wanted parts must appear in this order but need not be neighbours. For g, c, t the path
// a/g/x/c/t matches and a/c/g/t does not. Whole parts are compared, so "g1" does not match "g10".
bool ContainsInOrder(const std::vector<std::string>& parts, const std::vector<std::string>& wanted) {
    size_t next = 0;
    for (auto& part : parts) {
        if (next < wanted.size() && part == wanted[next]) ++next;
    }
    return next == wanted.size();
}

bool IsRemoteWorkDir(const std::string& dir) {
    for (auto* scheme : {"s3://", "s3a://", "s3n://", "gs://", "azure://", "abfs://", "abfss://"}) {
        if (StringUtil::StartsWith(dir, scheme)) return true;
    }
    return false;
}

// Comma-separated node ids, as the peers are: a trailing comma ends the list.
std::vector<std::string> ParseAllowList(const std::string& text) {
    std::vector<std::string> ids;
    size_t start = 0;
    // The body runs at least once, so an empty text is refused rather than read as an empty list.
    // For "a, b," the start moves from 0 to 2 to 5, the text's length, and the loop ends with two
    // ids; "a,,b" is refused at its second entry.
    do {
        auto comma = text.find(',', start);
        auto id = MurreTrimSpace(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? text.size() : comma + 1;
        if (id.empty()) Refuse(std::string(kFunction) + " membership_allowed_node_ids must list non-empty node ids");
        ids.push_back(std::move(id));
    } while (start < text.size());
    return ids;
}

// Refuses a node whose Raft log cannot cover what the database has already applied.
void CheckStartGuard(ClientContext& context, const MurreClusterOptions& options) {
    // Without a log directory there is no log to compare with the database.
    if (options.raft_log_dir.empty()) return;
    auto group = MurreClusterGroupId(options);
    auto applied = MurreTryReadReplicatedAppliedIndex(*context.db, options, group);
    // Nothing has been applied yet, so there is nothing the log would have to cover.
    if (!applied || *applied == 0) return;
    auto coverage = MurreReadRaftLogCoverage(*context.db, options, group, *applied);
    // A local snapshot ahead of the database is an install cut short after the snapshot was kept:
    // the group's start installs it before it applies anything.
    if (coverage.snapshot_index) return;
    // Reached only without a local snapshot. A database at applied index 120 whose log does not
    // cover 120 is refused here, before a server exists.
    if (!coverage.log_retains_applied) {
        Refuse(StringUtil::Format(
            "Cannot start Murre Raft group %s: DuckDB records applied index %llu but the '%s' Raft log store in "
            "raft_log_dir '%s' retains no durable state covering it (no local snapshot, and the log store does not "
            "cover the applied index). After full Raft-log loss, reseed this node through NuRaft InstallSnapshot.",
            group, *applied, "shared_runtime_duckdb", options.raft_log_dir));
    }
}

// The order of the steps matters: the URI needs the TLS files, the peer checks need the node id,
// role and listen URI, and the snapshot checks need the group id and key. Bind creates no server,
// so a refusal leaves none to stop.
unique_ptr<FunctionData> ClusterServeBind(ClientContext& context, TableFunctionBindInput& input,
                                          vector<LogicalType>& return_types, vector<string>& names) {
    auto data = make_uniq<ClusterServeData>();
    auto& options = data->cluster_options;
    // 1. Listen string.
    if (input.inputs.empty()) {
        data->listen_text = "murre:localhost";
    } else {
        auto& value = input.inputs[0];
        if (value.IsNull() || MurreTrimSpace(Text(value)).empty()) Refuse("Invalid listen string specified");
        data->listen_text = Text(value);
    }
    // 2.
    auto allow_other = Named(input, "allow_other_hostname");
    // 3. TLS parameters.
    auto& tls = data->tls;
    auto cert = Named(input, "cert_file");
    auto key = Named(input, "key_file");
    // Compares presence, not content. Two empty strings pass here but count as no certificate in
    // the checks below.
    if (!cert != !key)
        Refuse(StringUtil::Format("%s: cert_file and key_file must both be set, or both unset", kFunction));
    if (cert) {
        tls.cert_file = Text(*cert);
        tls.key_file = Text(*key);
    }
    if (auto ca = Named(input, "client_ca_file")) tls.client_ca_file = Text(*ca);
    if (auto require = Named(input, "require_client_cert")) tls.require_client_cert = BooleanValue::Get(*require);
    if (tls.require_client_cert) {
        if (tls.cert_file.empty() || tls.key_file.empty()) {
            Refuse(StringUtil::Format("%s: require_client_cert=true requires cert_file and key_file", kFunction));
        }
        if (tls.client_ca_file.empty()) {
            Refuse(StringUtil::Format("%s: require_client_cert=true requires client_ca_file", kFunction));
        }
    }
    // 4-5. Listen URI on a loopback host unless allowed otherwise.
    data->listen = MurreUri(data->listen_text, !tls.cert_file.empty() && !tls.key_file.empty());
    // The parsed host is tested, not the listen text, so scheme and port play no part.
    if (!(allow_other && BooleanValue::Get(*allow_other)) && !IsLoopbackHost(data->listen.host)) {
        Refuse(
            "Only localhost is allowed as a Murre RPC hostname by default, set allow_other_hostname=true to override. "
            "We strongly recommend reverse-proxying the Murre RPC when making it publicly available.");
    }
    // 6. Token.
    auto token = Named(input, "token");
    // A generated token is returned in the auth_token column, where the caller can read it. Given
    // and generated tokens go through the same validation.
    data->token = token ? Text(*token) : MurreServerCore::GenerateRandomToken(*context.db);
    MurreServerCore::ValidateToken(data->token);
    // 7-9. Identity and peers.
    auto node_id = Named(input, "node_id");
    if (!node_id) Refuse("murre_cluster_serve requires node_id");
    data->node_id = Text(*node_id);
    if (data->node_id.empty()) Refuse("murre_cluster_serve requires non-empty node_id");
    auto role = Named(input, "role");
    if (!role) Refuse("murre_cluster_serve requires role");
    // Lower-cased first, so "Voter" is accepted, and the self entry's role is later compared with
    // the lower-case form.
    data->role = StringUtil::Lower(Text(*role));
    if (data->role != "voter" && data->role != "learner") Refuse("murre_cluster_serve role must be voter or learner");
    auto peers = Named(input, "peers");
    if (!peers) Refuse("murre_cluster_serve requires peers");
    data->peers = Text(*peers);
    if (data->peers.empty()) Refuse("murre_cluster_serve requires non-empty peers");
    // The node's read checks return at once, without a refusal, while this is false.
    options.enabled = true;
    // 10. Group id.
    if (auto group = Named(input, "group_id")) {
        options.group_id = Text(*group);
        if (options.group_id.empty()) Refuse("murre_cluster_serve group_id must be non-empty when provided");
        // The snapshot prefix check below looks for the group id as one path component, which a
        // separator inside it would make impossible.
        if (options.group_id.find_first_of("/\\") != std::string::npos) {
            Refuse("murre_cluster_serve group_id must not contain path separators");
        }
    }
    // 11-16. Node, log store and its key.
    options.node_id = data->node_id;
    options.role = data->role;
    if (auto dir = Named(input, "raft_log_dir")) options.raft_log_dir = Text(*dir);
    // The default when the parameter is missing or NULL; an empty string is refused instead of
    // falling back to it.
    options.raft_log_store = "segmented";
    if (auto store = Named(input, "raft_log_store")) {
        options.raft_log_store = StringUtil::Lower(Text(*store));
        if (options.raft_log_store.empty())
            Refuse("murre_cluster_serve raft_log_store must be non-empty when provided");
        if (options.raft_log_store != "segmented" && options.raft_log_store != "duckdb_encrypted" &&
            options.raft_log_store != "duckdb_encrypted_shared") {
            Refuse(
                "murre_cluster_serve raft_log_store must be segmented, duckdb_encrypted, or duckdb_encrypted_shared");
        }
    }
    if (auto file = Named(input, "raft_log_encryption_key_file")) options.raft_log_encryption_key_file = Text(*file);
    if (auto inline_key = Named(input, "raft_log_encryption_key")) options.raft_log_encryption_key = Text(*inline_key);
    // Either source counts here; the file itself is not opened at this point.
    const bool has_key = !options.raft_log_encryption_key.empty() || !options.raft_log_encryption_key_file.empty();
    if (options.raft_log_store != "segmented") {
        if (options.raft_log_dir.empty()) {
            Refuse(StringUtil::Format("murre_cluster_serve raft_log_store=%s requires raft_log_dir",
                                      options.raft_log_store));
        }
        if (!has_key) {
            Refuse(
                StringUtil::Format("murre_cluster_serve raft_log_store=%s requires raft_log_encryption_key or "
                                   "raft_log_encryption_key_file",
                                   options.raft_log_store));
        }
    } else if (has_key) {
        // Refused rather than ignored, so that a caller who passes a key cannot take the segmented
        // log to be encrypted with it.
        Refuse(
            "murre_cluster_serve raft_log_encryption_key requires raft_log_store=duckdb_encrypted or "
            "duckdb_encrypted_shared");
    }
    // 17. Listener TLS and tuning.
    options.cert_file = tls.cert_file;
    options.key_file = tls.key_file;
    options.client_ca_file = tls.client_ca_file;
    options.require_client_cert = tls.require_client_cert;
    if (auto tuning = Named(input, "runtime_tuning")) options.runtime_tuning = BooleanValue::Get(*tuning);
    // 18. Snapshot DR parameters, all together or none.
    const char* five[] = {"snapshot_object_prefix", "snapshot_work_dir", "snapshot_catalog_id", "snapshot_tenant_id",
                          "snapshot_upload_interval_ms"};
    // Starts from the optional retention count, so giving that alone still demands the other five.
    // A NULL parameter counts as missing in both tests.
    bool any = Named(input, "snapshot_retention_count") != nullptr;
    bool all = true;
    for (auto* name : five) {
        any = any || Named(input, name);
        all = all && Named(input, name);
    }
    if (any) {
        if (!all) {
            Refuse(
                "murre_cluster_serve snapshot DR scheduling requires snapshot_object_prefix, snapshot_work_dir, "
                "snapshot_catalog_id, snapshot_tenant_id, and snapshot_upload_interval_ms together");
        }
        options.snapshot_object_prefix = Text(*Named(input, "snapshot_object_prefix"));
        options.snapshot_work_dir = Text(*Named(input, "snapshot_work_dir"));
        options.snapshot_catalog_id = Text(*Named(input, "snapshot_catalog_id"));
        options.snapshot_tenant_id = Text(*Named(input, "snapshot_tenant_id"));
        options.snapshot_upload_interval_ms = UBigIntValue::Get(*Named(input, "snapshot_upload_interval_ms"));
        // Being present is not enough: an empty text or a zero interval is refused too.
        if (options.snapshot_object_prefix.empty() || options.snapshot_work_dir.empty() ||
            options.snapshot_catalog_id.empty() || options.snapshot_tenant_id.empty() ||
            options.snapshot_upload_interval_ms == 0) {
            Refuse(
                "murre_cluster_serve snapshot DR scheduling requires non-empty snapshot_object_prefix, "
                "snapshot_work_dir, snapshot_catalog_id, snapshot_tenant_id, and positive snapshot_upload_interval_ms");
        }
        if (auto retention = Named(input, "snapshot_retention_count")) {
            // When omitted, the option keeps its default; an explicit 0 is refused rather than
            // taken as that default.
            options.snapshot_retention_count = UBigIntValue::Get(*retention);
            if (options.snapshot_retention_count == 0) {
                Refuse("murre_cluster_serve snapshot_retention_count must be positive when provided");
            }
        }
    }
    // 19-21. Peers and Raft ids.
    options.peers = ParseMurreClusterPeers(data->peers);
    // Must run before the raft_id override, which compares the requested id with those already
    // assigned to the peers.
    AssignDeterministicMurreRaftIds(options);
    if (auto raft_id = Named(input, "raft_id")) {
        // Replaces only this node's assigned id. If peer b holds 2, raft_id => 2 on node a is
        // refused, while a free 7 is written both to a's peer entry and to the options, which have
        // to agree.
        auto id = UBigIntValue::Get(*raft_id);
        if (id == 0) Refuse("murre_cluster_serve raft_id must be positive when provided");
        bool found = false;
        for (auto& peer : options.peers) {
            if (peer.raft_id == id && peer.node_id != options.node_id) {
                Refuse("murre_cluster_serve raft_id conflicts with another peer");
            }
            if (peer.node_id == options.node_id) {
                peer.raft_id = id;
                found = true;
            }
        }
        if (!found) Refuse("murre_cluster_serve peers must include this node_id");
        options.raft_id = id;
    }
    // Taken after the override, so the result row shows the id in use.
    data->raft_id = options.raft_id;
    // 22. Self entry.
    bool self = false;
    // The node must find itself in its own peer list, under the address it listens on. Canonical
    // forms are compared, so spellings that reduce to the same URI match.
    for (auto& peer : options.peers) {
        if (peer.node_id != options.node_id) continue;
        self = true;
        if (peer.uri.CanonicalUri() != data->listen.CanonicalUri()) {
            Refuse("murre_cluster_serve peers self entry must match listen URI");
        }
        // A self entry without a role is accepted; one that states a role must agree with the
        // parameter.
        if (!peer.role.empty() && peer.role != options.role)
            Refuse("murre_cluster_serve peers self role must match role");
    }
    if (!self) Refuse("murre_cluster_serve peers must include this node_id");
    if (auto allowed = Named(input, "membership_allowed_node_ids")) {
        options.membership_allowed_node_ids = ParseAllowList(Text(*allowed));
    }
    // 23. DR scheduling: a key (inline or from its file), an ordered prefix, a local work dir.
    const bool dr = !options.snapshot_object_prefix.empty() || !options.snapshot_work_dir.empty() ||
                    !options.snapshot_catalog_id.empty() || !options.snapshot_tenant_id.empty() ||
                    options.snapshot_upload_interval_ms != 0 || options.snapshot_retention_count != 0;
    // Since a key is needed here and the segmented store refuses one, snapshot scheduling works
    // only with the two encrypted stores, which in turn need raft_log_dir.
    if (dr) {
        // The key file keeps the key out of the SQL text, the query log and the session listings.
        if (options.raft_log_encryption_key.empty() && !options.raft_log_encryption_key_file.empty()) {
            // Read only when no inline key was given, so the inline key wins if both are present.
            // Without snapshot scheduling, bind passes on just the path.
            options.raft_log_encryption_key = ReadKeyFile(options.raft_log_encryption_key_file);
        }
        if (options.raft_log_encryption_key.empty()) {
            Refuse("murre_cluster_serve snapshot DR scheduling requires an inline raft_log_encryption_key");
        }
        auto parts = SplitPathComponents(options.snapshot_object_prefix);
        if (!ContainsInOrder(parts,
                             {MurreClusterGroupId(options), options.snapshot_catalog_id, options.snapshot_tenant_id})) {
            Refuse(
                "murre_cluster_serve snapshot_object_prefix must include group_id, snapshot_catalog_id, and "
                "snapshot_tenant_id as ordered path components");
        }
        if (IsRemoteWorkDir(options.snapshot_work_dir)) {
            Refuse("murre_cluster_serve snapshot_work_dir must be local storage");
        }
    }
    // 24. Start guard.
    CheckStartGuard(context, options);
    // 25-27.
    return_types = {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR,
                    LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::UBIGINT};
    // Testing the flag alone is enough, because the checks above refuse require_client_cert=true
    // without its certificate, key and client CA file.
    if (!tls.require_client_cert) {
        Refuse(
            "murre_cluster_serve requires mutual TLS: set require_client_cert=true together with cert_file, key_file, "
            "and client_ca_file (plaintext and server-TLS-only clusters are not supported)");
    }
    // Peers refuse a node whose certificate names another node, each connection on its own: the
    // node would start and never join.
    if (auto held = MurreNodeCertificateMismatch(tls.cert_file, data->node_id); !held.empty()) {
        Refuse(StringUtil::Format(
            "murre_cluster_serve cert_file '%s' does not name node_id '%s': peers take the node id from its first URI "
            "subjectAltName (with clientAuth) and check DNS:%s; it has %s",
            tls.cert_file, data->node_id, data->node_id, held));
    }
    // The names, the types above and the column numbers in ClusterServeExecute must keep the same
    // order and count of seven.
    names = {"listen_uri", "listen_url", "auth_token", "node_id", "role", "peers", "raft_id"};
    return data;
}

void ClusterServeExecute(ClientContext& context, TableFunctionInput& input, DataChunk& output) {
    auto& state = input.global_state->Cast<Done>();
    if (state.done) return;
    // Set before the server is created, so that a further call on this state does not create a
    // second one.
    state.done = true;
    auto& data = input.bind_data->Cast<ClusterServeData>();
    // Applies to the whole process. Writing to a connection the other side has closed then returns
    // an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Follows the ignore on purpose: a SIGPIPE left pending under the default action would end the
    // process when unblocked. The mask belongs to this thread and is inherited by threads it
    // starts.
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    MurreDeclareServerSessions();
    // Bind data is const here; the member is mutable so that the options can be moved out.
    // `data.cluster_options` must not be read after this.
    auto options = std::move(data.cluster_options);
    auto bound = MurreServerRegistry::GetState(*context.db)
                     .CreateServer(context, data.listen, data.token, data.tls, std::move(options));
    // Shows the URI that CreateServer returned, not the one parsed at bind.
    output.SetValue(0, 0, Value(bound.CanonicalUri()));
    output.SetValue(1, 0, Value(bound.Http()));
    output.SetValue(2, 0, Value(data.token));
    output.SetValue(3, 0, Value(data.node_id));
    output.SetValue(4, 0, Value(data.role));
    output.SetValue(5, 0, Value(data.peers));
    output.SetValue(6, 0, Value::UBIGINT(data.raft_id));
    output.SetCardinality(1);
}

struct RaftStatusData : public TableFunctionData {
    bool include_payload_history = false;
};

unique_ptr<FunctionData> RaftStatusBind(ClientContext&, TableFunctionBindInput& input,
                                        vector<LogicalType>& return_types, vector<string>& names) {
    names = {"key", "value"};
    return_types = {LogicalType::VARCHAR, LogicalType::VARCHAR};
    auto data = make_uniq<RaftStatusData>();
    // A missing or NULL argument means false.
    data->include_payload_history =
        !input.inputs.empty() && !input.inputs[0].IsNull() && BooleanValue::Get(input.inputs[0]);
    return data;
}

// Keeps the rows and the read position between calls, since one call can return at most one vector
// of rows.
struct RaftStatusState : public GlobalTableFunctionState {
    bool loaded = false;
    std::vector<std::pair<std::string, std::string>> rows;
    idx_t offset = 0;
};

unique_ptr<GlobalTableFunctionState> RaftStatusInit(ClientContext&, TableFunctionInitInput&) {
    return make_uniq<RaftStatusState>();
}

void RaftStatusExecute(ClientContext& context, TableFunctionInput& input, DataChunk& output) {
    auto& state = input.global_state->Cast<RaftStatusState>();
    if (!state.loaded) {
        // The rows are fetched once, so all chunks of a query come from one listing even if the
        // status changes meanwhile.
        state.loaded = true;
        state.rows = MurreServerRegistry::GetState(*context.db)
                         .RaftInfo(input.bind_data->Cast<RaftStatusData>().include_payload_history);
    }
    idx_t count = 0;
    // With a vector size of 2,048, a listing of 5,000 rows goes out as 2,048, 2,048 and 904; the
    // next call returns 0 rows, which ends the scan.
    while (state.offset < state.rows.size() && count < STANDARD_VECTOR_SIZE) {
        output.SetValue(0, count, Value(state.rows[state.offset].first));
        output.SetValue(1, count, Value(state.rows[state.offset].second));
        ++state.offset;
        ++count;
    }
    output.SetCardinality(count);
}

}  // namespace

TableFunctionSet MurreClusterServeFunction::GetFunction() {
    TableFunctionSet set(kFunction);
    // One overload takes no argument and listens on the default address, the other takes the
    // listen string.
    for (auto arguments : {vector<LogicalType>{}, vector<LogicalType>{LogicalType::VARCHAR}}) {
        TableFunction serve(kFunction, arguments, ClusterServeExecute, ClusterServeBind, InitDone);
        // The same parameters the loader gives the call before this body is installed.
        serve.named_parameters = murre::PlaceholderTableFunction(kFunction, arguments).named_parameters;
        set.AddFunction(serve);
    }
    return set;
}

// Registers the bodies under the names SQL calls them by. The status function also has two
// overloads, without an argument or with the payload history flag.
void InstallMurreClusterServerBodies() {
    murre::RegisterTableBody(kFunction, MurreClusterServeFunction::GetFunction());
    TableFunctionSet status("murre_raft_status");
    for (auto arguments : {vector<LogicalType>{}, vector<LogicalType>{LogicalType::BOOLEAN}}) {
        status.AddFunction(
            TableFunction("murre_raft_status", arguments, RaftStatusExecute, RaftStatusBind, RaftStatusInit));
    }
    murre::RegisterTableBody("murre_raft_status", status);
}

}  // namespace duckdb
