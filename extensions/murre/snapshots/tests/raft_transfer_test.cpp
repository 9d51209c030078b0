// Snapshots through the Raft core: three nodes, each a DuckDB file holding one group, snapshots
// by the prepared group snapshot, sent in package objects and installed by merge. A follower
// cut off while the leader compacts rejoins by a snapshot; a damaged object is refused and the
// retry installs.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/snapshots/snapshot_identity.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"
#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"
#include "extensions/murre/testing/core/threaded_cluster.hpp"

namespace {

using snapshot_test::ScratchDir;
// Runs three NuRaft nodes that apply entries to DuckDB and pass a whole snapshot to a follower
// whose missing log entries are gone. The leader's machine prepares a package file and reads it
// out in objects sized by this constant; the follower's machine writes them to a file of its own
// and installs that file once it is complete. The test cuts a follower off, commits until the
// leader has compacted, then restores the link while a filter damages one object, and at last
// compares the entries of both machines. One mutex per machine guards the connection and the
// snapshot state that the callbacks share.
constexpr std::uint64_t kObjectBytes = 16384;
const char* const kGroup = "g1";
const char* const kKey = "raft-key";

// A group's state machine over its own DuckDB file.
class DuckDBGroupMachine final : public nuraft::state_machine {
   public:
    explicit DuckDBGroupMachine(std::string dir) : dir_(std::move(dir)), db_(dir_ + "/node.db"), c_(db_) {
        duckdb::MurreEnsureReplicatedInternalTables(c_);
        // The UPDATE in commit changes an existing row and creates none, so the group's applied
        // index is recorded here first, at 0.
        duckdb::MurreRecordReplicatedAppliedIndex(c_, kGroup, 0, 0);
        // The identity pair c1 and t1 must match the one that Schema() builds its name from.
        Run("INSERT INTO murre_internal.catalog_group_identities VALUES ('g1', 'c1', 't1', 1, 1)");
        Run("CREATE SCHEMA " + Schema());
        Run("CREATE TABLE " + Schema() + ".entries(idx UBIGINT, payload VARCHAR)");
    }

    // The counters are atomic because the cluster's threads raise them while the test thread reads
    // them without the mutex.
    std::atomic<int> installs{0};
    std::atomic<int> refused_objects{0};
    std::atomic<int> failed_installs{0};

