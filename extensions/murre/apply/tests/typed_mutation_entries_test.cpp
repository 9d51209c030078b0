// Entry builders: envelope versions from the request id, the fixed identities of control entries,
// and refusals raised before any entry exists.
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace {

using namespace duckdb;

// Builds replicated entries and decodes them straight away, so the checks read decoded fields
// instead of raw bytes. The request id decides the envelope version and, for one form of id, also
// fills the epoch and sequence. Data and DDL builders wrap a payload made by the typed payload
// codec, while the dynamic-group builders take just a group and a request id up front and fill in
// the catalog, tenant and session themselves. Bad input throws inside the builder, and
// RefusalOfBuilder turns that into a text to compare.
const std::string kCatalog = "11111111-1111-1111-1111-111111111111";

// Returns "" when nothing was thrown, so a case that expects a message fails if the builder
// accepts its input.
std::string RefusalOfBuilder(const std::function<void()>& f) {
    try {
        f();
    } catch (std::exception& e) {
        // The what() text of an engine exception can hold more than the message, so ErrorData is
        // used to get the bare message out.
        return ErrorData(e).RawMessage();
    }
    return "";
}

TEST(TypedMutationEntries, EnvelopeVersionFollowsTheRequestId) {
    // "jseq:abc:5:s" splits into epoch "jseq:abc" and sequence 5 and gives version 2. With
    // sequence 0 the same form falls back to version 1 and leaves the epoch empty. The batch
    // prefix gives version 2 too, but carries no epoch or sequence.
    struct Case {
        std::string request_id;
        uint32_t version;
        const char* epoch;
        uint64_t sequence;
    } cases[] = {
        {"jseq:abc:5:s", 2, "jseq:abc", 5},
        {std::string(MURRE_AUTO_TXN_BATCH_PREFIX) + "a,b", 2, "", 0},
        {"plain-id", 1, "", 0},
        {"jseq:s:0:", 1, "", 0},
    };
    for (auto& c : cases) {
        auto entry =
            MurreDecodeReplicatedEntry(MurreEncodeReplicatedReadBarrier("g", kCatalog, "7", "s", c.request_id, "cg"));
        EXPECT_EQ(entry.envelope_version, c.version) << c.request_id;
        EXPECT_EQ(entry.request_epoch, c.epoch) << c.request_id;
        EXPECT_EQ(entry.request_sequence, c.sequence) << c.request_id;
        EXPECT_EQ(entry.payload_type, 14u);
        // A read barrier is all envelope: it has a payload type but no payload bytes.
        EXPECT_TRUE(entry.payload.empty());
        EXPECT_EQ(entry.catalog_group, "cg");
        EXPECT_EQ(entry.required_cluster_abi_version, MurreReplicatedEntryClusterAbiVersion());
    }
    EXPECT_TRUE(MurreIsAutomaticTransactionBatchRequestId(MURRE_AUTO_TXN_BATCH_PREFIX));
    // The marker counts only at the start of the id; one character in front of it is enough to
    // lose it.
    EXPECT_FALSE(MurreIsAutomaticTransactionBatchRequestId(std::string("x") + MURRE_AUTO_TXN_BATCH_PREFIX));
}

TEST(TypedMutationEntries, BuildersCarryTheirPayloads) {
    DataChunk rows;
    rows.Initialize(Allocator::DefaultAllocator(), {LogicalType::INTEGER});
    rows.SetValue(0, 0, Value::INTEGER(5));
    rows.SetCardinality(1);
    auto append = MurreDecodeReplicatedEntry(
        MurreEncodeReplicatedAppendChunkMutation("g", kCatalog, "7", "s", "r", "s1", "t1", rows, "cg"));
    EXPECT_EQ(append.payload_type, 3u);
    // The builder must carry the codec's bytes unchanged, so they are compared with a separate
    // encoding of the same rows.
    EXPECT_EQ(append.payload, MurreEncodeAppendChunkPayload("s1", "t1", rows));
    EXPECT_EQ(append.catalog_group, "cg");
    auto table = MurreDecodeReplicatedEntry(MurreEncodeReplicatedCreateTableMutation(
        "g", kCatalog, "7", "s", "r", "s1", "t1", {"a"}, {LogicalType::INTEGER}, {}, {}, {}));
    EXPECT_EQ(table.payload_type, 2u);
    EXPECT_EQ(MurreDecodeCreateTablePayload(table.payload).table, "t1");
    // The call above passes no catalog group, and the decoded field is then empty.
    EXPECT_TRUE(table.catalog_group.empty());
    // The child is itself a complete encoded entry, so a batch is a list of entries nested in one
    // payload.
    auto batch = MurreDecodeReplicatedEntry(MurreEncodeReplicatedTransactionBatchMutation(
        "g", kCatalog, "7", "s", "r", {MurreEncodeReplicatedReadBarrier("g", kCatalog, "7", "s", "c", "")}, "cg"));
    EXPECT_EQ(MurreDecodeTransactionBatchPayload(batch.payload).size(), 1u);
    // The hyphen in the schema name is caught while encoding, so no entry is produced.
    EXPECT_EQ(RefusalOfBuilder([&] {
                  MurreEncodeReplicatedCreateTableMutation("g", kCatalog, "7", "s", "r", "s-1", "t", {"a"},
                                                           {LogicalType::INTEGER}, {}, {}, {});
              }),
              "typed mutation identifier contains unsupported character: s-1");
}

TEST(TypedMutationEntries, ControlEntriesHaveFixedIdentities) {
    auto reg = MurreDecodeReplicatedEntry(MurreEncodeReplicatedDynamicGroupRegister("g", "r", "cg"));
    // The three identity fields and the payload are joined so that one comparison covers them; the
    // payload is the catalog group text itself.
    EXPECT_EQ(reg.catalog_id + "/" + reg.tenant_id + "/" + reg.session_id + "/" + reg.payload,
              "__murre_dynamic_groups/system/dynamic_group_register/cg");
    EXPECT_EQ(reg.payload_type, 19u);
    EXPECT_EQ(reg.envelope_version, 1u);

    // Not resident with a ceiling of 0 is accepted here, while resident with a ceiling of 0 is
    // refused in the table below.
    auto res = MurreDecodeReplicatedEntry(MurreEncodeReplicatedDynamicGroupResidency("g", "r", "cg", 3, false, 0));
    EXPECT_EQ(res.session_id, "dynamic_group_residency");
    EXPECT_EQ(res.payload_type, 21u);
    auto intent = MurreDecodeDynamicGroupResidencyPayload(res.payload);
    EXPECT_EQ(intent.generation, 3u);

    // The builders run later, inside RefusalOfBuilder, which is why each case stores a function
    // and not a result. A group name of 513 characters is one more than the longest accepted.
    struct Case {
        const char* what;
        std::function<void()> build;
        const char* message;
    } cases[] = {
        {"register empty", [] { MurreEncodeReplicatedDynamicGroupRegister("g", "r", ""); },
         "DYNAMIC_GROUP_REGISTER payload must carry a non-empty catalog_group"},
        {"register 513", [] { MurreEncodeReplicatedDynamicGroupRegister("g", "r", std::string(513, 'c')); },
         "DYNAMIC_GROUP_REGISTER catalog_group is too long"},
        {"resident without ceiling", [] { MurreEncodeReplicatedDynamicGroupResidency("g", "r", "cg", 1, true, 0); },
         "group residency intent is outside its encoded bounds"},
        {"register without request id", [] { MurreEncodeReplicatedDynamicGroupRegister("g", "", "cg"); },
         "ReplicatedEntry request_id must not be empty"},
    };
    for (auto& c : cases) EXPECT_EQ(RefusalOfBuilder(c.build), c.message) << c.what;
}

}  // namespace
