// Validation before proposal, the automatic batch plan, the membership intent with its fence and
// probe, and the residency and registration control records, on real group databases.
#include <gtest/gtest.h>

#include <filesystem>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/replicated/automatic_transaction_batch.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/membership_intent.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_preproposal.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace replicated_control_records_test {

using namespace duckdb;
using T = MurreReplicatedPayloadType;

// A lower-case UUID, the canonical spelling. The upper-case form of the same id is used further
// down to show that the scope-binding check does not run for it.
constexpr const char* kCatalog = "0b7e1c2a-5d3f-4e6a-9b1c-2d3e4f5a6b7c";

// Returns "ok" when f finishes and the refusal text when it throws, so acceptance and refusal can
// both be compared as plain strings. An exception not derived from std::exception passes through
// and fails the test.
std::string Refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        // DuckDB exceptions carry more than their message in what(). ErrorData takes that apart,
        // so the expected strings need no exception type prefix.
        return ErrorData(e).RawMessage();
    }
    return "ok";
}

// Builds an append payload with an id column and, at width 2, a second column holding "v" in each
// row. Any other width leaves the id column alone, which is how the tests get a chunk that does
// not fit the two-column table. DELETE_ROWS cases reuse the same encoding. Keep ids within one
// default vector, since Initialize is given no larger capacity.
std::string Rows(std::vector<int64_t> ids, const std::string& table = "t", int width = 2) {
    DataChunk chunk;
    vector<LogicalType> types = {LogicalType::BIGINT};
    if (width == 2) types.push_back(LogicalType::VARCHAR);
    chunk.Initialize(Allocator::DefaultAllocator(), types);
    for (idx_t r = 0; r < ids.size(); r++) {
        chunk.SetValue(0, r, Value::BIGINT(ids[r]));
        if (width == 2) chunk.SetValue(1, r, Value("v"));
    }
    // SetValue does not change the row count of a chunk. Without this call the encoder would see
    // zero rows.
    chunk.SetCardinality(ids.size());
    return MurreEncodeAppendChunkPayload("main", table, chunk);
}

// Packs the rows expected to be present and the rows to put in their place into one REPLACE_ROWS
// payload. Both chunks have the two columns of main.t, and either list may be empty.
std::string Replace(std::vector<int64_t> old_ids, std::vector<int64_t> new_ids) {
    DataChunk before, after;
    auto fill = [](DataChunk& chunk, const std::vector<int64_t>& ids) {
        chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT, LogicalType::VARCHAR});
        for (idx_t r = 0; r < ids.size(); r++) {
            chunk.SetValue(0, r, Value::BIGINT(ids[r]));
            chunk.SetValue(1, r, Value("v"));
        }
        chunk.SetCardinality(ids.size());
    };
    fill(before, old_ids);
    fill(after, new_ids);
    return MurreEncodeReplaceRowsPayload("main", "t", before, after);
}

// Payload for the two-column table main.t that most tests work on. Pass an empty list to drop the
// primary key when a test needs duplicate ids.
std::string CreateT(const std::vector<std::string>& constraints = {"PRIMARY KEY (id)"}) {
    return MurreEncodeCreateTablePayload("main", "t", {"id", "v"}, {LogicalType::BIGINT, LogicalType::VARCHAR},
                                         {"", ""}, {1, 0}, constraints);
}

// Gives each test its own database and plays the part of the log. Commit applies entries at rising
// indexes, while Validate only asks whether an entry could be proposed.
class Group : public ::testing::Test {
   protected:
    void SetUp() override {
        // A null path opens an in-memory database, so no state is shared between tests or left on
        // disk.
        db = std::make_unique<DuckDB>(nullptr);
        connection = std::make_unique<Connection>(*db);
        // Must run before the first Commit or Digest, because results are recorded in and read
        // from tables of the murre_internal schema.
        MurreEnsureReplicatedInternalTables(*connection);
    }
    // Encodes one mutation and applies it at the next index. Nothing is caught here, so a refused
    // entry fails the test at once. Without a request id it makes one from the index: the first
    // call uses "q1" at index 1.
    void Commit(T type, const std::string& payload, const std::string& request = "") {
        auto bytes = MurreEncodeReplicatedMutation(
            "g1", kCatalog, "7", "s1", type, request.empty() ? "q" + std::to_string(++index) : request, payload, "");
        // The generated id above has already advanced the index. Only a caller's own id still
        // needs the step, so the index rises by exactly one on either path.
        if (!request.empty()) ++index;
        MurreApplyReplicatedEntryAtIndex(*connection, bytes, index, 1);
    }
    // Runs the pre-proposal check with the same group, catalog, tenant and session values as
    // Commit, but leaves the index alone, because nothing enters the log.
    std::string Validate(T type, const std::string& payload, const std::string& request = "v1") {
        return Refusal([&] {
            MurreValidateTypedMutationPreProposal(*connection, "g1", kCatalog, "7", "s1", static_cast<uint32_t>(type),
                                                  request, payload, "");
        });
    }
    // Fingerprint of the database: the names of all permanent tables, then "|" and the number of
    // cached results. Equal values before and after a dry run mean that it left no table and no
    // recorded result.
    std::string Digest() {
        auto r = connection->Query(
            "SELECT string_agg(schema_name || '.' || table_name, ',' ORDER BY 1) FROM duckdb_tables() WHERE NOT "
            "temporary");
        auto rows = connection->Query("SELECT count(*) FROM murre_internal.result_cache");
        return r->GetValue(0, 0).ToString() + "|" + rows->GetValue(0, 0).ToString();
    }
    // Declared before the connection, so it is destroyed after it. Keep this order.
    std::unique_ptr<DuckDB> db;
    std::unique_ptr<Connection> connection;
    // Index of the last entry applied through the fixture, 0 before the first. A test that applies
    // entries by itself must advance it or pass its own index.
    uint64_t index = 0;
};

