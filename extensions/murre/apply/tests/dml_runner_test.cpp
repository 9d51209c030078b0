// The DML apply target runner over real shard files: stored outcomes, the fence, batches and their
// atomicity, pruning, the transaction ledger, both physical stores and snapshots.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "duckdb.hpp"
#include "extensions/murre/apply/dml/dml_apply_hooks.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/dml_payload.hpp"
#include "extensions/murre/apply/dml/physical_stores.hpp"
#include "extensions/murre/apply/dml/stable_hash.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"

namespace {

using namespace duckdb;
namespace fs = std::filesystem;
using O = MurreMultiRaftApplyOutcome;

// One row per id, sharing shard key, request id and value. The operation keeps the payload's
// default. The ids are primary keys of `kv`, so applying the same id twice fails instead of going
// unnoticed.
std::string DmlInsertPayload(const std::string& key, const std::vector<std::string>& ids,
                             const std::string& value = "v") {
    MurreDmlPayload p;
    for (auto& id : ids) p.rows.push_back({id, key, "r", value});
    return MurreEncodeDmlPayloadV1(p);
}

// For full-row commands the last field of a row is a whole SQL tuple such as "(1, 'a')". The
// runner has to check that text before using it, which the refusal tests depend on.
std::string DmlFullRows(const std::vector<std::string>& tuples) {
    MurreDmlPayload p;
    for (size_t i = 0; i < tuples.size(); i++) p.rows.push_back({"r/" + std::to_string(i), "", "r", tuples[i]});
    return MurreEncodeDmlPayloadV1(p);
}

// A full-row delete carries the key column list and the expected old rows in the update value, and
// the key tuple in the row. The command is refused when an expected old row is absent.
std::string DmlFullDelete(const std::vector<std::string>& old_rows, const std::string& key) {
    MurreDmlPayload p;
    p.update_value = MurreEncodeFullRowPreconditionUpdateValue("(id)", old_rows);
    p.rows.push_back({"r/0", "", "r", key});
    return MurreEncodeDmlPayloadV1(p);
}

// A replace puts the old key tuple where other payloads have the row id, and the new row in the
// value field. The old row travels as the precondition.
std::string DmlReplace(const std::string& old_row, const std::string& old_key, const std::string& new_row) {
    MurreDmlPayload p;
    p.update_value = MurreEncodeFullRowPreconditionUpdateValue("(id)", {old_row});
    p.rows.push_back({old_key, "", "r", new_row});
    return MurreEncodeDmlPayloadV1(p);
}

// Runs one runner over one shard file, s1.db, attached to an in-memory database. `Start` can be
// called again in the middle of a test to act as a process restart: only what reached the shard
// file survives. `index` plays the log position and carries on across restarts.
class dml_runner : public ::testing::Test {
   protected:
    fs::path dir;
    std::unique_ptr<DuckDB> db;
    std::shared_ptr<MurrePhysicalApplyTarget> store;
    std::shared_ptr<MurreShardCatalogCache> cache;
    std::unique_ptr<MurreDmlApplyTargetRunner> runner;
    uint64_t index = 0;

