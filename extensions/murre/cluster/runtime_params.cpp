/*
 * Turns cluster options, settings and environment variables into checked values for a node's
 * multi-group runtime. The Raft log key is resolved on its own and handed to the parameter
 * builder, which copies it in as given. Environment limits go through one strict parser and are
 * read again on each call, so a changed variable counts from the next call. The only mutable state
 * is an atomic count of injected activation failures, which tests set and activations use up.
 */
#include "extensions/murre/cluster/runtime_params.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {

namespace {

// The shipped label; a node setting may replace it (every node of a cluster must agree).
constexpr const char* kShippedRuntimeRaftLogKeyLabel = "murre-shared-runtime-raft-log-key-label";
constexpr std::uint64_t kRuntimeKeyFileMaxBytes = 4096;

std::atomic<std::uint64_t> g_injected_activation_failures{0};

// Only trailing line breaks go, so a key saved by an editor as "abc\r\n" equals "abc". Spaces and
// inner line breaks remain part of the key.
void TrimRuntimeKeyLineBreaks(std::string& text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
}

[[noreturn]] void RuntimeKeyFileSizeRefusal() {
    throw InvalidInputException("shared-runtime cluster service Raft log encryption key file must be 1..4096 bytes");
}

// Opened without blocking and read only when it is a regular file: a FIFO would wait for a
// writer, a device would report size 0 or read without end.
std::string ReadRuntimeKeyFileNonBlocking(const std::string& path) {
    // O_NOCTTY keeps a terminal path from becoming the controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of programs started by exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw IOException("failed to read shared-runtime cluster service Raft log encryption key file");
    // Closes the descriptor on every way out, including the throws below.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0)
        throw IOException("failed to read shared-runtime cluster service Raft log encryption key file");
    // The signed size is tested for <= 0 before the cast. 4096 bytes pass and 4097 are refused; a
    // directory opens but is refused here by its kind.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kRuntimeKeyFileMaxBytes)
        RuntimeKeyFileSizeRefusal();
    const auto size = static_cast<std::size_t>(st.st_size);
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes.data() + got, size - got);
        // A signal may interrupt the read before any byte arrives; that is retried. End of file or
        // another error leaves the loop, and the length check below then refuses a file that
        // shrank after fstat, so a partial key is never returned.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < size) throw IOException("failed to read shared-runtime cluster service Raft log encryption key file");
    return bytes;
}

}  // namespace

MurreMultiGroupRuntimeParams MurreBuildSingleGroupRuntimeParamsFromClusterOptions(const MurreClusterOptions& options,
                                                                                  const std::string& log_key) {
    if (!options.enabled) throw InvalidInputException("cannot build Multi-Raft runtime params for a disabled cluster");
    // Raft id 0 stands for "not set" here, as it does for each peer below.
    if (options.node_id.empty() || options.raft_id == 0)
        throw InvalidInputException("cannot build Multi-Raft runtime params without node_id and raft_id");
    if (options.peers.empty()) throw InvalidInputException("cannot build Multi-Raft runtime params without peers");
    if (options.raft_log_dir.empty())
        throw InvalidInputException(
            "shared-runtime murre_cluster_serve requires raft_log_dir; an empty directory would make OS processes "
            "share the current working directory log");
    MurreMultiGroupRuntimeParams params;
    params.local_node_id = options.node_id;
    params.local_raft_id = options.raft_id;
    params.cert_file = options.cert_file;
    params.key_file = options.key_file;
    params.client_ca_file = options.client_ca_file;
    params.raft_log_dir = options.raft_log_dir;
    params.log_encryption_key = log_key;
    params.snapshot_object_prefix = options.snapshot_object_prefix;
    params.snapshot_work_dir = options.snapshot_work_dir;
    params.snapshot_catalog_id = options.snapshot_catalog_id;
    params.snapshot_tenant_id = options.snapshot_tenant_id;
    // These fixed values describe one group fed by replicated entries. They override the struct's
    // defaults, under which live_dml_routing is true and the other two flags are false.
    params.group_count = 1;
    params.cluster_group_id = MurreClusterGroupId(options);
    params.single_group_naming = true;
    params.replicated_entry_apply = true;
    params.live_dml_routing = false;
    params.runtime_tuning = options.runtime_tuning;
    for (const auto& peer : options.peers) {
        const std::string uri_text = peer.uri.CanonicalUri();
        if (peer.raft_id == 0 || peer.node_id.empty() || uri_text.empty())
            throw InvalidInputException(
                "murre_cluster_serve peer cannot be mapped to Multi-Raft without raft_id, node_id, and URI");
        MurreMultiRaftPeer built;
        built.node_id = peer.node_id;
        built.uri = uri_text;
        built.raft_id = peer.raft_id;
        const bool self = peer.node_id == options.node_id;
        // An empty role on the local peer falls back to the node's own role; on another peer it
        // means voter. With options.role "learner" and no peer roles, only the local node becomes
        // a learner.
        built.learner = peer.role.empty() && self ? options.role == "learner" : peer.role == "learner";
        // Membership changes compare priorities exactly and write learners with 0.
        built.priority = built.learner ? 0 : 1;
        if (self) params.local_endpoint = built.uri;
        params.peers.push_back(std::move(built));
    }
    // Each peer's URI was checked to be non-empty, so an empty endpoint here means that no peer
    // carried the local node_id.
    if (params.local_endpoint.empty())
        throw InvalidInputException(
            "cannot build Multi-Raft runtime params because peers do not contain local node_id");
    return params;
}

