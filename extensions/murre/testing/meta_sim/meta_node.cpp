/*
 * Applies a node's simulated Raft log to a metadata state machine over a private database, and
 * turns client puts into log entries. A put goes from client_request through append_entries into
 * the log; once committed, it comes back to the machine wrapper, which records its hash in the
 * run's ledger, applies it and reports the result to the simulator. Snapshots go to the node's
 * disk and are loaded back while the wrapper is constructed, before the Raft server exists.
 * Callbacks hold a weak token that stop() lets expire, so late ones touch nothing.
 */
#include "extensions/murre/testing/meta_sim/meta_node.hpp"

#include <charconv>
#include <cstring>
#include <set>
#include <unordered_map>

#include "duckdb.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/testing/meta_sim/meta_trace.hpp"
#include "extensions/murre/testing/sim/kv_payload.hpp"
#include "extensions/murre/testing/sim/raft_server_node.hpp"
#include "extensions/murre/testing/sim/random.hpp"

namespace murre::sim {

namespace {

using nuraft::buffer;
using nuraft::ptr;

constexpr const char* kSnapshotFile = "meta-snapshot";

std::string PayloadOf(buffer& data) {
    return std::string(reinterpret_cast<const char*>(data.data_begin()), data.size());
}

// The metadata state machine behind the node's fault switches. It tells the run's ledger what
// Raft handed it, fills the indexes the core keeps to itself (its own control entries) with
// empty commits so that the machine's payload history stays whole, and keeps the machine's
// snapshot durable on the node's disk before the core may compact its log.
class MetaMachine final : public nuraft::state_machine {
   public:
    // The stream that picks dropped commits is drawn from the node's own only under that switch.
    explicit MetaMachine(SimNodeEnv& env)
        : env_(env), drops_(env.bug == "skip-apply" ? env.context->random_->next_u64() : 0) {
        duckdb::DBConfig config;
        config.SetOptionByName("threads", duckdb::Value::BIGINT(1));
        database_ = std::make_unique<duckdb::DuckDB>(nullptr, &config);
        machine_ = std::make_unique<duckdb::MurreMemoryStateMachine>(*database_->instance, "", nullptr);
        restore();
    }

    ptr<buffer> commit(std::uint64_t idx, buffer& data) override {
        const std::string payload = PayloadOf(data);
        const std::uint64_t hash = MetaPayloadHash(payload);
        // The ledger learns of the entry before the drop is decided, so a dropped commit still
        // counts as committed and its absent row can be noticed.
        CurrentMetaRunLedger().record(idx, hash);
        fill_to(idx - 1);
        // Advanced for a dropped entry too; otherwise the next fill_to would cover the hole with
        // an empty commit at this index.
        given_ = idx;
        ptr<buffer> ret;
        if (!(env_.bug == "skip-apply" && drops_.below(97) == 0)) {
            ret = machine_->commit(idx, data);
            learn(hash);
        }
        note(idx, env_.raft_log->term_at(idx));
        return ret;
    }
    void commit_config(std::uint64_t idx, ptr<nuraft::cluster_config>& conf) override {
        CurrentMetaRunLedger().record(idx, 0);
        fill_to(idx - 1);
        given_ = idx;
        machine_->commit_config(idx, conf);
        note(idx, env_.raft_log->term_at(idx));
    }
    ptr<nuraft::snapshot> last_snapshot() override { return snapshot_; }
    std::uint64_t last_commit_index() override { return machine_->last_commit_index(); }

