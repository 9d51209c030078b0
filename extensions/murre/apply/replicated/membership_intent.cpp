/*
 * Keeps one durable membership change per owner group and mirrors it into an in-memory fence word.
 * An intent is validated, written as an MMI1 payload and applied to a table row: command 1 begins
 * a change, command 2 completes it, and the next one may begin only after that. The fence refresh
 * reads the row back and stores generation and active flag as a single number. A process-wide hold
 * can stop one refresh between its read and its store, and is driven in the order arm, wait,
 * release.
 */
#include "extensions/murre/apply/replicated/membership_intent.hpp"

#include <condition_variable>
#include <set>

#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {
namespace {

// The bound leaves room for the flag bit of the fence word: the largest generation, 2^63 - 1,
// doubled plus 1 is exactly the largest 64-bit value.
constexpr uint64_t kIntentGenerationLimit = uint64_t(1) << 63;
const char* const kIntentMagic = "MMI1";

// For refusals that follow from the record and the stored row; failing SQL and malformed payloads
// raise InvalidInputException instead.
[[noreturn]] void RejectIntent(const std::string& reason) {
    throw MurreDeterministicApplyException({1, 1, 1, 0, 0}, "membership_intent_rejected:" + reason);
}

// ---- MMI1 writer and reader ------------------------------------------------------------------

void PutIntentVarint(std::string& out, uint64_t value) {
    // Seven bits per byte, lowest first, with 0x80 set while more follow: 300 becomes AC 02. The
    // loop tests at the end so that 0 still writes one byte.
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value);
}

// Field ids are two bytes, low byte first: 100 is written as 64 00, and the end marker 0xFFFF as
// FF FF.
void PutIntentField(std::string& out, uint16_t id) {
    out.push_back(static_cast<char>(id & 0xFF));
    out.push_back(static_cast<char>(id >> 8));
}

// The length goes first, so the text may hold arbitrary bytes; an empty text is a single zero
// byte.
void PutIntentString(std::string& out, const std::string& text) {
    PutIntentVarint(out, text.size());
    out += text;
}

// Reads the payload strictly forward and throws on the first mismatch. It keeps a reference to the
// bytes, so the payload must outlive the reader.
class IntentReader {
   public:
    // Starts behind the four magic bytes. The caller must have checked that they are there,
    // because the subtraction in Need relies on the cursor not being past the end.
    explicit IntentReader(const std::string& bytes) : bytes_(bytes), cursor_(4) {}

    // Fields have to come in exactly the order the decoder asks for; an unknown or absent field is
    // an error and is not skipped.
    void Field(uint16_t expected) {
        auto id = Id();
        if (id != expected) {
            throw InvalidInputException("Failed to deserialize: field id mismatch, expected: %d, got: %d",
                                        static_cast<int>(expected), static_cast<int>(id));
        }
    }
    void End() {
        auto id = Id();
        if (id != 0xFFFF) {
            throw InvalidInputException("Failed to deserialize: expected end of object, but found field id: %d",
                                        static_cast<int>(id));
        }
    }
    uint64_t Varint() {
        uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            auto byte = static_cast<uint8_t>(Byte());
            // For AC 02 the first byte gives 44 and the second adds 2 << 7, which is 256, so the
            // result is 300.
            if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) return value;
            // The tenth byte sits at shift 63. If it still announces another byte the number is
            // refused, which also bounds the loop.
            if (shift >= 63) throw InvalidInputException("Failed to deserialize: varint is too long");
        }
    }
    std::string String() {
        auto length = Varint();
        // This check must come before substr, which would silently return a shorter text at the
        // end of the buffer.
        Need(length);
        auto text = bytes_.substr(cursor_, length);
        cursor_ += length;
        return text;
    }

   private:
    uint16_t Id() {
        auto low = static_cast<uint8_t>(Byte());
        auto high = static_cast<uint8_t>(Byte());
        return static_cast<uint16_t>(low | (high << 8));
    }
    char Byte() {
        Need(1);
        return bytes_[cursor_++];
    }
    void Need(uint64_t n) {
        // Comparing with the bytes left avoids `cursor_ + n`, which could wrap for a huge length
        // and pass.
        if (n > bytes_.size() - cursor_) {
            throw InvalidInputException("Failed to deserialize: not enough data in buffer to fulfill read request");
        }
    }
    const std::string& bytes_;
    size_t cursor_;
};