std::string MurreRaftLogDefaultKeyLabel() {
    const char* set = std::getenv(MURRE_ENV_RAFT_LOG_KEY_LABEL);
    return set && *set ? std::string(set) : std::string(kShippedRuntimeRaftLogKeyLabel);
}

std::string MurreResolveSharedRuntimeLogEncryptionKey(FileSystem& fs, const MurreClusterOptions& options) {
    // Other store kinds get a derived key and ignore both key options. Label "a" and group id "g1"
    // give "a|g1", so changing either one changes the key.
    if (options.raft_log_store != "duckdb_encrypted" && options.raft_log_store != "duckdb_encrypted_shared")
        return MurreRaftLogDefaultKeyLabel() + "|" + MurreClusterGroupId(options);
    // A key given inline wins, and the key file is then not looked at.
    if (!options.raft_log_encryption_key.empty()) {
        std::string key = options.raft_log_encryption_key;
        TrimRuntimeKeyLineBreaks(key);
        if (key.empty())
            throw InvalidInputException("shared-runtime cluster service Raft log encryption key must not be empty");
        return key;
    }
    const std::string& path = options.raft_log_encryption_key_file;
    if (path.empty())
        throw InvalidInputException(
            "shared-runtime cluster service requires raft_log_encryption_key or raft_log_encryption_key_file for "
            "encrypted Raft log store");
    // The engine's file system sees only regular files; anything else that exists is refused
    // by its kind below rather than reported missing.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && !fs.FileExists(path))
        throw InvalidInputException("shared-runtime cluster service Raft log encryption key file does not exist: %s",
                                    path);
    std::string key = ReadRuntimeKeyFileNonBlocking(path);
    TrimRuntimeKeyLineBreaks(key);
    // A file holding just a line break passes the size check with one byte and is caught here,
    // after trimming.
    if (key.empty())
        throw InvalidInputException("shared-runtime cluster service Raft log encryption key file must not be empty");
    return key;
}

std::uint64_t MurreReadEnvUnsignedOption(const char* name, std::uint64_t default_value, std::uint64_t minimum,
                                         std::uint64_t maximum) {
    const char* text = std::getenv(name);
    if (!text || !*text) return default_value;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good value.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // The three tests catch text without digits ("abc"), trailing characters ("64k") and numbers
    // too large for the type.
    if (end == text || *end != '\0' || errno == ERANGE)
        throw InvalidInputException("invalid %s value '%s'", std::string(name), std::string(text));
    if (value < minimum || value > maximum)
        throw InvalidInputException("%s must be between %llu and %llu", std::string(name),
                                    static_cast<unsigned long long>(minimum), static_cast<unsigned long long>(maximum));
    return value;
}

std::uint64_t MurreServeRuntimeActiveGroupCeiling() {
    return MurreReadEnvUnsignedOption(MURRE_ENV_ACTIVE_GROUP_CEILING, 64, 1, 1024);
}

std::uint64_t MurreResolveServeMaxBatchSize(std::uint64_t configured) {
    // A configured 0 is refused even when the variable would replace it, because the parser
    // returns its default without a range check.
    if (configured == 0) throw InvalidInputException("multi-group runtime max_batch_size must be greater than zero");
    return MurreReadEnvUnsignedOption(MURRE_ENV_SERVE_MAX_BATCH_SIZE, configured, 1, 1024);
}

std::uint64_t MurreResolveServeMaxInflightBatches(std::uint64_t configured) {
    if (configured == 0)
        throw InvalidInputException("multi-group runtime max_inflight_batches must be greater than zero");
    return MurreReadEnvUnsignedOption(MURRE_ENV_SERVE_MAX_INFLIGHT_BATCHES, configured, 1, 16);
}

std::uint64_t MurreServeSnapshotDistance() {
    // The minimum is 0, so an explicit "0" is accepted and differs from an unset variable, which
    // gives 5000.
    return MurreReadEnvUnsignedOption(MURRE_ENV_SERVE_SNAPSHOT_DISTANCE, 5000, 0, 100000000);
}

std::uint64_t MurreSetDynamicGroupActivationFailuresForTesting(std::uint64_t count) {
    return g_injected_activation_failures.exchange(count);
}

bool MurreConsumeDynamicGroupActivationFailureForTesting() {
    auto current = g_injected_activation_failures.load();
    // A failed exchange reloads current, so the loop tries again with the fresh count and stops at
    // 0 instead of wrapping. A count of 2 yields true twice, then false, however many threads ask.
    while (current > 0) {
        if (g_injected_activation_failures.compare_exchange_weak(current, current - 1)) return true;
    }
    return false;
}

uint64_t MurreClampProposalTimeoutMs(bool found, bool is_null, uint64_t value) {
    // The value is ignored when the setting is missing or null. A set value is clamped, not
    // refused: 0 becomes 100 and 400000 becomes 300000.
    if (!found || is_null) value = 30000;
    return std::clamp<uint64_t>(value, 100, 300000);
}

uint64_t MurreTypedMutationProposalTimeoutMs(DatabaseInstance& db) {
    Value value;
    auto lookup = db.TryGetCurrentSetting("murre_typed_mutation_proposal_timeout_ms", value);
    // The value is converted only once it is known to exist and not be null; the zeros passed in
    // the other two cases are placeholders.
    if (!lookup) return MurreClampProposalTimeoutMs(false, false, 0);
    if (value.IsNull()) return MurreClampProposalTimeoutMs(true, true, 0);
    return MurreClampProposalTimeoutMs(true, false, value.GetValue<uint64_t>());
}

}  // namespace duckdb
