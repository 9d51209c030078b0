/*
 * Builds a one-node activation whose services are replaced through the factory table, and keeps
 * hold of the fakes so that a test can steer and inspect them. Activating calls the factories,
 * which write to a shared call log and file each adapter and apply target under its group. Tests
 * then reach them by group name or by order of creation. The factories point back at the node, so
 * the node has to outlive every activation made from it.
 */
#pragma once
// An activation over fakes in one process: the scripted consensus adapter, the fake log engine,
// a logging transport and an apply target that takes every command. Every node service goes
// through the factory table.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/runtime/snapshot_executor.hpp"
#include "extensions/murre/testing/runtime/fake_log_engine.hpp"
#include "extensions/murre/testing/runtime/scripted_adapter.hpp"

namespace duckdb::activation_test {

// The raw message of what `fn` threw; empty when it did not throw.
inline std::string ErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        // The what() text of a DuckDB exception can be an encoded form that includes its type;
        // ErrorData unpacks it, so a test can compare the plain message. Something thrown that is
        // not a std::exception passes through.
        return ErrorData(e).RawMessage();
    }
    return "";
}

// Sets a variable for one scope; unset again (or restored) after.
class ScopedEnv {
   public:
    // A null value removes the variable for the scope instead of setting it.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied, because the pointer from getenv may no longer be valid once the
        // environment changes.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

   private:
    std::string name_;
    std::string old_;
    // Tells a variable that was set to an empty text from one that was not set at all; the first
    // is restored, the second removed.
    bool had_ = false;
};

// An ordered record of calls that several threads may add to. Tests compare positions to check
// that one step came before another.
class CallLog {
   public:
    void Add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        // Returns a copy, so the caller can walk it while other threads go on adding.
        return lines_;
    }
    // Position of the first line equal to `line`, -1 when absent.
    int Find(const std::string& line) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i] == line) return static_cast<int>(i);
        return -1;
    }

   private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Sends nothing: it only records when a group's peers are set or cleared, as lines such as
// "peers,c1_0".
class LoggingTransport final : public MurreMultiRaftRuntimeTransport {
   public:
    explicit LoggingTransport(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    void SetGroupPeers(const std::string& g, const std::vector<MurreMultiRaftPeer>&) override {
        log_->Add("peers," + g);
    }
    void ClearGroupPeers(const std::string& g) override { log_->Add("clear," + g); }
    // Heartbeat switches are not recorded, so they never show up between the lines a test
    // compares.
    void SetGroupHeartbeatsActive(const std::string&, bool) override {}

   private:
    std::shared_ptr<CallLog> log_;
};

// Takes each command as applied without looking into it, and keeps the payloads in the order they
// came. The mutex lets a test read while the activation applies.
class AcceptAllApplyTarget final : public MurreMultiRaftApplyTarget {
   public:
    void Open(const MurreMultiRaftApplyTargetRef&) override {}
    void Close() override {}
    void Apply(MurreMultiRaftAppliedCommand& command) override {
        std::lock_guard lock(mutex_);
        // The maximum keeps the reported index from going back if a lower one is applied later.
        applied_ = std::max(applied_, command.log_index);
        // A command applied twice appears twice here, so AppliedCount also exposes repeats.
        payloads_.push_back(command.payload);
    }
    std::uint64_t AppliedIndex() override {
        std::lock_guard lock(mutex_);
        return applied_;
    }
    std::size_t AppliedCount() {
        std::lock_guard lock(mutex_);
        return payloads_.size();
    }
    std::vector<std::string> Payloads() {
        std::lock_guard lock(mutex_);
        return payloads_;
    }

   private:
    std::mutex mutex_;
    std::uint64_t applied_ = 0;
    std::vector<std::string> payloads_;
};

inline std::string TempDir() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/murre_activation_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "";
}

struct Node {
    // A null path gives an in-memory database, so the folder below is not used for it.
    DuckDB db{nullptr};
    std::string dir = TempDir();
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<MurreFakeLogEngine> engine = std::make_shared<MurreFakeLogEngine>();
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<MurreScriptedConsensusAdapter>> adapters;
    std::map<std::string, std::shared_ptr<AcceptAllApplyTarget>> targets;
    // Group names in the order their adapters were made; Target counts along this list, so
    // Target(0) belongs to the first group.
    std::vector<std::string> adapter_order;
    // Set this, like leader, before activating: both are read at the moment an adapter is made,
    // and a later change does not reach existing adapters.
    std::string fail_start_of;  // group whose adapter refuses to start
    std::int64_t leader = 1;

