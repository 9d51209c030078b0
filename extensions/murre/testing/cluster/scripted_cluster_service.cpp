/*
 * Stands in for the cluster's Raft service with answers read from a text script, and does no
 * replication. The parser turns the script into maps and answer queues, the installed factory
 * gives each new service its own copy, and most calls write a line to the log and then take the
 * next scripted answer or a fixed fallback. The script's changing parts, the log, the hooks and
 * the started flag share one mutex, which methods take for short spells and release before calling
 * a method that takes it too. Read handles keep their state in a separate shared object with its
 * own lock.
 */
#include "extensions/murre/testing/cluster/scripted_cluster_service.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"

namespace duckdb {
namespace {

std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

// Everything after the first `skip` words, spacing kept.
std::string Rest(const std::string& line, size_t skip) {
    // Each pass steps over blanks and then over one word. For "answer Start disk full" with skip
    // 2, pos goes to 6, then to 12, and the text from 13 on is "disk full".
    size_t pos = 0;
    for (size_t i = 0; i < skip; ++i) {
        pos = line.find_first_not_of(" \t", pos);
        pos = line.find_first_of(" \t", pos);
        // The line ends with a skipped word, so nothing follows it.
        if (pos == std::string::npos) return {};
    }
    pos = line.find_first_not_of(" \t", pos);
    return pos == std::string::npos ? std::string() : line.substr(pos);
}

// A plain pointer without ownership, replaced whenever the factory makes another service.
std::atomic<ScriptedClusterRaftService*> last_service{nullptr};

// Pairs a group name with a shared physical lease, which stays alive at least as long as this
// handle. The physical lease is null when no source was set.
class ScriptedLease final : public MurreClusterCatalogLeaseHandle {
   public:
    ScriptedLease(std::string group, std::shared_ptr<MurrePhysicalCatalogReadLease> physical)
        : group(std::move(group)), physical(std::move(physical)) {}
    const std::string& GroupId() const override { return group; }
    std::shared_ptr<MurrePhysicalCatalogReadLease> PhysicalLease() const override { return physical; }

   private:
    std::string group;
    std::shared_ptr<MurrePhysicalCatalogReadLease> physical;
};

// Remembers the shared generation at the time it was made and counts as current while that number
// stands. Raising the shared generation thus makes the existing handles stale at once, while
// handles made later are current.
class ScriptedReadHandle final : public MurreClusterReadHandle {
   public:
    // The member shared is declared before generation and so is set first, which the read of
    // shared->generation depends on. The acquired count only goes up here, while alive also falls
    // in the destructor, so alive gives the handles still held.
    explicit ScriptedReadHandle(std::shared_ptr<ScriptedReadHandles> shared_p)
        : shared(std::move(shared_p)), generation(shared->generation.load()) {
        shared->acquired.fetch_add(1);
        shared->alive.fetch_add(1);
    }
    ~ScriptedReadHandle() override { shared->alive.fetch_sub(1); }
    std::string FollowerReadLeaseRefusal(MurreClusterReadLeaseToken& token) override {
        // The token is reset first, so a refused caller is not left with the generation of an
        // earlier grant.
        token = MurreClusterReadLeaseToken();
        // A stale handle is refused before the queue is touched, so it uses up no scripted entry.
        if (!Current()) return "readindex_fallback";
        std::string refusal = "readindex_fallback";
        {
            std::lock_guard guard(shared->mutex);
            if (!shared->refusals.empty()) {
                refusal = shared->refusals.front();
                // The last entry stays in the queue and repeats. With the entries "busy" and "",
                // the first call is refused as busy and later calls are granted.
                if (shared->refusals.size() > 1) shared->refusals.pop_front();
            }
        }
        // An empty refusal means the lease is granted, and a nonzero generation marks the token as
        // filled in.
        if (refusal.empty()) token.generation = 1;
        return refusal;
    }
    bool RevalidateFollowerReadLease(const MurreClusterReadLeaseToken&) override {
        // Counted before the check, so attempts on a stale handle show up as well.
        shared->revalidations.fetch_add(1);
        return Current();
    }
    bool Current() const override { return shared->generation.load() == generation; }