    void create_snapshot(nuraft::snapshot& s, nuraft::async_result<bool>::handler_type& done) override {
        fill_to(s.get_last_log_idx());
        bool made = false;
        // The handler writes to a local by reference, so the machine has to call it before
        // create_snapshot returns. A reported failure, or no call at all, leaves made false.
        nuraft::async_result<bool>::handler_type captured = [&](bool& ok, ptr<std::exception>&) { made = ok; };
        machine_->create_snapshot(s, captured);
        std::string artifact;
        if (made) {
            try {
                std::uint64_t objects = 0;
                duckdb::MurreCopyLogicalSnapshot(*machine_, nullptr, s, artifact, objects);
            } catch (const std::exception&) {
                made = false;
            }
        }
        if (!made) {
            bool ok = false;
            ptr<std::exception> err;
            return done(ok, err);
        }
        // The descriptor travels to followers: it announces the artifact's size.
        s.set_size(artifact.size());
        auto kept = nuraft::cs_new<nuraft::snapshot>(s);
        env_.disk.replace(kSnapshotFile, snapshot_file(*kept, artifact));
        std::weak_ptr<bool> alive = alive_;
        // Both snapshot_ and done wait for the sync: answering earlier would let the core compact
        // log entries that a crash could then make unrecoverable. The token is checked before the
        // captured this is used.
        env_.disk.request_sync(kSnapshotFile, [this, alive, kept, done] {
            if (alive.expired()) return;
            snapshot_ = kept;
            bool ok = true;
            ptr<std::exception> err;
            done(ok, err);
        });
    }
    int read_logical_snp_obj(nuraft::snapshot& s, void*& ctx, std::uint64_t obj, ptr<buffer>& out,
                             bool& last) override {
        return machine_->read_logical_snp_obj(s, ctx, obj, out, last);
    }
    void save_logical_snp_obj(nuraft::snapshot& s, std::uint64_t& obj, buffer& data, bool first, bool last) override {
        // The count restarts with a transfer's first object, so an abandoned transfer adds nothing
        // to the next. A snapshot sent in three parts leaves 3 here for apply_snapshot to report.
        if (first) receiving_objects_ = 0;
        ++receiving_objects_;
        machine_->save_logical_snp_obj(s, obj, data, first, last);
    }
    // Installs in the machine, then copies the installed state back out so that a restart can load
    // it from this node's own disk. With install-noop the machine stays where it was, yet the
    // ledger, given_ and the reported index move on, with a digest of the older state.
    bool apply_snapshot(nuraft::snapshot& s) override {
        const std::uint64_t idx = s.get_last_log_idx();
        if (env_.bug != "install-noop") {
            if (!machine_->apply_snapshot(s)) return false;
            std::string artifact;
            std::uint64_t objects = 0;
            try {
                duckdb::MurreCopyLogicalSnapshot(*machine_, nullptr, s, artifact, objects);
            } catch (const std::exception&) {
                return false;
            }
            snapshot_ = nuraft::cs_new<nuraft::snapshot>(s);
            env_.disk.replace(kSnapshotFile, snapshot_file(*snapshot_, artifact));
            env_.disk.sync(kSnapshotFile);
            // The creates inside the snapshot did not pass through commit(), so their keys are
            // gathered from the machine's payload history.
            learn_history();
        }
        auto& ledger = CurrentMetaRunLedger();
        ledger.installs++;
        ledger.max_install_objects = std::max(ledger.max_install_objects, receiving_objects_);
        given_ = idx;
        note(idx, s.get_last_log_term());
        return true;
    }

    // Replacing the pointer releases the old token, and the weak pointers in pending callbacks
    // expire; the stored bool itself is not read.
    void stop() { alive_ = std::make_shared<bool>(false); }

    SimNodeProbe::Applied applied() const {
        std::lock_guard lock(machine_->mutex);
        return {machine_->applied_index, applied_term_, machine_->committed_hash};
    }
    bool knows_schema(const std::string& key) const { return schemas_.count(key) != 0; }
    bool knows_table(const std::string& key) const { return tables_.count(key) != 0; }
    duckdb::MurreMemoryStateMachine& machine() const { return *machine_; }
    duckdb::DatabaseInstance& database() const { return *database_->instance; }

   private:
    // The descriptor's binary form behind its u32 length, then the artifact.
    static std::string snapshot_file(const nuraft::snapshot& s, const std::string& artifact) {
        // A 100-byte descriptor and a 5000-byte artifact give 5104 bytes, with the artifact
        // starting at offset 104. The length is in the host's byte order, and restore() reads it
        // the same way.
        const std::string form(s.serialize()->view());
        std::string out(4, '\0');
        const auto len = static_cast<std::uint32_t>(form.size());
        std::memcpy(out.data(), &len, 4);
        return out + form + artifact;
    }

    // A restarted node's machine is fresh: the durable snapshot goes into it object by object.
    void restore() {
        // Each early return in this method leaves given_ at 0 and snapshot_ null, as on a node
        // that has no snapshot.
        if (!env_.disk.exists(kSnapshotFile)) return;
        const std::string& bytes = env_.disk.read(kSnapshotFile);
        std::uint32_t len = 0;
        if (bytes.size() < 4) return;
        std::memcpy(&len, bytes.data(), 4);
        if (bytes.size() - 4 < len) return;
        auto snp = nuraft::snapshot::deserialize(*buffer::from_string(bytes.substr(4, len)));
        if (!snp) return;
        const std::string artifact = bytes.substr(4 + len);
        std::uint64_t obj = 0;
        // An artifact of two full objects and one more byte goes in as three parts, the last of
        // one byte. obj is passed by reference and left to the machine to advance. Calling the
        // machine directly keeps these parts out of receiving_objects_.
        for (std::size_t at = 0; at < artifact.size(); at += duckdb::kMurreLogicalSnapshotObjectBytes) {
            const std::size_t size = std::min(duckdb::kMurreLogicalSnapshotObjectBytes, artifact.size() - at);
            auto part = buffer::from_string(artifact.substr(at, size));
            machine_->save_logical_snp_obj(*snp, obj, *part, at == 0, at + size == artifact.size());
        }
        if (!machine_->apply_snapshot(*snp)) return;
        snapshot_ = snp;
        given_ = snp->get_last_log_idx();
        applied_term_ = snp->get_last_log_term();
        learn_history();
    }