    void SetUp() override {
        // The process id and the test name keep tests that run side by side out of each other's
        // files.
        dir = fs::temp_directory_path() / ("dml-runner-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The override is a global, so it is reset here and in TearDown; a test that shortens the
        // retention would otherwise change the pruning in the next one.
        MurreDurableDedupRetentionOverride = 0;
        Start(nullptr);
    }
    void TearDown() override {
        // Runner and store go before the database instance they work on, and the files are deleted
        // only once nothing holds them open.
        runner.reset();
        store.reset();
        db.reset();
        MurreDurableDedupRetentionOverride = 0;
        fs::remove_all(dir);
    }
    std::string Path() const { return (dir / "s1.db").string(); }
    void Start(std::shared_ptr<MurreShardCatalogCache> with_cache) {
        runner.reset();
        store.reset();
        // The previous in-memory instance is dropped here along with its attachments. The shard
        // file is attached to the new one by `Open` below.
        db = std::make_unique<DuckDB>(nullptr);
        store = std::make_shared<MurreAttachedDbApplyTarget>(*db->instance);
        cache = std::move(with_cache);
        runner = std::make_unique<MurreDmlApplyTargetRunner>(store, cache);
        MurreMultiRaftApplyTargetRef ref;
        ref.group_id = "s1";
        ref.database_path = Path();
        runner->Open(ref);
        // The shard must be open before the store can run statements on it. IF NOT EXISTS lets a
        // restart keep the rows of the earlier run.
        store->Apply("s1", "CREATE TABLE IF NOT EXISTS kv(id VARCHAR PRIMARY KEY, shard_key VARCHAR, value VARCHAR)");
        store->Apply("s1", "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, name VARCHAR)");
    }
    // Builds a command at the next log position. The index moves on with each call, even if the
    // command is never applied, so the order in which a test builds commands is their log order.
    MurreMultiRaftAppliedCommand Command(const std::string& request, const std::string& type,
                                         const std::string& payload, const std::string& table = "kv") {
        MurreMultiRaftAppliedCommand c;
        c.group_id = "s1";
        c.shard_id = "s1";
        c.tenant_id = "t1";
        c.catalog_id = "c1";
        c.table_id = table;
        c.request_id = request;
        c.payload_type = type;
        c.payload = payload;
        c.term = 1;
        c.log_index = c.applied_index = ++index;
        return c;
    }
    // The first value as text. No row gives an empty string, and so does a NULL, so this cannot
    // tell the two apart.
    std::string Scalar(const std::string& sql) {
        auto rows = store->QueryRows("s1", sql);
        return rows.empty() || rows[0].empty() ? "" : rows[0][0];
    }
    // The outcome `Apply` gives a command.
    std::pair<O, std::string> Applied(MurreMultiRaftAppliedCommand c) {
        // Takes a copy, so the caller can send the same command again. Only a refusal becomes an
        // outcome; any other exception escapes and fails the test, which keeps machine failures
        // apart from answers to the client.
        try {
            runner->Apply(c);
            return {O::ok, ""};
        } catch (const MurreMultiRaftApplyRejected& r) {
            return {r.outcome, r.message};
        }
    }
};

TEST_F(dml_runner, ApplyStoresOutcomesAndAnswersRetries) {
    auto c = Command("r1", MURRE_DML_COMMAND_V1, DmlInsertPayload("k", {"a"}));
    EXPECT_EQ(Applied(c).first, O::ok);
    // A client retry: same request id and payload at a new log position. It gets the stored
    // outcome without inserting again, yet the applied index must still advance, since the log
    // entry has been dealt with.
    auto retry = c;
    retry.log_index = retry.applied_index = ++index;
    EXPECT_EQ(Applied(retry).first, O::ok);
    EXPECT_EQ(runner->AppliedIndex(), index);
    EXPECT_EQ(Scalar("SELECT count(*) FROM kv"), "1");
    // The same request id with another payload is not a retry. Answering it with the stored "ok"
    // would claim that row b was written.
    auto conflict = Command("r1", MURRE_DML_COMMAND_V1, DmlInsertPayload("k", {"b"}));
    EXPECT_EQ(Applied(conflict),
              std::make_pair(O::request_identity_conflict,
                             std::string("DML request_id has conflicting durable payload identity")));
    // A value with a NUL byte and an update of it.
    EXPECT_EQ(
        Applied(Command("r2", MURRE_DML_COMMAND_V1, DmlInsertPayload("n", {"nul"}, std::string("a\0b", 3)))).first,
        O::ok);
    // Counts bytes rather than characters: 3 shows that the NUL and the byte after it reached the
    // table and the statement was not cut short.
    EXPECT_EQ(Scalar("SELECT octet_length(encode(value)) FROM kv WHERE id = 'nul'"), "3");
    MurreDmlPayload update;
    update.operation = MurreDmlOperation::UPDATE;
    // The quote has to be doubled on its way into the statement. The update picks its rows by
    // shard key, so it changes row a, stored under "k", and needs no row id.
    update.update_value = "it's";
    update.rows.push_back({"", "k", "r3", ""});
    EXPECT_EQ(Applied(Command("r3", MURRE_DML_COMMAND_V1, MurreEncodeDmlPayloadV1(update))).first, O::ok);
    EXPECT_EQ(Scalar("SELECT value FROM kv WHERE id = 'a'"), "it's");
}

// Commands that can never succeed must be answered and stored, not thrown, or the log would stop
// at them. Eleven bad commands stand between two good ones, and the last good one shows that the
// batch carried on.
TEST_F(dml_runner, PoisonCommandsBecomeRefusalsAndTheBatchGoesOn) {
    struct Case {
        const char* name;
        MurreMultiRaftAppliedCommand command;
        const char* message_part;
    };
    std::string huge = MurreEncodeDmlPayloadV1(MurreDmlPayload{MurreDmlOperation::DELETE, "", {}});
    // Overwrites the low bytes of the row count, at offset 27 of the empty 35-byte payload, with
    // 0x0F4240: a claim of 1,000,000 rows with none present.
    huge[27] = static_cast<char>(0x40);
    huge[28] = static_cast<char>(0x42);
    huge[29] = static_cast<char>(0x0F);
    std::vector<MurreMultiRaftAppliedCommand> batch = {
        Command("ok1", MURRE_DML_COMMAND_V1, DmlInsertPayload("k", {"a"})),
        Command("dup", MURRE_DML_COMMAND_V1, DmlInsertPayload("k", {"a"})),
        Command("drop", MURRE_DML_FULLROW_V1, DmlFullRows({"(1); DROP TABLE t; (2)"}), "t"),
        Command("two", MURRE_DML_FULLROW_V1, DmlFullRows({"(1, 'a'), (2, 'b')"}), "t"),
        Command("sub", MURRE_DML_FULLROW_V1, DmlFullRows({"((SELECT 1), 'x')"}), "t"),
        Command("empty", MURRE_DML_FULLROW_V1, DmlFullRows({"()"}), "t"),
        Command("open", MURRE_DML_FULLROW_V1, DmlFullRows({"(1"}), "t"),
        Command("huge", MURRE_DML_COMMAND_V1, huge),
        Command("utf8", MURRE_DML_COMMAND_V1, DmlInsertPayload(std::string("\xff\xfe", 2), {"u"})),
        Command("missing", MURRE_DML_COMMAND_V1, DmlInsertPayload("k", {"m"}), "missing"),
        Command("type", "murre.dml.unknown", DmlInsertPayload("k", {"x"})),
        Command(
            "keys", MURRE_DML_FULLROW_DELETE_V1,
            [] {
                MurreDmlPayload p;
                // The text after the closing parenthesis must get the column list refused, not
                // reach the engine as a second statement.
                p.update_value = "(id); DROP";
                p.rows.push_back({"r", "", "r", "(1)"});
                return MurreEncodeDmlPayloadV1(p);
            }(),
            "t"),
        Command("ok2", MURRE_DML_FULLROW_V1, DmlFullRows({"(7, 'seven')"}), "t"),
    };
    // `Command` gave each its own index; a batch is applied as one step, so all of them are moved
    // to the last one.
    for (auto& c : batch) c.log_index = c.applied_index = index;
    runner->ApplyBatch(batch);
    for (auto& c : batch) {
        // The request ids carry the expectation: those starting with "ok" must succeed, and the
        // rest must be refused with precondition_failed.
        bool ok = c.request_id.rfind("ok", 0) == 0;
        EXPECT_EQ(c.outcome, ok ? O::ok : O::precondition_failed) << c.request_id << ": " << c.outcome_message;
    }
    EXPECT_NE(batch[1].outcome_message.find("Constraint Error"), std::string::npos) << batch[1].outcome_message;
    EXPECT_EQ(batch[7].outcome_message, "DML apply target runner could not decode payload");
    // Only the row with id 7 is there. It also shows that the table outlived the DROP hidden in
    // one of the tuples.
    EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "1");
    // The refusals are stored like successes, so a retry of a bad command gets its answer from the
    // ledger. Of the 13 commands, 11 were refused.
    EXPECT_EQ(Scalar("SELECT count(*) FROM murre_internal.result_cache WHERE outcome_code = 'precondition_failed'"),
              "11");
    EXPECT_EQ(runner->AppliedIndex(), index);
}

// Later commands must see what earlier ones in the same batch did, both in the tables and in the
// request ledger, although nothing is committed until the end.
TEST_F(dml_runner, BatchIsOneTransactionThatSeesItsOwnEffects) {
    std::vector<MurreMultiRaftAppliedCommand> batch = {
        Command("i1", MURRE_DML_FULLROW_V1, DmlFullRows({"(1, 'a')"}), "t"),
        Command("rep", MURRE_DML_FULLROW_REPLACE_V1, DmlReplace("(1, 'a')", "(1)", "(1, 'b')"), "t"),
        Command("del", MURRE_DML_FULLROW_DELETE_V1, DmlFullDelete({"(9, 'z')"}, "(9)"), "t"),
        Command("i1", MURRE_DML_FULLROW_V1, DmlFullRows({"(1, 'a')"}), "t"),
        Command("i1", MURRE_DML_FULLROW_V1, DmlFullRows({"(2, 'a')"}), "t"),
    };
    for (auto& c : batch) c.log_index = c.applied_index = index;
    runner->ApplyBatch(batch);
    // The replace requires the old row (1, 'a'), which exists only because the first command of
    // this batch inserted it.
    EXPECT_EQ(batch[1].outcome, O::ok) << batch[1].outcome_message;
    EXPECT_EQ(batch[2].outcome_message, "old-row precondition failed: 1 row(s) were not present");
    // The repeated i1 is recognised within the batch and answered ok without running; running it
    // would hit the primary key 1. The next i1 has another payload and is a conflict.
    EXPECT_EQ(batch[3].outcome, O::ok);
    EXPECT_EQ(batch[4].outcome, O::request_identity_conflict);
    EXPECT_EQ(Scalar("SELECT name FROM t WHERE id = 1"), "b");
    // A machine failure in a later statement leaves nothing of the batch behind.
    std::vector<MurreMultiRaftAppliedCommand> failing = {
        Command("i5", MURRE_DML_FULLROW_V1, DmlFullRows({"(5, 'a')"}), "t"),
        Command("wrong", MURRE_DML_FULLROW_V1, DmlFullRows({"(6, 'a')"}), "t"),
    };
    // A command for another shard is a fault of the caller, not of the request, so the batch
    // throws instead of recording an outcome. The insert of row 5 before it has to be rolled back.
    failing[1].shard_id = "other";
    EXPECT_THROW(runner->ApplyBatch(failing), std::runtime_error);
    EXPECT_EQ(Scalar("SELECT count(*) FROM t WHERE id = 5"), "0");
}

// Ordered requests carry an epoch and a sequence, and the ledger keeps the highest sequence
// applied per scope. A request it has no stored outcome for, at or below that mark, may be an old
// one whose outcome was pruned, so it is refused rather than run.
TEST_F(dml_runner, OrderedRequestsAndTheRetryWindow) {
    auto seq = [&](uint64_t n, const std::string& tail) {
        // The id spells out the same epoch and sequence that are set in the fields below. The row
        // id includes the sequence and the tail, so a refusal cannot be mistaken for a primary key
        // clash.
        auto c = Command("jseq:lane:" + std::to_string(n) + ":" + tail, MURRE_DML_COMMAND_V1,
                         DmlInsertPayload("k", {"j" + std::to_string(n) + tail}));
        c.command_version = 2;
        c.request_epoch = "jseq:lane";
        c.request_sequence = n;
        return c;
    };
    EXPECT_EQ(Applied(seq(7, "a")).first, O::ok);
    auto late = Applied(seq(5, "b"));
    EXPECT_EQ(late.first, O::retry_window_expired);
    EXPECT_EQ(late.second,
              "retry_window_expired: request sequence 5 is at or below durable high-water 7 for epoch jseq:lane");
    // Sent again at a new log position, the refused request gets the very same text.
    EXPECT_EQ(Applied(seq(5, "b")).second, late.second);
    // Sequence 8 is above the durable mark of 7 and would pass on that alone. It is refused
    // because 9 came earlier in the batch, so the batch needs a running mark of its own.
    std::vector<MurreMultiRaftAppliedCommand> batch = {seq(9, "c"), seq(8, "d")};
    for (auto& c : batch) c.log_index = c.applied_index = index;
    runner->ApplyBatch(batch);
    EXPECT_EQ(batch[1].outcome, O::retry_window_expired);
    EXPECT_EQ(batch[1].outcome_message,
              "retry_window_expired: request sequence 8 is at or below batch high-water 9 for epoch jseq:lane");
}

// With a cache present, each command is checked against the cached shard map at apply time. The
// second half shortens the retention and watches old outcomes disappear.
TEST_F(dml_runner, FenceAndPruning) {
    auto fenced = std::make_shared<MurreShardCatalogCache>();
    Start(fenced);
    auto c = Command("r1", MURRE_DML_COMMAND_V1, DmlInsertPayload("k", {"a"}));
    // An empty cache refuses the command: not knowing the map does not count as permission.
    EXPECT_EQ(Applied(c).second, "apply-time shard fence rejected: catalog cache miss for table");
    // One owner receives all four buckets, so whichever bucket "k" hashes to belongs to s1.
    auto map = MurreBuildRoundRobinShardMap("t1", "c1", "kv", 3, 4, {{0, "s1", "s1"}});
    ASSERT_EQ(fenced->Refresh(map), 0);
    auto good = Command("r2", MURRE_DML_COMMAND_V1, DmlInsertPayload("k", {"b"}));
    // The fence compares epoch and bucket with the map, so a command has to carry both; the ones
    // built by `Command` leave them unset.
    good.shard_epoch = 3;
    good.bucket_id = MurreStableHash64("k") % 4;
    EXPECT_EQ(Applied(good).first, O::ok);
    auto stale = good;
    stale.request_id = "r3";
    stale.shard_epoch = 2;
    stale.log_index = stale.applied_index = ++index;
    EXPECT_EQ(Applied(stale).second,
              "apply-time shard fence rejected: stale_router_epoch: command shard epoch is not current");
    // With a retention of 2, old outcomes are pruned by later applies.
    MurreDurableDedupRetentionOverride = 2;
    for (int i = 0; i < 4; i++) {
        auto more = good;
        more.request_id = "p" + std::to_string(i);
        more.payload = DmlInsertPayload("k", {"p" + std::to_string(i)});
        more.log_index = more.applied_index = ++index;
        EXPECT_EQ(Applied(more).first, O::ok);
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM murre_internal.result_cache WHERE request_id = 'r2'"), "0");
    // The indexes used are 1 to 3 above and 4 to 7 in the loop. At index 7 with a retention of 2,
    // outcomes from 7 - 2 + 1 = 6 onwards remain, so r2, stored at index 2, is gone.
    EXPECT_EQ(Scalar("SELECT min(applied_index) FROM murre_internal.result_cache"), std::to_string(index - 2 + 1));
}

TEST_F(dml_runner, AppliedIndexSurvivesAReopenAndReplaysChangeNothing) {
    // An unordered request older than the retention window: only the durable index stops it.
    MurreDurableDedupRetentionOverride = 1;
    auto first = Command("r1", MURRE_DML_COMMAND_V1, DmlInsertPayload("k", {"a"}));
    std::vector<MurreMultiRaftAppliedCommand> log = {first};
    for (int i = 0; i < 3; i++) {
        log.push_back(
            Command("u" + std::to_string(i), MURRE_DML_COMMAND_V1, DmlInsertPayload("k", {"u" + std::to_string(i)})));
    }
    for (auto& c : log) {
        // `ApplyBatch` writes outcomes into the commands it is given, so a copy goes in and `log`
        // stays as it was for the replay.
        std::vector<MurreMultiRaftAppliedCommand> one = {c};
        runner->ApplyBatch(one);
    }
    auto rows = Scalar("SELECT count(*) FROM kv");
    Start(nullptr);
    EXPECT_EQ(runner->AppliedIndex(), index);
    // A restart may hand the whole log over again. Each entry is at or below the stored applied
    // index of 4 and must be answered ok without running; running it would fail on the existing
    // primary key.
    for (auto& c : log) {
        std::vector<MurreMultiRaftAppliedCommand> one = {c};
        runner->ApplyBatch(one);
        EXPECT_EQ(one[0].outcome, O::ok);
    }
    EXPECT_EQ(Scalar("SELECT count(*) FROM kv"), rows);
}

TEST_F(dml_runner, AppliedStateRowStaysWhereItIs) {
    // Applies of single commands and of batches move the shard's one row forward in place, so that
    // the groups sharing the table do not append to the vector they update.
    const auto row = "SELECT rowid, applied_index FROM murre_internal.raft_applied_state WHERE group_id = 's1'";
    ASSERT_EQ(Applied(Command("r0", MURRE_DML_COMMAND_V1, DmlInsertPayload("k", {"a0"}))).first, O::ok);
    const auto first = store->QueryRows("s1", row);
    ASSERT_EQ(first.size(), 1u);
    for (int i = 1; i <= 4; i++) {
        auto c =
            Command("r" + std::to_string(i), MURRE_DML_COMMAND_V1, DmlInsertPayload("k", {"a" + std::to_string(i)}));
        // Alternates between the two ways in, as both have to move the same row.
        if (i % 2) {
            ASSERT_EQ(Applied(c).first, O::ok);
        } else {
            std::vector<MurreMultiRaftAppliedCommand> one = {c};
            runner->ApplyBatch(one);
            ASSERT_EQ(one[0].outcome, O::ok) << one[0].outcome_message;
        }
        const auto now = store->QueryRows("s1", row);
        ASSERT_EQ(now.size(), 1u);
        EXPECT_EQ(now[0][0], first[0][0]);
        // The row must really have moved forward; an unchanged rowid alone would also fit an apply
        // that wrote nothing.
        EXPECT_EQ(now[0][1], std::to_string(index));
    }
}

// An encoded transaction step for s1, which is also the coordinator because it sorts before s2.
// The tests that use it drive s1 alone, so the second participant exists in name only.
std::string DmlTxn(uint8_t op, const std::string& txn, const std::string& inner) {
    MurreMultiRaftTxnEntry e;
    e.operation = op;
    e.txn_id = txn;
    e.coordinator_group_id = "s1";
    e.participant_group_id = "s1";
    e.participant_group_ids = {"s1", "s2"};
    e.participant_payload_type = MURRE_DML_COMMAND_V1;
    e.participant_payload = inner;
    return MurreEncodeMultiRaftTxnEntryV1(e);
}

TEST_F(dml_runner, TransactionLedgerReplaysToTheLiveState) {
    // The first transaction is prepared, committed and staged but not published; the second is
    // prepared and aborted. The quote in "t'1" checks that ids are escaped in the ledger's
    // statements.
    auto inner = DmlInsertPayload("k", {"tx"});
    for (uint8_t op : {1, 2, 5})
        EXPECT_EQ(Applied(Command("x", MURRE_MULTIRAFT_TXN_V1, DmlTxn(op, "t'1", inner))).first, O::ok);
    for (uint8_t op : {1, 3})
        EXPECT_EQ(Applied(Command("y", MURRE_MULTIRAFT_TXN_V1, DmlTxn(op, "t2", inner))).first, O::ok);
    // A copy, because `Start` destroys the runner that owns the state.
    auto live = runner->TxnState();
    Start(nullptr);
    auto replayed = runner->TxnState();
    ASSERT_EQ(replayed.Records().size(), live.Records().size());
    for (auto& [id, record] : live.Records()) {
        auto& again = replayed.Records().at(id);
        EXPECT_EQ(again.outcome, record.outcome) << id;
        EXPECT_EQ(again.staged, record.staged) << id;
        EXPECT_EQ(again.published, record.published) << id;
        EXPECT_EQ(again.abort_visible, record.abort_visible) << id;
    }
    // A staged participant publishes after the reopen, once.
    EXPECT_EQ(Applied(Command("x", MURRE_MULTIRAFT_TXN_V1, DmlTxn(6, "t'1", inner))).first, O::ok);
    EXPECT_EQ(Applied(Command("x", MURRE_MULTIRAFT_TXN_V1, DmlTxn(6, "t'1", inner))).first, O::ok);
    EXPECT_EQ(Scalar("SELECT count(*) FROM kv"), "1");
    // The participants are stored sorted and joined by the control character 31. The doubled
    // quotes in the condition are plain SQL escaping of t'1.
    EXPECT_EQ(Scalar("SELECT participant_group_ids = 's1' || chr(31) || 's2' FROM murre_internal.multiraft_txn WHERE "
                     "txn_id = 't''1'"),
              "true");
    auto refused = Applied(Command("y", MURRE_MULTIRAFT_TXN_V1, DmlTxn(2, "t2", inner)));
    EXPECT_EQ(refused.second, "DML transaction apply rejected: cannot commit an aborted transaction");
    // Ledger rows another writer left behind.
    struct Case {
        // Fills the outcome, applied and abort_visible columns of a row whose other fields are
        // valid, so each error comes from the combination given here.
        const char* values;
        const char* error;
    };
    const Case cases[] = {
        {"'COMMIT', TRUE, TRUE", "DML transaction ledger abort visibility is inconsistent"},
        {"'NONE', TRUE, FALSE", "DML transaction ledger applied row is not committed"},
        {"'MAYBE', FALSE, FALSE", "DML transaction ledger has invalid outcome"},
    };
    for (auto& c : cases) {
        // Takes away the previous case's row, which has the same id; the first time round there is
        // nothing to delete.
        store->Apply("s1", "DELETE FROM murre_internal.multiraft_txn WHERE txn_id = 'bad'");
        store->Apply("s1", std::string("INSERT INTO murre_internal.multiraft_txn VALUES ('bad', 's1', 's1', 's1', 'x', "
                                       "'ABab', TRUE, ") +
                               c.values + ", FALSE)");
        // Restarts by hand instead of through `Start`, because `Open` is expected to throw while
        // it reads the ledger and `Start` would go on to create tables.
        runner.reset();
        store.reset();
        db = std::make_unique<DuckDB>(nullptr);
        store = std::make_shared<MurreAttachedDbApplyTarget>(*db->instance);
        runner = std::make_unique<MurreDmlApplyTargetRunner>(store, nullptr);
        MurreMultiRaftApplyTargetRef ref;
        ref.group_id = "s1";
        ref.database_path = Path();
        try {
            runner->Open(ref);
            ADD_FAILURE() << c.error;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        // The failed `Open` left the shard closed. Opening it on the store alone bypasses the
        // runner's ledger check, so the next case can change the row.
        store->OpenShard("s1", Path());
    }
    // The flags now agree with each other, which leaves the payload as the only fault: "abc" has
    // three hex digits and cannot be split into bytes.
    store->Apply("s1",
                 "UPDATE murre_internal.multiraft_txn SET participant_payload_hex = 'abc', outcome = 'NONE', applied = "
                 "FALSE, abort_visible = FALSE WHERE txn_id = 'bad'");
    // The runner opens the shard itself, and the store refuses to open one that is already open.
    store->CloseShard("s1");
    MurreMultiRaftApplyTargetRef ref;
    ref.group_id = "s1";
    ref.database_path = Path();
    try {
        runner->Open(ref);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "invalid hex payload length");
    }
}

TEST_F(dml_runner, StoresRefuseSecondStatementsAndReportMetrics) {
    // The alias is the id with characters unfit for a name replaced, followed by the hex of its
    // bytes: "s-1" is 73 2d 31. The hex keeps apart ids such as "a.b" and "a_b" that would
    // otherwise end up alike.
    EXPECT_EQ(MurreAttachedDbApplyTarget::AliasForShard("s-1"), "mshard_s_1_732d31");
    EXPECT_NE(MurreAttachedDbApplyTarget::AliasForShard("a.b"), MurreAttachedDbApplyTarget::AliasForShard("a_b"));
    EXPECT_THROW(store->OpenShard("s1", Path()), MurrePhysicalApplyError);
    try {
        store->CloseShard("nope");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "multiraft apply target close: shard 'nope' is not open");
    }
    // One call takes one statement. The text is refused as a whole: the table is still there, and
    // the empty count further down shows that the INSERT did not run either.
    EXPECT_THROW(store->Apply("s1", "INSERT INTO t VALUES (1, 'a'); DROP TABLE t"), MurrePhysicalApplyError);
    EXPECT_EQ(Scalar("SELECT count(*) FROM duckdb_tables() WHERE table_name = 't'"), "1");
    auto before = store->Metrics("s1");
    // The second insert violates the primary key, so the first is rolled back with it. The failed
    // transaction counts as a wait for the lock but not as an apply.
    EXPECT_THROW(store->ApplyTransaction("s1", {"INSERT INTO t VALUES (1, 'a')", "INSERT INTO t VALUES (1, 'b')"}),
                 MurrePhysicalApplyError);
    auto after = store->Metrics("s1");
    EXPECT_EQ(after.apply_count, before.apply_count);
    EXPECT_EQ(after.lock_wait_count, before.lock_wait_count + 1);
    EXPECT_EQ(Scalar("SELECT count(*) FROM t"), "0");
    // NULL comes back as an empty text.
    EXPECT_EQ(store->QueryRows("s1", "SELECT NULL, 1")[0], (std::vector<std::string>{"", "1"}));
    // Asking for the metrics of an unknown shard is not an error, unlike closing one; the answer
    // just says it is not open.
    EXPECT_FALSE(store->Metrics("nope").open);
    EXPECT_EQ(store->NodeFdEstimate(), 2u);
    // After closing, the metrics fall back to an empty record and no longer name the old shard.
    runner->Close();
    auto closed = runner->PhysicalMetrics();
    EXPECT_FALSE(closed.open);
    EXPECT_TRUE(closed.shard_id.empty());
}

// Four runners share one store and one database file, and each applies its own log on its own
// thread. Different shards must not make each other's commits fail.
TEST(dml_shared_store, ShardsApplyInParallel) {
    auto dir = fs::temp_directory_path() / ("dml-shared-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        DuckDB db((dir / "shared.db").string());
        auto store = std::make_shared<MurreSharedCatalogApplyTarget>(*db.instance, "");
        EXPECT_EQ(store->CatalogName(), "shared");
        std::vector<std::unique_ptr<MurreDmlApplyTargetRunner>> runners;
        // The shards are opened one after another before any thread starts, so only the applies
        // run side by side.
        for (int s = 0; s < 4; s++) {
            runners.push_back(std::make_unique<MurreDmlApplyTargetRunner>(store, nullptr));
            MurreMultiRaftApplyTargetRef ref;
            ref.group_id = "s" + std::to_string(s);
            ref.database_path = (dir / ref.group_id).string();
            runners.back()->Open(ref);
        }
        // The shards share one catalog, so a table created through s0 is there for the other three
        // as well.
        store->Apply("s0", "CREATE TABLE IF NOT EXISTS kv(id VARCHAR PRIMARY KEY, shard_key VARCHAR, value VARCHAR)");
        std::vector<std::thread> threads;
        for (int s = 0; s < 4; s++) {
            threads.emplace_back([&, s] {
                auto shard = "s" + std::to_string(s);
                for (int i = 1; i <= 25; i++) {
                    MurreMultiRaftAppliedCommand c;
                    c.group_id = c.shard_id = shard;
                    c.table_id = "kv";
                    c.request_id = shard + "-" + std::to_string(i);
                    c.payload_type = MURRE_DML_COMMAND_V1;
                    c.payload = DmlInsertPayload(shard, {c.request_id});
                    // Each shard counts its log from 1, so the same index occurs in all four; the
                    // applied state has to be kept per group.
                    c.log_index = c.applied_index = i;
                    std::vector<MurreMultiRaftAppliedCommand> one = {c};
                    runners[s]->ApplyBatch(one);
                    EXPECT_EQ(one[0].outcome, O::ok) << one[0].outcome_message;
                }
            });
        }
        // The threads use locals of this block by reference and must end before it does. After
        // that, 4 shards with 25 rows each make 100.
        for (auto& t : threads) t.join();
        EXPECT_EQ(store->QueryRows("s1", "SELECT count(*) FROM kv")[0][0], "100");
        // Index 25 is where s0 stands, so the index is not the reason for the refusal: a shared
        // store does not export a single shard's snapshot.
        EXPECT_THROW(runners[0]->ExportSnapshot(25), std::runtime_error);
        try {
            store->CloseShard("zz");
            FAIL();
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "multiraft shared apply target close: shard 'zz' is not open");
        }
    }
    // The inner block has closed the database by now, so its files can go.
    fs::remove_all(dir);
}