// Calls the catalog check directly, without the dry run and request id rules of the full
// validation. The cases commit nothing, so all of them see the same catalog and their order does
// not matter.
TEST_F(Group, CatalogChecksByPayloadType) {
    Commit(T::CREATE_TABLE, CreateT());
    // One payload and the exact text it must produce, where "ok" means accepted.
    struct Case {
        T type;
        std::string payload;
        std::string expected;
    };
    // Column "V" collides with the existing "v", so names are compared without regard to case.
    // With the boolean flag set, adding a present column or removing an absent one is accepted
    // instead of refused. The binding payload is tried at 0 and 513 bytes, just outside the
    // accepted lengths tested below. The value 17 stands for no supported type and must end in a
    // refusal, not be let through.
    std::vector<Case> cases = {
        {T::CREATE_SCHEMA, MurreEncodeCreateSchemaPayload("main"), "Schema with name \"main\" already exists!"},
        {T::CREATE_SCHEMA, MurreEncodeCreateSchemaPayload("fresh"), "ok"},
        {T::CREATE_TABLE, CreateT(), "Table with name \"t\" already exists!"},
        {T::DROP_TABLE, MurreEncodeDropTablePayload("main", "nope"), "Table main.nope does not exist!"},
        {T::DROP_SCHEMA, MurreEncodeDropSchemaPayload("nope", false), "Schema with name \"nope\" does not exist!"},
        {T::ADD_COLUMN, MurreEncodeAddColumnPayload("main", "t", "V", LogicalType::INTEGER, false, ""),
         "Column with name V already exists!"},
        {T::ADD_COLUMN, MurreEncodeAddColumnPayload("main", "t", "V", LogicalType::INTEGER, true, ""), "ok"},
        {T::REMOVE_COLUMN, MurreEncodeRemoveColumnPayload("main", "t", "w", false),
         "Column with name w does not exist!"},
        {T::REMOVE_COLUMN, MurreEncodeRemoveColumnPayload("main", "t", "w", true), "ok"},
        {T::RENAME_COLUMN, MurreEncodeRenameColumnPayload("main", "t", "v", "V"), "Column with name V already exists!"},
        {T::RENAME_COLUMN, MurreEncodeRenameColumnPayload("main", "t", "x", "y"), "Column with name x does not exist!"},
        {T::RENAME_TABLE, MurreEncodeRenameTablePayload("main", "t", "t"), "Table with name \"t\" already exists!"},
        {T::DELETE_ROWS, Rows({1}, "t", 1),
         "typed mutation payload column count mismatch for main.t: table has 2, payload has 1"},
        {T::READ_BARRIER, "x", "READ_BARRIER payload must be empty"},
        {T::SET_DEFAULT, MurreEncodeSetDefaultPayload("main", "t", "zz", true, "1"),
         "Column with name zz does not exist!"},
        {T::CATALOG_SCOPE_BINDING, "", "CATALOG_SCOPE_BINDING payload must carry target group id"},
        {T::CATALOG_SCOPE_BINDING, std::string(513, 'g'), "CATALOG_SCOPE_BINDING payload must carry target group id"},
        {static_cast<T>(17), "", "unsupported typed mutation payload type"},
        {T::DYNAMIC_GROUP_REGISTER, "", "DYNAMIC_GROUP_REGISTER payload must carry a non-empty catalog_group"},
        {T::CLUSTER_MEMBERSHIP_INTENT, "MMI", "membership intent payload is missing MMI1 magic"},
    };
    for (auto& k : cases) {
        auto text = Refusal([&] {
            MurreCheckTypedMutationAgainstCatalog(*connection, kCatalog, "7", static_cast<uint32_t>(k.type), k.payload);
        });
        // Prints the type number of the failing case. Several cases share a type, so the compared
        // texts are needed to tell those apart.
        EXPECT_EQ(text, k.expected) << static_cast<int>(k.type);
    }
    // A single byte and 512 bytes pass the binding payload rule.
    for (size_t n : {size_t(1), size_t(512)}) {
        EXPECT_EQ(Refusal([&] {
                      MurreCheckTypedMutationAgainstCatalog(*connection, kCatalog, "7", 22, std::string(n, 'g'));
                  }),
                  "ok");
    }
    // REMOVE_COLUMN of the only column is refused even with if_column_exists.
    Commit(T::CREATE_TABLE, MurreEncodeCreateTablePayload("main", "one", {"id"}, {LogicalType::BIGINT}, {""}, {0}, {}));
    // The flag excuses a column that is missing. It does not excuse removing the last one, since a
    // table needs at least one column.
    EXPECT_EQ(Refusal([&] {
                  MurreCheckTypedMutationAgainstCatalog(*connection, kCatalog, "7", 9,
                                                        MurreEncodeRemoveColumnPayload("main", "one", "id", true));
              }),
              "Cannot drop column: table only has one column remaining!");
}

