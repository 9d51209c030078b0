#pragma once
// Everything a Raft server is built from: its collaborators, its parameters, the event
// callback and the start-up options.
#include <cstdint>
#include <functional>

#include "extensions/murre/raft/types/delayed_task.hpp"
#include "extensions/murre/raft/types/logger.hpp"
#include "extensions/murre/raft/types/ptr.hpp"
#include "extensions/murre/raft/types/raft_params.hpp"
#include "extensions/murre/raft/types/rpc.hpp"
#include "extensions/murre/raft/types/state_machine.hpp"
#include "extensions/murre/raft/types/state_mgr.hpp"

namespace nuraft {

// Events a server reports to its owner.
class cb_func {
   public:
    enum Type : std::int32_t {
        BecomeLeader = 1,
        BecomeFollower = 2,
        NewConfig = 3,  // a configuration entry committed
    };
    enum ReturnCode : std::int32_t {
        Ok = 0,
        ReturnNull = -1,
    };
    struct Param {
        std::int32_t myId = -1;
        std::int32_t leaderId = -1;
        std::int32_t peerId = -1;
        void* ctx = nullptr;
    };
    using func_type = std::function<ReturnCode(Type, Param*)>;

    cb_func() = default;
    explicit cb_func(func_type f) : func_(std::move(f)) {}

    // Ok when no callback is installed.
    ReturnCode call(Type type, Param* param) const { return func_ ? func_(type, param) : Ok; }

   private:
    func_type func_;
};

// Time as a server sees it: a monotonic clock for timeouts and leases, and wall-clock time
// for timestamps. Both in microseconds.
class raft_clock {
   public:
    virtual ~raft_clock() = default;
    virtual std::uint64_t monotonic_us() = 0;
    virtual std::uint64_t wall_us() = 0;
};

// The server's source of randomness (election timeouts).
class random_source {
   public:
    virtual ~random_source() = default;
    virtual std::uint64_t next_u64() = 0;
};

// Runs work later, in order; commit/apply and RPC completions go through one each.
class task_executor {
   public:
    virtual ~task_executor() = default;
    virtual void post(std::function<void()> task) = 0;
};

struct init_options {
    bool skip_initial_election_timeout = false;
    cb_func::func_type raft_callback;
    bool start_server_in_constructor = false;
    // Keeps the election timeout bounds exactly as given.
    bool test_mode_flag = false;
};

class context {
   public:
    context(ptr<state_mgr> mgr, ptr<state_machine> machine, ptr<rpc_listener> listener, ptr<logger> log,
            ptr<rpc_client_factory> client_factory, ptr<delayed_task_scheduler> scheduler, const raft_params& params)
        : state_mgr_(std::move(mgr)),
          state_machine_(std::move(machine)),
          rpc_listener_(std::move(listener)),
          logger_(std::move(log)),
          rpc_cli_factory_(std::move(client_factory)),
          scheduler_(std::move(scheduler)),
          params_(cs_new<raft_params>(params)) {}

    context(const context&) = delete;
    context& operator=(const context&) = delete;

    void set_cb_func(cb_func::func_type f) { cb_func_ = cb_func(std::move(f)); }
    const cb_func& get_cb_func() const { return cb_func_; }
    ptr<raft_params> get_params() const { return params_; }
    void set_params(const raft_params& p) { params_ = cs_new<raft_params>(p); }

    ptr<state_mgr> state_mgr_;
    ptr<state_machine> state_machine_;
    ptr<rpc_listener> rpc_listener_;
    ptr<logger> logger_;
    ptr<rpc_client_factory> rpc_cli_factory_;
    ptr<delayed_task_scheduler> scheduler_;
    // Left empty, the server uses the system clock, its own random source and its own threads;
    // a simulation sets all four so that one seed decides everything.
    ptr<raft_clock> clock_;
    ptr<random_source> random_;
    ptr<task_executor> commit_executor_;
    ptr<task_executor> rpc_executor_;
    // Left empty, appends are made durable where they are written, under the server lock.
    // Given, that flush runs here instead, outside the lock, so that appends, replication and
    // answers go on while it lasts: the store reports the result through notify_log_durable, and
    // no node commits or applies past its own durable log end.
    ptr<task_executor> durability_executor_;

   private:
    ptr<raft_params> params_;
    cb_func cb_func_;
};

}  // namespace nuraft