   private:
    std::shared_ptr<ScriptedReadHandles> shared;
    uint64_t generation;
};

}  // namespace

// Reads one statement a line and checks its word count together with its name, so a known word
// with the wrong number of arguments fails like an unknown one. Repeated leader, applied and
// commit lines for a group overwrite each other, while member, answer and row lines add up in
// order.
MurreClusterScript ParseMurreClusterScript(const std::string& text) {
    MurreClusterScript script;
    std::istringstream in(text);
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        // Blank and comment lines are counted too, so the number in an error matches the line in
        // the file.
        ++number;
        auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        auto words = Words(line);
        // A line holding just a carriage return passes the blank test above, which looks for
        // spaces and tabs, but has no words.
        if (words.empty()) continue;
        // Throws a runtime_error, which the handler for logic_error below does not catch, so the
        // message is built once.
        auto fail = [&] { throw std::runtime_error("cluster script line " + std::to_string(number) + ": " + line); };
        const auto& op = words[0];
        try {
            if (op == "group" && words.size() == 2) {
                script.group = words[1];
            } else if (op == "member" && words.size() == 4) {
                script.members[words[1]].emplace_back(words[2], std::stoull(words[3]));
            } else if (op == "leader" && words.size() == 3) {
                script.leaders[words[1]] = std::stoi(words[2]);
            } else if (op == "applied" && words.size() == 3) {
                script.applied[words[1]] = std::stoull(words[2]);
            } else if (op == "commit" && words.size() == 3) {
                script.commits[words[1]] = std::stoull(words[2]);
            } else if (op == "bind" && (words.size() == 2 || words.size() == 3)) {
                // A bind line without a catalog group is stored with an empty one, and so matches
                // a query whose catalog group is empty.
                script.bindings.emplace(words[1], words.size() == 3 ? words[2] : std::string());
                // One bind line is enough to switch IsRaftGroupOfCatalogGroup from comparing with
                // the base group to looking up pairs.
                script.has_bindings = true;
            } else if (op == "started" && words.size() == 2) {
                // A word other than "true" counts as false.
                script.started = words[1] == "true";
            } else if (op == "answer" && words.size() >= 2) {
                // Answers for one operation queue up in the order of the lines. "answer Start"
                // with nothing after it queues an empty string, which is an answer and differs
                // from having no line at all.
                script.answers[words[1]].push_back(Rest(line, 2));
            } else if (op == "row" && words.size() >= 2) {
                script.rows.emplace_back(words[1], Rest(line, 2));
            } else {
                fail();
            }
        } catch (std::logic_error&) {
            fail();
        }
    }
    return script;
}

MurreClusterScript ReadMurreClusterScript(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read cluster script " + path);
    std::stringstream text;
    // An empty file sets the fail state on the string stream but leaves its text empty, which
    // parses to a script with default settings.
    text << in.rdbuf();
    return ParseMurreClusterScript(text.str());
}

// Answers under HandleFollowerReadLeaseRefusal go to the read handles and not to a method of this
// class, so they are moved into the shared state and taken out of the map. The mere presence of
// such a line also makes AcquireReadHandle give out handles; without one it returns null.
ScriptedClusterRaftService::ScriptedClusterRaftService(MurreClusterOptions options_p, MurreClusterScript script_p)
    : options(std::move(options_p)), script(std::move(script_p)) {
    auto it = script.answers.find("HandleFollowerReadLeaseRefusal");
    if (it != script.answers.end()) {
        hands_out_read_handles = true;
        read_handles->refusals = std::move(it->second);
        script.answers.erase(it);
    }
}

// Takes the mutex itself, so callers log before they lock.
void ScriptedClusterRaftService::Log(const std::string& line) {
    std::lock_guard guard(mutex);
    log.push_back(line);
}

std::vector<std::string> ScriptedClusterRaftService::CallLog() const {
    // Returns a copy made under the lock, so a test can look through it while other threads go on
    // logging.
    std::lock_guard guard(mutex);
    return log;
}