    // Writes the entry and its index in one transaction, so the recorded index cannot part from
    // the rows it stands for.
    nuraft::ptr<nuraft::buffer> commit(std::uint64_t idx, nuraft::buffer& data) override {
        std::lock_guard lk(mu_);
        Run("BEGIN TRANSACTION");
        // ToSQLString quotes the payload, so a quote character inside an entry does not end the
        // literal early.
        Run("INSERT INTO " + Schema() + ".entries VALUES (" + std::to_string(idx) + ", " +
            duckdb::Value(std::string(data.view())).ToSQLString() + ")");
        Run("UPDATE murre_internal.raft_applied_state SET applied_index = " + std::to_string(idx) +
            " WHERE group_id = 'g1'");
        Run("COMMIT");
        // Run throws on an SQL error, so this line is reached after a successful COMMIT and not
        // otherwise.
        applied_ = idx;
        return nullptr;
    }
    // A configuration entry takes up a log index but writes no row. Only the index in memory
    // moves, so RecordedIndex can lag behind last_commit_index.
    void commit_config(std::uint64_t idx, nuraft::ptr<nuraft::cluster_config>&) override {
        std::lock_guard lk(mu_);
        applied_ = idx;
    }
    std::uint64_t last_commit_index() override {
        std::lock_guard lk(mu_);
        return applied_;
    }
    nuraft::ptr<nuraft::snapshot> last_snapshot() override {
        std::lock_guard lk(mu_);
        return snp_;
    }
    void create_snapshot(nuraft::snapshot& s, nuraft::async_result<bool>::handler_type& done) override {
        bool ok = false;
        nuraft::ptr<std::exception> err;
        {
            // The lock is held while the package is built, so no commit on this node can change
            // the tables or applied_ in the meantime.
            std::lock_guard lk(mu_);
            const auto idx = s.get_last_log_idx();
            // The sequence number keeps names apart even for two snapshots at one index:
            // snap_500_1, then snap_500_2.
            const auto stem = dir_ + "/snap_" + std::to_string(idx) + "_" + std::to_string(++sequence_);
            auto prepared = duckdb::MurrePrepareDuckDBGroupSnapshot(*db_.instance, Fs(), stem, kGroup, idx, kKey);
            const auto size = prepared->MaterializePackageFile(stem + ".pkg");
            // The descriptor the core sends carries the size: the receiver takes no more.
            s.set_size(size);
            s.set_type(nuraft::snapshot::logical_object);
            // The descriptor and package_ are replaced together under the lock, because the read
            // callback checks the one and serves the other.
            snp_ = nuraft::cs_new<nuraft::snapshot>(idx, s.get_last_log_term(), s.get_last_config(), size,
                                                    nuraft::snapshot::logical_object);
            package_ = stem + ".pkg";
            ok = true;
        }
        // Called after the lock is released: a call from the handler back into this machine would
        // otherwise wait on a mutex its own thread holds.
        done(ok, err);
    }
    int read_logical_snp_obj(nuraft::snapshot& s, void*&, std::uint64_t obj_id, nuraft::ptr<nuraft::buffer>& out,
                             bool& is_last) override {
        std::lock_guard lk(mu_);
        // Only the latest package is kept for sending. If a newer snapshot has replaced the one
        // asked for, the indexes differ and the read fails, so bytes of one package are not sent
        // under the descriptor of another.
        if (!snp_ || s.get_last_log_idx() != snp_->get_last_log_idx()) return -1;
        duckdb::MurreSnapshotPackageObjectReader reader(Fs(), package_, kObjectBytes);
        std::string bytes;
        if (!reader.Read(obj_id, bytes, is_last)) return -1;
        out = nuraft::buffer::from_string(bytes);
        return static_cast<int>(bytes.size());
    }
    void save_logical_snp_obj(nuraft::snapshot& s, std::uint64_t& obj_id, nuraft::buffer& data, bool is_first,
                              bool is_last) override {
        std::lock_guard lk(mu_);
        // The first object starts a new file. So does an object that arrives with no writer open,
        // as happens after a refusal has dropped it.
        if (is_first || !receiving_) {
            received_ = dir_ + "/received_" + std::to_string(s.get_last_log_idx()) + ".pkg";
            receiving_ = std::make_unique<duckdb::MurreSnapshotPackageObjectWriter>(Fs(), received_, s.size());
        }
        try {
            receiving_->Write(obj_id, std::string(data.view()), is_last);
            // The id goes back to the core as the object wanted next: one further after a good
            // write, 0 after a refusal, which starts the transfer over.
            ++obj_id;
        } catch (const std::exception&) {
            refused_objects++;
            receiving_.reset();
            obj_id = 0;
        }
    }
    bool apply_snapshot(nuraft::snapshot& s) override {
        std::lock_guard lk(mu_);
        // An install is tried only on a transfer that the writer calls complete.
        if (!receiving_ || !receiving_->Complete()) return false;
        // The writer goes before the install opens the same file by its path.
        receiving_.reset();
        try {
            duckdb::MurreInstallDuckDBSnapshotPackageFile(*db_.instance, Fs(), received_,
                                                          dir_ + "/installed_" + std::to_string(++sequence_), kGroup,
                                                          s.get_last_log_idx(), kKey);
        } catch (const std::exception&) {
            failed_installs++;
            return false;
        }
        // The index and the descriptor move after the install has returned, so a failed one leaves
        // this node's view of itself as it was.
        applied_ = s.get_last_log_idx();
        snp_ = nuraft::cs_new<nuraft::snapshot>(s);
        installs++;
        return true;
    }

