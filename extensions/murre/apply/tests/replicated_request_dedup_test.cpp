// Exactly-once bookkeeping on a group database file: the entry hash, stored-outcome answers,
// watermarks of ordered and unordered requests, and the applied state with retention pruning.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"

namespace {

using namespace duckdb;

// The epoch and sequence stay at their defaults here, which makes this an unordered request. The
// quote in the group id goes through every statement built from it, so a literal that was not
// escaped would break the SQL.
MurreReplicatedEntry Entry(const std::string& request_id, const std::string& payload = "p") {
    MurreReplicatedEntry e;
    e.group_id = "g'1";
    e.catalog_id = "11111111-1111-1111-1111-111111111111";
    e.tenant_id = "7";
    e.session_id = "s1";
    e.payload_type = 1;
    e.request_id = request_id;
    e.payload = payload;
    return e;
}

// A version 2 request with a place in an epoch: the epoch and sequence are what the high-water
// check compares. The session can be varied because it is not part of the identity of such a
// request.
MurreReplicatedEntry Ordered(const std::string& request_id, uint64_t sequence, const std::string& session = "s1") {
    auto e = Entry(request_id);
    e.envelope_version = 2;
    e.request_epoch = "ep'1";
    e.request_sequence = sequence;
    e.session_id = session;
    return e;
}

// Each test works on its own database file through one connection. The process id and the test
// name in the path keep test processes that run at the same time from opening the same file.
class Dedup : public ::testing::Test {
   protected:
    std::filesystem::path file;
    std::unique_ptr<DuckDB> db;
    std::unique_ptr<Connection> con;