// Follows the full pre-proposal check from the request id rule through lock mode and dry run to
// scope binding and batch children.
TEST_F(Group, ValidationOrderLocksAndDryRuns) {
    Commit(T::CREATE_TABLE,
           MurreEncodeCreateTablePayload("main", "t", {"id", "v"}, {LogicalType::BIGINT, LogicalType::VARCHAR},
                                         {"", ""}, {0, 0}, {}));
    auto append = Rows({1});
    // The barrier payload is valid, so the request id alone causes the refusal. The planner gives
    // its own batches ids with this prefix, and a client id of that form could be mistaken for
    // one.
    EXPECT_EQ(Validate(T::READ_BARRIER, "", "__murre_auto_txn_batch:1:2"),
              "automatic transaction batch request ids are reserved for the Raft proposal coalescer");
    auto classify = [&](const std::string& payload) {
        return MurreClassifyTypedMutationProposalLock(*connection, kCatalog, "7", 3, payload);
    };
    // An append whose table exists and whose column count matches may share the lock. A wrong
    // width or an absent table falls back to exclusive, where the full check runs and can report
    // the problem.
    EXPECT_EQ(classify(append), MurreTypedMutationProposalLockMode::shared);
    EXPECT_EQ(classify(Rows({1}, "t", 1)), MurreTypedMutationProposalLockMode::exclusive);
    EXPECT_EQ(classify(Rows({1}, "absent")), MurreTypedMutationProposalLockMode::exclusive);
    // Table t exists, so the drop itself would be acceptable. The refusal comes from the mode: a
    // shared request for another type is rejected, not quietly raised to exclusive.
    EXPECT_EQ(Refusal([&] {
                  MurreValidateTypedMutationPreProposal(*connection, "g1", kCatalog, "7", "s1", 4, "v1",
                                                        MurreEncodeDropTablePayload("main", "t"),
                                                        MurreTypedMutationProposalLockMode::shared, "");
              }),
              "shared typed-mutation proposal mode is only valid for APPEND_CHUNK");
    // Shared: the payload is not read; exclusive: the dry run reaches the engine.
    EXPECT_EQ(Refusal([&] {
                  MurreValidateTypedMutationPreProposal(*connection, "g1", kCatalog, "7", "s1", 3, "v1", "garbage",
                                                        MurreTypedMutationProposalLockMode::shared, "");
              }),
              "ok");
    // Taken after t was created, so only the dry runs below can change it.
    auto before = Digest();
    EXPECT_EQ(Validate(T::APPEND_CHUNK, append), "ok");
    EXPECT_EQ(Validate(T::CREATE_SCHEMA, MurreEncodeCreateSchemaPayload("s2")), "ok");
    EXPECT_EQ(Validate(T::CREATE_TABLE,
                       MurreEncodeCreateTablePayload("main", "u", {"id"}, {LogicalType::BIGINT}, {""}, {0}, {})),
              "ok");
    EXPECT_EQ(Digest(), before);  // dry runs leave nothing behind
    // A scope binding is checked only for a canonical catalog with a catalog group.
    auto scoped = Refusal(
        [&] { MurreValidateTypedMutationPreProposal(*connection, "g1", kCatalog, "7", "s1", 3, "v1", append, "cg1"); });
    // Only the fixed part of the message is matched. The whole text is printed on failure.
    EXPECT_NE(scoped.find("has no durable catalog-group binding"), std::string::npos) << scoped;
    // A catalog group is given here too, but the upper-case id is not canonical, so the missing
    // binding is not reported. The empty barrier gives no other cause for refusal.
    EXPECT_EQ(Refusal([&] {
                  MurreValidateTypedMutationPreProposal(*connection, "g1", "0B7E1C2A-5D3F-4E6A-9B1C-2D3E4F5A6B7C", "7",
                                                        "s1", 14, "v1", "", "cg1");
              }),
              "ok");
    // Batch children are checked by payload alone.
    auto child = MurreEncodeReplicatedMutation("g1", kCatalog, "7", "s1", T::READ_BARRIER, "c1", "x", "");
    // The child is a barrier with the payload "x". Its own refusal text comes back unchanged,
    // without mention of the batch around it.
    auto text = Validate(T::TRANSACTION_BATCH, MurreEncodeTransactionBatchPayload({child}));
    EXPECT_EQ(text, "READ_BARRIER payload must be empty");
}