// The count is not used to reserve memory. Each element takes at least one byte, so a count larger
// than the data ends in the reader's exception.
std::vector<uint64_t> IntentVarintList(IntentReader& reader) {
    auto count = reader.Varint();
    std::vector<uint64_t> values;
    for (uint64_t i = 0; i < count; i++) values.push_back(reader.Varint());
    return values;
}

std::vector<std::string> IntentStringList(IntentReader& reader) {
    auto count = reader.Varint();
    std::vector<std::string> values;
    for (uint64_t i = 0; i < count; i++) values.push_back(reader.String());
    return values;
}

// ---- SQL -----------------------------------------------------------------------------------

unique_ptr<QueryResult> RunIntentSql(Connection& connection, const std::string& context, const std::string& sql,
                                     vector<Value> values = {}) {
    unique_ptr<QueryResult> result;
    // Without values the text runs directly, otherwise through a prepared statement. Either way
    // the caller gets a result that is neither null nor failed, and `context` starts the message
    // of a failure.
    if (values.empty()) {
        result = connection.Query(sql);
    } else {
        auto prepared = connection.Prepare(sql);
        if (!prepared || prepared->HasError()) {
            throw InvalidInputException("%s: %s", context, prepared ? prepared->GetError() : "no result");
        }
        result = prepared->Execute(values, false);
    }
    if (!result || result->HasError()) {
        throw InvalidInputException("%s: %s", context, result ? result->GetError() : std::string("no result"));
    }
    return result;
}

// ---- refresh hold --------------------------------------------------------------------------

struct FenceRefreshHold {
    // Atomic so that a refresh can test it without taking the mutex. The two plain flags below are
    // read and written under the mutex only.
    std::atomic<bool> armed{false};
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool released = false;
};

// One hold serves the whole process, whatever owner group or fence is being refreshed.
FenceRefreshHold& FenceHold() {
    static FenceRefreshHold hold;
    return hold;
}

void PassRefreshHold() {
    auto& hold = FenceHold();
    bool expected = true;
    // The plain load lets an unarmed refresh pass cheaply. The exchange then lets only one of
    // several racing refreshes take the hold, and uses it up.
    if (!hold.armed.load(std::memory_order_acquire) || !hold.armed.compare_exchange_strong(expected, false)) return;
    std::unique_lock lock(hold.mutex);
    // The flag is set under the lock before the notification, so a waiter that arrives later still
    // finds it set.
    hold.reached = true;
    hold.changed.notify_all();
    // Bounded: a probe that died with the hold armed never leaves a refresh stuck.
    hold.changed.wait_for(lock, std::chrono::seconds(30), [&] { return hold.released; });
}

}  // namespace

// The lowest bit is the active flag and the rest is the generation: 5 active gives 11, 5 completed
// gives 10. Valid intents start at generation 1, so their words are at least 2 and never look like
// the 0 stored for no intent.
uint64_t MurreEncodeMembershipLifecycleFenceWord(uint64_t generation, bool active) {
    if (generation >= kIntentGenerationLimit) {
        throw InvalidInputException("membership lifecycle generation is outside the supported range");
    }
    return generation * 2 + (active ? 1 : 0);
}