    void SetUp() override {
        file = std::filesystem::temp_directory_path() /
               ("murre_apply_dedup_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
        // A run that was cut short may have left a file under this name, and its rows would turn
        // new requests into stored ones.
        std::filesystem::remove(file);
        db = std::make_unique<DuckDB>(file.string());
        con = std::make_unique<Connection>(*db);
        // The store, lookup and advance functions expect the murre_internal tables to exist, so
        // this comes before any of them.
        MurreEnsureReplicatedInternalTables(*con);
    }
    void TearDown() override {
        // The override is a global that outlives the test. Clearing it here also covers a test
        // that stops before its own reset, so that no later test prunes with a short window.
        MurreDurableDedupRetentionOverride = 0;
        // The connection goes first, then the database, and the files last, so that nothing holds
        // them open when they are removed.
        con.reset();
        db.reset();
        std::filesystem::remove(file);
        std::filesystem::remove(file.string() + ".wal");
    }
    // Flattens a result into one string, with "|" between columns and ";" after each row. An error
    // comes back as text, so a comparison with expected rows fails and shows the message.
    std::string Query(const std::string& sql) {
        auto result = con->Query(sql);
        if (result->HasError()) return "error: " + result->GetError();
        std::string out;
        for (idx_t r = 0; r < result->RowCount(); r++) {
            for (idx_t c = 0; c < result->ColumnCount(); c++) out += (c ? "|" : "") + result->GetValue(c, r).ToString();
            out += ";";
        }
        return out;
    }
    // Gives the lookup as "kind/outcome/message". The kinds seen here are 0 for a new request, 1
    // for a stored answer, 2 for one behind the high water and 3 for other bytes under a known id.
    // A new request also reads "ok" with no message, so only the kind tells it from a stored
    // success.
    std::string Answer(const MurreReplicatedEntry& e) {
        auto lookup = MurreLookupReplicatedRequestDedup(*con, e);
        return std::to_string(int(lookup.kind)) + "/" + MurreMultiRaftApplyOutcomeName(lookup.outcome) + "/" +
               lookup.message;
    }
};

// Runs f and returns the bare message of what it throws, without the exception type that DuckDB
// puts in front. An empty string means that nothing was thrown.
std::string RefusalOfDedup(const std::function<void()>& f) {
    try {
        f();
    } catch (std::exception& e) {
        return ErrorData(e).RawMessage();
    }
    return "";
}

TEST(DedupHash, SessionCountsOnlyBeforeEnvelopeVersionTwo) {
    // From version 2 on, a client may retry on another session, so s1 and s2 must hash alike or
    // the retry would look like an identity conflict.
    auto a = Ordered("r", 1, "s1");
    auto b = Ordered("r", 1, "s2");
    EXPECT_EQ(MurreReplicatedEntryDedupHash(a), MurreReplicatedEntryDedupHash(b));
    // These two differ in their session alone, and for the older envelope that is enough to make
    // them different requests.
    auto c = Entry("r");
    auto d = Entry("r");
    d.session_id = "other";
    EXPECT_NE(MurreReplicatedEntryDedupHash(c), MurreReplicatedEntryDedupHash(d));
    EXPECT_NE(MurreReplicatedEntryDedupHash(Entry("r", "p")), MurreReplicatedEntryDedupHash(Entry("r", "q")));
}

TEST_F(Dedup, RetriesGetTheFirstOutcome) {
    auto e = Entry("r'1");
    EXPECT_EQ(Answer(e), "0/ok/");
    // The last two arguments are the applied index and term of the row, here 4 and 1.
    MurreStoreReplicatedOkOutcome(*con, e, 4, 1);
    EXPECT_EQ(Answer(e), "1/ok/");
    // A session change of a version 1 entry changes its bytes.
    auto other_bytes = Entry("r'1", "different");
    EXPECT_EQ(Answer(other_bytes),
              "3/request_identity_conflict/typed mutation request_id r'1 was replayed with "
              "different mutation bytes");
    // The stored conflict does not hide the first outcome.
    MurreStoreReplicatedRequestOutcome(*con, other_bytes, 5, 1, "request_identity_conflict", "conflict");
    EXPECT_EQ(Answer(e), "1/ok/");

    // The explicit length of 6 keeps the NUL byte; a string built from the bare literal would end
    // at "nul".
    auto refused = Entry(std::string("nul\0id", 6));
    MurreStoreReplicatedRequestOutcome(*con, refused, 6, 1, "precondition_failed", std::string("no\0table", 8));
    // Storing the same outcome again must add no row, as happens when an entry is applied a second
    // time. The count below stays at 1.
    MurreStoreReplicatedRequestOutcome(*con, refused, 6, 1, "precondition_failed", std::string("no\0table", 8));
    EXPECT_EQ(Query("SELECT count(*) FROM murre_internal.result_cache WHERE outcome_code = 'precondition_failed'"),
              "1;");
    // The message has to come back byte for byte, including what follows the NUL.
    auto lookup = MurreLookupReplicatedRequestDedup(*con, refused);
    EXPECT_EQ(lookup.kind, MurreReplicatedRequestDedupKind::STORED);
    EXPECT_EQ(lookup.outcome, MurreMultiRaftApplyOutcome::precondition_failed);
    EXPECT_EQ(lookup.message, std::string("no\0table", 8));

    // Another tenant's identical request id is a different request.
    auto elsewhere = e;
    elsewhere.tenant_id = "8";
    EXPECT_EQ(Answer(elsewhere), "0/ok/");
}

// The store of a new request's "ok" row finds a stored answer or a watermark at or past its
// sequence exactly where the lookup does, and stores nothing then.
TEST_F(Dedup, StoringANewOutcomeFindsWhatTheLookupFinds) {
    // One situation before the store. The callback prepares it for the entry under test, and
    // is_new is the answer expected from both the lookup and the store.
    struct Case {
        const char* name;
        std::function<void(const MurreReplicatedEntry&)> before;
        bool is_new;
        uint64_t sequence = 0;  // of an ordered request in the epoch whose high water is 5
    };
    // Sets the high water of epoch ep'1 to 5, which the two ordered cases at the end rely on: 6
    // lies past it and 5 does not.
    MurreAdvanceReplicatedDedupWatermark(*con, Ordered("w", 5), 1, 1);
    // Takes the index as an argument because it decides a case: a refusal stored at index 3
    // settles the request, while the same refusal at index 0 leaves it new.
    auto store = [&](const MurreReplicatedEntry& e, uint64_t index, const char* code) {
        MurreStoreReplicatedRequestOutcome(*con, e, index, 1, code, "m");
    };
    // Gives every case its own request id, so rows left by earlier cases cannot answer for it.
    int case_number = 0;
    // Only a settled answer stops the store. A stored identity conflict does not, since it records
    // another attempt's failure and not this request's result. An ok row with other bytes does,
    // because the id is already taken. The same id under another tenant belongs to a different
    // request.
    for (auto& test : std::vector<Case>{
             {"nothing stored", [](auto&) {}, true},
             {"its ok row", [&](auto& e) { MurreStoreReplicatedOkOutcome(*con, e, 3, 1); }, false},
             {"a refusal when committed", [&](auto& e) { store(e, 3, "precondition_failed"); }, false},
             {"a refusal before proposal", [&](auto& e) { store(e, 0, "precondition_failed"); }, true},
             {"a stored identity conflict", [&](auto& e) { store(e, 3, "request_identity_conflict"); }, true},
             {"other bytes under its id",
              [&](auto& e) { MurreStoreReplicatedOkOutcome(*con, Entry(e.request_id, "q"), 3, 1); }, false},
             {"another tenant's request",
              [&](auto& e) {
                  auto other = e;
                  other.tenant_id = "8";
                  MurreStoreReplicatedOkOutcome(*con, other, 3, 1);
              },
              true},
             {"an ordered request past the high water", [](auto&) {}, true, 6},
             {"an ordered request at the high water", [](auto&) {}, false, 5},
         }) {
        SCOPED_TRACE(test.name);
        auto id = "new-" + std::to_string(case_number++);
        // Sequence 0 stands for an unordered request, so only the last two cases meet the
        // watermark.
        auto e = test.sequence ? Ordered(id, test.sequence) : Entry(id);
        test.before(e);
        // Checked before the store, since a successful store would itself turn the request into a
        // stored one.
        EXPECT_EQ(MurreLookupReplicatedRequestDedup(*con, e).kind == MurreReplicatedRequestDedupKind::NEW, test.is_new);
        // Counted after the preparation, so that a refused store can be shown to leave the table
        // untouched and not merely to return false.
        auto rows = Query("SELECT count(*) FROM murre_internal.result_cache");
        EXPECT_EQ(MurreStoreReplicatedOkOutcomeIfNew(*con, e, 9, 2), test.is_new);
        if (!test.is_new) {
            EXPECT_EQ(Query("SELECT count(*) FROM murre_internal.result_cache"), rows);
            continue;
        }
        // Holds also where an index 0 refusal or a conflict row already sits under this id: the
        // new ok row is the one that answers.
        EXPECT_EQ(Answer(e), "1/ok/");
        // The tenant and outcome filters pass over rows written by the preparation. The row must
        // carry the entry's hash, index 9 and term 2, with metadata and payload identity both
        // empty.
        EXPECT_EQ(Query("SELECT entry_hash = " + std::to_string(MurreReplicatedEntryDedupHash(e)) +
                        ", applied_index, applied_term, result_metadata, payload_identity FROM "
                        "murre_internal.result_cache WHERE request_id = '" +
                        e.request_id + "' AND tenant_id = '7' AND outcome_code = 'ok'"),
                  "true|9|2||;");
    }
    // A new ordered request's watermark moves forward, or is made for a new epoch.
    auto next = Ordered("next", 7);
    // The high water of ep'1 is 5, so sequence 7 updates that row in place. The request after it
    // opens ep2, which has no row yet and gets one of its own.
    MurreAdvanceReplicatedDedupWatermarkOfNewRequest(*con, next, 10, 2);
    auto fresh = Ordered("fresh", 1);
    fresh.request_epoch = "ep2";
    MurreAdvanceReplicatedDedupWatermarkOfNewRequest(*con, fresh, 11, 2);
    EXPECT_EQ(Query("SELECT request_epoch, request_sequence, applied_index, last_request_id FROM "
                    "murre_internal.dedup_watermark WHERE request_epoch <> '' ORDER BY request_epoch"),
              "ep'1|7|10|next;ep2|1|11|fresh;");
}

TEST_F(Dedup, StoredOutcomesThatCannotBeAnswered) {
    // Codes are matched exactly, so "OK" is not "ok". The store takes such codes as they come; it
    // is the lookup that refuses them, because treating the request as new would apply it twice.
    for (const char* code : {"OK", "apply_outcome_unknown"}) {
        auto e = Entry(std::string("bad-") + code);
        MurreStoreReplicatedRequestOutcome(*con, e, 3, 1, code, "");
        EXPECT_EQ(RefusalOfDedup([&] { MurreLookupReplicatedRequestDedup(*con, e); }),
                  std::string("typed mutation request-id lookup returned unsupported outcome code: ") + code);
    }
    // An empty id cannot tell one request from another, so the store refuses it before anything is
    // written.
    EXPECT_EQ(RefusalOfDedup([&] { MurreStoreReplicatedRequestOutcome(*con, Entry(""), 1, 1, "ok", ""); }),
              "typed mutation request_id must not be empty");
}

TEST_F(Dedup, OrderedWatermarkRefusesPrunedRetries) {
    // Each sequence is applied at the index of the same number. The last one comes from session
    // s2, which shows that an ordered epoch has a single row shared by its sessions, holding the
    // session of the latest advance.
    for (uint64_t seq : {1, 2, 5}) {
        auto e = Ordered("o" + std::to_string(seq), seq, seq == 5 ? "s2" : "s1");
        MurreStoreReplicatedOkOutcome(*con, e, seq, 1);
        MurreAdvanceReplicatedDedupWatermark(*con, e, seq, 1);
    }
    // A late, older sequence leaves the high water where it is.
    MurreAdvanceReplicatedDedupWatermark(*con, Ordered("o3", 3), 6, 1);
    // Had sequence 3 been taken, the row would show index 6 and o3. It is left whole, not just in
    // its sequence.
    EXPECT_EQ(Query("SELECT session_id, request_sequence, applied_index, last_request_id FROM "
                    "murre_internal.dedup_watermark"),
              "s2|5|5|o5;");
    // Sequence 2 is below the high water 5, yet its stored outcome still answers. The watermark
    // decides only when no row is left.
    EXPECT_EQ(Answer(Ordered("o2", 2)), "1/ok/");
    // Stands in for pruning: the outcomes are gone while the watermark remains.
    Query("DELETE FROM murre_internal.result_cache");
    EXPECT_EQ(Answer(Ordered("o2", 2)),
              "2/retry_window_expired/retry_window_expired: request sequence 2 is at or below durable high-water 5 "
              "for epoch ep'1");
    // Sequence 6 is above 5, so the request cannot have been applied before and counts as new.
    EXPECT_EQ(Answer(Ordered("o6", 6)), "0/ok/");

    // A second row in the scope stops the next advance, and nothing of it is written.
    Query("INSERT INTO murre_internal.dedup_watermark SELECT * FROM murre_internal.dedup_watermark");
    // With two rows in the scope there is no single high water to compare with, so the advance
    // throws instead of choosing one.
    EXPECT_EQ(RefusalOfDedup([&] { MurreAdvanceReplicatedDedupWatermark(*con, Ordered("o7", 7), 7, 1); }),
              "typed mutation apply failed: Invalid Input Error: dedup watermark scope cardinality violation");
    // Drops just one of the two equal rows, so that the check below starts from a valid scope
    // again.
    Query(
        "DELETE FROM murre_internal.dedup_watermark WHERE rowid = (SELECT max(rowid) FROM "
        "murre_internal.dedup_watermark)");

    // Automatic batches carry no watermark of their own.
    auto batch = Ordered(std::string(MURRE_AUTO_TXN_BATCH_PREFIX) + "x", 9);
    MurreAdvanceReplicatedDedupWatermark(*con, batch, 9, 1);
    EXPECT_EQ(Query("SELECT max(request_sequence) FROM murre_internal.dedup_watermark"), "5;");
}

TEST_F(Dedup, UnorderedRequestsKeepOneRowPerSession) {
    auto a = Entry("u1");
    MurreAdvanceReplicatedDedupWatermark(*con, a, 3, 1);
    // Same session, later apply: the row of u1 is overwritten with u2, index 4 and term 2. Without
    // a sequence there is nothing to compare, so the row just names the session's latest request.
    a.request_id = "u2";
    MurreAdvanceReplicatedDedupWatermark(*con, a, 4, 2);
    auto b = Entry("u3");
    b.session_id = "s'2";
    MurreAdvanceReplicatedDedupWatermark(*con, b, 5, 2);
    // Unordered rows carry an empty epoch and sequence 0. The quote sorts before the digit, which
    // puts s'2 ahead of s1.
    EXPECT_EQ(Query("SELECT session_id, request_epoch, request_sequence, applied_index, applied_term, last_request_id "
                    "FROM murre_internal.dedup_watermark ORDER BY session_id"),
              "s'2||0|5|2|u3;s1||0|4|2|u2;");
}

TEST_F(Dedup, AppliedStateNeverMovesBackAndPrunesBehindIt) {
    // A group that has applied nothing reads as index 0 and is not an error.
    EXPECT_EQ(MurreLookupReplicatedApplyWatermark(*con, "g'1"), 0u);
    MurreAdvanceReplicatedAppliedState(*con, "g'1", 5, 1);
    // The index alone decides: 3 is behind 5, so the call changes nothing even though its term 9
    // is higher.
    MurreAdvanceReplicatedAppliedState(*con, "g'1", 3, 9);
    EXPECT_EQ(Query("SELECT applied_index, applied_term FROM murre_internal.raft_applied_state"), "5|1;");
    // An equal index is accepted, and the term is rewritten from 1 to 2.
    MurreAdvanceReplicatedAppliedState(*con, "g'1", 5, 2);
    EXPECT_EQ(Query("SELECT applied_index, applied_term FROM murre_internal.raft_applied_state"), "5|2;");

    // A value other than 0 replaces the regular retention. With 2, the outcome window is 2 entries
    // and the watermark window 32.
    MurreDurableDedupRetentionOverride = 2;
    EXPECT_EQ(MurreReplicatedApplyRetentionEntries(*con), 2u);
    // Each request has its own epoch, so each gets its own watermark row to be pruned or kept. The
    // sequence is i + 1 because sequence 0 would not be an ordered request.
    for (uint64_t i : {0, 5, 10, 39}) {
        auto e = Ordered("p" + std::to_string(i), i + 1, "s" + std::to_string(i));
        e.request_epoch = "ep" + std::to_string(i);
        MurreStoreReplicatedOkOutcome(*con, e, i, 1);
        MurreAdvanceReplicatedDedupWatermark(*con, e, i, 1);
    }
    // Outcomes at or below 40 - 2 go, watermarks at or below 40 - 32; index 0 stays.
    MurreAdvanceReplicatedAppliedState(*con, "g'1", 40, 3);
    // The cutoff is 38, so 5 and 10 are removed and 39 is kept.
    EXPECT_EQ(Query("SELECT string_agg(applied_index::VARCHAR, ',' ORDER BY applied_index) FROM "
                    "murre_internal.result_cache"),
              "0,39;");
    // The cutoff is 8, so 5 is removed but 10 is kept. A retry of p10 therefore finds no outcome
    // but still meets its watermark, and is refused instead of being applied again.
    EXPECT_EQ(Query("SELECT string_agg(applied_index::VARCHAR, ',' ORDER BY applied_index) FROM "
                    "murre_internal.dedup_watermark"),
              "0,10,39;");
    MurreDurableDedupRetentionOverride = 0;
    // With the override back at 0 the regular retention applies, and it must not be zero.
    EXPECT_GT(MurreReplicatedApplyRetentionEntries(*con), 0u);

    // Adds a second row for the group. The lookup must then throw, since picking either index
    // could skip entries or repeat them.
    Query("INSERT INTO murre_internal.raft_applied_state VALUES ('g''1', 7, 1)");
    EXPECT_EQ(RefusalOfDedup([&] { MurreLookupReplicatedApplyWatermark(*con, "g'1"); }),
              "replicated apply watermark for group g'1 has duplicate rows");
}

TEST_F(Dedup, BookkeepingRollsBackWithItsTransaction) {
    auto e = Ordered("t1", 1);
    // All three records are written inside one open transaction, as an apply does with its data.
    // If any of the helpers committed on its own, its row would survive the rollback and the sum
    // below would not be 0.
    Query("BEGIN TRANSACTION");
    MurreStoreReplicatedOkOutcome(*con, e, 1, 1);
    MurreAdvanceReplicatedDedupWatermark(*con, e, 1, 1);
    MurreAdvanceReplicatedAppliedState(*con, e.group_id, 1, 1);
    MurreRollbackReplicatedApplyTransaction(*con);
    MurreRollbackReplicatedApplyTransaction(*con);  // nothing open: ignored
    EXPECT_EQ(Query("SELECT (SELECT count(*) FROM murre_internal.result_cache) + (SELECT count(*) FROM "
                    "murre_internal.dedup_watermark) + (SELECT count(*) FROM murre_internal.raft_applied_state)"),
              "0;");
}

}  // namespace

namespace {

using namespace duckdb;

TEST(ApplyOutcome, Classification) {
    // The record holds the exception type as a single byte.
    auto type = [](ExceptionType t) { return static_cast<uint8_t>(t); };
    struct Case {
        uint32_t abi;
        // The braces fill format, kind, reason, error type and detail, in the order the label
        // prints them. Kind 1 takes its outcome from the reason, so 2 gives retry_window_expired.
        // Kinds 2 and 3 need reason 0 and are judged by error type and detail together. Another
        // format, or ABI 6, does not classify at all.
        MurreDeterministicApplyRecord record;
        const char* outcome;  // nullptr: does not classify
    } cases[] = {
        {7, {1, 1, 1, 0, 0}, "precondition_failed"},
        {6, {1, 1, 1, 0, 0}, nullptr},
        {12, {1, 1, 2, 0, 0}, "retry_window_expired"},
        {12, {1, 1, 3, 0, 0}, "request_identity_conflict"},
        {12, {1, 1, 4, 0, 0}, "bootstrap_duplicate"},
        {12, {1, 1, 5, 0, 0}, nullptr},
        {12, {2, 1, 1, 0, 0}, nullptr},
        {12, {1, 2, 0, 13, 1}, "precondition_failed"},
        {12, {1, 2, 0, 13, 2}, "precondition_failed"},
        {12, {1, 3, 0, 18, 3}, "precondition_failed"},
        {12, {1, 2, 0, 13, 3}, nullptr},
        {12, {1, 3, 0, 13, 3}, nullptr},
        // Refusals every replica meets alike no longer stop the group.
        {12, {1, 2, 0, type(ExceptionType::CATALOG), 4}, "precondition_failed"},
        {12, {1, 3, 0, type(ExceptionType::CONVERSION), 4}, "precondition_failed"},
        {12, {1, 3, 0, type(ExceptionType::MISMATCH_TYPE), 4}, "precondition_failed"},
        {12, {1, 3, 0, type(ExceptionType::OUT_OF_RANGE), 4}, "precondition_failed"},
        {12, {1, 2, 0, type(ExceptionType::PARSER), 4}, "precondition_failed"},
        {12, {1, 2, 0, type(ExceptionType::BINDER), 4}, "precondition_failed"},
        {12, {1, 3, 0, type(ExceptionType::CONSTRAINT), 4}, "precondition_failed"},
        {12, {1, 3, 0, 0, 4}, "precondition_failed"},
        {6, {1, 3, 0, 0, 4}, nullptr},
        // What depends on the node does not classify.
        {12, {1, 3, 0, type(ExceptionType::IO), 4}, nullptr},
        {12, {1, 3, 0, type(ExceptionType::OUT_OF_MEMORY), 4}, nullptr},
        {12, {1, 3, 0, type(ExceptionType::INTERRUPT), 4}, nullptr},
        {12, {1, 2, 1, type(ExceptionType::CATALOG), 4}, nullptr},
    };
    for (auto& c : cases) {
        // Starts from the unknown outcome, so a classifier that returns true without setting it
        // fails the name check.
        MurreMultiRaftApplyOutcome outcome = MurreMultiRaftApplyOutcome::apply_outcome_unknown;
        bool classified = MurreClassifyApplyFailureOutcome(c.abi, c.record, outcome);
        auto label = std::to_string(c.abi) + " {" + std::to_string(c.record.format) + "," +
                     std::to_string(c.record.kind) + "," + std::to_string(c.record.reason) + "," +
                     std::to_string(c.record.error_type) + "," + std::to_string(c.record.detail) + "}";
        EXPECT_EQ(classified, c.outcome != nullptr) << label;
        // When only one side classifies, the line above has already reported it and there are no
        // two names to compare.
        if (classified && c.outcome) { EXPECT_STREQ(MurreMultiRaftApplyOutcomeName(outcome), c.outcome) << label; }
    }
    // A value outside the enumeration gets the unknown name and never reads as a real outcome.
    EXPECT_STREQ(MurreMultiRaftApplyOutcomeName(static_cast<MurreMultiRaftApplyOutcome>(9)), "apply_outcome_unknown");
}

// The decision sits on top of the lookup. New and stored requests come back as a value, while a
// conflict or an expired retry is thrown as an exception whose record every replica can classify
// alike.
TEST_F(Dedup, DecisionRefusesWithRecords) {
    auto e = Ordered("d1", 1);
    EXPECT_FALSE(MurreDurableReplicatedDedupDecision(*con, e).found);
    MurreStoreReplicatedRequestOutcome(*con, e, 2, 1, "precondition_failed", "gone");
    auto stored = MurreDurableReplicatedDedupDecision(*con, e);
    EXPECT_TRUE(stored.found);
    EXPECT_EQ(stored.outcome, MurreMultiRaftApplyOutcome::precondition_failed);
    EXPECT_EQ(stored.message, "gone");

    // Reduces a refusal to "kind.reason", or "none" when the decision returns. The pairs are those
    // of the classification cases: 1.2 is an expired retry and 1.3 an identity conflict.
    auto record_of = [&](const MurreReplicatedEntry& entry) {
        try {
            MurreDurableReplicatedDedupDecision(*con, entry);
        } catch (MurreDeterministicApplyException& refusal) {
            return std::to_string(refusal.record.kind) + "." + std::to_string(refusal.record.reason);
        }
        return std::string("none");
    };
    // Same id, other payload: the hash no longer matches the stored row.
    auto other_bytes = e;
    other_bytes.payload = "other";
    EXPECT_EQ(record_of(other_bytes), "1.3");
    // Raises the high water to 5 without storing an outcome. So d4 finds no answer and lies behind
    // it, while d6 lies ahead and is new.
    MurreAdvanceReplicatedDedupWatermark(*con, Ordered("d5", 5), 3, 1);
    EXPECT_EQ(record_of(Ordered("d4", 4)), "1.2");
    EXPECT_EQ(record_of(Ordered("d6", 6)), "none");
}

}  // namespace
