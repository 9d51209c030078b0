#pragma once
// Cross-group transactions: a two-phase commit in which every step is a small entry made durable in
// the log of the group it concerns. The entry and its codec, the coordinator that drives the phases
// through a caller's callback, and the per-group state that accepts or refuses each entry.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace duckdb {

enum class MurreMultiRaftTxnOperation : uint8_t {
    prepare = 1,
    commit = 2,
    abort = 3,
    unknown = 4,
    stage = 5,
    publish = 6,
};
const char* MurreMultiRaftTxnOperationName(uint8_t operation);

struct MurreMultiRaftTxnEntry {
    uint8_t operation = 0;
    std::string txn_id;
    std::string coordinator_group_id;
    std::string participant_group_id;
    std::vector<std::string> participant_group_ids;
    std::string participant_payload_type;
    std::string participant_payload;
    bool operator==(const MurreMultiRaftTxnEntry&) const = default;
};

struct MurreMultiRaftTxnParticipant {
    std::string group_id;
    std::string payload_type;
    std::string payload;
};

struct MurreMultiRaftTxnApplyResult {
    bool ok = false;
    bool duplicate = false;
    std::string error;
};

struct MurreMultiRaftTxnExecutionResult {
    uint8_t status = 4;
    uint8_t decision = 0;
    std::string coordinator_group_id;
    std::string error;
    uint64_t prepared_participants = 0;
    uint64_t published_participants = 0;
};

// Empty ids dropped, sorted byte-wise, duplicates removed.
std::vector<std::string> MurreNormalizeMultiRaftTxnParticipants(const std::vector<std::string>& ids);
// The smallest non-empty id; an empty list is an invalid-argument error.
std::string MurreSelectMultiRaftTxnCoordinator(const std::vector<std::string>& ids);
std::string MurreEncodeMultiRaftTxnEntryV1(const MurreMultiRaftTxnEntry& entry);
// False for anything that is not a complete, valid version-1 entry; never throws for it.
bool MurreDecodeMultiRaftTxnEntryV1(const std::string& bytes, MurreMultiRaftTxnEntry& entry);

using MurreMultiRaftTxnApplyCallback = std::function<MurreMultiRaftTxnApplyResult(const MurreMultiRaftTxnEntry&)>;

class MurreMultiRaftTxnCoordinator {
   public:
    MurreMultiRaftTxnExecutionResult ExecuteWithParticipants(
        const std::string& txn_id, const std::vector<MurreMultiRaftTxnParticipant>& participants,
        const MurreMultiRaftTxnApplyCallback& apply);

   private:
    MurreMultiRaftTxnExecutionResult ExecuteWithParticipantsInternal(
        const std::string& txn_id, const std::vector<MurreMultiRaftTxnParticipant>& participants,
        const MurreMultiRaftTxnApplyCallback& apply);
};

struct MurreMultiRaftTxnRecord {
    std::string txn_id;
    std::string coordinator_group_id;
    std::set<std::string> participants;
    std::set<std::string> prepared;
    std::map<std::string, std::string> prepared_payload_types;
    std::map<std::string, std::string> prepared_payloads;
    uint8_t outcome = 0;  // 0 none, 1 committed, 2 aborted
    std::set<std::string> applied;
    std::map<std::string, uint64_t> applied_counts;
    std::set<std::string> staged;
    std::map<std::string, uint64_t> stage_counts;
    std::set<std::string> published;
    std::map<std::string, uint64_t> publish_counts;
    bool all_published = false;
    bool abort_visible = false;
    bool operator==(const MurreMultiRaftTxnRecord&) const = default;
};

// Not synchronised: its owner applies entries one at a time.
class MurreMultiRaftTxnStateMachine {
   public:
    MurreMultiRaftTxnApplyResult ApplyParticipantLocal(const MurreMultiRaftTxnEntry& entry);
    const std::map<std::string, MurreMultiRaftTxnRecord>& Records() const { return records_; }
    bool operator==(const MurreMultiRaftTxnStateMachine&) const = default;

   private:
    MurreMultiRaftTxnApplyResult ApplyInternal(const MurreMultiRaftTxnEntry& entry);
    std::map<std::string, MurreMultiRaftTxnRecord> records_;
};

}  // namespace duckdb