    // Count and order-free hash of the entries, with the recorded applied index.
    std::string Digest(std::uint64_t upto) {
        std::lock_guard lk(mu_);
        // The bound on idx lets two machines be compared when one has applied more of the log. A
        // sum over no rows is NULL, which coalesce turns into 0, so an empty range gives 0:0.
        auto r = c_.Query("SELECT count(*), coalesce(sum(hash(idx, payload))::HUGEINT, 0) FROM " + Schema() +
                          ".entries WHERE idx <= " + std::to_string(upto));
        return r->GetValue(0, 0).ToString() + ":" + r->GetValue(1, 0).ToString();
    }
    // Reads what the database holds, not applied_, so the test sees whether the installed snapshot
    // brought its index along.
    std::uint64_t RecordedIndex() {
        std::lock_guard lk(mu_);
        std::uint64_t index = 0;
        duckdb::MurreTryReadReplicatedAppliedIndex(c_, kGroup, index);
        return index;
    }

   private:
    static std::string Schema() { return "\"" + duckdb::MurreSnapshotScopeSchemaPrefix("c1", "t1") + "main\""; }
    duckdb::FileSystem& Fs() { return duckdb::FileSystem::GetFileSystem(*db_.instance); }
    void Run(const std::string& sql) {
        auto r = c_.Query(sql);
        if (r->HasError()) throw std::runtime_error(r->GetError());
    }