void ScriptedClusterRaftService::SetAppendHook(std::function<void()> hook) {
    std::lock_guard guard(mutex);
    append_hook = std::move(hook);
}

// Takes the front answer for op and drops it unless it is the last, which then repeats for good.
// The script lines "answer ServeReadIndex timeout" and "answer ServeReadIndex ok" give timeout
// once and ok from then on. The fallback is used when the script has no line for op.
std::string ScriptedClusterRaftService::Answer(const std::string& op, const std::string& fallback) {
    std::lock_guard guard(mutex);
    auto it = script.answers.find(op);
    if (it == script.answers.end() || it->second.empty()) return fallback;
    auto answer = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return answer;
}

std::string ScriptedClusterRaftService::BaseGroup() const {
    // A group named in the script wins over the one derived from the options. The name is not
    // changed after construction, so it is read without the lock.
    return script.group.empty() ? MurreClusterGroupId(options) : script.group;
}

void ScriptedClusterRaftService::Start() {
    Log("Start");
    auto failure = Answer("Start", "");
    // A scripted failure leaves the service stopped, as the flag is set further down. If the
    // script queues an empty answer after it, a second Start succeeds.
    if (!failure.empty()) throw IOException(failure);
    std::lock_guard guard(mutex);
    // A script with "started false" lets Start return normally while IsStarted still says false.
    started = script.started;
}

void ScriptedClusterRaftService::StopRaftListener() {
    Log("StopRaftListener");
    // Goes through Stop, so the log shows both names for one call.
    Stop();
}

void ScriptedClusterRaftService::Stop() {
    Log("Stop");
    std::lock_guard guard(mutex);
    started = false;
}

bool ScriptedClusterRaftService::IsStarted() {
    std::lock_guard guard(mutex);
    return started;
}

bool ScriptedClusterRaftService::IsReady() {
    // Needs a known leader as well as a started service; the leader may be another node.
    return IsStarted() && ClusterGroupLeaderId() >= 0;
}

bool ScriptedClusterRaftService::IsClusterGroupLeader() {
    return IsLeader(BaseGroup());
}

bool ScriptedClusterRaftService::IsLeader(const std::string& group) {
    auto leader = LeaderId(group);
    // The sign is checked before the cast, because -1 for "no leader" would turn into a huge
    // unsigned number.
    return leader >= 0 && static_cast<uint64_t>(leader) == options.raft_id;
}

int32_t ScriptedClusterRaftService::ClusterGroupLeaderId() {
    return LeaderId(BaseGroup());
}

int32_t ScriptedClusterRaftService::LeaderId(const std::string& group) {
    // An empty group and a group without a leader line both give -1.
    if (group.empty()) return -1;
    std::lock_guard guard(mutex);
    auto it = script.leaders.find(group);
    return it == script.leaders.end() ? -1 : it->second;
}

bool ScriptedClusterRaftService::IsRaftGroupOfCatalogGroup(const std::string& raft_group,
                                                           const std::string& catalog_group) {
    Log("IsRaftGroupOfCatalogGroup " + raft_group + " " + catalog_group);
    if (raft_group.empty()) return false;
    std::lock_guard guard(mutex);
    // Without bind lines just the base group matches, whatever the catalog group. With them the
    // exact pair must have been listed.
    if (!script.has_bindings) return raft_group == (script.group.empty() ? MurreClusterGroupId(options) : script.group);
    return script.bindings.count({raft_group, catalog_group}) > 0;
}

std::string ScriptedClusterRaftService::ForwardTypedMutationToLeader(const std::string&, const std::string&,
                                                                     const std::string&, uint32_t,
                                                                     const std::string& request_id, const std::string&,
                                                                     const std::string& group, const std::string&,
                                                                     uint64_t timeout_ms) {
    // The group, request id and timeout are the parts a test can check; the other arguments are
    // dropped.
    Log("ForwardTypedMutationToLeader " + group + " " + request_id + " " + std::to_string(timeout_ms));
    return Answer("ForwardTypedMutationToLeader", "raft_not_started");
}

