#include "extensions/murre/apply/cross_group_txn.hpp"

#include <algorithm>
#include <stdexcept>

#include "extensions/murre/wire/murre_little_endian.hpp"

namespace duckdb {
namespace {

constexpr const char* kTxnMagic = "MMRTXN";
constexpr uint64_t kTxnMaxParticipants = 1024;

bool ValidTxnOperation(uint8_t op) {
    return op == 1 || op == 2 || op == 3 || op == 5 || op == 6;
}

bool ContainsGroup(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

void PutTxnString(std::string& out, const std::string& s) {
    MurreAppendLittleEndian<uint64_t>(out, s.size());
    out += s;
}

class TxnReader {
   public:
    explicit TxnReader(const std::string& bytes) : bytes_(bytes) {}
    bool U64(uint64_t& v) {
        if (Left() < 8) return false;
        v = MurreReadLittleEndian<uint64_t>(bytes_, pos_);
        pos_ += 8;
        return true;
    }
    bool U32(uint32_t& v) {
        if (Left() < 4) return false;
        v = MurreReadLittleEndian<uint32_t>(bytes_, pos_);
        pos_ += 4;
        return true;
    }
    bool Byte(uint8_t& v) {
        if (Left() < 1) return false;
        v = static_cast<uint8_t>(bytes_[pos_++]);
        return true;
    }
    bool String(std::string& out) {
        uint64_t n = 0;
        if (!U64(n) || n > Left()) return false;
        out.assign(bytes_, pos_, n);
        pos_ += n;
        return true;
    }
    size_t Left() const { return bytes_.size() - pos_; }

   private:
    const std::string& bytes_;
    size_t pos_ = 0;
};

MurreMultiRaftTxnApplyResult TxnRefuse(const char* text) {
    return {false, false, text};
}
MurreMultiRaftTxnApplyResult TxnAccept(bool duplicate) {
    return {true, duplicate, std::string()};
}

}  // namespace

const char* MurreMultiRaftTxnOperationName(uint8_t operation) {
    switch (operation) {
        case 1:
            return "prepare";
        case 2:
            return "commit";
        case 3:
            return "abort";
        case 5:
            return "stage";
        case 6:
            return "publish";
        default:
            return "unknown";
    }
}

std::vector<std::string> MurreNormalizeMultiRaftTxnParticipants(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (auto& id : ids) {
        if (!id.empty()) out.push_back(id);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string MurreSelectMultiRaftTxnCoordinator(const std::vector<std::string>& ids) {
    auto normalized = MurreNormalizeMultiRaftTxnParticipants(ids);
    if (normalized.empty())
        throw std::invalid_argument("multi-raft transaction requires at least one participant group");
    return normalized.front();
}

std::string MurreEncodeMultiRaftTxnEntryV1(const MurreMultiRaftTxnEntry& entry) {
    if (!ValidTxnOperation(entry.operation)) throw std::invalid_argument("unknown multi-raft transaction operation");
    auto participants = MurreNormalizeMultiRaftTxnParticipants(entry.participant_group_ids);
    if (entry.txn_id.empty() || entry.coordinator_group_id.empty() || entry.participant_group_id.empty() ||
        participants.empty()) {
        throw std::invalid_argument("incomplete multi-raft transaction entry");
    }
    if (!ContainsGroup(participants, entry.participant_group_id)) {
        throw std::invalid_argument("transaction participant is not in participant set");
    }
    std::string out;
    PutTxnString(out, kTxnMagic);
    MurreAppendLittleEndian<uint32_t>(out, 1);
    out.push_back(static_cast<char>(entry.operation));
    PutTxnString(out, entry.txn_id);
    PutTxnString(out, entry.coordinator_group_id);
    PutTxnString(out, entry.participant_group_id);
    MurreAppendLittleEndian<uint64_t>(out, participants.size());
    for (auto& id : participants) PutTxnString(out, id);
    PutTxnString(out, entry.participant_payload_type);
    PutTxnString(out, entry.participant_payload);
    return out;
}

bool MurreDecodeMultiRaftTxnEntryV1(const std::string& bytes, MurreMultiRaftTxnEntry& entry) {
    TxnReader in(bytes);
    std::string magic;
    if (!in.String(magic) || magic != kTxnMagic) return false;
    if (in.Left() < 5) return false;
    uint32_t version = 0;
    in.U32(version);
    if (version != 1) return false;
    in.Byte(entry.operation);
    if (!in.String(entry.txn_id) || !in.String(entry.coordinator_group_id) || !in.String(entry.participant_group_id)) {
        return false;
    }
    uint64_t count = 0;
    if (!in.U64(count) || count > kTxnMaxParticipants) return false;
    entry.participant_group_ids.clear();
    for (uint64_t i = 0; i < count; i++) {
        std::string id;
        if (!in.String(id)) return false;
        entry.participant_group_ids.push_back(std::move(id));
    }
    if (!in.String(entry.participant_payload_type) || !in.String(entry.participant_payload)) return false;
    if (in.Left() != 0) return false;
    entry.participant_group_ids = MurreNormalizeMultiRaftTxnParticipants(entry.participant_group_ids);
    return ValidTxnOperation(entry.operation) && !entry.txn_id.empty() && !entry.coordinator_group_id.empty() &&
           !entry.participant_group_id.empty() && !entry.participant_group_ids.empty() &&
           ContainsGroup(entry.participant_group_ids, entry.participant_group_id);
}

MurreMultiRaftTxnExecutionResult MurreMultiRaftTxnCoordinator::ExecuteWithParticipants(
    const std::string& txn_id, const std::vector<MurreMultiRaftTxnParticipant>& participants,
    const MurreMultiRaftTxnApplyCallback& apply) {
    return ExecuteWithParticipantsInternal(txn_id, participants, apply);
}

MurreMultiRaftTxnExecutionResult MurreMultiRaftTxnCoordinator::ExecuteWithParticipantsInternal(
    const std::string& txn_id, const std::vector<MurreMultiRaftTxnParticipant>& participants,
    const MurreMultiRaftTxnApplyCallback& apply) {
    MurreMultiRaftTxnExecutionResult result;
    std::map<std::string, const MurreMultiRaftTxnParticipant*> by_group;
    std::vector<std::string> ids;
    for (auto& p : participants) {
        if (p.group_id.empty()) continue;
        auto [it, fresh] = by_group.emplace(p.group_id, &p);
        if (!fresh && (it->second->payload_type != p.payload_type || it->second->payload != p.payload)) {
            result.error = "conflicting multi-raft transaction participant payload";
            return result;
        }
        ids.push_back(p.group_id);
    }
    auto groups = MurreNormalizeMultiRaftTxnParticipants(ids);
    if (txn_id.empty() || groups.empty() || !apply) {
        result.error = "invalid multi-raft transaction coordinator input";
        return result;
    }
    auto coordinator = groups.front();
    result.coordinator_group_id = coordinator;
    auto entry_for = [&](const std::string& group, MurreMultiRaftTxnOperation op) {
        MurreMultiRaftTxnEntry entry;
        entry.operation = static_cast<uint8_t>(op);
        entry.txn_id = txn_id;
        entry.coordinator_group_id = coordinator;
        entry.participant_group_id = group;
        entry.participant_group_ids = groups;
        entry.participant_payload_type = by_group[group]->payload_type;
        entry.participant_payload = by_group[group]->payload;
        return entry;
    };
    using Op = MurreMultiRaftTxnOperation;
    for (auto& group : groups) {
        auto prepared = apply(entry_for(group, Op::prepare));
        if (prepared.ok) {
            result.prepared_participants++;
            continue;
        }
        result.decision = 2;
        for (auto& target : groups) {
            auto aborted = apply(entry_for(target, Op::abort));
            if (!aborted.ok) {
                result.status = 3;
                result.error = "prepare failed and abort did not complete: " + aborted.error;
                return result;
            }
        }
        result.status = 2;
        result.error = "prepare failed: " + prepared.error;
        return result;
    }
    auto decided = apply(entry_for(coordinator, Op::commit));
    if (!decided.ok) {
        result.status = 3;
        result.error = "final commit did not complete: " + decided.error;
        return result;
    }
    result.decision = 1;
    struct Phase {
        Op op;
        const char* failure;
    };
    const Phase phases[] = {{Op::commit, "participant final commit did not complete: "},
                            {Op::stage, "commit stage did not complete: "},
                            {Op::publish, "commit publish did not complete: "}};
    for (auto& phase : phases) {
        for (auto& group : groups) {
            if (phase.op == Op::commit && group == coordinator) continue;
            auto done = apply(entry_for(group, phase.op));
            if (!done.ok) {
                result.status = 3;
                result.error = phase.failure + done.error;
                return result;
            }
            if (phase.op == Op::publish) result.published_participants++;
        }
    }
    result.status = 1;
    return result;
}

MurreMultiRaftTxnApplyResult MurreMultiRaftTxnStateMachine::ApplyParticipantLocal(const MurreMultiRaftTxnEntry& entry) {
    return ApplyInternal(entry);
}

MurreMultiRaftTxnApplyResult MurreMultiRaftTxnStateMachine::ApplyInternal(const MurreMultiRaftTxnEntry& entry) {
    if (!ValidTxnOperation(entry.operation) || entry.txn_id.empty()) return TxnRefuse("invalid transaction entry");
    auto participants = MurreNormalizeMultiRaftTxnParticipants(entry.participant_group_ids);
    if (participants.empty() || !ContainsGroup(participants, entry.participant_group_id)) {
        return TxnRefuse("invalid transaction participant set");
    }
    if (entry.coordinator_group_id != participants.front())
        return TxnRefuse("transaction coordinator is not deterministic");
    auto found = records_.find(entry.txn_id);
    if (found == records_.end()) {
        MurreMultiRaftTxnRecord fresh;
        fresh.txn_id = entry.txn_id;
        fresh.coordinator_group_id = entry.coordinator_group_id;
        fresh.participants.insert(participants.begin(), participants.end());
        found = records_.emplace(entry.txn_id, std::move(fresh)).first;
    }
    auto& record = found->second;
    std::set<std::string> entry_set(participants.begin(), participants.end());
    if (record.coordinator_group_id != entry.coordinator_group_id ||
        (!record.participants.empty() && record.participants != entry_set)) {
        return TxnRefuse("transaction metadata conflict");
    }
    const auto& g = entry.participant_group_id;
    auto payload_matches = [&] {
        auto type = record.prepared_payload_types.find(g);
        auto payload = record.prepared_payloads.find(g);
        if (type == record.prepared_payload_types.end() && payload == record.prepared_payloads.end()) return true;
        auto stored_type = type == record.prepared_payload_types.end() ? std::string() : type->second;
        auto stored_payload = payload == record.prepared_payloads.end() ? std::string() : payload->second;
        return entry.participant_payload_type == stored_type && entry.participant_payload == stored_payload;
    };
    bool prepared = record.prepared.count(g) > 0;
    switch (static_cast<MurreMultiRaftTxnOperation>(entry.operation)) {
        case MurreMultiRaftTxnOperation::prepare:
            if (record.outcome == 2) return TxnRefuse("cannot prepare an aborted transaction");
            if (prepared && !payload_matches()) return TxnRefuse("transaction prepared payload conflict");
            record.prepared.insert(g);
            record.prepared_payload_types[g] = entry.participant_payload_type;
            record.prepared_payloads[g] = entry.participant_payload;
            return TxnAccept(prepared);
        case MurreMultiRaftTxnOperation::commit: {
            if (record.outcome == 2) return TxnRefuse("cannot commit an aborted transaction");
            if (!prepared) return TxnRefuse("cannot commit before local participant prepared");
            if (!payload_matches()) return TxnRefuse("transaction commit payload does not match prepared payload");
            bool was = record.outcome == 1;
            record.outcome = 1;
            return TxnAccept(was);
        }
        case MurreMultiRaftTxnOperation::abort: {
            if (record.outcome == 1 || !record.applied.empty()) {
                return TxnRefuse("cannot abort a committed/applied transaction");
            }
            bool was = record.outcome == 2;
            record.outcome = 2;
            record.abort_visible = true;
            return TxnAccept(was);
        }
        case MurreMultiRaftTxnOperation::stage: {
            if (record.outcome != 1) return TxnRefuse("cannot stage before final commit");
            if (!prepared) return TxnRefuse("cannot stage unprepared participant");
            if (!payload_matches()) return TxnRefuse("transaction stage payload does not match prepared payload");
            bool was = record.staged.count(g) > 0;
            if (!was) {
                record.staged.insert(g);
                record.stage_counts[g]++;
            }
            return TxnAccept(was);
        }
        case MurreMultiRaftTxnOperation::publish: {
            if (record.outcome != 1) return TxnRefuse("cannot publish before final commit");
            if (record.staged.count(g) == 0) return TxnRefuse("cannot publish a participant that has not staged");
            if (!payload_matches()) return TxnRefuse("transaction publish payload does not match prepared payload");
            bool was = record.published.count(g) > 0;
            if (!was) {
                record.published.insert(g);
                record.applied.insert(g);
                record.publish_counts[g]++;
                record.applied_counts[g]++;
            }
            record.all_published = record.published == record.participants;
            return TxnAccept(was);
        }
        default:
            return TxnRefuse("invalid transaction entry");
    }
}

}  // namespace duckdb