// Run both before encoding and after decoding, so the two directions accept the same intents. It
// checks the scalar fields first, then the peer list, then how the target fits the operation.
void MurreValidateMembershipIntent(const MurreMembershipIntent& intent) {
    if (intent.command != 1 && intent.command != 2)
        throw InvalidInputException("membership intent command is unsupported");
    if (intent.generation == 0 || intent.generation >= kIntentGenerationLimit) {
        throw InvalidInputException("membership intent generation is outside the supported range");
    }
    if (intent.operation != "add" && intent.operation != "promote" && intent.operation != "remove") {
        throw InvalidInputException("membership intent operation is unsupported: %s", intent.operation);
    }
    if (intent.node_id.empty() || intent.raft_id == 0 || intent.desired_peers.empty()) {
        throw InvalidInputException("membership intent identity and desired peers are required");
    }
    if (intent.operation == "add" && intent.endpoint.empty()) {
        throw InvalidInputException("membership add intent requires an endpoint");
    }
    // Starting at 0 and demanding a larger raft id each time refuses unsorted lists and duplicate
    // ids with one comparison.
    uint64_t previous = 0;
    std::set<std::string> seen;
    const MurreMembershipIntentPeer* target = nullptr;
    bool voter = false;
    for (auto& peer : intent.desired_peers) {
        if (peer.node_id.empty() || peer.uri.empty() || peer.raft_id == 0 || peer.raft_id <= previous) {
            throw InvalidInputException("membership intent desired peers must be complete and sorted by raft id");
        }
        if (peer.priority != (peer.learner ? 0u : 1u)) {
            throw InvalidInputException("membership intent peer priority must be 0 for learners and 1 for voters");
        }
        if (!seen.insert(peer.node_id).second) {
            throw InvalidInputException("membership intent desired peer identities must be unique");
        }
        bool same_node = peer.node_id == intent.node_id;
        bool same_raft = peer.raft_id == intent.raft_id;
        // A peer must match the target in both node id and raft id or in neither. For target node
        // "n2" with raft id 2, both "n2" with 5 and "n3" with 2 are refused.
        if (same_node != same_raft) {
            throw InvalidInputException("membership intent target identity conflicts with desired peers");
        }
        if (same_node) target = &peer;
        voter = voter || !peer.learner;
        previous = peer.raft_id;
    }
    if (!voter) throw InvalidInputException("membership intent must retain at least one voter");
    // The desired list describes the state after the change, so a removed node must be absent from
    // it.
    if (intent.operation == "remove" && target) {
        throw InvalidInputException("membership remove intent still contains its target");
    }
    // This also guarantees that `target` is not null for the add and promote checks that follow.
    if (intent.operation != "remove" && !target) {
        throw InvalidInputException("membership add/promote intent omits its target");
    }
    if (intent.operation == "add" && target->uri != intent.endpoint) {
        throw InvalidInputException("membership add intent endpoint disagrees with its desired peer");
    }
    if (intent.operation == "promote" && target->learner) {
        throw InvalidInputException("membership promote intent leaves its target as learner");
    }
}

std::string MurreEncodeMembershipIntentPayload(const MurreMembershipIntent& intent) {
    // Validation comes before the first byte is written, so an invalid intent yields no payload.
    MurreValidateMembershipIntent(intent);
    std::string out;
    out.reserve(512);
    out += kIntentMagic;
    PutIntentField(out, 100);
    PutIntentVarint(out, intent.command);
    PutIntentField(out, 101);
    PutIntentVarint(out, intent.generation);
    PutIntentField(out, 102);
    PutIntentString(out, intent.operation);
    PutIntentField(out, 103);
    PutIntentString(out, intent.node_id);
    PutIntentField(out, 104);
    PutIntentString(out, intent.endpoint);
    PutIntentField(out, 105);
    PutIntentVarint(out, intent.raft_id);
    // Peers are written as five parallel lists, each with its own count, not as records. Peers a
    // and b give a list of their ids, then one of their URIs, and so on in the same order.
    auto count = intent.desired_peers.size();
    PutIntentField(out, 106);
    PutIntentVarint(out, count);
    for (auto& p : intent.desired_peers) PutIntentString(out, p.node_id);
    PutIntentField(out, 107);
    PutIntentVarint(out, count);
    for (auto& p : intent.desired_peers) PutIntentString(out, p.uri);
    PutIntentField(out, 108);
    PutIntentVarint(out, count);
    for (auto& p : intent.desired_peers) PutIntentVarint(out, p.raft_id);
    PutIntentField(out, 109);
    PutIntentVarint(out, count);
    for (auto& p : intent.desired_peers) PutIntentVarint(out, p.learner ? 1 : 0);
    PutIntentField(out, 110);
    PutIntentVarint(out, count);
    for (auto& p : intent.desired_peers) PutIntentVarint(out, p.priority);
    PutIntentField(out, 0xFFFF);
    return out;
}

