/*
 * Carries the fields of a Raft exchange as plain values: a common header with term, type, source
 * and destination, extended by a request with log positions and entries, and by a response with a
 * verdict that can be filled in after construction. The header has no setters, so its values are
 * given when the message is built. Nothing here locks, and entries and buffers are held by shared
 * pointer, so a copied message shares them with the first.
 */
#pragma once
// Raft RPC messages: the request and response of every exchange between servers, and the
// exception an RPC client hands its completion handler when no response came.
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "extensions/murre/raft/types/cmd_result.hpp"
#include "extensions/murre/raft/types/log_entry.hpp"
#include "extensions/murre/raft/types/ptr.hpp"

namespace nuraft {

// Parity does not tell the direction: requests are odd up to client_request = 5, which has no
// response value of its own, and even from add_server_request = 6 on. Compare with the named
// values instead.
enum class msg_type : std::uint8_t {
    request_vote_request = 1,
    request_vote_response = 2,
    append_entries_request = 3,
    append_entries_response = 4,
    client_request = 5,
    add_server_request = 6,
    add_server_response = 7,
    remove_server_request = 8,
    remove_server_response = 9,
    sync_log_request = 10,
    sync_log_response = 11,
    join_cluster_request = 12,
    join_cluster_response = 13,
    leave_cluster_request = 14,
    leave_cluster_response = 15,
    install_snapshot_request = 16,
    install_snapshot_response = 17,
    ping_request = 18,
    ping_response = 19,
    pre_vote_request = 20,
    pre_vote_response = 21,
    other_request = 22,
    other_response = 23,
    priority_change_request = 24,
    priority_change_response = 25,
    reconnect_request = 26,
    reconnect_response = 27,
    custom_notification_request = 28,
    custom_notification_response = 29,
};

class msg_base {
   public:
    msg_base(std::uint64_t term, msg_type type, std::int32_t src, std::int32_t dst)
        : term_(term), type_(type), src_(src), dst_(dst) {}
    virtual ~msg_base() = default;

    std::uint64_t get_term() const { return term_; }
    msg_type get_type() const { return type_; }
    std::int32_t get_src() const { return src_; }
    std::int32_t get_dst() const { return dst_; }

   private:
    std::uint64_t term_;
    msg_type type_;
    std::int32_t src_;
    std::int32_t dst_;
};

class req_msg : public msg_base {
   public:
    req_msg(std::uint64_t term, msg_type type, std::int32_t src, std::int32_t dst, std::uint64_t last_log_term,
            std::uint64_t last_log_idx, std::uint64_t commit_idx)
        : msg_base(term, type, src, dst),
          last_log_term_(last_log_term),
          last_log_idx_(last_log_idx),
          commit_idx_(commit_idx) {}

    std::uint64_t get_last_log_term() const { return last_log_term_; }
    std::uint64_t get_last_log_idx() const { return last_log_idx_; }
    std::uint64_t get_commit_idx() const { return commit_idx_; }
    // The constructor takes no entries; they are added through this reference afterwards.
    std::vector<ptr<log_entry>>& log_entries() { return entries_; }
    const std::vector<ptr<log_entry>>& log_entries() const { return entries_; }

   private:
    std::uint64_t last_log_term_;
    std::uint64_t last_log_idx_;
    std::uint64_t commit_idx_;
    std::vector<ptr<log_entry>> entries_;
};

class resp_msg : public msg_base {
   public:
    resp_msg(std::uint64_t term, msg_type type, std::int32_t src, std::int32_t dst, std::uint64_t next_idx = 0,
             bool accepted = false)
        : msg_base(term, type, src, dst), next_idx_(next_idx), accepted_(accepted) {}

    std::uint64_t get_next_idx() const { return next_idx_; }
    bool get_accepted() const { return accepted_; }
    // Sets both fields together, so that an acceptance comes with its index. A response built with
    // the defaults is a refusal with index 0; accept(8) makes it an acceptance with index 8, and
    // no method turns it back.
    void accept(std::uint64_t next_idx) {
        next_idx_ = next_idx;
        accepted_ = true;
    }
    std::int64_t get_next_batch_size_hint_in_bytes() const { return next_batch_size_hint_; }
    void set_next_batch_size_hint_in_bytes(std::int64_t bytes) { next_batch_size_hint_ = bytes; }
    // Independent of accepted_: a refusal still reports OK until another code is set.
    cmd_result_code get_result_code() const { return result_code_; }
    void set_result_code(cmd_result_code code) { result_code_ = code; }
    // Null until set_ctx() supplies a buffer. The reference is valid only while the message lives;
    // copy the pointer to keep the buffer longer.
    const ptr<buffer>& get_ctx() const { return ctx_; }
    void set_ctx(ptr<buffer> ctx) { ctx_ = std::move(ctx); }

   private:
    std::uint64_t next_idx_;
    bool accepted_;
    std::int64_t next_batch_size_hint_ = 0;
    cmd_result_code result_code_ = OK;
    ptr<buffer> ctx_;
};

// Shares ownership of the request along with the error text, so a completion handler can still see
// which request failed after the sender has let go of it.
class rpc_exception : public std::exception {
   public:
    rpc_exception(std::string message, ptr<req_msg> request) : message_(std::move(message)), req_(std::move(request)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    ptr<req_msg> req() const { return req_; }

   private:
    std::string message_;
    ptr<req_msg> req_;
};

}  // namespace nuraft