// The table holds ids 1, 2 and 2, which needs the primary key left out. Validate changes no rows,
// so each expectation below starts from the same three.
TEST_F(Group, ReplaceRowsOldRowsCountWithMultiplicity) {
    Commit(T::CREATE_TABLE, CreateT({}));
    Commit(T::APPEND_CHUNK, Rows({1, 2, 2}));
    EXPECT_EQ(Validate(T::REPLACE_ROWS, Replace({2, 2}, {3, 4})), "ok");
    // Three copies of row 2 are asked for and two exist, so 3 - 2 = 1 is missing. A check that
    // only asked whether a matching row exists would accept this.
    EXPECT_EQ(Validate(T::REPLACE_ROWS, Replace({2, 2, 2}, {3, 4, 5})),
              "typed mutation REPLACE_ROWS old-row precondition failed: 1 row(s) were not present");
    // Neither row exists, so both are counted. The check does not stop at the first miss.
    EXPECT_EQ(Validate(T::REPLACE_ROWS, Replace({8, 9}, {3, 4})),
              "typed mutation REPLACE_ROWS old-row precondition failed: 2 row(s) were not present");
    // With no old rows there is nothing to miss, so an empty replacement is valid.
    EXPECT_EQ(Validate(T::REPLACE_ROWS, Replace({}, {})), "ok");
    auto entry = MurreDecodeReplicatedEntry(
        MurreEncodeReplicatedMutation("g1", kCatalog, "7", "s1", T::REPLACE_ROWS, "q", Replace({9}, {3}), ""));
    // Calls the old-row check alone on a decoded entry, to show that it refuses without the rest
    // of the validation.
    EXPECT_NE(Refusal([&] { MurreValidateReplaceRowsCASPreProposal(*connection, entry); }).find("old-row precondition"),
              std::string::npos);
}

// A refusal recorded before proposal must not make the old leader skip the committed entry.
TEST_F(Group, PreProposalRefusalDoesNotShadowTheCommittedEntry) {
    // Takes index 1, which is why the entry below is applied at index 2.
    Commit(T::CREATE_TABLE, CreateT());
    auto bytes = MurreEncodeReplicatedMutation("g1", kCatalog, "7", "s1", T::APPEND_CHUNK, "a1", Rows({1}), "");
    auto entry = MurreDecodeReplicatedEntry(bytes);
    auto empty = entry;
    empty.request_id.clear();
    // Without a request id there is nothing to file the refusal under, so recording it is an error
    // in itself.
    EXPECT_EQ(Refusal([&] { MurreRecordRejectedReplicatedEntry(*connection, empty, "x"); }),
              "typed mutation request_id must not be empty");
    // Recorded twice on purpose. The second call must neither fail nor add a row, as the count of
    // 1 below confirms.
    MurreRecordRejectedReplicatedEntry(*connection, entry, "timed out");
    MurreRecordRejectedReplicatedEntry(*connection, entry, "timed out");
    // Index 0 sets these records apart from results of committed entries, whose indexes start at 1
    // here.
    auto rejected = connection->Query(
        "SELECT count(*) FROM murre_internal.result_cache WHERE applied_index = 0 AND outcome_code = "
        "'precondition_failed'");
    EXPECT_EQ(rejected->GetValue(0, 0).GetValue<int64_t>(), 1);
    // Same bytes and same request id as the recorded refusal. If that record were taken for a
    // finished result, this replica would skip the row while others apply it.
    MurreApplyReplicatedEntryAtIndex(*connection, bytes, 2, 1);
    // User tables live in a physical schema whose name is derived from catalog, tenant and logical
    // schema, so plain main.t would not find this one. One row proves that the entry really ran.
    auto rows = connection->Query("SELECT count(*) FROM \"" +
                                  MurreReplicatedPhysicalSchemaNameForScope(kCatalog, "7", "main") + "\".t");
    EXPECT_EQ(rows->GetValue(0, 0).GetValue<int64_t>(), 1);
}