MurreMembershipIntent MurreDecodeMembershipIntentPayload(const std::string& payload) {
    // The size test makes sure all four magic bytes exist before the reader starts behind them.
    if (payload.size() <= 3 || payload.compare(0, 4, kIntentMagic) != 0) {
        throw InvalidInputException("membership intent payload is missing MMI1 magic");
    }
    IntentReader reader(payload);
    MurreMembershipIntent intent;
    reader.Field(100);
    auto command = reader.Varint();
    // A command outside one byte would wrap to a valid one.
    intent.command = command > 0xFF ? 0 : static_cast<uint8_t>(command);
    reader.Field(101);
    intent.generation = reader.Varint();
    reader.Field(102);
    intent.operation = reader.String();
    reader.Field(103);
    intent.node_id = reader.String();
    reader.Field(104);
    intent.endpoint = reader.String();
    reader.Field(105);
    intent.raft_id = reader.Varint();
    reader.Field(106);
    auto nodes = IntentStringList(reader);
    reader.Field(107);
    auto uris = IntentStringList(reader);
    reader.Field(108);
    auto raft_ids = IntentVarintList(reader);
    reader.Field(109);
    auto learners = IntentVarintList(reader);
    reader.Field(110);
    auto priorities = IntentVarintList(reader);
    reader.End();
    // Each list carried its own count, so the lengths must agree before one index is used for all
    // five.
    if (uris.size() != nodes.size() || raft_ids.size() != nodes.size() || learners.size() != nodes.size() ||
        priorities.size() != nodes.size()) {
        throw InvalidInputException("membership intent peer vectors have different lengths");
    }
    for (size_t i = 0; i < nodes.size(); i++) {
        // Any non-zero learner number counts as true; the priority is then checked against it by
        // the validation.
        intent.desired_peers.push_back({nodes[i], uris[i], raft_ids[i], learners[i] != 0, priorities[i]});
    }
    MurreValidateMembershipIntent(intent);
    return intent;
}

// The command is left out on purpose of the comparison's use: a completion must equal the begin it
// finishes. Peers are compared by position, which works because valid lists are sorted by raft id.
bool MurreMembershipIntentIdentityEqual(const MurreMembershipIntent& a, const MurreMembershipIntent& b) {
    if (a.generation != b.generation || a.operation != b.operation || a.node_id != b.node_id ||
        a.endpoint != b.endpoint || a.raft_id != b.raft_id || a.desired_peers.size() != b.desired_peers.size()) {
        return false;
    }
    for (size_t i = 0; i < a.desired_peers.size(); i++) {
        auto& x = a.desired_peers[i];
        auto& y = b.desired_peers[i];
        if (x.node_id != y.node_id || x.uri != y.uri || x.raft_id != y.raft_id || x.learner != y.learner ||
            x.priority != y.priority) {
            return false;
        }
    }
    return true;
}