    // Members are initialised in this order: dir_ supplies the path for db_, and c_ connects to
    // db_. Moving dir_ below db_ would open a path made from a string not yet built.
    std::string dir_;
    duckdb::DuckDB db_;
    duckdb::Connection c_;
    std::mutex mu_;
    std::uint64_t applied_ = 0;
    std::uint64_t sequence_ = 0;
    nuraft::ptr<nuraft::snapshot> snp_;
    std::string package_;
    std::string received_;
    // Open from the first object until the install starts or an object is refused; null means no
    // transfer is under way.
    std::unique_ptr<duckdb::MurreSnapshotPackageObjectWriter> receiving_;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look, in case the condition came true during the final sleep.
    return done();
}

TEST(RaftTransfer, ACutOffFollowerRejoinsByASnapshotOfSeveralObjects) {
    ScratchDir dir;
    std::vector<nuraft::ptr<DuckDBGroupMachine>> machines;
    nuraft::raft_params p = nuraft::standard_raft_params();
    // The 3000 entries sent below pass this distance several times, and few entries are kept
    // behind a snapshot, so the cut-off node cannot catch up from the log alone.
    p.snapshot_distance = 500;
    p.reserved_log_items = 10;
    p.stale_log_gap = 2000;
    p.log_sync_stop_gap = 99999;
    p.snapshot_block_size = 0;
    // Each batch commits through the two connected nodes' DuckDB machines: a loaded machine can take
    // longer than the standard wait, and a timed-out batch may still commit.
    p.client_req_timeout_ms = 30000;
    // A follower silent this long holds no log back, and a stalled send starts over.
    p.snapshot_sync_ctx_timeout_ms = 1000;
    nuraft::testing::ThreadedCluster cluster(3, p, [&](int id) {
        const auto node = dir / ("node" + std::to_string(id));
        std::filesystem::create_directories(node);
        // The test uses one index for machines and servers alike, so it relies on the cluster
        // calling this in order of node id.
        machines.push_back(nuraft::cs_new<DuckDBGroupMachine>(node));
        return machines.back();
    });
    auto leader = cluster.leader();
    ASSERT_TRUE(leader);
    int lead = 0;
    for (int i = 0; i < 3; i++) {
        if (cluster.servers()[i] == leader) lead = i;
    }
    // The next node round, so a leader at 2 gives (2 + 1) % 3 = 0. Indexes count from 0 but server
    // ids from 1, hence away + 1 in the filter.
    const int away = (lead + 1) % 3;
    std::atomic<bool> cut{true};
    std::atomic<int> damaged{0};
    cluster.set_link_filter([&](int from, int to, nuraft::req_msg& req) {
        // While the cut lasts, messages from the node and to it are both dropped.
        if (cut && (from == away + 1 || to == away + 1)) return false;
        // The first snapshot object that reaches the follower has one byte flipped.
        if (to == away + 1 && req.get_type() == nuraft::msg_type::install_snapshot_request && damaged == 0 &&
            !req.log_entries().empty()) {
            // The object travels as a serialized request inside a log entry, so it is unpacked,
            // changed and packed again with the same snapshot, object id and end mark.
            auto sync = nuraft::snapshot_sync_req::deserialize(req.log_entries()[0]->get_buf());
            std::string bytes(sync->get_data().view());
            // Byte 100 has to exist, so a shorter object passes unchanged and does not count as
            // the damaged one.
            if (bytes.size() > 100) {
                bytes[100] = static_cast<char>(~bytes[100]);
                damaged++;
                auto changed = nuraft::cs_new<nuraft::snapshot_sync_req>(
                    sync->get_snapshot_ptr(), sync->get_obj_id(), nuraft::buffer::from_string(bytes), sync->is_done());
                req.log_entries()[0] = nuraft::cs_new<nuraft::log_entry>(
                    req.log_entries()[0]->get_term(), changed->serialize(), nuraft::log_val_type::snp_sync_req);
            }
        }
        return true;
    });
    // The leader keeps its log for a follower it heard from within the snapshot time-out.
    ASSERT_TRUE(WaitFor(
        [&] {
            // The time is in microseconds: 1000000 is the one second set as the snapshot time-out
            // above.
            for (const auto& peer : leader->get_peer_info_all())
                if (peer.id_ == away + 1) return peer.last_succ_resp_us_ == 0 || peer.last_succ_resp_us_ > 1000000;
            return false;
        },
        std::chrono::seconds(30)));
    int elections = 0;
    for (int batch = 0; batch < 30; batch++) {
        std::vector<nuraft::ptr<nuraft::buffer>> entries;
        for (int k = 0; k < 100; k++)
            entries.push_back(nuraft::buffer::from_string("entry " + std::to_string(batch * 100 + k)));
        auto r = leader->append_entries(entries);
        r->get();
        // On a loaded machine the other connected node can win an election: the batch refused, or
        // cancelled by the leader stepping down, goes to it (entries the log kept stay in the digests'
        // common prefix either way).
        const auto code = r->get_result_code();
        // The count rises for these two codes alone. After three retries the next such batch falls
        // through to the assertion and fails the test.
        if ((code == nuraft::cmd_result_code::NOT_LEADER || code == nuraft::cmd_result_code::CANCELLED) &&
            ++elections <= 3) {
            leader = cluster.leader(std::chrono::seconds(30));
            ASSERT_TRUE(leader);
            for (int i = 0; i < 3; i++) {
                if (cluster.servers()[i] == leader) lead = i;
            }
            // The filter stays tied to the node chosen at the start, so the rest of the test makes
            // sense only while another node leads.
            ASSERT_NE(lead, away);
            // Undoes the loop's increment so the same batch is sent again. Entries that the log
            // kept from the first try then stand there twice, under different indexes.
            batch--;
            continue;
        }
        ASSERT_EQ(r->get_result_code(), nuraft::cmd_result_code::OK) << batch;
    }
    const auto last = leader->get_committed_log_idx();
    ASSERT_TRUE(WaitFor([&] { return leader->get_sm_commit_idx() >= last; }, std::chrono::seconds(30)));
    ASSERT_GT(leader->get_last_snapshot_idx(), 0u);
    // The cut-off node has applied next to nothing, so its later progress cannot come from entries
    // it already had.
    ASSERT_LT(machines[away]->last_commit_index(), 10u);
    cut = false;
    ASSERT_TRUE(WaitFor([&] { return cluster.servers()[away]->get_sm_commit_idx() >= last; }, std::chrono::seconds(60)))
        << cluster.servers()[away]->get_sm_commit_idx() << " of " << last;
    EXPECT_GE(machines[away]->installs.load(), 1);
    ASSERT_TRUE(machines[lead]->last_snapshot());
    // More than 32768 bytes at 16384 an object means at least three objects.
    EXPECT_GT(machines[lead]->last_snapshot()->size(), 2 * kObjectBytes);  // several objects
    EXPECT_EQ(damaged.load(), 1);
    // The damage may show when the object is written or when the package is installed; either one
    // counts.
    EXPECT_GE(machines[away]->refused_objects.load() + machines[away]->failed_installs.load(), 1);
    EXPECT_EQ(machines[away]->Digest(last), machines[lead]->Digest(last));
    // Not an equality: entries that follow the snapshot move the recorded index further on.
    EXPECT_GE(machines[away]->RecordedIndex(), leader->get_last_snapshot_idx());
    cluster.stop();
}

}  // namespace