std::string ScriptedClusterRaftService::ForwardReadIndex(const std::string& group) {
    Log("ForwardReadIndex " + group);
    // The fallback is not_leader even where the script names this node as leader, so a successful
    // read index has to be scripted.
    return Answer("ForwardReadIndex", "not_leader");
}

std::string ScriptedClusterRaftService::ServeReadIndex(const std::string& group) {
    Log("ServeReadIndex " + group);
    return Answer("ServeReadIndex", "not_leader");
}

std::shared_ptr<MurreClusterReadHandle> ScriptedClusterRaftService::AcquireReadHandle(const std::string& group) {
    Log("AcquireReadHandle " + group);
    // The call is logged above even when no handle is given. A handle needs the scripted refusal
    // queue, a group name and a started service.
    if (!hands_out_read_handles || group.empty() || !IsStarted()) return nullptr;
    return std::make_shared<ScriptedReadHandle>(read_handles);
}

MurreClusterCatalogLease ScriptedClusterRaftService::AcquirePhysicalCatalogReadLease(const std::string& group) {
    Log("AcquirePhysicalCatalogReadLease " + group);
    if (group.empty() || !IsStarted()) return nullptr;
    PhysicalLeases source;
    {
        std::lock_guard guard(mutex);
        // The source is copied under the lock and called after its release, so it may call back
        // into this service without blocking on the mutex.
        source = physical_leases;
    }
    // Without a source the caller still gets a lease for the group, but its physical lease is
    // null.
    return std::make_shared<ScriptedLease>(group, source ? source(group) : nullptr);
}

void ScriptedClusterRaftService::SetPhysicalLeasesForTesting(PhysicalLeases source) {
    std::lock_guard guard(mutex);
    physical_leases = std::move(source);
}

std::vector<std::string> ScriptedClusterRaftService::RegisteredGroupIds() {
    std::lock_guard guard(mutex);
    std::vector<std::string> groups;
    // The list comes from the member lines; a group that appears only in leader, applied or commit
    // lines is not in it.
    for (auto& [group, members] : script.members) groups.push_back(group);
    return groups;
}

std::string ScriptedClusterRaftService::TryServeFollowerRead(const std::string& group,
                                                             MurreClusterReadLeaseToken& token) {
    Log("TryServeFollowerRead " + group);
    auto answer = Answer("TryServeFollowerRead", "readindex_fallback");
    // As with the read handles, an empty answer is a grant. On a refusal the token is left as the
    // caller passed it.
    if (answer.empty()) token.generation = 1;
    return answer;
}

bool ScriptedClusterRaftService::RevalidateFollowerReadLease(const std::string& group,
                                                             const MurreClusterReadLeaseToken&) {
    Log("RevalidateFollowerReadLease " + group);
    // An answer other than the exact text "true" counts as a failed revalidation, an empty one
    // included.
    return Answer("RevalidateFollowerReadLease", "true") == "true";
}

std::string ScriptedClusterRaftService::FenceFollowerReadLeaseReadAcknowledgement(const std::string& group) {
    Log("FenceFollowerReadLeaseReadAcknowledgement " + group);
    return Answer("FenceFollowerReadLeaseReadAcknowledgement", "");
}

void ScriptedClusterRaftService::ObserveFollowerReadLease(const std::string& group, uint64_t leader_raft_id,
                                                          const MurreFollowerReadLease& grant) {
    // The grant is recorded but changes no state, so a test finds its generation and echo stamp in
    // the log and nowhere else.
    Log("ObserveFollowerReadLease " + group + " " + std::to_string(leader_raft_id) +
        " generation=" + std::to_string(grant.generation) + " echo=" + std::to_string(grant.echo_stamp));
}

