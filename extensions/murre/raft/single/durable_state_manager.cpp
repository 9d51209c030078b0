/*
 * Picks the log backend of one Raft group and keeps the group's cluster configuration and server
 * state both in memory and in durable storage. The constructor sets the store pointers first,
 * because BlobStore reads them to choose between checksummed files and the encrypted DuckDB store.
 * After that it loads both blobs through LoadBlob. A save goes the other way: serialize, parse the
 * bytes back, SaveBlob, and only then replace the cached copy that load_config and read_state hand
 * out.
 */
#include "extensions/murre/raft/single/durable_state_manager.hpp"

#include <cstdio>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"

namespace duckdb {

using nuraft::cluster_config;
using nuraft::ptr;
using nuraft::srv_state;

namespace {

// Counts the raw file, line ending included: a 4096-byte key followed by a newline makes 4097
// bytes and is refused.
constexpr std::size_t kMaxKeyFileBytes = 4096;

std::string TextOf(const nuraft::buffer& buffer) {
    return std::string(buffer.view());
}

// DuckDB exceptions can carry their type and extra fields in what(); ErrorData extracts the plain
// message for the log line.
std::string SaveErrorText(const std::exception& e) {
    return ErrorData(e).RawMessage();
}

}  // namespace

MurreSharedDuckDBLogStore::MurreSharedDuckDBLogStore(std::shared_ptr<MurreMultiRaftLogEngine> engine,
                                                     std::shared_ptr<MurreMultiRaftGroupLogStore> group_store,
                                                     std::shared_ptr<MurreDuckDBLogStore> meta_store,
                                                     std::string key_id)
    : engine_(std::move(engine)),
      group_store_(std::move(group_store)),
      meta_store_(std::move(meta_store)),
      key_id_(std::move(key_id)) {}

// An inline key wins, and the key file is then not even looked at. Otherwise the file is read
// whole and its line ending trimmed, so a five-byte file holding "abc" with CR and LF gives "abc".
// CR and LF inside the key stay.
std::string MurreResolveDurableRaftLogEncryptionKey(FileSystem& fs, const MurreClusterOptions& options) {
    if (!options.raft_log_encryption_key.empty())
        return MurreNormalizeLogEncryptionKey(options.raft_log_encryption_key);
    const auto& path = options.raft_log_encryption_key_file;
    if (path.empty()) throw InvalidInputException("DuckDB Raft log encryption key file must not be empty");
    if (!fs.FileExists(path))
        throw InvalidInputException("DuckDB Raft log encryption key file does not exist: %s", path);
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_READ);
    const auto size = fs.GetFileSize(*handle);
    // Tested before the buffer is allocated, so a wrong path to a huge file cannot cause a huge
    // allocation.
    if (size <= 0 || static_cast<std::uint64_t>(size) > kMaxKeyFileBytes)
        throw InvalidInputException("DuckDB Raft log encryption key file must be 1..4096 bytes");
    std::string key(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    // A read may return fewer bytes than asked for, so the loop goes on from `done` until the
    // buffer is full or a read yields nothing.
    while (done < key.size()) {
        const auto n = fs.Read(*handle, key.data() + done, static_cast<int64_t>(key.size() - done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // A file that ended early would leave zero bytes at the tail of `key`; refusing it keeps them
    // from becoming part of the key.
    if (done != key.size()) throw IOException("failed to read DuckDB Raft log encryption key file");
    while (!key.empty() && (key.back() == '\r' || key.back() == '\n')) key.pop_back();
    // Reached by a file made only of line endings, which passes the size test above but leaves no
    // key.
    if (key.empty()) throw InvalidInputException("DuckDB Raft log encryption key file must not be empty");
    return key;
}

std::string MurreDurableStorageEncryptionKeyId(const std::shared_ptr<MurreDuckDBLogStore>& duckdb_store,
                                               const std::shared_ptr<MurreSharedDuckDBLogStore>& shared_store) {
    if (duckdb_store) return duckdb_store->EncryptionKeyId();
    if (shared_store) return shared_store->key_id();
    return {};
}

// The steps depend on their order: the directory must exist before a store opens in it, and the
// store must be set before the first LoadBlob, or an encrypted group would go to the plaintext
// files. An exception at any step leaves no manager behind.
MurreDurableStateManager::MurreDurableStateManager(FileSystem& fs, const std::vector<MurreRaftPeerEndpoint>& members,
                                                   const MurreClusterOptions& options)
    : fs_(fs), log_dir_(options.raft_log_dir), backend_(options.raft_log_store) {
    fs_.CreateDirectoriesRecursive(log_dir_);
    // An unset option means the segmented store; backend_ is rewritten so that backend() reports
    // the name in effect, not an empty string.
    if (backend_.empty() || backend_ == "segmented") {
        backend_ = "segmented";
        log_store_ = MurreMakeDurableSegmentedLogStore(fs_, fs_.JoinPath(log_dir_, "log"));
    } else if (backend_ == "duckdb_encrypted") {
        encrypted_ = true;
        const auto key = MurreResolveDurableRaftLogEncryptionKey(fs_, options);
        duckdb_store_ = std::make_shared<MurreDuckDBLogStore>(fs_, fs_.JoinPath(log_dir_, "duckdb-log"), key);
        log_store_ = duckdb_store_;
    } else if (backend_ == "duckdb_encrypted_shared") {
        // The log goes to an engine that other groups can share, while this group's manager blobs
        // go to the separate meta store. Both are opened with the same key, and its id is kept for
        // MurreDurableStorageEncryptionKeyId.
        encrypted_ = true;
        const auto key = MurreResolveDurableRaftLogEncryptionKey(fs_, options);
        const auto group_id = MurreClusterGroupId(options);
        auto engine = MurreGetOrCreateDuckDBMultiRaftLogEngine(fs_, fs_.JoinPath(log_dir_, "shared-duckdb-log"), key);
        auto group_store = std::make_shared<MurreMultiRaftGroupLogStore>(group_id, engine);
        auto meta_store = std::make_shared<MurreDuckDBLogStore>(fs_, fs_.JoinPath(log_dir_, "shared-duckdb-meta"), key);
        auto shared = std::make_shared<MurreSharedDuckDBLogStore>(engine, std::move(group_store), std::move(meta_store),
                                                                  MurreMultiRaftDuckDBLogEncryptionKeyId(key));
        // shared_store_ and log_store_ are set only after recovery succeeds, so no log is handed
        // out from an engine that could not recover.
        if (!engine->Recover()) throw IOException("shared DuckDB Raft log recovery failed for group %s", group_id);
        shared_store_ = std::move(shared);
        log_store_ = shared_store_;
    } else {
        throw InvalidInputException("unsupported Murre durable Raft log store backend: %s", options.raft_log_store);
    }

    // Built on every start, but used only when no configuration is stored yet. Both log indexes
    // are 0 because no log entry has produced it.
    auto initial = nuraft::cs_new<cluster_config>(0, 0);
    for (const auto& member : members) {
        // The first peer with the member's raft_id decides its role, and a member without such a
        // peer is a voter. With peers 1 "voter" and 2 "learner", member 2 joins as a learner and
        // member 3 as a voter.
        bool learner = false;
        for (const auto& peer : options.peers) {
            if (peer.raft_id != member.raft_id) continue;
            learner = peer.role == "learner";
            break;
        }
        // The node id travels in NuRaft's auxiliary field. Data centre 0 and priority 1 are the
        // same for all members, so priority favours none of them in an election.
        initial->get_servers().push_back(nuraft::cs_new<nuraft::srv_config>(
            static_cast<std::int32_t>(member.raft_id), 0, member.uri, member.node_id, learner, 1));
    }

    std::string bytes;
    // A stored configuration wins over `members`, so a changed member list has no effect on a
    // group that has already saved one.
    if (LoadBlob("raft-config", fs_.JoinPath(log_dir_, "raft-config.bin"), bytes)) {
        auto buffer = nuraft::buffer::from_string(bytes);
        config_ = cluster_config::deserialize(*buffer);
        if (!config_) throw IOException("NuRaft cluster config deserialize returned null");
    } else {
        // Set before the save because SaveConfig with `initial` reports a failure without
        // throwing; load_config then still has a configuration to return.
        config_ = initial;
        SaveConfig(*initial, true);
    }
    bytes.clear();
    // With no stored state, state_ stays null, which NuRaft takes as a server starting afresh.
    if (LoadBlob("raft-state", fs_.JoinPath(log_dir_, "raft-state.bin"), bytes)) {
        auto buffer = nuraft::buffer::from_string(bytes);
        state_ = srv_state::deserialize(*buffer);
        if (!state_) throw IOException("NuRaft server state deserialize returned null");
    }
}

// Null means the segmented backend, whose blobs live in checksummed files. At most one of the two
// stores is set. The pointer is borrowed from the member that owns the store, so it must not
// outlive this manager.
MurreDuckDBLogStore* MurreDurableStateManager::BlobStore() const {
    if (duckdb_store_) return duckdb_store_.get();
    if (shared_store_) return shared_store_->meta_store().get();
    return nullptr;
}

// Keeps an encrypted group from running beside an unencrypted blob. Switching a directory from
// "segmented" to an encrypted backend therefore fails in the constructor while raft-config.bin is
// still there.
void MurreDurableStateManager::RefusePlaintextBlob(const std::string& path) {
    if (fs_.FileExists(path))
        throw IOException("plaintext durable Raft manager blob is not allowed with encrypted DuckDB log store: %s",
                          path);
}

// `name` is the key inside the encrypted store and `path` the file of the segmented backend. With
// an encrypted store the path serves only for the plaintext check. The constructor takes false as
// "nothing stored yet".
bool MurreDurableStateManager::LoadBlob(const std::string& name, const std::string& path, std::string& bytes) {
    auto* store = BlobStore();
    if (!store) return MurreReadChecksummedDurableRecord(fs_, path, bytes);
    RefusePlaintextBlob(path);
    return store->ReadManagerBlob(name, bytes);
}

// The plaintext check is repeated on each save, so a file that appears after startup stops the
// next save as well.
void MurreDurableStateManager::SaveBlob(const std::string& name, const std::string& path, const std::string& bytes) {
    auto* store = BlobStore();
    if (!store) return MurreWriteChecksummedDurableRecord(fs_, path, bytes);
    RefusePlaintextBlob(path);
    store->SaveManagerBlob(name, bytes);
}

// config_ changes only after the bytes are stored, so a failed save leaves the previous
// configuration in use.
void MurreDurableStateManager::SaveConfig(const cluster_config& config, bool initial) {
    try {
        const auto bytes = config.serialize();
        // Parsing the bytes back proves that they can be loaded at the next start, and gives a
        // copy that does not alias the caller's object.
        auto copy = cluster_config::deserialize(*bytes);
        if (!copy) throw InvalidInputException("NuRaft cluster config deserialize returned null");
        SaveBlob("raft-config", fs_.JoinPath(log_dir_, "raft-config.bin"), TextOf(*bytes));
        config_ = std::move(copy);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Murre durable state manager rejected persisted config: %s\n", SaveErrorText(e).c_str());
        if (!initial) throw;
    } catch (...) {
        std::fprintf(stderr, "Murre durable state manager rejected persisted config: unknown exception\n");
        if (!initial) throw;
    }
}

void MurreDurableStateManager::save_config(const cluster_config& config) {
    SaveConfig(config, false);
}

// Follows the same order as SaveConfig, but no failure is tolerated here: a server that forgot its
// vote after a restart could vote twice in one term. state_ keeps its old value when anything
// throws.
void MurreDurableStateManager::save_state(const srv_state& state) {
    try {
        const auto bytes = state.serialize();
        auto copy = srv_state::deserialize(*bytes);
        if (!copy) throw InvalidInputException("NuRaft server state deserialize returned null");
        SaveBlob("raft-state", fs_.JoinPath(log_dir_, "raft-state.bin"), TextOf(*bytes));
        state_ = std::move(copy);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Murre durable state manager rejected persisted state: %s\n", SaveErrorText(e).c_str());
        throw;
    } catch (...) {
        std::fprintf(stderr, "Murre durable state manager rejected persisted state: unknown exception\n");
        throw;
    }
}

void MurreDurableStateManager::system_exit(int exit_code) {
    std::fprintf(stderr, "[murre-raft] NuRaft requested system exit (raft_err code %d) -- process will terminate\n",
                 exit_code);
}

}  // namespace duckdb
