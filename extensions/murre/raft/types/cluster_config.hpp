#pragma once
// Cluster membership: one srv_config per server and the configuration that lists them.
//
// Byte forms (little-endian; a string is a u32 length and the raw bytes):
//   srv_config:     i32 id, i32 dc_id, string endpoint, string aux,
//                   u8 flags (bit 0 learner, bit 1 new joiner), i32 priority
//   cluster_config: u8 version = 1, u64 log_idx, u64 prev_log_idx, string user_ctx,
//                   u32 server count, that many srv_config forms; nothing after them
// deserialize reads the whole buffer from its start and gives null for anything else: a
// truncated or overlong form, a length beyond the bytes left, another version, more than
// 1,024 servers, a server id of 0 or below, or one id twice.
#include <cstdint>
#include <string>
#include <vector>

#include "extensions/murre/raft/types/buffer.hpp"
#include "extensions/murre/raft/types/ptr.hpp"

namespace nuraft {

class srv_config {
   public:
    static constexpr std::uint8_t flag_learner = 1;
    static constexpr std::uint8_t flag_new_joiner = 2;

    srv_config(std::int32_t id, std::string endpoint) : srv_config(id, 0, std::move(endpoint), "", false) {}
    srv_config(std::int32_t id, std::int32_t dc_id, std::string endpoint, std::string aux, bool learner,
               std::int32_t priority = 1)
        : id_(id),
          dc_id_(dc_id),
          endpoint_(std::move(endpoint)),
          aux_(std::move(aux)),
          learner_(learner),
          priority_(priority) {}

    std::int32_t get_id() const { return id_; }
    std::int32_t get_dc_id() const { return dc_id_; }
    const std::string& get_endpoint() const { return endpoint_; }
    const std::string& get_aux() const { return aux_; }
    bool is_learner() const { return learner_; }
    void set_learner(bool v) { learner_ = v; }
    bool is_new_joiner() const { return new_joiner_; }
    void set_new_joiner(bool v) { new_joiner_ = v; }
    std::int32_t get_priority() const { return priority_; }
    void set_priority(std::int32_t p) { priority_ = p; }

    std::size_t serialized_size() const;
    void serialize_to(buffer_serializer& out) const;
    ptr<buffer> serialize() const;
    // Throws std::overflow_error "not enough space" on a truncated form.
    static ptr<srv_config> read_from(buffer_serializer& in);
    static ptr<srv_config> deserialize(const buffer& buf);

   private:
    std::int32_t id_;
    std::int32_t dc_id_;
    std::string endpoint_;
    std::string aux_;
    bool learner_;
    bool new_joiner_ = false;
    std::int32_t priority_;
};

class cluster_config {
   public:
    static constexpr std::uint8_t format_version = 1;
    static constexpr std::size_t max_servers = 1024;

    explicit cluster_config(std::uint64_t log_idx = 0, std::uint64_t prev_log_idx = 0)
        : log_idx_(log_idx), prev_log_idx_(prev_log_idx) {}

    std::uint64_t get_log_idx() const { return log_idx_; }
    // The index it replaces becomes the previous log index.
    void set_log_idx(std::uint64_t idx) {
        prev_log_idx_ = log_idx_;
        log_idx_ = idx;
    }
    std::uint64_t get_prev_log_idx() const { return prev_log_idx_; }
    std::vector<ptr<srv_config>>& get_servers() { return servers_; }
    const std::vector<ptr<srv_config>>& get_servers() const { return servers_; }
    // Null when no server has the id.
    ptr<srv_config> get_server(std::int32_t id) const;
    const std::string& get_user_ctx() const { return user_ctx_; }
    void set_user_ctx(std::string ctx) { user_ctx_ = std::move(ctx); }

    ptr<buffer> serialize() const;
    static ptr<cluster_config> deserialize(const buffer& buf);

   private:
    std::uint64_t log_idx_;
    std::uint64_t prev_log_idx_;
    std::string user_ctx_;
    std::vector<ptr<srv_config>> servers_;
};

}  // namespace nuraft
