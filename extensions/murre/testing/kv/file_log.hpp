#pragma once
// A log on disk for servers in separate processes: one append-only file of records, synced
// once per append batch, and the server state beside it, replaced atomically.
//
// A record is u32 length, u32 CRC-32 of the payload, and the payload: the Raft envelope of
// a request whose last log index is the entry's index and which carries the one entry. On
// load a record at index i drops every entry from i on (how write_at's truncation survives
// a restart); a torn or corrupt tail is cut off. A compacted log opens with a record that
// carries no entry and names the last index dropped.
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/unique_fd.hpp"
#include "extensions/murre/raft/types/nuraft.hpp"

namespace murre::kv {

// Every I/O failure throws std::runtime_error; the server then gives up.
class FileLog final : public nuraft::log_store {
   public:
    explicit FileLog(const std::filesystem::path& file);

    std::uint64_t next_slot() const override;
    std::uint64_t start_index() const override;
    nuraft::ptr<nuraft::log_entry> last_entry() const override;
    std::uint64_t append(nuraft::ptr<nuraft::log_entry>& e) override;
    void write_at(std::uint64_t index, nuraft::ptr<nuraft::log_entry>& e) override;
    void end_of_append_batch(std::uint64_t start, std::uint64_t count) override;
    nuraft::ptr<std::vector<nuraft::ptr<nuraft::log_entry>>> log_entries(std::uint64_t start,
                                                                         std::uint64_t end) override;
    nuraft::ptr<nuraft::log_entry> entry_at(std::uint64_t i) override;
    std::uint64_t term_at(std::uint64_t i) override;
    // `count` entries from `index` in the pack codec's form; null when the log does not hold them all.
    nuraft::ptr<nuraft::buffer> pack(std::uint64_t index, std::int32_t count) override;
    // Writes a pack's entries from `index` on (dropping what follows, as write_at does) and syncs.
    // A pack that is cut short, starts elsewhere, fails a record's CRC or would leave a hole is
    // refused (std::runtime_error) before anything is written.
    void apply_pack(std::uint64_t index, nuraft::buffer& pack) override;
    std::uint64_t packs_applied() const;
    bool compact(std::uint64_t last_log_index) override;
    bool flush() override;
    std::uint64_t last_durable_index() override;

   private:
    static std::string record(std::uint64_t index, const nuraft::ptr<nuraft::log_entry>& e);
    void write_record(std::uint64_t index, const nuraft::ptr<nuraft::log_entry>& e);
    void open_for_append();
    void sync();

    const std::filesystem::path file_;
    mutable std::mutex mu_;
    std::uint64_t start_ = 1;  // index of entries_[0]
    qm::UniqueFd fd_;
    std::vector<nuraft::ptr<nuraft::log_entry>> entries_;
    std::uint64_t durable_ = 0;
    std::uint64_t packs_applied_ = 0;
};

// Term and vote in "state", the log in "log", and in "config" the last committed
// configuration; until one is, the configuration given at start.
class FileStateMgr final : public nuraft::state_mgr {
   public:
    // Without `log`, the file log in DIR/log.
    FileStateMgr(std::int32_t id, std::filesystem::path dir, nuraft::ptr<nuraft::cluster_config> config,
                 nuraft::ptr<nuraft::log_store> log = nullptr);
    nuraft::ptr<nuraft::cluster_config> load_config() override;
    void save_config(const nuraft::cluster_config& config) override;
    void save_state(const nuraft::srv_state& s) override;
    nuraft::ptr<nuraft::srv_state> read_state() override;
    nuraft::ptr<nuraft::log_store> load_log_store() override { return log_; }
    std::int32_t server_id() override { return id_; }
    // The process ends: a server that cannot keep its promises must not answer.
    void system_exit(int code) override;

   private:
    std::int32_t id_;
    std::filesystem::path dir_;
    nuraft::ptr<nuraft::cluster_config> config_;
    nuraft::ptr<nuraft::log_store> log_;
};

}  // namespace murre::kv