// Every transition rewrites a group's ledger row. In a shared catalog another connection's older
// transaction keeps a replaced row's key pinned, so the row must be rewritten where it stands.
TEST(dml_shared_store, CrossGroupLedgerRowsAreRewrittenUnderAnOpenReader) {
    auto dir = fs::temp_directory_path() / ("dml-shared-txn-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        DuckDB db((dir / "shared.db").string());
        auto store = std::make_shared<MurreSharedCatalogApplyTarget>(*db.instance, "");
        std::map<std::string, std::unique_ptr<MurreDmlApplyTargetRunner>> runners;
        std::map<std::string, uint64_t> indexes;
        // Used at the start and again after closing; replacing a group's runner drops the state it
        // held in memory, so the second use has to read the ledger back.
        auto open = [&] {
            for (const auto* group : {"s0", "s1"}) {
                runners[group] = std::make_unique<MurreDmlApplyTargetRunner>(store, nullptr);
                MurreMultiRaftApplyTargetRef ref;
                ref.group_id = group;
                ref.database_path = (dir / group).string();
                runners[group]->Open(ref);
            }
        };
        open();
        store->Apply("s0", "CREATE TABLE IF NOT EXISTS kv(id VARCHAR PRIMARY KEY, shard_key VARCHAR, value VARCHAR)");
        // The read matters as much as the BEGIN: it makes the transaction look at the ledger
        // table, so its view predates the transitions and stays open while they run.
        Connection reader(*db.instance);
        ASSERT_FALSE(reader.Query("BEGIN TRANSACTION")->HasError());
        ASSERT_FALSE(reader.Query("SELECT count(*) FROM murre_internal.multiraft_txn")->HasError());

        // Runs one cross-group INSERT over both groups, through Apply or through ApplyBatch.
        auto run = [&](bool batched) {
            const std::string txn = batched ? "batched" : "single";
            // Stands in for the Raft log of the participant's group: wraps the coordinator's entry
            // into a command, gives it that group's next index and applies it there.
            auto step = [&](const MurreMultiRaftTxnEntry& entry) -> MurreMultiRaftTxnApplyResult {
                MurreMultiRaftAppliedCommand c;
                c.group_id = c.shard_id = entry.participant_group_id;
                c.table_id = "kv";
                c.request_id = txn + "/" + MurreMultiRaftTxnOperationName(entry.operation);
                c.payload_type = MURRE_MULTIRAFT_TXN_V1;
                c.payload = MurreEncodeMultiRaftTxnEntryV1(entry);
                c.term = 1;
                // The counters live outside `run`, so a transaction run a second time gets fresh
                // indexes. With reused ones the applied index gate would skip the steps and the
                // ledger would not be tested.
                c.log_index = c.applied_index = ++indexes[c.group_id];
                auto& runner = *runners[c.group_id];
                try {
                    // The two ways in report a refusal differently, `Apply` by throwing and
                    // `ApplyBatch` in the command's outcome; both become the result the
                    // coordinator expects.
                    if (!batched) {
                        runner.Apply(c);
                        return {true, false, ""};
                    }
                    std::vector<MurreMultiRaftAppliedCommand> one = {c};
                    runner.ApplyBatch(one);
                    return {one[0].outcome == O::ok, false, one[0].outcome_message};
                } catch (const std::exception& e) {
                    return {false, false, e.what()};
                }
            };
            MurreMultiRaftTxnCoordinator coordinator;
            auto r =
                coordinator.ExecuteWithParticipants(txn,
                                                    {{"s1", MURRE_DML_COMMAND_V1, DmlInsertPayload("b", {txn + "-b"})},
                                                     {"s0", MURRE_DML_COMMAND_V1, DmlInsertPayload("a", {txn + "-a"})}},
                                                    step);
            EXPECT_EQ(r.status, 1) << txn << ": " << r.error;
            EXPECT_EQ(r.published_participants, 2u) << txn;
        };
        for (bool batched : {false, true}) run(batched);
        // The reader ends only after both transactions have gone through, so each rewrite took
        // place while it was open.
        ASSERT_FALSE(reader.Query("COMMIT")->HasError());
        EXPECT_EQ(store->QueryRows("s0", "SELECT count(*) FROM kv")[0][0], "4");
        // Two transactions over two groups give four ledger rows. The filtered count and the plain
        // count must both be 4: each row reached its final state, and no older copy was left
        // beside it.
        EXPECT_EQ(store->QueryRows("s0",
                                   "SELECT count(*) FILTER (prepared AND outcome = 'COMMIT' AND applied AND staged AND "
                                   "NOT abort_visible), count(*) FROM murre_internal.multiraft_txn")[0],
                  (std::vector<std::string>{"4", "4"}));
        // After a reopen the ledger remembers both transactions: running them again writes nothing.
        for (auto& entry : runners) entry.second->Close();
        open();
        // The coordinator knows nothing of the earlier runs and sends each step anew. The groups
        // answer from their ledgers, so the run succeeds and the four rows stay four.
        for (bool batched : {false, true}) run(batched);
        EXPECT_EQ(store->QueryRows("s0", "SELECT count(*) FROM kv")[0][0], "4");
    }
    fs::remove_all(dir);
}