// The planner works on values alone and needs no database, hence no fixture.
TEST(AutomaticBatchPlan, RunsMergeByScope) {
    // Makes one input for the planner. The static counter gives each a new request id and row, so
    // no two inputs have equal bytes. An abi of 0 means the default version is kept.
    auto input = [](const std::string& catalog, const std::string& group = "", uint32_t type = 3, uint32_t abi = 0) {
        static int n = 0;
        MurreReplicatedEntry e;
        e.group_id = "g1";
        e.catalog_id = catalog;
        e.tenant_id = "7";
        e.catalog_group = group;
        e.payload_type = type;
        e.request_id = "p" + std::to_string(++n);
        // A barrier must have an empty payload. The other types used here carry a single row.
        e.payload = type == 14 ? "" : Rows({n});
        if (abi) e.required_cluster_abi_version = abi;
        MurreAutomaticTransactionBatchInput in;
        in.encoded = MurreEncodeReplicatedEntry(e);
        in.decoded = true;
        // Decoded from the bytes just encoded, so the two forms the planner receives cannot
        // disagree.
        in.entry = MurreDecodeReplicatedEntry(in.encoded);
        return in;
    };
    auto a = input(kCatalog), b = input(kCatalog), c = input(kCatalog), o = input("other"), d = input(kCatalog),
         e = input(kCatalog);
    // The inputs fall into the runs a b c, o, and d e. That makes three entries, two of them
    // batches, with 3 + 2 = 5 children. The entries of kCatalog are not joined across o, because
    // that would change the order of the log.
    auto plan = MurreBuildAutomaticTransactionBatchPlan({a, b, c, o, d, e}, UINT64_MAX);
    EXPECT_EQ(plan.entries.size(), 3u);
    EXPECT_EQ(plan.batch_count, 2u);
    EXPECT_EQ(plan.batched_entry_count, 5u);
    // A run of one is not wrapped. Its bytes go out exactly as they came in.
    EXPECT_EQ(plan.entries[1], o.encoded);
    auto batch = MurreDecodeReplicatedEntry(plan.entries[0]);
    EXPECT_EQ(batch.payload_type, 15u);
    EXPECT_EQ(batch.session_id, "__murre_auto_txn_batch");
    EXPECT_EQ(batch.envelope_version, 2u);
    // The batch id depends only on the encoded children and their order, so it can be worked out
    // again from them.
    EXPECT_EQ(batch.request_id, MurreAutomaticTransactionBatchRequestId({a.encoded, b.encoded, c.encoded}));

    struct Case {
        std::vector<MurreAutomaticTransactionBatchInput> inputs;
        uint64_t batches;
    };
    auto single = input(kCatalog);
    auto undecoded = input(kCatalog);
    undecoded.decoded = false;
    // Each case has something that stops a merge: barriers on both sides of a lone append,
    // different required versions, different catalog groups, an input that was not decoded, and no
    // input at all.
    std::vector<Case> cases = {
        {{input(kCatalog, "", 14), single, input(kCatalog, "", 14)}, 0},
        {{input(kCatalog), input(kCatalog, "", 3, MurreReplicatedEntryClusterAbiVersion() - 1)}, 0},
        {{input(kCatalog, "cg1"), input(kCatalog, "cg2")}, 0},
        {{input(kCatalog), undecoded}, 0},
        {{}, 0},
    };
    for (auto& k : cases) {
        auto p = MurreBuildAutomaticTransactionBatchPlan(k.inputs, UINT64_MAX);
        EXPECT_EQ(p.batch_count, k.batches);
        // Without batches each input is passed on as an entry of its own, so the two sizes must
        // agree. This also catches a dropped undecoded input.
        EXPECT_EQ(p.entries.size(), k.inputs.size());
    }
    // One byte over the limit: the children go out unchanged, in order.
    auto whole = MurreBuildAutomaticTransactionBatchPlan({a, b}, UINT64_MAX).entries[0].size();
    // The limit is measured against the finished batch entry with its envelope, not against the
    // sum of its children.
    auto split = MurreBuildAutomaticTransactionBatchPlan({a, b}, whole - 1);
    EXPECT_EQ(split.entries, (std::vector<std::string>{a.encoded, b.encoded}));
    // The limit is inclusive: a batch of exactly that size is still built.
    EXPECT_EQ(MurreBuildAutomaticTransactionBatchPlan({a, b}, whole).batch_count, 1u);
}

TEST(AutomaticBatchPlan, RequestIdIsStableAndOrderSensitive) {
    EXPECT_EQ(MurreAutomaticTransactionBatchRequestId({"x", "y"}), MurreAutomaticTransactionBatchRequestId({"x", "y"}));
    EXPECT_NE(MurreAutomaticTransactionBatchRequestId({"x", "y"}), MurreAutomaticTransactionBatchRequestId({"y", "x"}));
    // Framing: the same bytes cut differently are different children.
    EXPECT_NE(MurreAutomaticTransactionBatchRequestId({"ab", "c"}),
              MurreAutomaticTransactionBatchRequestId({"a", "bc"}));
    auto id = MurreAutomaticTransactionBatchRequestId({"x", "y"});
    // The id starts with the reserved prefix that the pre-proposal check refuses to clients and
    // ends in the number of children, here ":2" for "x" and "y".
    EXPECT_EQ(id.rfind("__murre_auto_txn_batch:", 0), 0u);
    EXPECT_EQ(id.substr(id.rfind(':')), ":2");
    EXPECT_EQ(Refusal([] { MurreAutomaticTransactionBatchRequestId({}); }),
              "automatic TransactionBatch request id requires at least one child entry");
}