    ~Node() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // Works in `path` instead of its own folder (which goes); `path` is removed with the node.
    void UseDir(const std::string& path) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        dir = path;
    }

    MurreMultiGroupRuntimeParams Params(std::uint32_t groups = 1) {
        MurreMultiGroupRuntimeParams p;
        p.local_node_id = "n1";
        p.local_raft_id = 1;
        p.local_endpoint = "murre://n1:1";
        // The node is its own only peer, so a group has no other member to wait for.
        p.peers = {{"n1", "murre://n1:1", 1, false, 1}};
        p.group_count = groups;
        // The groups' names grow from this: Params(4) leads to c1_0 up to c1_3, while
        // single_group_naming leaves plain c1.
        p.cluster_group_id = "c1";
        p.raft_log_dir = dir;
        p.replicated_entry_apply = true;
        p.live_dml_routing = false;
        return p;
    }

    // Null until the activation has made the group's adapter, so tests check the result before
    // using it.
    std::shared_ptr<MurreScriptedConsensusAdapter> Adapter(const std::string& group) {
        std::lock_guard lock(mutex);
        auto it = adapters.find(group);
        return it == adapters.end() ? nullptr : it->second;
    }
    std::shared_ptr<AcceptAllApplyTarget> Target(std::size_t i) {
        std::lock_guard lock(mutex);
        // A null result means either that i is past the last adapter or that no fake target was
        // filed for that group.
        return i < adapter_order.size() ? targets[adapter_order[i]] : nullptr;
    }

    // A full set of fakes that a test may change before passing it on. The lambdas hold this, and
    // they share the node's log and engine, so a second activation of the same node writes to the
    // same log.
    MurreActivationFactories Factories() {
        MurreActivationFactories f;
        f.transport = [this](const MurreMultiGroupRuntimeParams&) {
            log->Add("transport");
            return std::make_shared<LoggingTransport>(log);
        };
        f.log_engine = [this](FileSystem&, const std::string&, const std::string&) {
            log->Add("log_engine");
            return engine;
        };
        f.consensus_adapter = [this](const std::string& group) {
            log->Add("adapter," + group);
            auto a = std::make_shared<MurreScriptedConsensusAdapter>();
            // The default leader 1 equals local_raft_id in Params, so the node leads its groups
            // unless a test picks another number first.
            a->SetLeader(leader, 1);
            if (group == fail_start_of) a->SetStartFailure("scripted start failure of " + group);
            // Taken only after the adapter is fully set up, so another thread that calls Adapter
            // never gets a half-prepared one.
            std::lock_guard lock(mutex);
            adapters[group] = a;
            adapter_order.push_back(group);
            return a;
        };
        f.snapshot_executor = [this] {
            log->Add("snapshot_executor");
            return std::make_shared<MurreMultiRaftSnapshotExecutor>(1);
        };
        f.replicated_apply_target = [this](const MurreReplicatedApplyTargetRequest&) {
            auto t = std::make_shared<AcceptAllApplyTarget>();
            std::lock_guard lock(mutex);
            // The request is not consulted: the target is filed under the group whose adapter was
            // made last. This holds as long as a group's target is asked for before the next
            // group's adapter is made.
            targets[adapter_order.back()] = t;
            return t;
        };
        f.dml_apply_target = [this](DatabaseInstance&, const std::string&, const MurreMultiRaftApplyTargetRef&,
                                    const std::shared_ptr<MurreShardCatalogCache>&) {
            auto t = std::make_shared<AcceptAllApplyTarget>();
            std::lock_guard lock(mutex);
            targets[adapter_order.back()] = t;
            return t;
        };
        f.admission = [] { return MurreRuntimeAdmission{}; };
        // The line includes the shard key, so a test can see which key was installed, and the
        // prefix tells switching on from switching off.
        f.install_live_dml = [this](bool enabled, const MurreMultiRaftDmlLiveConfig& config) {
            log->Add(std::string(enabled ? "live_dml," : "live_dml_off,") + config.shard_key_column);
        };
        f.clear_live_dml = [this] { log->Add("clear_live_dml"); };
        f.forward_proposal = [](const MurreMultiRaftPeer&, const std::string&, const std::string&, const std::string&,
                                const std::string&, const MurreMultiRaftProposalInput& p, std::uint64_t) {
            MurreMultiRaftProposalResult r;
            // There is no second node to forward to, so a forwarded proposal is refused with a
            // reason that shows up in the test's output.
            r.code = MurreMultiRaftProposalCode::group_stopped;
            r.raft_group_id = p.raft_group_id;
            r.reason = "no forwarder in this test";
            return r;
        };
        // Reports that nothing is stored. Together with the persist function below, which discards
        // what it is given, this means that a second activation on the same folder finds no
        // earlier configuration or state either.
        f.snapshots.read_config = [](FileSystem&, const std::string&, const std::string&, std::string&) {
            return false;
        };
        f.snapshots.persist_config = [](FileSystem&, const std::string&, const std::string&, const std::string&) {};
        f.snapshots.read_state = f.snapshots.read_config;
        f.snapshots.persist_state = f.snapshots.persist_config;
        f.snapshots.read_seeded_snapshot = [](DatabaseInstance&, FileSystem&, const std::string&, const std::string&,
                                              const std::string&, bool, std::uint64_t&, std::uint64_t&,
                                              std::string&) { return false; };
        f.snapshots.prepare_seeded_snapshot =
            [](DatabaseInstance&, FileSystem&, const std::string&, const std::string&, std::uint64_t, std::uint64_t,
               const std::string&,
               const std::string&) -> std::unique_ptr<MurreMultiRaftPreparedSnapshotPersistence> { return nullptr; };
        // Registers for real in the process-wide registry besides logging, so group lookups work
        // and a test can check that they stop working after teardown. Two activations alive at
        // once with the same group names would meet there.
        f.register_group = [this](const std::shared_ptr<MurreMultiRaftRuntimeRegistry>& r, const std::string& g) {
            log->Add("register," + g);
            MurreRegisterMultiRaftRuntimeRegistry(r, g);
        };
        f.unregister_group = [this](const MurreMultiRaftRuntimeRegistry* r, const std::string& g) {
            log->Add("unregister," + g);
            MurreUnregisterMultiRaftRuntimeRegistry(r, g);
        };
        // Off by default, so that no scheduler thread runs unless a test asks for it.
        f.start_runtime_scheduler = false;
        return f;
    }

    std::shared_ptr<MurreMultiGroupRuntimeActivation> Activate(const MurreMultiGroupRuntimeParams& p,
                                                               MurreActivationFactories f,
                                                               MurreMultiGroupRuntimeActivation::Callback k = {}) {
        // The activation runs on the node's own database and its file system; the parameters are
        // only read, while the factories and the callback are moved in.
        auto& instance = *db.instance;
        return MurreMultiGroupRuntimeActivation::Activate(instance, instance.GetFileSystem(), p, std::move(k),
                                                          std::move(f));
    }
    std::shared_ptr<MurreMultiGroupRuntimeActivation> Activate(const MurreMultiGroupRuntimeParams& p) {
        return Activate(p, Factories());
    }
    // One group, its runtime scheduler on a thread of its own, no replicated entries applied.
    std::shared_ptr<MurreMultiGroupRuntimeActivation> ActivateWithItsScheduler() {
        auto f = Factories();
        f.start_runtime_scheduler = true;
        auto p = Params(1);
        p.replicated_entry_apply = false;
        return Activate(p, std::move(f));
    }
    // One group named "c1" applying into the node's database through the real apply target.
    std::shared_ptr<MurreMultiGroupRuntimeActivation> ActivateOnTheRealApplyTarget() {
        auto f = Factories();
        // Only this factory is replaced; consensus, log and transport stay fake. The real target
        // is not filed in targets, so tests check its work by querying the tables and not through
        // Target.
        f.replicated_apply_target = MurreDefaultActivationFactories().replicated_apply_target;
        auto p = Params(1);
        p.single_group_naming = true;
        return Activate(p, std::move(f));
    }
};

}  // namespace duckdb::activation_test