MurreFollowerReadLeaseRevocationAck ScriptedClusterRaftService::RevokeFollowerReadLease(
    const std::string& group, uint64_t leader_raft_id, const MurreFollowerReadLeaseRevocation& revocation) {
    Log("RevokeFollowerReadLease " + group + " " + std::to_string(leader_raft_id) +
        " generation=" + std::to_string(revocation.generation));
    // Hands the revocation back as its own acknowledgement, so the caller sees the same values it
    // sent.
    return revocation;
}

std::string ScriptedClusterRaftService::RequestFollowerReadLease(const std::string& group, const std::string& node) {
    Log("RequestFollowerReadLease " + group + " " + node);
    return "raft_not_started";
}

void ScriptedClusterRaftService::SetAppliedIndexForTesting(const std::string& group, uint64_t index) {
    // Changes the number the next check will see; it does not wake a thread already inside
    // WaitForAppliedIndex.
    std::lock_guard guard(mutex);
    script.applied[group] = index;
}

// Compares once and does not look again after the sleep. A group without an applied line counts as
// 0, so waiting for index 0 succeeds at once.
bool ScriptedClusterRaftService::WaitForAppliedIndex(uint64_t index, uint64_t timeout_ms, const std::string& group) {
    Log("WaitForAppliedIndex " + std::to_string(index) + " " + group);
    uint64_t applied = 0;
    {
        std::lock_guard guard(mutex);
        auto it = script.applied.find(group);
        if (it != script.applied.end()) applied = it->second;
    }
    if (applied >= index) return true;
    // Sleeps outside the lock and for at most 50 ms: a timeout of 1000 returns false after about
    // 50, a timeout of 20 after about 20.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(timeout_ms, 50)));
    return false;
}

bool ScriptedClusterRaftService::WaitForProposalCoalescerIdle(const std::string& group, uint64_t timeout_ms) {
    Log("WaitForProposalCoalescerIdle " + group + " " + std::to_string(timeout_ms));
    return Answer("WaitForProposalCoalescerIdle", "true") == "true";
}

uint64_t ScriptedClusterRaftService::LocalRaftId() {
    return options.raft_id;
}

uint64_t ScriptedClusterRaftService::CommitIndex(const std::string& group) {
    {
        std::lock_guard guard(mutex);
        auto it = script.commits.find(group);
        if (it != script.commits.end()) return it->second;
    }
    // Without a commit line the applied index stands in. The block above has released the mutex by
    // now, which AppliedIndex takes again.
    return AppliedIndex(group);
}

uint64_t ScriptedClusterRaftService::AppliedIndex(const std::string& group) {
    std::lock_guard guard(mutex);
    auto it = script.applied.find(group);
    return it == script.applied.end() ? 0 : it->second;
}

uint64_t ScriptedClusterRaftService::ClusterGroupAppliedIndex() {
    return AppliedIndex(BaseGroup());
}

uint64_t ScriptedClusterRaftService::ClusterGroupLastSnapshotIndex() {
    return 0;
}

std::string ScriptedClusterRaftService::ReadRefusalReason(bool, const std::string& group) {
    Log("ReadRefusalReason " + group);
    return Answer("ReadRefusalReason", "");
}

std::string ScriptedClusterRaftService::ApplyQuarantineRefusal(const std::string& group) {
    Log("ApplyQuarantineRefusal " + group);
    return Answer("ApplyQuarantineRefusal", "");
}

std::string ScriptedClusterRaftService::MutationIngressRefusal(const std::string& group, bool& is_leader) {
    Log("MutationIngressRefusal " + group);
    // Leadership comes from the leader lines and is filled in whether or not the call is refused,
    // so the two can be scripted separately.
    is_leader = IsLeader(group);
    return Answer("MutationIngressRefusal", "");
}

std::string ScriptedClusterRaftService::LinearizableReadBarrier(const std::string& group) {
    Log("LinearizableReadBarrier " + group);
    // Leadership only picks the fallback. A scripted answer wins, so a leader can be made to
    // refuse and a follower to pass.
    return Answer("LinearizableReadBarrier", IsLeader(group) ? "" : "not_leader");
}

std::string ScriptedClusterRaftService::NoRefusalReason() {
    return {};
}

