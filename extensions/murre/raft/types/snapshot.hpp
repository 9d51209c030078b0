#pragma once
// Snapshot descriptors and the snapshot transfer request.
//
// Byte forms (little-endian; a block is a u32 length and that many bytes):
//   snapshot:          u8 version = 1, u8 type, u64 last_log_idx, u64 last_log_term, u64 size,
//                      block holding the cluster_config form (length 0: no configuration)
//   snapshot_sync_req: u8 version = 1, block holding the snapshot form, u64 object id,
//                      u8 done (0 or 1), block holding the data
// deserialize gives null for any other input, an unknown type included.
#include <cstdint>

#include "extensions/murre/raft/types/buffer.hpp"
#include "extensions/murre/raft/types/cluster_config.hpp"
#include "extensions/murre/raft/types/ptr.hpp"

namespace nuraft {

class snapshot {
   public:
    enum type : std::uint8_t {
        raw_binary = 1,
        logical_object = 2,
    };
    static constexpr std::uint8_t format_version = 1;

    snapshot(std::uint64_t last_log_idx, std::uint64_t last_log_term, ptr<cluster_config> last_config,
             std::uint64_t size = 0, type t = raw_binary)
        : last_log_idx_(last_log_idx),
          last_log_term_(last_log_term),
          size_(size),
          last_config_(std::move(last_config)),
          type_(t) {}

    std::uint64_t get_last_log_idx() const { return last_log_idx_; }
    std::uint64_t get_last_log_term() const { return last_log_term_; }
    std::uint64_t size() const { return size_; }
    void set_size(std::uint64_t s) { size_ = s; }
    const ptr<cluster_config>& get_last_config() const { return last_config_; }
    type get_type() const { return type_; }
    void set_type(type t) { type_ = t; }

    ptr<buffer> serialize() const;
    static ptr<snapshot> deserialize(const buffer& buf);

   private:
    std::uint64_t last_log_idx_;
    std::uint64_t last_log_term_;
    std::uint64_t size_;
    ptr<cluster_config> last_config_;
    type type_;
};

class snapshot_sync_req {
   public:
    static constexpr std::uint8_t format_version = 1;

    snapshot_sync_req(ptr<snapshot> snp, std::uint64_t obj_id, ptr<buffer> data, bool done)
        : snapshot_(std::move(snp)), obj_id_(obj_id), data_(std::move(data)), done_(done) {}

    snapshot& get_snapshot() const { return *snapshot_; }
    const ptr<snapshot>& get_snapshot_ptr() const { return snapshot_; }
    std::uint64_t get_obj_id() const { return obj_id_; }
    buffer& get_data() const { return *data_; }
    const ptr<buffer>& get_data_ptr() const { return data_; }
    bool is_done() const { return done_; }

    // Throws std::invalid_argument without a snapshot or data.
    ptr<buffer> serialize() const;
    static ptr<snapshot_sync_req> deserialize(const buffer& buf);

   private:
    ptr<snapshot> snapshot_;
    std::uint64_t obj_id_;
    ptr<buffer> data_;
    bool done_;
};

}  // namespace nuraft
