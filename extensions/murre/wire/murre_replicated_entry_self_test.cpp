// The built-in check that pins the replicated entry format and its neighbours' payloads. A failed
// check is reported as invalid input: the probe that runs it must never invalidate the database.
#include "duckdb/common/exception.hpp"
#include "extensions/murre/wire/group_residency_payload.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_replicated_entry_message.hpp"
#include "extensions/murre/wire/request_sequence_identity.hpp"
#include "extensions/murre/wire/topic_frontier_payload.hpp"

namespace duckdb {
namespace {

// Checks the replicated entry codec end to end by building entries, encoding and decoding them,
// and comparing the results with literal expectations. Small helpers do the repeated work: one
// turns a false condition into an exception, one edits a parsed message and seals it again, and
// others run the round trip or the classifier. The main function starts from one fixed entry,
// derives altered variants from it, then covers the payload types numbered here. Several values
// built early, such as the damaged bytes and the entry with a too new ABI, are used again by the
// classifier checks at the end, so the order of the steps matters.
constexpr uint32_t kSqlGroupMapRecord = 18;
constexpr uint32_t kDynamicGroupRegister = 19;
constexpr uint32_t kClusterMembershipIntent = 20;
constexpr uint32_t kDynamicGroupResidency = 21;
constexpr uint32_t kCatalogScopeBinding = 22;
constexpr uint32_t kTopicFrontier = 23;

void Require(bool ok, const char* failure) {
    if (!ok) throw InvalidInputException(failure);
}

// The key names the retry lane and the sequence is the position within it. Test found first,
// because the other two are meaningful only after a successful parse.
struct Identity {
    std::string key;
    uint64_t sequence = 0;
    bool found = false;
};

Identity ParseIdentity(const std::string& id) {
    Identity identity;
    identity.found = MurreParseRequestSequenceIdentity(id, identity.key, identity.sequence);
    return identity;
}

// Works on a copy, since sealing writes the checksum into the message and the base serves many
// variants. The fresh checksum matters: without it each variant would be refused for a bad seal,
// and the rule under test would never be reached.
template <class CHANGE>
std::string Resealed(const MurreReplicatedEntryMessage& base, CHANGE change) {
    auto copy = base;
    change(copy);
    return MurreSealEntryMessage(copy);
}

// The final throw stands outside the try block. Inside it, the handler would catch this function's
// own exception and an entry that wrongly decodes would pass as refused.
void RequireDecodeFailure(const std::string& bytes) {
    try {
        MurreDecodeReplicatedEntry(bytes);
    } catch (const Exception&) {
        return;
    }
    throw InvalidInputException("ReplicatedEntry ABI self-test expected decode failure");
}

MurreReplicatedEntry RoundTrip(const MurreReplicatedEntry& entry) {
    return MurreDecodeReplicatedEntry(MurreEncodeReplicatedEntry(entry));
}

// Drops the reason text, so the checks depend on the class alone and not on the wording of
// validation errors.
MurreReplicatedEntryClass Classify(const std::string& bytes) {
    std::string reason;
    return MurreClassifyReplicatedEntry(bytes, reason);
}

// Leaves catalog_group empty and keeps the default envelope, ABI and payload versions. Callers
// vary only what distinguishes one control record from another.
MurreReplicatedEntry SystemEntry(std::string catalog, std::string session, uint32_t type, std::string request_id,
                                 std::string payload) {
    MurreReplicatedEntry entry;
    entry.group_id = "group-a";
    entry.catalog_id = std::move(catalog);
    entry.tenant_id = "system";
    entry.session_id = std::move(session);
    entry.payload_type = type;
    entry.request_id = std::move(request_id);
    entry.payload = std::move(payload);
    return entry;
}

// Compares the ABI with this build's constant, not with the input, so it suits only entries that
// carry the default ABI. Group, catalog, tenant and session are not compared; a caller that cares
// about them must add its own conditions.
bool Survives(const MurreReplicatedEntry& in, const MurreReplicatedEntry& out) {
    return out.payload_type == in.payload_type && out.required_cluster_abi_version == MURRE_CLUSTER_ABI_VERSION &&
           out.payload == in.payload && out.request_id == in.request_id;
}

}  // namespace

// Stops at the first failed check, whose message identifies it. There is no path that returns
// false: the result is true or an exception.
bool MurreReplicatedEntryAbiSelfTest() {
    // 1-2: retried children keep their lane; different children do not share one.
    {
        // The number after the table name is the sequence and the bucket belongs to the key. So a
        // and b have sequence 2 under different keys, while a and c share a key with sequences 2
        // and 3.
        auto a = ParseIdentity("client:append:main.t:2:ssalt/epoch/1/bucket/3");
        auto b = ParseIdentity("client:append:main.t:2:ssalt/epoch/1/bucket/4");
        auto c = ParseIdentity("client:append:main.t:3:ssalt/epoch/1/bucket/3");
        Require(a.found && b.found && c.found && a.sequence == 2 && b.sequence == 2 && c.sequence == 3 &&
                    a.key != b.key && a.key == c.key,
                "ordered append identity did not preserve the child retry lane");
        // Both phases carry sequence 7 from the same statement. Their keys must differ, or commit
        // would look like a repeat of prepare in one lane.
        auto prepare = ParseIdentity("session/multiraft-dml/7/m7-8/prepare/group-a");
        auto commit = ParseIdentity("session/multiraft-dml/7/m7-8/commit/group-a");
        Require(
            prepare.found && commit.found && prepare.sequence == 7 && commit.sequence == 7 && prepare.key != commit.key,
            "ordered multi-raft DML identity did not preserve the child retry lane");
    }

    // 3-5: the golden entry.
    auto golden = MurreGoldenReplicatedEntry();
    auto golden_bytes = MurreEncodeReplicatedEntry(golden);
    Require(MurreEncodeReplicatedEntry(golden) == golden_bytes,
            "ReplicatedEntry deterministic serialization changed across encodes");
    auto decoded = MurreDecodeReplicatedEntry(golden_bytes);
    // The expected epoch and sequence come from parsing the request id, here jseq:abi-golden and
    // 1. The decoded entry is compared with these below, which ties the stored ordering fields to
    // the id.
    auto identity = ParseIdentity(golden.request_id);
    Require(identity.found && identity.key == "jseq:abi-golden" && identity.sequence == 1,
            "ReplicatedEntry probe request id did not expose ordered identity");
    Require(decoded.group_id == golden.group_id && decoded.catalog_group == golden.catalog_group &&
                decoded.catalog_id == golden.catalog_id && decoded.tenant_id == golden.tenant_id &&
                decoded.session_id == golden.session_id && decoded.payload_type == golden.payload_type &&
                decoded.request_id == golden.request_id && decoded.payload == golden.payload &&
                decoded.request_epoch == identity.key && decoded.request_sequence == identity.sequence,
            "ReplicatedEntry decode did not preserve envelope or opaque payload bytes");
    // Parsing skips validation and yields the editable base for the variants below. It has to stay
    // unmodified, so changes go through Resealed.
    MurreReplicatedEntryMessage golden_message;
    Require(MurreParseEntryMessage(golden_bytes, golden_message),
            "ReplicatedEntry self-test could not parse encoded entry");

    // 6: each change alone makes an intact entry undecodable.
    RequireDecodeFailure(Resealed(golden_message, [](auto& m) { m.set_envelope_version(3); }));
    // 13 is one above MURRE_CLUSTER_ABI_VERSION, which is 12. Raising that constant means raising
    // this literal too, otherwise the entry stops being too new. The bytes are kept for the
    // classifier check further down.
    auto abi_too_new = Resealed(golden_message, [](auto& m) { m.set_required_cluster_abi_version(13); });
    RequireDecodeFailure(abi_too_new);
    RequireDecodeFailure(Resealed(golden_message, [](auto& m) { m.set_payload_type(999); }));
    RequireDecodeFailure(Resealed(golden_message, [](auto& m) { m.set_payload_version(2); }));
    // The request id still yields an ordered identity, so an empty epoch with sequence 0
    // contradicts it. The same clearing is accepted in the next check, where the envelope is
    // version 1.
    RequireDecodeFailure(Resealed(golden_message, [](auto& m) {
        m.clear_request_epoch();
        m.set_request_sequence(0);
    }));

    // 7: version 1 entries of older clusters.
    auto v1_bytes = Resealed(golden_message, [](auto& m) {
        // ABI 4 lies just below MURRE_ENVELOPE_V2_MIN_CLUSTER_ABI, which is 5, so it stands for a
        // cluster that predates version 2 entries.
        m.set_envelope_version(1);
        m.set_required_cluster_abi_version(4);
        m.clear_request_epoch();
        m.set_request_sequence(0);
    });
    auto v1 = MurreDecodeReplicatedEntry(v1_bytes);
    Require(v1.envelope_version == 1 && v1.request_epoch.empty() && v1.request_sequence == 0,
            "ReplicatedEntry v1 compatibility decode changed");
    // Encoding has to keep version 1, ABI 4 and the empty ordering fields as decoded. Upgrading
    // them silently would change the bytes and the checksum of an entry other nodes already hold.
    Require(MurreEncodeReplicatedEntry(v1) == v1_bytes, "ReplicatedEntry v1 compatibility round-trip changed");

    // 8-9: a flipped bit inside the last catalog_group character is caught by the seal alone.
    auto tampered = golden_bytes;
    // Edits the raw bytes and leaves the stored checksum as it was, the opposite of Resealed.
    tampered.back() = static_cast<char>(tampered.back() ^ 1);
    RequireDecodeFailure(tampered);
    Require(Classify(golden_bytes) == MurreReplicatedEntryClass::Decodable,
            "classifier: a valid APPEND_CHUNK entry must be Decodable");

    // 10-16: the control records of other subsystems.
    MurreReplicatedEntry group_map;
    group_map.group_id = "group-a";
    group_map.catalog_id = "catalog-main";
    group_map.tenant_id = "tenant-7";
    group_map.session_id = "session-42";
    group_map.payload_type = kSqlGroupMapRecord;
    group_map.request_id = "session-42:group-map:0000000001";
    group_map.payload = "typed-group-map-record";
    Require(Survives(group_map, RoundTrip(group_map)), "ReplicatedEntry SQL_GROUP_MAP_RECORD did not round-trip");
    Require(Classify(MurreEncodeReplicatedEntry(group_map)) == MurreReplicatedEntryClass::Decodable,
            "classifier: a valid SQL_GROUP_MAP_RECORD entry must be Decodable");

    auto registration = SystemEntry("__murre_dynamic_groups", "dynamic_group_register", kDynamicGroupRegister,
                                    "dynamic_group_register:0000000001", "tenant_catalog");
    Require(Survives(registration, RoundTrip(registration)),
            "ReplicatedEntry DYNAMIC_GROUP_REGISTER did not round-trip");
    Require(Classify(MurreEncodeReplicatedEntry(registration)) == MurreReplicatedEntryClass::Decodable,
            "classifier: a valid DYNAMIC_GROUP_REGISTER entry must be Decodable");

    {
        auto residency = registration;
        residency.session_id = "dynamic_group_residency";
        residency.payload_type = kDynamicGroupResidency;
        residency.request_id = "dynamic_group_residency:0000000001:1:4:0";
        // The values mean generation 1, wanted resident, ceiling 4. They are read back below from
        // the decoded entry's payload, so the check covers the payload codec as well as the
        // envelope.
        residency.payload = MurreEncodeGroupResidencyIntent({"tenant_catalog", 1, true, 4});
        auto out = RoundTrip(residency);
        auto intent = MurreDecodeDynamicGroupResidencyPayload(out.payload);
        Require(Survives(residency, out) && intent.catalog_group == "tenant_catalog" && intent.generation == 1 &&
                    intent.desired_resident && intent.ceiling == 4,
                "ReplicatedEntry DYNAMIC_GROUP_RESIDENCY did not round-trip");
    }
    {
        bool refused = false;
        try {
            MurreDecodeDynamicGroupResidencyPayload("MGR1");
        } catch (const InvalidInputException&) {
            // Only a flag is set here, because Require throws the same exception type that this
            // handler catches. Another exception type from the decoder would leave the self-test
            // unhandled.
            refused = true;
        }
        Require(refused, "ReplicatedEntry accepted the retired MGR1 residency frame");
    }

    // Unlike the SystemEntry records this one fills catalog_group, so the check below also
    // compares the four routing fields that Survives ignores. It is the base of the frontier entry
    // too.
    MurreReplicatedEntry scope;
    scope.group_id = "group-catalogs";
    scope.catalog_group = "shared-catalog-lane";
    scope.catalog_id = "11111111-1111-1111-1111-111111111111";
    scope.tenant_id = "70";
    scope.session_id = "catalog_scope_binding";
    scope.payload_type = kCatalogScopeBinding;
    scope.request_id = "catalog_scope_binding:0000000001";
    scope.payload = "group-catalogs";
    {
        auto out = RoundTrip(scope);
        Require(Survives(scope, out) && out.group_id == scope.group_id && out.catalog_group == scope.catalog_group &&
                    out.catalog_id == scope.catalog_id && out.tenant_id == scope.tenant_id,
                "ReplicatedEntry CATALOG_SCOPE_BINDING did not round-trip");
    }
    {
        auto frontier_entry = scope;
        frontier_entry.session_id = "topic_frontier_store";
        frontier_entry.payload_type = kTopicFrontier;
        frontier_entry.request_id = "topic_frontier:11111111-1111-1111-1111-111111111111:70:shared:9:1:4:12";
        // Topic 9, pipeline 1, cold boundary 4 and high watermark 12 are also the last four parts
        // of the request id above; keep the two in step when changing either.
        frontier_entry.payload = MurreEncodeTopicFrontierPayload({9, 1, 4, 12});
        auto out = RoundTrip(frontier_entry);
        auto frontier = MurreDecodeTopicFrontierPayload(out.payload);
        Require(Survives(frontier_entry, out) && frontier.topic_id == 9 && frontier.pipeline == 1 &&
                    frontier.cold_boundary == 4 && frontier.sequence_high_watermark == 12,
                "ReplicatedEntry TOPIC_FRONTIER did not round-trip");
    }
    {
        auto membership = SystemEntry("__murre_membership", "membership_intent", kClusterMembershipIntent,
                                      "membership_intent:1", "typed-membership-intent");
        Require(Survives(membership, RoundTrip(membership)),
                "ReplicatedEntry CLUSTER_MEMBERSHIP_INTENT did not round-trip");
    }

    // 17-21: the classifier tells refused entries from damaged or foreign bytes.
    Require(Classify(abi_too_new) == MurreReplicatedEntryClass::RejectedDeterministic,
            "classifier: an ABI-too-new entry must be RejectedDeterministic");
    Require(Classify("not-a-replicated-entry") == MurreReplicatedEntryClass::NotAnEntry,
            "classifier: arbitrary bytes must be NotAnEntry");
    // Damage must not be reported as a deterministic refusal, since that class promises that the
    // bytes are intact and every replica of this build refuses them alike.
    Require(Classify(tampered) == MurreReplicatedEntryClass::NotAnEntry,
            "classifier: a checksum-tampered entry must be NotAnEntry (raw path, no false degrade)");
    // The new seal matches the emptied field, so only the validation rule can refuse the entry.
    // That separates this case from the tampered bytes above.
    Require(Classify(Resealed(golden_message, [](auto& m) { m.clear_catalog_id(); })) ==
                MurreReplicatedEntryClass::RejectedDeterministic,
            "classifier: an intact entry with empty catalog_id must be RejectedDeterministic");
    {
        // Covers the encoding side: an entry without a tenant must be refused before any bytes
        // exist, not only when a replica decodes it.
        auto no_tenant = registration;
        no_tenant.tenant_id.clear();
        bool refused = false;
        try {
            MurreEncodeReplicatedEntry(no_tenant);
        } catch (const Exception&) {
            refused = true;
        }
        Require(refused, "ReplicatedEntry ABI self-test expected encode failure");
    }
    return true;
}

}  // namespace duckdb