MurreDurableMembershipIntent MurreReadDurableMembershipIntent(Connection& connection,
                                                              const std::string& owner_group_id) {
    MurreDurableMembershipIntent durable;
    // An empty owner, a missing table and a missing row all return the record as constructed,
    // without an error.
    if (owner_group_id.empty()) return durable;
    // The table is looked up first because selecting from a missing one would fail instead of
    // returning no row. The filter on the current database ignores a table of the same name in
    // another attached one.
    auto exists = RunIntentSql(connection, "membership intent table lookup failed",
                               "SELECT count(*)::UBIGINT FROM system.main.duckdb_tables() WHERE database_name = "
                               "system.main.current_database() AND "
                               "schema_name = 'murre_internal' AND table_name = 'cluster_membership_intent'");
    auto table = exists->Fetch();
    if (!table || table->size() != 1 || table->GetValue(0, 0).GetValue<uint64_t>() != 1) return durable;
    auto result =
        RunIntentSql(connection, "membership intent read failed",
                     "SELECT generation, active, intent_payload FROM murre_internal.cluster_membership_intent WHERE "
                     "owner_group_id = ?",
                     {Value(owner_group_id)});
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() == 0) return durable;
    auto generation = chunk->GetValue(0, 0);
    auto active = chunk->GetValue(1, 0);
    auto payload = chunk->GetValue(2, 0);
    if (generation.IsNull() || active.IsNull() || payload.IsNull()) {
        throw InvalidInputException("durable membership intent row is internally inconsistent");
    }
    durable.present = true;
    durable.active = active.GetValue<bool>();
    durable.intent = MurreDecodeMembershipIntentPayload(StringValue::Get(payload));
    // The generation is stored both as a column and inside the payload, and the two must agree.
    // The payload of a row keeps command 1 even after completion; only the `active` column
    // changes.
    if (durable.intent.command != 1 || durable.intent.generation != generation.GetValue<uint64_t>()) {
        throw InvalidInputException("durable membership intent row is internally inconsistent");
    }
    return durable;
}

void MurreApplyDurableMembershipIntent(Connection& connection, const std::string& owner_group_id,
                                       const std::string& payload) {
    if (owner_group_id.empty()) RejectIntent("owner_group_required");
    // Decoding comes before any SQL, so a malformed payload leaves schema and table untouched.
    auto incoming = MurreDecodeMembershipIntentPayload(payload);
    RunIntentSql(connection, "membership intent schema ensure failed", "CREATE SCHEMA IF NOT EXISTS murre_internal");
    RunIntentSql(
        connection, "membership intent table ensure failed",
        "CREATE TABLE IF NOT EXISTS murre_internal.cluster_membership_intent(owner_group_id VARCHAR PRIMARY KEY, "
        "generation UBIGINT, active BOOLEAN, intent_payload BLOB)");
    auto durable = MurreReadDurableMembershipIntent(connection, owner_group_id);
    // A completion needs a stored intent that is equal in all but the command; the generation
    // alone is not enough.
    if (incoming.command == 2) {
        if (!durable.present) RejectIntent("completion_without_begin");
        if (incoming.generation != durable.intent.generation ||
            !MurreMembershipIntentIdentityEqual(durable.intent, incoming)) {
            RejectIntent("completion_identity_mismatch");
        }
        // A repeated completion finds the row inactive and changes nothing.
        if (durable.active) {
            RunIntentSql(
                connection, "membership intent completion failed",
                "UPDATE murre_internal.cluster_membership_intent SET active = false WHERE owner_group_id = ? AND "
                "generation = ? AND active",
                {Value(owner_group_id), Value::UBIGINT(incoming.generation)});
        }
        return;
    }
    bool identical = durable.present && MurreMembershipIntentIdentityEqual(durable.intent, incoming);
    if (durable.present && durable.active) {
        // A repeated begin of the active intent is accepted as a no-op, while any other begin has
        // to wait for the completion.
        if (identical) return;
        RejectIntent("another_generation_is_active");
    }
    // Here the stored intent is already completed, so a replayed begin must not make it active
    // again.
    if (identical) return;
    // Generations have no gaps: the first intent of an owner is 1, and after a completed 4 only 5
    // is taken.
    auto expected = durable.present ? durable.intent.generation + 1 : 1;
    if (incoming.generation != expected) RejectIntent("generation_must_follow_durable_predecessor");
    auto stored = incoming;
    stored.command = 1;
    auto bytes = MurreEncodeMembershipIntentPayload(stored);
    // The owner is the primary key, so the completed predecessor has to go before the new row can
    // be inserted. Its history is not kept.
    if (durable.present) {
        RunIntentSql(connection, "membership intent replacement delete failed",
                     "DELETE FROM murre_internal.cluster_membership_intent WHERE owner_group_id = ?",
                     {Value(owner_group_id)});
    }
    // BLOB_RAW takes the encoded bytes as they are, without reading backslash escapes in them.
    RunIntentSql(
        connection, "membership intent insert failed",
        "INSERT INTO murre_internal.cluster_membership_intent(owner_group_id, generation, active, intent_payload) "
        "VALUES (?, ?, true, ?)",
        {Value(owner_group_id), Value::UBIGINT(incoming.generation), Value::BLOB_RAW(bytes)});
}