std::string ScriptedClusterRaftService::AppendSqlGroupMapMutation(const std::string&, const std::string&,
                                                                  const std::string&, const std::string&) {
    // Unlike its neighbours this call leaves no line in the log, so a test can steer it but not
    // count it there.
    return Answer("AppendSqlGroupMapMutation", "raft_not_started");
}

std::string ScriptedClusterRaftService::AppendReplicatedEntry(const std::string& encoded_entry, uint64_t timeout_ms) {
    // Logs the size of the entry and not its bytes, which keeps binary data out of the log.
    Log("AppendReplicatedEntry " + std::to_string(encoded_entry.size()) + " " + std::to_string(timeout_ms));
    std::function<void()> hook;
    {
        std::lock_guard guard(mutex);
        hook = append_hook;
    }
    // The hook runs on a copy with the lock released, so it may call this service, for example to
    // raise an applied index or replace the hook. It runs before the answer is taken and so can
    // act while the append is still under way.
    if (hook) hook();
    return Answer("AppendReplicatedEntry", "ok,appended");
}

std::string ScriptedClusterRaftService::AddRaftLearner(const std::string& node_id, const std::string& endpoint,
                                                       uint64_t raft_id) {
    Log("AddRaftLearner " + node_id + " " + endpoint + " " + std::to_string(raft_id));
    // The membership calls report success by default but do not change the scripted members, so
    // later identity checks see the same membership. Adding n4 with raft id 4 answers
    // "ok,add_learner,n4,4".
    return Answer("AddRaftLearner", "ok,add_learner," + node_id + "," + std::to_string(raft_id));
}

std::string ScriptedClusterRaftService::AddConfiguredRaftLearner(const std::string& node_id) {
    Log("AddConfiguredRaftLearner " + node_id);
    return Answer("AddConfiguredRaftLearner", "ok,add_learner," + node_id);
}

std::string ScriptedClusterRaftService::PromoteRaftLearner(const std::string& node_id, uint64_t raft_id) {
    Log("PromoteRaftLearner " + node_id + " " + std::to_string(raft_id));
    return Answer("PromoteRaftLearner", "ok,promote_server," + node_id + "," + std::to_string(raft_id));
}

std::string ScriptedClusterRaftService::RaftPromotionReadiness(const std::string& group, const std::string& node_id,
                                                               uint64_t raft_id, uint64_t, uint64_t) {
    Log("RaftPromotionReadiness " + group + " " + node_id + " " + std::to_string(raft_id));
    // Not ready is the default, so a test of a successful promotion must script the readiness
    // itself.
    return Answer("RaftPromotionReadiness", "not_ready,scripted");
}

std::string ScriptedClusterRaftService::PromoteRaftLearnerWithReadiness(const std::string& node_id, uint64_t raft_id,
                                                                        uint64_t, uint64_t, const std::string&) {
    Log("PromoteRaftLearnerWithReadiness " + node_id + " " + std::to_string(raft_id));
    // The fallback has the same form as that of PromoteRaftLearner; the log line and the answer
    // queue have names of their own.
    return Answer("PromoteRaftLearnerWithReadiness", "ok,promote_server," + node_id + "," + std::to_string(raft_id));
}

std::string ScriptedClusterRaftService::RemoveRaftServer(const std::string& node_id, uint64_t raft_id) {
    Log("RemoveRaftServer " + node_id + " " + std::to_string(raft_id));
    return Answer("RemoveRaftServer", "ok,remove_server," + node_id + "," + std::to_string(raft_id));
}

std::string ScriptedClusterRaftService::OrchestrateGroupMembership(const std::string& group, const std::string& action,
                                                                   const std::string& node_id, const std::string&,
                                                                   uint64_t, uint64_t, uint64_t, uint64_t) {
    Log("OrchestrateGroupMembership " + group + " " + action + " " + node_id);
    return Answer("OrchestrateGroupMembership", "raft_not_started");
}

