#pragma once
// What a Raft server applies committed entries to, and where its snapshots come from.
#include <cstdint>

#include "extensions/murre/raft/types/buffer.hpp"
#include "extensions/murre/raft/types/cluster_config.hpp"
#include "extensions/murre/raft/types/cmd_result.hpp"
#include "extensions/murre/raft/types/ptr.hpp"
#include "extensions/murre/raft/types/snapshot.hpp"

namespace nuraft {

class state_machine {
   public:
    struct ext_op_params {
        std::uint64_t log_idx;
        ptr<buffer>& data;
    };
    struct adjust_commit_index_params {
        std::uint64_t current_commit_index;
        std::uint64_t expected_commit_index;
    };

    virtual ~state_machine() = default;

    virtual ptr<buffer> commit(std::uint64_t log_idx, buffer& data) = 0;
    virtual ptr<buffer> commit_ext(const ext_op_params& params) { return commit(params.log_idx, *params.data); }
    virtual void commit_config(std::uint64_t /*log_idx*/, ptr<cluster_config>& /*new_conf*/) {}
    virtual ptr<buffer> pre_commit(std::uint64_t /*log_idx*/, buffer& /*data*/) { return nullptr; }
    virtual ptr<buffer> pre_commit_ext(const ext_op_params& params) { return pre_commit(params.log_idx, *params.data); }
    virtual void rollback(std::uint64_t /*log_idx*/, buffer& /*data*/) {}
    virtual void rollback_config(std::uint64_t /*log_idx*/, ptr<cluster_config>& /*conf*/) {}
    virtual void rollback_ext(const ext_op_params& params) { rollback(params.log_idx, *params.data); }
    virtual std::int64_t get_next_batch_size_hint_in_bytes() { return 0; }

    virtual void save_snapshot_data(snapshot& /*s*/, std::uint64_t /*offset*/, buffer& /*data*/) {}
    // Receives object `obj_id` of a logical snapshot; sets `obj_id` to the next one wanted.
    virtual void save_logical_snp_obj(snapshot& /*s*/, std::uint64_t& obj_id, buffer& /*data*/, bool /*is_first_obj*/,
                                      bool /*is_last_obj*/) {
        ++obj_id;
    }
    virtual bool apply_snapshot(snapshot& s) = 0;
    virtual int read_snapshot_data(snapshot& /*s*/, std::uint64_t /*offset*/, buffer& /*data*/) { return 0; }
    // Serves object `obj_id`; returns its size, or -1 when there is no such object.
    virtual int read_logical_snp_obj(snapshot& /*s*/, void*& /*user_snp_ctx*/, std::uint64_t /*obj_id*/,
                                     ptr<buffer>& /*data_out*/, bool& /*is_last_obj*/) {
        return -1;
    }
    virtual void free_user_snp_ctx(void*& /*user_snp_ctx*/) {}
    virtual ptr<snapshot> last_snapshot() = 0;
    virtual std::uint64_t last_commit_index() = 0;
    // `when_done` is called exactly once with (success, error).
    virtual void create_snapshot(snapshot& s, async_result<bool>::handler_type& when_done) = 0;
    virtual bool chk_create_snapshot() { return true; }
    virtual bool allow_leadership_transfer() { return true; }
    virtual std::uint64_t adjust_commit_index(const adjust_commit_index_params& params) {
        return params.expected_commit_index;
    }
};

}  // namespace nuraft