// A completed intent does not block; only one whose `active` column is still true does, and the
// message names its generation.
void MurreRequireNoActiveMembershipIntent(Connection& connection, const std::string& owner_group_id) {
    auto durable = MurreReadDurableMembershipIntent(connection, owner_group_id);
    if (durable.active) {
        throw MurreDeterministicApplyException(
            {1, 1, 1, 0, 0}, "membership_lifecycle_active:generation=" + std::to_string(durable.intent.generation));
    }
}

void MurreRefreshMembershipLifecycleFence(Connection& connection, const std::string& owner_group_id,
                                          const std::shared_ptr<MurreMembershipLifecycleFence>& fence) {
    if (!fence) return;
    // The fence's mutex is held from the read to the store. Otherwise a slower refresh could
    // overwrite a newer word with the older row it had read.
    std::lock_guard lock(fence->Mutex());
    auto durable = MurreReadDurableMembershipIntent(connection, owner_group_id);
    // The hold sits between read and store with the fence's mutex taken, so other refreshes of the
    // same fence wait meanwhile.
    PassRefreshHold();
    auto word =
        durable.present ? MurreEncodeMembershipLifecycleFenceWord(durable.intent.generation, durable.active) : 0;
    fence->Store(word);
}

std::string MurreEncodeReplicatedMembershipIntent(const std::string& group_id, const std::string& request_id,
                                                  const MurreMembershipIntent& intent) {
    auto payload = MurreEncodeMembershipIntentPayload(intent);
    // The catalog, tenant and table texts are fixed and the catalog group is empty; only the group
    // id, request id and payload differ between intents.
    return MurreEncodeReplicatedMutation(group_id, "__murre_membership", "system", "membership_intent",
                                         MurreReplicatedPayloadType::CLUSTER_MEMBERSHIP_INTENT, request_id, payload,
                                         "");
}

void MurreArmMembershipFenceRefreshHold() {
    auto& hold = FenceHold();
    // The old flags are reset before arming, under the mutex, so that a refresh cannot take the
    // hold and find a leftover `released`.
    std::lock_guard lock(hold.mutex);
    hold.reached = false;
    hold.released = false;
    hold.armed.store(true, std::memory_order_release);
}

bool MurreWaitMembershipFenceRefreshHoldReached(uint64_t timeout_ms) {
    auto& hold = FenceHold();
    std::unique_lock lock(hold.mutex);
    // The condition is tested before waiting, so a hold reached earlier answers at once. False
    // means the time ran out first.
    return hold.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return hold.reached; });
}

void MurreReleaseMembershipFenceRefreshHold() {
    auto& hold = FenceHold();
    std::lock_guard lock(hold.mutex);
    // `released` stays set until the next arming, so a refresh that took the hold but is not yet
    // waiting passes straight through. Clearing `armed` as well drops a hold that no refresh has
    // taken.
    hold.released = true;
    hold.armed.store(false, std::memory_order_release);
    hold.changed.notify_all();
}

}  // namespace duckdb