std::string ScriptedClusterRaftService::RemoveConfiguredRaftServer(const std::string& node_id) {
    Log("RemoveConfiguredRaftServer " + node_id);
    return Answer("RemoveConfiguredRaftServer", "ok,remove_server," + node_id);
}

std::string ScriptedClusterRaftService::PromoteConfiguredRaftServer(const std::string& node_id) {
    Log("PromoteConfiguredRaftServer " + node_id);
    return Answer("PromoteConfiguredRaftServer", "ok,promote_server," + node_id);
}

void ScriptedClusterRaftService::ObservePeerClusterAbi(int64_t raft_id, int64_t version) {
    // Ids below 1 are ignored, and a version below 1 is stored as 1.
    if (raft_id < 1) return;
    std::lock_guard guard(mutex);
    peer_abi[raft_id] = std::max<int64_t>(version, 1);
}

// Decides whether a peer may speak for a raft id, from the scripted members. With members n1 as 1
// and n2 as 2 on server 1, n2 with source 2 and target 1 is accepted. n3 with source 2 gets
// raft_id_node_id_mismatch, and n2 with source 3 gets node_not_committed. The order of the checks
// decides which reason is given when several apply.
MurreMembershipPeerAuthorization ScriptedClusterRaftService::CheckCommittedPeerIdentity(const std::string& group,
                                                                                        const std::string& node,
                                                                                        uint64_t source,
                                                                                        uint64_t target, bool join) {
    Log("CheckCommittedPeerIdentity " + group + " " + node + " " + std::to_string(source) + " " +
        std::to_string(target));
    auto refuse = [](const char* reason) { return MurreMembershipPeerAuthorization{false, reason}; };
    if (group.empty()) return refuse("group_id_required");
    if (node.empty()) return refuse("mtls_identity_required");
    if (!IsStarted()) return refuse("runtime_not_active");
    std::vector<std::pair<std::string, uint64_t>> members;
    {
        std::lock_guard guard(mutex);
        auto it = script.members.find(group);
        if (it == script.members.end()) return refuse("group_not_found");
        // Copied so that the loops below run without the lock.
        members = it->second;
    }
    // Source 0 means no raft id was claimed; the target is then not compared here and the node
    // name alone decides.
    if (source != 0 && target != options.raft_id) return refuse("target_raft_id_mismatch");
    // Runs over the whole list before a match is accepted, so an id listed under another name is
    // refused even if the node also appears with it.
    for (auto& [member, id] : members) {
        if (source != 0 && id == source && member != node) return refuse("raft_id_node_id_mismatch");
    }
    for (auto& [member, id] : members) {
        if (member == node && (source == 0 || id == source)) return {true, ""};
    }
    // A join request into a group whose committed membership is this server alone.
    if (join && members.size() == 1 && members[0].second == options.raft_id && target == options.raft_id) {
        return {true, ""};
    }
    return refuse("node_not_committed");
}

std::string ScriptedClusterRaftService::ClusterGroupId() {
    return BaseGroup();
}

std::string ScriptedClusterRaftService::EnsureCatalogGroup(const std::string& catalog_group, uint64_t timeout_ms) {
    Log("EnsureCatalogGroup " + catalog_group + " " + std::to_string(timeout_ms));
    return Answer("EnsureCatalogGroup", "raft_not_started");
}

std::string ScriptedClusterRaftService::EnsureCatalogScopeBinding(const std::string&, const std::string&,
                                                                  const std::string&) {
    return Answer("EnsureCatalogScopeBinding", "raft_not_started");
}

std::string ScriptedClusterRaftService::ActivateCatalogScopeBinding(const std::string& catalog_group,
                                                                    const std::string& catalog_id,
                                                                    const std::string& tenant_id) {
    Log("ActivateCatalogScopeBinding " + catalog_group + " " + catalog_id + " " + tenant_id);
    return Answer("ActivateCatalogScopeBinding", "raft_not_started");
}

std::string ScriptedClusterRaftService::SetCatalogGroupResidencyForTesting(const std::string&, uint64_t, bool) {
    return Answer("SetCatalogGroupResidencyForTesting", "raft_not_started");
}