// A crash leaves the ledger rows in the write-ahead log. A later open that never touches the ledger
// and closes cleanly writes its lookup index without them; the requests must still be found there.
TEST(dml_shared_store, RequestsAppliedBeforeACrashAreFoundAfterALaterCleanClose) {
    auto dir = fs::temp_directory_path() / ("dml-shared-crash-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto path = (dir / "shared.db").string();
    std::vector<MurreMultiRaftAppliedCommand> log;
    for (int i = 1; i <= 20; i++) {
        MurreMultiRaftAppliedCommand c;
        c.group_id = c.shard_id = "s0";
        c.tenant_id = "t1";
        c.catalog_id = "c1";
        c.table_id = "orders";
        c.request_id = "req/" + std::to_string(i);
        c.payload_type = MURRE_DML_COMMAND_V1;
        c.payload = DmlInsertPayload("k" + std::to_string(i), {c.request_id});
        c.term = 1;
        c.log_index = c.applied_index = i;
        log.push_back(c);
    }
    // The runner holds the only lasting reference to its store. Callers declare it after the
    // database, so it is destroyed first.
    auto open = [&](DuckDB& db) {
        auto runner = std::make_unique<MurreDmlApplyTargetRunner>(
            std::make_shared<MurreSharedCatalogApplyTarget>(*db.instance, ""), nullptr);
        MurreMultiRaftApplyTargetRef ref;
        ref.group_id = "s0";
        ref.database_path = (dir / "s0").string();
        runner->Open(ref);
        return runner;
    };
    // Returns an error as text, so that a failed statement shows up in the comparison. An empty
    // text means no rows.
    auto scalar = [](DuckDB& db, const std::string& sql) {
        Connection c(db);
        auto r = c.Query(sql);
        if (r->HasError()) return "error: " + r->GetError();
        return r->RowCount() ? r->GetValue(0, 0).ToString() : std::string();
    };
    // The number of user rows and the number of stored outcomes in one text: "20/20" means each
    // request took effect once and has one outcome.
    const std::string counts =
        "SELECT (SELECT count(*) FROM orders)::VARCHAR || '/' || (SELECT count(*) FROM murre_internal.result_cache)";
    {
        // The crash: nothing is checkpointed, the rows stay in the log.
        DuckDB db(path);
        // Closing a database normally checkpoints it, which would move the log into the file and
        // leave nothing to recover.
        ASSERT_EQ(scalar(db, "PRAGMA disable_checkpoint_on_shutdown"), "");
        auto runner = open(db);
        // There is deliberately no primary key: a request applied twice then adds a second row and
        // changes the count, instead of being stopped by a constraint.
        ASSERT_EQ(scalar(db, "CREATE TABLE orders(id VARCHAR, shard_key VARCHAR, value VARCHAR)"), "");
        for (size_t i = 0; i < log.size(); i++) {
            std::vector<MurreMultiRaftAppliedCommand> one = {log[i]};
            if (i % 2) {
                runner->ApplyBatch(one);
            } else {
                runner->Apply(one[0]);
            }
        }
        ASSERT_EQ(scalar(db, counts), "20/20");
    }
    {
        // An open that reads only user data, closed cleanly.
        DuckDB db(path);
        // Recovery replays the log, and the clean close then writes a checkpoint, all without a
        // query that uses the ledger's index.
        ASSERT_EQ(scalar(db, "SELECT count(*) FROM orders"), "20");
    }
    {
        // The same requests proposed again under new log indexes, one by one and as one batch.
        DuckDB db(path);
        auto runner = open(db);
        std::vector<MurreMultiRaftAppliedCommand> again;
        for (auto c : log) {
            // The new indexes, 101 to 120, are above the stored applied index of 20, so the index
            // gate lets them through and only the request ledger can recognise them.
            c.log_index = c.applied_index = c.applied_index + 100;
            again.push_back(c);
        }
        // The first request goes through `Apply` and the others through one batch, so both lookups
        // are tried against the recovered ledger.
        MurreMultiRaftAppliedCommand single = again[0];
        runner->Apply(single);
        std::vector<MurreMultiRaftAppliedCommand> rest(again.begin() + 1, again.end());
        runner->ApplyBatch(rest);
        for (auto& c : rest) EXPECT_EQ(c.outcome, O::ok) << c.request_id << ": " << c.outcome_message;
        EXPECT_EQ(scalar(db, counts), "20/20");
        // Looks for the newest row by its key, here "2:s02:c12:t1req/20", the column the lookup
        // index is about. It must be found, and once only.
        EXPECT_EQ(scalar(db, "SELECT count(*) FROM murre_internal.result_cache WHERE request_lookup_key = " +
                                 MurreSqlQuoteLiteral(MurreRequestLookupKey("s0", "c1", "t1", "req/20"))),
                  "1");
    }
    fs::remove_all(dir);
}

// Covers the snapshot's layout, the refusal of damaged images and the replacement of a shard's
// state by an older snapshot.
TEST_F(dml_runner, SnapshotsRoundTripAndRefuseBadImages) {
    EXPECT_EQ(Applied(Command("r1", MURRE_DML_COMMAND_V1, DmlInsertPayload("k", {"a"}))).first, O::ok);
    try {
        // A snapshot cannot be labelled with an index below what the shard has applied, as the
        // image would contain effects of later entries.
        runner->ExportSnapshot(index - 1);
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "DML apply target runner snapshot export cannot move applied state backwards");
    }
    auto snap = runner->ExportSnapshot(index);
    EXPECT_EQ(snap.substr(0, 10), "MMRDMLSNP1");
    // Reads eight bytes as a little-endian number, starting from the highest byte.
    auto le64 = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(snap[at + i]);
        return v;
    };
    // The header is a 10-byte magic and three 8-byte numbers: two indexes, equal here because the
    // export is made at the applied index, and the image's length. The image therefore starts at
    // 10 + 3 * 8 = 34.
    EXPECT_EQ(le64(10), index);
    EXPECT_EQ(le64(18), index);
    EXPECT_EQ(le64(26), snap.size() - 34);
    // A DuckDB file has its own magic 8 bytes in, so at 34 + 8 = 42 here. Changing that byte below
    // gives an image of the right length that is no database.
    EXPECT_EQ(snap.substr(42, 4), "DUCK");
    auto valid_at = index;
    auto refusal = [&](const std::string& bytes, uint64_t at) {
        try {
            runner->InstallSnapshot(at, bytes);
            return std::string("ok");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    auto not_db = snap;
    not_db[42] = 'X';
    // The cuts sit on the boundaries: 9 bytes are one short of the magic, 33 one short of the
    // header, and the last two lengths miss the image's end by one byte either way.
    const std::pair<std::string, std::string> cases[] = {
        {snap.substr(0, 9), "invalid DML snapshot magic"},
        {"XXXXXXXXXX" + snap.substr(10), "invalid DML snapshot magic"},
        {snap.substr(0, 33), "DML snapshot is truncated"},
        {snap.substr(0, snap.size() - 1), "DML snapshot payload is truncated"},
        {snap + "x", "DML snapshot has trailing bytes"},
        {not_db, "DML snapshot image is not a database"},
    };
    // Moves the shard past the snapshot, so that it holds two rows and the snapshot one. A refused
    // install that touched the shard would show in the count.
    EXPECT_EQ(Applied(Command("r2", MURRE_DML_COMMAND_V1, DmlInsertPayload("k", {"b"}))).first, O::ok);
    for (auto& [bytes, text] : cases) EXPECT_EQ(refusal(bytes, valid_at), text);
    // The index given to the install has to be the one written in the snapshot.
    EXPECT_EQ(refusal(snap, valid_at + 1), "DML apply target runner snapshot index mismatch");
    EXPECT_EQ(Scalar("SELECT count(*) FROM kv"), "2");  // the shard is untouched
    // A file such as an interrupted install could leave behind; it must neither block the next one
    // nor end up in the shard.
    std::ofstream(Path() + ".snapshot.tmp") << "leftover";
    EXPECT_EQ(refusal(snap, valid_at), "ok");
    // Installing replaces the state instead of merging it: the applied index goes back from 2 to 1
    // and row b disappears.
    EXPECT_EQ(runner->AppliedIndex(), valid_at);
    EXPECT_EQ(Scalar("SELECT count(*) FROM kv"), "1");
    // A restart shows that the installed state is what the shard file holds, not just what the
    // runner remembers.
    Start(nullptr);
    EXPECT_EQ(runner->AppliedIndex(), valid_at);
    EXPECT_FALSE(fs::exists(Path() + ".snapshot.tmp"));
}

}  // namespace