// A valid intent that adds n3 as a learner next to the voter n1. Command 1 begins a change and
// command 2 completes it. Tests start from this value and break one thing at a time.
MurreMembershipIntent Intent(uint8_t command = 1, uint64_t generation = 1) {
    MurreMembershipIntent b;
    b.command = command;
    b.generation = generation;
    b.operation = "add";
    b.node_id = "n3";
    b.endpoint = "https://127.0.0.1:9103";
    b.raft_id = 3;
    // Peers are sorted by raft id. The last two values are the learner flag and the priority,
    // which must be 1 for a voter and 0 for a learner. The n3 entry must repeat the node id,
    // endpoint and raft id set above.
    b.desired_peers = {{"n1", "https://127.0.0.1:9101", 1, false, 1}, {"n3", "https://127.0.0.1:9103", 3, true, 0}};
    return b;
}

TEST(MembershipIntent, RulesInOrderAndTheMmi1Codec) {
    auto payload = MurreEncodeMembershipIntentPayload(Intent());
    // The literal contains zero bytes, so its length of 13 is passed explicitly. Without it the
    // string would end at the first zero.
    EXPECT_EQ(payload.substr(0, 13), std::string("MMI1\x64\x00\x01\x65\x00\x01\x66\x00\x03", 13));
    auto back = MurreDecodeMembershipIntentPayload(payload);
    EXPECT_TRUE(MurreMembershipIntentIdentityEqual(back, Intent()));
    EXPECT_EQ(back.command, 1);
    auto big = Intent(1, 300);
    // 300 is 2 * 128 + 44. As a variable-length integer the low seven bits come first with the
    // continuation bit set, 0x80 + 44 = 0xAC, followed by 0x02.
    EXPECT_NE(MurreEncodeMembershipIntentPayload(big).find(std::string("\x65\x00\xAC\x02", 4)), std::string::npos);

    using Change = std::function<void(MurreMembershipIntent&)>;
    // The first broken rule decides the message, and two cases break two rules to pin the order.
    // With endpoint and peers both cleared, the missing peers are reported. With the endpoint
    // cleared and a wrong priority, the endpoint is. Moving a rule in the encoder can therefore
    // change which text a caller sees.
    std::vector<std::pair<Change, std::string>> rules = {
        {[](auto& i) { i.command = 3; }, "membership intent command is unsupported"},
        {[](auto& i) { i.generation = uint64_t(1) << 63; },
         "membership intent generation is outside the supported range"},
        {[](auto& i) { i.operation = "swap"; }, "membership intent operation is unsupported: swap"},
        {[](auto& i) { i.raft_id = 0; }, "membership intent identity and desired peers are required"},
        {[](auto& i) {
             i.endpoint.clear();
             i.desired_peers.clear();
         },
         "membership intent identity and desired peers are required"},
        {[](auto& i) {
             i.endpoint.clear();
             i.desired_peers[0].priority = 2;
         },
         "membership add intent requires an endpoint"},
        {[](auto& i) { i.desired_peers[1].raft_id = 1; },
         "membership intent desired peers must be complete and sorted by raft id"},
        {[](auto& i) { i.desired_peers[0].priority = 2; },
         "membership intent peer priority must be 0 for learners and 1 for voters"},
        {[](auto& i) { i.desired_peers[1].node_id = "n1"; },
         "membership intent desired peer identities must be unique"},
        {[](auto& i) { i.desired_peers[1].raft_id = 4; },
         "membership intent target identity conflicts with desired peers"},
        {[](auto& i) { i.desired_peers[0].learner = true, i.desired_peers[0].priority = 0; },
         "membership intent must retain at least one voter"},
        {[](auto& i) { i.operation = "remove"; }, "membership remove intent still contains its target"},
        {[](auto& i) { i.desired_peers.pop_back(); }, "membership add/promote intent omits its target"},
        {[](auto& i) { i.endpoint = "https://elsewhere"; },
         "membership add intent endpoint disagrees with its desired peer"},
        {[](auto& i) { i.operation = "promote"; }, "membership promote intent leaves its target as learner"},
    };
    // Each case starts from a new valid intent, so changes do not add up. The encoder itself
    // validates, so a broken intent never becomes a payload.
    for (auto& [change, text] : rules) {
        auto intent = Intent();
        change(intent);
        EXPECT_EQ(Refusal([&] { MurreEncodeMembershipIntentPayload(intent); }), text);
    }
    EXPECT_EQ(Refusal([] { MurreDecodeMembershipIntentPayload("MMI"); }),
              "membership intent payload is missing MMI1 magic");
    EXPECT_EQ(Refusal([&] { MurreDecodeMembershipIntentPayload("XMI1" + payload.substr(4)); }),
              "membership intent payload is missing MMI1 magic");
    // The magic is intact, so the decoder gets past it and runs out of bytes. The deserializer's
    // own message comes through unchanged.
    EXPECT_EQ(Refusal([&] { MurreDecodeMembershipIntentPayload(payload.substr(0, payload.size() - 3)); }),
              "Failed to deserialize: not enough data in buffer to fulfill read request");
    // peer_uris one element short: count 1 and a single uri in place of two.
    auto uris = payload.find(std::string("\x6b\x00\x02", 3));
    // An assertion, not an expectation, because the offsets below mean nothing if the field is not
    // found.
    ASSERT_NE(uris, std::string::npos);
    // Skips three bytes of field key and count, one length byte and the 22 characters of the first
    // uri.
    auto first_uri_end = uris + 3 + 1 + 22;
    // Keeps the key, writes a count of 1, copies the first uri with its length byte (1 + 22 = 23
    // bytes) and leaves out the next 23. The other peer vectors still have two elements. The
    // arithmetic depends on both uris being 22 characters long.
    auto short_list =
        payload.substr(0, uris + 2) + "\x01" + payload.substr(uris + 3, 23) + payload.substr(first_uri_end + 23);
    EXPECT_EQ(Refusal([&] { MurreDecodeMembershipIntentPayload(short_list); }),
              "membership intent peer vectors have different lengths");
    // The word is the generation doubled, plus one while the change is active: 5 * 2 + 1 = 11.
    EXPECT_EQ(MurreEncodeMembershipLifecycleFenceWord(5, true), 11u);
    // Doubling 2^63 would not fit in 64 bits, so it is refused before it can wrap round to a small
    // generation.
    EXPECT_EQ(Refusal([] { MurreEncodeMembershipLifecycleFenceWord(uint64_t(1) << 63, false); }),
              "membership lifecycle generation is outside the supported range");
}