    // With given_ at 4 and upto 6, indexes 5 and 6 get a null configuration; when upto is not
    // above given_, nothing happens. Recording 0 cannot erase a hash that another node already put
    // in the ledger.
    void fill_to(std::uint64_t upto) {
        for (std::uint64_t i = given_ + 1; i <= upto; ++i) {
            CurrentMetaRunLedger().record(i, 0);
            ptr<nuraft::cluster_config> none;
            machine_->commit_config(i, none);
        }
        given_ = std::max(given_, upto);
    }
    void learn(std::uint64_t hash) {
        const MetaEntryMeaning* m = FindMetaEntryMeaning(hash);
        if (!m) return;
        if (m->kind == MetaEntryMeaning::schema) schemas_.insert(m->schema_key);
        if (m->kind == MetaEntryMeaning::table) tables_.insert(m->table_key);
    }
    void learn_history() {
        std::vector<std::string> history;
        {
            std::lock_guard lock(machine_->mutex);
            history = machine_->payload_history;
        }
        for (const auto& p : history) learn(MetaPayloadHash(p));
    }
    // Call after the machine has taken the index: the digest is read here and is reported as the
    // state at idx.
    void note(std::uint64_t idx, std::uint64_t term) {
        applied_term_ = term;
        std::uint64_t digest = 0;
        {
            std::lock_guard lock(machine_->mutex);
            digest = machine_->committed_hash;
        }
        env_.note_applied(idx, term, digest);
    }