namespace {

// Puts tables of an earlier layout where the ledger now has views, then opens the shard twice. The
// first open has to convert them, the second must change nothing.
TEST_F(dml_runner, LegacyLedgerTablesAreMigratedOnce) {
    runner->Close();
    // Opened on the store alone, because the runner's `Open` would set up the current schema again
    // while the old tables are being put in place.
    store->OpenShard("s1", Path());
    store->Apply("s1", "DROP VIEW murre_internal.multiraft_dml_requests");
    store->Apply("s1",
                 "CREATE TABLE murre_internal.multiraft_dml_requests(raft_group_id VARCHAR, request_id VARCHAR, "
                 "applied BOOLEAN, rejection_reason VARCHAR, payload_type VARCHAR, payload_hex VARCHAR)");
    store->Apply("s1",
                 "INSERT INTO murre_internal.multiraft_dml_requests VALUES ('s1', 'old1', TRUE, '', 'x', 'ab'), "
                 "('s1', 'old2', FALSE, 'no', 'x', 'cd')");
    store->Apply("s1", "DROP VIEW murre_internal.applied_requests");
    store->Apply("s1", "CREATE TABLE murre_internal.applied_requests(a INTEGER)");
    store->CloseShard("s1");
    // The second round is the point of the loop: a migration that ran again would add the old rows
    // once more and lengthen the texts compared below.
    for (int open = 0; open < 2; open++) {
        MurreMultiRaftApplyTargetRef ref;
        ref.group_id = "s1";
        ref.database_path = Path();
        runner->Open(ref);
        // A legacy row with applied TRUE becomes "ok" and one with FALSE "precondition_failed".
        // The payload identity is built from the old columns: type "x" has length 1 and the hex is
        // ab, so "1:xab".
        EXPECT_EQ(Scalar("SELECT string_agg(outcome_code || ':' || payload_identity, ',' ORDER BY request_id) FROM "
                         "murre_internal.result_cache"),
                  "ok:1:xab,precondition_failed:1:xcd");
        EXPECT_EQ(Scalar("SELECT string_agg(table_type, ',' ORDER BY table_name) FROM information_schema.tables WHERE "
                         "table_schema = 'murre_internal' AND table_name IN ('applied_requests', "
                         "'multiraft_dml_requests')"),
                  "VIEW,VIEW");
        // The old name still answers with both requests, now as a view over the stored outcomes.
        EXPECT_EQ(Scalar("SELECT count(*) FROM murre_internal.multiraft_dml_requests"), "2");
        runner->Close();
    }
}

TEST(dml_hooks, ResponsesAndTheReconcilePause) {
    // An "ok" outcome gives the plain text "ok"; the metadata and the message do not appear in it,
    // even when they hold junk.
    EXPECT_EQ(MurreFormatTypedMutationApplyResponse(99, "junk", "ok", "ignored"), "ok");
    auto refused = MurreFormatTypedMutationApplyResponse(3, "", "request_identity_conflict", "bad id");
    EXPECT_EQ(refused.rfind("murre_rejection_v1,request_rejected,", 0), 0u) << refused;
    EXPECT_NE(refused.find("reason=bad"), std::string::npos) << refused;
    // The pause is set before the worker starts, so the worker is held as it completes its second
    // group.
    MurreSetMembershipReconcilePauseForTesting(2);
    std::thread worker([] {
        MurreMembershipReconcileGroupCompleted();
        MurreMembershipReconcileGroupCompleted();  // holds here
    });
    // The worker reaches the pause at its own pace, so the status is polled before its full text
    // is compared.
    while (MurreMembershipReconcilePauseStatusForTesting().find("reached=true") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(MurreMembershipReconcilePauseStatusForTesting(), "after_groups=2,completed_groups=2,reached=true");
    // Setting the pause to 0 releases the worker. This has to come before the join, which would
    // otherwise wait for a thread that is still held.
    MurreSetMembershipReconcilePauseForTesting(0);
    worker.join();
    // Releasing clears the limit but keeps the count and the reached flag, so a status read later
    // still tells what happened.
    EXPECT_EQ(MurreMembershipReconcilePauseStatusForTesting(), "after_groups=0,completed_groups=2,reached=true");
    // Arms one failure: the first call uses it up and the second finds none left.
    MurreSetEvictedDuplicateLookupFailuresForTesting(1);
    EXPECT_TRUE(MurreConsumeEvictedDuplicateLookupFailure());
    EXPECT_FALSE(MurreConsumeEvictedDuplicateLookupFailure());
}

}  // namespace

namespace {

// Row tuples, column lists and table names from a command end up in SQL text, so these checks
// decide what can get there.
TEST(dml_sql, TuplesKeyListsAndPhysicalNames) {
    // A row must be a single parenthesised tuple of constants. Nested lists, structs and the
    // chr(0) concatenation that quoting produces for a NUL byte are accepted; a second tuple or
    // statement, a subquery, a column name and another function call are not.
    const std::pair<const char*, bool> tuples[] = {
        {"(1, 'a')", true},
        {"('it''s', -1, 2.5, NULL)", true},
        {"([1, 2], {'k': 1})", true},
        {"('a' || chr(0) || 'b')", true},
        {"(1); DROP TABLE t; (2)", false},
        {"(1), (2)", false},
        {"(SELECT 1)", false},
        {"()", false},
        {"(1", false},
        {"(random())", false},
        {"(x)", false},
        {"", false},
    };
    for (auto& [text, ok] : tuples) {
        bool passed = true;
        try {
            MurreCheckDmlRowTuple(text, "refused");
        } catch (const std::invalid_argument&) {
            passed = false;
        }
        EXPECT_EQ(passed, ok) << text;
    }
    // Read as a C string this is just "(1)", a valid tuple. The size of 18 hands over the bytes
    // behind the NUL as well, and the check must look at them too.
    EXPECT_THROW(MurreCheckDmlRowTuple(std::string("(1)\0; DROP TABLE t", 18), "refused"), std::invalid_argument);
    // A column list takes plain or double-quoted names; a constant, an unclosed list, an empty one
    // and trailing text are refused.
    const std::pair<const char*, bool> lists[] = {
        {"(id)", true}, {"(a, \"b c\")", true}, {"(a); DROP", false}, {"(1)", false}, {"(\"a\"", false}, {"()", false},
    };
    for (auto& [text, ok] : lists) {
        bool passed = true;
        try {
            MurreCheckDmlColumnList(text, "refused");
        } catch (const std::invalid_argument&) {
            passed = false;
        }
        EXPECT_EQ(passed, ok) << text;
    }
    MurreMultiRaftAppliedCommand c;
    c.catalog_id = "c";
    c.tenant_id = "t";
    // Changes only the table name, so the catalog and tenant set above stay the same from one call
    // to the next.
    auto mapped = [&](const std::string& table) {
        c.table_id = table;
        return MurreDmlPhysicalTableName(c);
    };
    // With a catalog set, the schema part is rewritten for the scope while the table part stays.
    // Only the inequality and the ending are checked, not the prefix itself.
    auto s_t = mapped("s.t");
    EXPECT_NE(s_t, "s.t");
    EXPECT_EQ(s_t.substr(s_t.find('.')), ".t");
    // A leading part equal to the command's catalog is dropped, so both spellings reach the same
    // table.
    EXPECT_EQ(mapped("c.s.t"), s_t);
    auto b_s_t = mapped("b.s.t");
    // Here "b" is not the catalog, so nothing is dropped: the first part is rewritten and ".s.t"
    // stays behind it.
    EXPECT_EQ(b_s_t.substr(b_s_t.find('.')), ".s.t");
    // A name without a schema has nothing to rewrite, and without a catalog id even "s.t" is left
    // alone.
    EXPECT_EQ(mapped("plain"), "plain");
    c.catalog_id.clear();
    EXPECT_EQ(mapped("s.t"), "s.t");
}

}  // namespace