// Walks one group through begin, completion and the next begin, trying the forbidden step at each
// state. The order of the calls matters, since each relies on the row left by those before it.
TEST_F(Group, MembershipLifecycleTable) {
    auto apply = [&](const MurreMembershipIntent& intent) {
        return Refusal(
            [&] { MurreApplyDurableMembershipIntent(*connection, "g1", MurreEncodeMembershipIntentPayload(intent)); });
    };
    auto fence = std::make_shared<MurreMembershipLifecycleFence>();
    MurreRefreshMembershipLifecycleFence(*connection, "g1", fence);
    // With no durable row the word is 0, which no active generation can produce.
    EXPECT_EQ(fence->Load(), 0u);
    EXPECT_FALSE(MurreReadDurableMembershipIntent(*connection, "").present);
    EXPECT_EQ(apply(Intent(2, 1)), "membership_intent_rejected:completion_without_begin");
    // With no predecessor the first generation must be 1.
    EXPECT_EQ(apply(Intent(1, 2)), "membership_intent_rejected:generation_must_follow_durable_predecessor");
    EXPECT_EQ(apply(Intent(1, 1)), "ok");
    // Repeating the begin of the active generation is accepted, so an intent delivered twice does
    // no harm. The same holds for the repeated completion below.
    EXPECT_EQ(apply(Intent(1, 1)), "ok");
    EXPECT_EQ(apply(Intent(1, 2)), "membership_intent_rejected:another_generation_is_active");
    EXPECT_EQ(Refusal([&] { MurreRequireNoActiveMembershipIntent(*connection, "g1"); }),
              "membership_lifecycle_active:generation=1");
    auto other_endpoint = Intent(2, 1);
    // The endpoint and the peer's uri change together. Changing only one would be refused by the
    // encoder, and the comparison with the stored begin would not be reached.
    other_endpoint.endpoint = other_endpoint.desired_peers[1].uri = "https://127.0.0.1:9199";
    EXPECT_EQ(apply(other_endpoint), "membership_intent_rejected:completion_identity_mismatch");
    MurreRefreshMembershipLifecycleFence(*connection, "g1", fence);
    // The fence is not passed to the apply call, so it is refreshed from the table first.
    // Generation 1 active gives 1 * 2 + 1 = 3; the refused completion has changed nothing.
    EXPECT_EQ(fence->Load(), 3u);
    EXPECT_EQ(apply(Intent(2, 1)), "ok");
    EXPECT_EQ(apply(Intent(2, 1)), "ok");
    // The last completed generation is 1, so 3 would leave a gap and only 2 may follow.
    EXPECT_EQ(apply(Intent(1, 3)), "membership_intent_rejected:generation_must_follow_durable_predecessor");
    EXPECT_EQ(apply(Intent(1, 2)), "ok");
    auto rows = connection->Query(
        "SELECT count(*), max(generation), bool_and(active) FROM murre_internal.cluster_membership_intent");
    // A new generation replaces the group's row instead of adding one.
    EXPECT_EQ(rows->GetValue(0, 0).GetValue<int64_t>(), 1);
    EXPECT_EQ(rows->GetValue(1, 0).GetValue<uint64_t>(), 2u);
    EXPECT_TRUE(rows->GetValue(2, 0).GetValue<bool>());
    MurreRefreshMembershipLifecycleFence(*connection, "g1", fence);
    // Generation 2 active gives 2 * 2 + 1 = 5.
    EXPECT_EQ(fence->Load(), 5u);
}

// The second run must give the same text as the first, so the probe may not depend on state that
// an earlier run left in the process.
TEST(MembershipIntent, ProbeRunsTwiceInOneProcess) {
    EXPECT_EQ(MurreMembershipIntentProtocolProbe(), "ok,generation=3,rows=1,active=false,race=serialized");
    EXPECT_EQ(MurreMembershipIntentProtocolProbe(), "ok,generation=3,rows=1,active=false,race=serialized");
}