    SimNodeEnv& env_;
    std::unique_ptr<duckdb::DuckDB> database_;
    std::unique_ptr<duckdb::MurreMemoryStateMachine> machine_;
    ptr<nuraft::snapshot> snapshot_;
    std::uint64_t given_ = 0;  // the last index the core handed over, applied or not
    std::uint64_t applied_term_ = 0;
    std::uint64_t receiving_objects_ = 0;
    Random drops_;  // skip-apply: one commit in 97 is dropped
    // Keys as EncodeMetaTraceEntry builds them, such as "gsm1|mtrace_sm_1_g1_t1" for a schema,
    // with "|tbl_1" added for a table.
    std::set<std::string> schemas_, tables_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class MetaNode final : public RaftServerNode, public MetaNodeView {
   public:
    explicit MetaNode(SimNodeEnv& env) : RaftServerNode(env), machine_(std::make_shared<MetaMachine>(env_)) {
        env_.context->state_machine_ = machine_;
        server_ = std::make_shared<nuraft::raft_server>(env_.context);
    }

    Applied applied() const override { return machine_->applied(); }

    void stop() override {
        // Pending clients get no reply from a stopped node. The tokens expire and the log's
        // durability callback is removed before shutdown, so results completed during it find
        // nothing to act on.
        waiting_.clear();
        alive_ = std::make_shared<bool>(false);
        machine_->stop();
        env_.raft_log->on_durable(nullptr);
        server_->shutdown();
    }

    void client_request(const ClientOp& op, std::function<void(const ClientReply&)> done) override {
        if (!server_->is_leader() || op.kind != ClientOp::put)
            return done(ClientReply{false, std::nullopt, server_->get_leader()});
        const MetaTraceEntry entry = trace_entry(op);
        const MetaEncoded encoded = EncodeMetaTraceEntry(entry);
        // Creates asked for in an earlier term may have been lost with the change of leader, so a
        // new term forgets them and only what the machine has applied still counts.
        if (server_->get_term() != asked_term_) {
            asked_term_ = server_->get_term();
            asked_.clear();
        }
        std::vector<ptr<buffer>> batch;
        // A table is created before its first row, once as far as this leader knows; a create
        // that another leader's term also carries is the same request and applies once.
        if (!machine_->knows_schema(encoded.schema_key) && asked_.insert(encoded.schema_key).second)
            batch.push_back(buffer::from_string(encoded.schema));
        // The order inside the batch matters: the table's create follows its schema's, and the
        // append comes after both.
        if (!machine_->knows_table(encoded.table_key) && asked_.insert(encoded.table_key).second)
            batch.push_back(buffer::from_string(encoded.table));
        batch.push_back(buffer::from_string(encoded.append));
        // A client that retries sends the same request again.
        if (op.id % 5 == 0) batch.push_back(buffer::from_string(encoded.append));
        auto result = server_->append_entries(batch);
        if (result->has_result() && result->get_result_code() != nuraft::OK)
            return done(ClientReply{false, std::nullopt, server_->get_leader()});
        // Stored before when_ready, which may run the handler at once when the result is already
        // there.
        waiting_[op.id] = std::move(done);
        const std::uint64_t id = op.id;
        std::weak_ptr<bool> alive = alive_;
        result->when_ready([this, alive, id, result](ptr<buffer>&, ptr<std::exception>&) {
            if (alive.expired()) return;
            auto it = waiting_.find(id);
            if (it == waiting_.end()) return;
            auto cb = std::move(it->second);
            waiting_.erase(it);
            const nuraft::cmd_result_code code = result->get_result_code();
            // Here the outcome is unknown, as the entry may still commit, so the client hears
            // nothing rather than a false failure.
            if (code == nuraft::TIMEOUT || code == nuraft::CANCELLED) return;
            cb(ClientReply{code == nuraft::OK, std::nullopt, code == nuraft::OK ? env_.id : server_->get_leader()});
        });
    }

    std::uint64_t machine_applied() const override {
        std::lock_guard lock(machine_->machine().mutex);
        return machine_->machine().applied_index;
    }
    std::uint64_t machine_failures() const override {
        std::lock_guard lock(machine_->machine().mutex);
        return machine_->machine().failed_install_count + machine_->machine().degraded_count;
    }
    std::string machine_error() const override { return machine_->machine().LastApplyError(); }
    // The value column holds text, hence the cast, and coalesce turns the sum of an empty table
    // into 0. A request applied twice would show as 4 rows with 3 distinct ids where 3 rows were
    // expected.
    TableRows table_rows(const std::string& stats_key) const override {
        TableRows out;
        duckdb::Connection connection(machine_->database());
        duckdb::ClientConfig::GetConfig(*connection.context).enable_progress_bar = false;
        auto result = connection.Query(
            "SELECT count(*)::UBIGINT, coalesce(sum(CAST(value AS UBIGINT)), 0)::UBIGINT, count(DISTINCT id)::UBIGINT "
            "FROM " +
            stats_key);
        if (!result || result->HasError()) {
            out.error = result ? result->GetError() : std::string("no result");
            return out;
        }
        auto chunk = result->Fetch();
        if (!chunk || chunk->size() != 1) {
            out.error = "no result row";
            return out;
        }
        out.rows = chunk->GetValue(0, 0).GetValue<std::uint64_t>();
        out.sum = chunk->GetValue(1, 0).GetValue<std::uint64_t>();
        out.distinct = chunk->GetValue(2, 0).GetValue<std::uint64_t>();
        return out;
    }

   private:
    // Keys name a table as "group|tenant|table"; the client's operation id is the row and,
    // with its client, the request.
    static MetaTraceEntry trace_entry(const ClientOp& op) {
        MetaTraceEntry e;
        std::uint64_t* fields[] = {&e.group, &e.tenant, &e.table};
        std::size_t from = 0;
        for (auto* f : fields) {
            // For "2|1|1" the bars are found at 1 and 3, and the third search finds none, so min
            // ends the field at the key's length, 5. This yields group 2, tenant 1, table 1. A
            // field that does not parse keeps its default.
            const std::size_t bar = std::min(op.key.find('|', from), op.key.size());
            std::from_chars(op.key.data() + from, op.key.data() + bar, *f);
            from = bar + 1;
        }
        // Long request ids, as some clients send them, make a snapshot of a few dozen entries
        // travel as several objects.
        e.request_id = "req-" + std::to_string(op.id) + "-" + std::string(12000, static_cast<char>('a' + op.id % 26));
        e.row_id = op.id;
        e.value = static_cast<std::uint64_t>(op.a) % 1000000;
        return e;
    }

    std::shared_ptr<MetaMachine> machine_;
    std::unordered_map<std::uint64_t, std::function<void(const ClientReply&)>> waiting_;
    std::uint64_t asked_term_ = 0;
    std::set<std::string> asked_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

std::shared_ptr<SimNode> make_meta_node(SimNodeEnv& env) {
    return std::make_shared<MetaNode>(env);
}

}  // namespace murre::sim
