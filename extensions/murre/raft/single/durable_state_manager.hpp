#pragma once
// The state manager of one Raft group outside the multi-group runtime: its configuration and
// server state kept durable in the group's log directory, and its log store, picked by the
// `raft_log_store` option. A save reads its own bytes back before storing them, and a save that
// fails is thrown on after its line on standard error: the server stops rather than act on a
// term or vote that is not stored.
#include <memory>
#include <string>
#include <vector>

#include "duckdb/common/file_system.hpp"
#include "extensions/murre/raft/log/group_log_store.hpp"
#include "extensions/murre/raft/log/multiraft_log_engine.hpp"
#include "extensions/murre/raft/single/duckdb_log_store.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"
#include "extensions/murre/wire/murre_cluster_peers.hpp"
#include "extensions/murre/wire/murre_raft_peer_endpoint.hpp"

namespace duckdb {

// One group's log on the node's shared engine, with its snapshot blob in a DuckDB store of its
// own ("shared-duckdb-meta").
class MurreSharedDuckDBLogStore : public nuraft::log_store, public MurreRaftSnapshotBlobStore {
   public:
    MurreSharedDuckDBLogStore(std::shared_ptr<MurreMultiRaftLogEngine> engine,
                              std::shared_ptr<MurreMultiRaftGroupLogStore> group_store,
                              std::shared_ptr<MurreDuckDBLogStore> meta_store, std::string key_id);
    ~MurreSharedDuckDBLogStore() override = default;

    std::uint64_t next_slot() const override { return group_store_->next_slot(); }
    std::uint64_t start_index() const override { return group_store_->start_index(); }
    nuraft::ptr<nuraft::log_entry> last_entry() const override { return group_store_->last_entry(); }
    std::uint64_t append(nuraft::ptr<nuraft::log_entry>& entry) override { return group_store_->append(entry); }
    void write_at(std::uint64_t index, nuraft::ptr<nuraft::log_entry>& entry) override {
        group_store_->write_at(index, entry);
    }
    void end_of_append_batch(std::uint64_t start, std::uint64_t count) override {
        group_store_->end_of_append_batch(start, count);
    }
    nuraft::ptr<std::vector<nuraft::ptr<nuraft::log_entry>>> log_entries(std::uint64_t start,
                                                                         std::uint64_t end) override {
        return group_store_->log_entries(start, end);
    }
    nuraft::ptr<nuraft::log_entry> entry_at(std::uint64_t index) override { return group_store_->entry_at(index); }
    std::uint64_t term_at(std::uint64_t index) override { return group_store_->term_at(index); }
    nuraft::ptr<nuraft::buffer> pack(std::uint64_t index, std::int32_t count) override {
        return group_store_->pack(index, count);
    }
    void apply_pack(std::uint64_t index, nuraft::buffer& pack) override { group_store_->apply_pack(index, pack); }
    bool compact(std::uint64_t last_log_index) override { return group_store_->compact(last_log_index); }
    bool flush() override { return group_store_->flush(); }
    std::uint64_t last_durable_index() override { return group_store_->last_durable_index(); }

    void SaveSnapshotBlob(const std::string& payload) override { meta_store_->SaveSnapshotBlob(payload); }
    bool ReadSnapshotBlob(std::string& payload) override { return meta_store_->ReadSnapshotBlob(payload); }

    const std::shared_ptr<MurreMultiRaftLogEngine>& engine() const { return engine_; }
    const std::shared_ptr<MurreDuckDBLogStore>& meta_store() const { return meta_store_; }
    const std::string& key_id() const { return key_id_; }

   private:
    std::shared_ptr<MurreMultiRaftLogEngine> engine_;
    std::shared_ptr<MurreMultiRaftGroupLogStore> group_store_;
    std::shared_ptr<MurreDuckDBLogStore> meta_store_;
    std::string key_id_;
};

class MurreDurableStateManager : public nuraft::state_mgr {
   public:
    // Opens the backend and loads the stored configuration and state (or stores the initial
    // configuration built from `members`). Every failure throws.
    MurreDurableStateManager(FileSystem& fs, const std::vector<MurreRaftPeerEndpoint>& members,
                             const MurreClusterOptions& options);
    ~MurreDurableStateManager() override = default;

    nuraft::ptr<nuraft::cluster_config> load_config() override { return config_; }
    void save_config(const nuraft::cluster_config& config) override;
    void save_state(const nuraft::srv_state& state) override;
    nuraft::ptr<nuraft::srv_state> read_state() override { return state_; }
    nuraft::ptr<nuraft::log_store> load_log_store() override { return log_store_; }
    std::int32_t server_id() override { return server_id_; }
    // Reports the request on standard error; the server ends itself.
    void system_exit(int exit_code) override;

    const std::string& backend() const { return backend_; }
    bool encrypted() const { return encrypted_; }
    const std::string& log_dir() const { return log_dir_; }
    const std::shared_ptr<MurreDuckDBLogStore>& duckdb_store() const { return duckdb_store_; }
    const std::shared_ptr<MurreSharedDuckDBLogStore>& shared_store() const { return shared_store_; }

   private:
    bool LoadBlob(const std::string& name, const std::string& path, std::string& bytes);
    void SaveBlob(const std::string& name, const std::string& path, const std::string& bytes);
    void RefusePlaintextBlob(const std::string& path);
    MurreDuckDBLogStore* BlobStore() const;
    // Throws on after the report unless `initial`.
    void SaveConfig(const nuraft::cluster_config& config, bool initial);

    FileSystem& fs_;
    std::int32_t server_id_ = 2;
    std::string log_dir_;
    std::string backend_;
    bool encrypted_ = false;
    nuraft::ptr<nuraft::log_store> log_store_;
    std::shared_ptr<MurreDuckDBLogStore> duckdb_store_;
    std::shared_ptr<MurreSharedDuckDBLogStore> shared_store_;
    nuraft::ptr<nuraft::cluster_config> config_;
    nuraft::ptr<nuraft::srv_state> state_;
};

// The key of the encrypted backends: the inline key, else the key file's bytes without
// trailing CR and LF.
std::string MurreResolveDurableRaftLogEncryptionKey(FileSystem& fs, const MurreClusterOptions& options);

// The DuckDB store's key id, else the shared store's, else empty.
std::string MurreDurableStorageEncryptionKeyId(const std::shared_ptr<MurreDuckDBLogStore>& duckdb_store,
                                               const std::shared_ptr<MurreSharedDuckDBLogStore>& shared_store);

}  // namespace duckdb