// Residency refusals are recorded outcomes; the base group's log goes on.
TEST_F(Group, ResidencyAndRegistration) {
    // Applies one entry as the log would and returns the outcome name, with ":" and the message if
    // there is one. The index advances for refused entries too, because they keep their place in
    // the log.
    auto apply = [&](const std::string& bytes) {
        ++index;
        auto r = MurreApplyReplicatedEntryAtIndexWithOutcome(*connection, MurreDecodeReplicatedEntry(bytes), index, 1,
                                                             nullptr);
        return std::string(MurreMultiRaftApplyOutcomeName(r.outcome)) + (r.message.empty() ? "" : ":" + r.message);
    };
    // The request id is built from the index the entry is about to take, so each call is a new
    // request and not a repeat of an earlier one.
    auto residency = [&](const std::string& group, uint64_t generation, bool resident, uint64_t ceiling) {
        return apply(MurreEncodeReplicatedDynamicGroupResidency("g1", "r" + std::to_string(index + 1), group,
                                                                generation, resident, ceiling));
    };
    auto count = [&] { return MurreReadResidentCatalogGroupCount(*connection, "g1"); };
    auto revision = [&] {
        return connection->Query("SELECT revision FROM murre_internal.runtime_reconcile_revision WHERE group_id='g1'")
            ->GetValue(0, 0)
            .GetValue<uint64_t>();
    };
    EXPECT_EQ(residency("cg-x", 1, true, 8), "precondition_failed:dynamic group residency target is not registered");
    for (auto* g : {"a", "b", "c", "d"}) {
        EXPECT_EQ(apply(MurreEncodeReplicatedDynamicGroupRegister("g1", std::string("reg-") + g, g)), "ok");
    }
    // A new request id for a group already registered. The entry really runs and finds nothing to
    // do, which differs from a repeated request.
    EXPECT_EQ(apply(MurreEncodeReplicatedDynamicGroupRegister("g1", "reg-again", "a")), "ok");
    EXPECT_EQ(revision(), 4u);  // the second registration changes nothing
    // Group c is let in at ceiling 4 with two groups resident. With three resident, d is held back
    // below at the same ceiling.
    for (auto* g : {"a", "b", "c"}) EXPECT_EQ(residency(g, 1, true, 4), "ok");
    EXPECT_EQ(count(), 3u);
    EXPECT_EQ(residency("d", 1, true, 4), "ok");  // the ceiling holds it back: a no-op
    EXPECT_EQ(count(), 3u);
    EXPECT_EQ(residency("d", 1, true, 1024), "ok");  // held back entries change nothing, so generation 1 still applies
    EXPECT_EQ(count(), 4u);
    auto before = revision();
    // Generation 1 is already stored for a, and only a newer one may change it. The request to
    // leave is accepted as a no-op, so an old entry cannot undo a later state.
    EXPECT_EQ(residency("a", 1, false, 0), "ok");  // stale generation
    EXPECT_EQ(revision(), before);
    // Four groups are resident at ceiling 4, yet this passes, since a is already resident and
    // takes no new place. The count stays the same, but the newer generation is stored and raises
    // the revision by one.
    EXPECT_EQ(residency("a", 2, true, 4), "ok");  // same state, newer generation
    EXPECT_EQ(count(), 4u);
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(residency("a", 3, false, 0), "ok");
    EXPECT_EQ(count(), 3u);
    // Sets the stored counter to 0 while b is still resident, a state the entries above do not
    // lead to.
    connection->Query("UPDATE murre_internal.runtime_reconcile_revision SET resident_catalog_group_count = 0");
    // Taking one from 0 would wrap an unsigned count, so the entry is refused instead.
    EXPECT_EQ(residency("b", 2, false, 0), "precondition_failed:resident catalog-group count underflow");
    EXPECT_EQ(apply(MurreEncodeReplicatedDynamicGroupRegister("g1", "reg-e", "e")), "ok");
    // The applied index has kept up with every entry, the refused ones included.
    EXPECT_EQ(MurreReadReplicatedAppliedIndex(*connection, "g1"), index);
    // Bytes that are no text name no group: refused alike, and the log goes on.
    auto bad = apply(MurreEncodeReplicatedDynamicGroupRegister("g1", "reg-bad", std::string("\xff\xfe", 2)));
    EXPECT_EQ(bad.rfind("precondition_failed:", 0), 0u) << bad;
    EXPECT_EQ(MurreReadReplicatedAppliedIndex(*connection, "g1"), index);
    // A registration while a membership change is active is refused alike.
    MurreApplyDurableMembershipIntent(*connection, "g1", MurreEncodeMembershipIntentPayload(Intent()));
    // The begin above was applied directly and not through the log, so it took no index.
    // Generation 1 is now active and blocks the registration.
    EXPECT_EQ(apply(MurreEncodeReplicatedDynamicGroupRegister("g1", "reg-f", "f")),
              "precondition_failed:membership_lifecycle_active:generation=1");
}

}  // namespace replicated_control_records_test