std::string ScriptedClusterRaftService::FenceCatalogGroupResidencyReadForTesting(const std::string&, uint64_t, bool) {
    return Answer("FenceCatalogGroupResidencyReadForTesting", "raft_not_started");
}

MurreClusterStatusRows ScriptedClusterRaftService::RaftInfo(bool include_payload_history) {
    std::lock_guard guard(mutex);
    // Works on a copy, so the extra history row is in this answer alone and does not pile up in
    // the script.
    auto rows = script.rows;
    if (include_payload_history) rows.emplace_back("raft_payload_history", "");
    return rows;
}

std::string ScriptedClusterRaftService::AppendRaftProbe(const std::string& text) {
    Log("AppendRaftProbe " + text);
    return Answer("AppendRaftProbe", "ok,probe");
}

std::string ScriptedClusterRaftService::AppendRaftProbeMany(const std::string& text, uint64_t, uint64_t, uint64_t) {
    // This and the other probe variants go through AppendRaftProbe, so they share its log line and
    // its queue. An answer line under their own names is not used.
    return AppendRaftProbe(text);
}

std::string ScriptedClusterRaftService::AppendRaftProbeCoalesced(const std::string& text) {
    return AppendRaftProbe(text);
}

std::string ScriptedClusterRaftService::AppendRaftProbeCoalescedMany(const std::string& text, uint64_t, uint64_t,
                                                                     uint64_t) {
    return AppendRaftProbe(text);
}

std::string ScriptedClusterRaftService::InjectUnsupportedEntryProbe(const std::string& text) {
    return AppendRaftProbe(text);
}

std::string ScriptedClusterRaftService::SetPeerAbiProbe(int64_t raft_id, int64_t version) {
    // The reply is "ok" even for an id below 1, which ObservePeerClusterAbi ignores.
    ObservePeerClusterAbi(raft_id, version);
    return "ok";
}

std::string ScriptedClusterRaftService::ReplaceRaftTypedMutationProbe(const std::string&, const std::string&, uint64_t,
                                                                      uint64_t) {
    return Answer("ReplaceRaftTypedMutationProbe", "raft_not_started");
}

std::string ScriptedClusterRaftService::ReplaceRowsCASProbe(const std::string&, const std::string&, uint64_t) {
    return Answer("ReplaceRowsCASProbe", "raft_not_started");
}

std::string ScriptedClusterRaftService::AppendRaftTransactionBatchProbe(const std::string&, const std::string&,
                                                                        const std::string&, const std::string&,
                                                                        uint64_t, uint64_t) {
    return Answer("AppendRaftTransactionBatchProbe", "raft_not_started");
}

std::string ScriptedClusterRaftService::LinearizableReadBarrierProbeMany(uint64_t readers) {
    Log("LinearizableReadBarrierProbeMany " + std::to_string(readers));
    return Answer("LinearizableReadBarrierProbeMany", "ok");
}

std::string ScriptedClusterRaftService::CreateRaftSnapshotProbe(const std::string& text) {
    Log("CreateRaftSnapshotProbe " + text);
    return Answer("CreateRaftSnapshotProbe", "raft_not_started");
}

void MurreInstallScriptedClusterService(MurreClusterScript script) {
    // The lambda holds its own copy of the script and copies it again for each service, so answers
    // used up by one node are still there for the next.
    MurreSetClusterRaftServiceFactory([script](DatabaseInstance&, MurreClusterOptions options) {
        auto service = std::make_unique<ScriptedClusterRaftService>(std::move(options), script);
        // Stored before ownership moves to the caller, as service is empty after the move.
        last_service.store(service.get());
        return std::unique_ptr<MurreClusterRaftService>(std::move(service));
    });
}

ScriptedClusterRaftService* MurreLastScriptedClusterService() {
    // Null until the factory has made a service. The pointer is not cleared when that service is
    // destroyed, so use it only while its owner keeps it alive.
    return last_service.load();
}

}  // namespace duckdb
