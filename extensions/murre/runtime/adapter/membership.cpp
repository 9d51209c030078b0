/*
 * Carries out add, promote and remove requests for a single Raft group and turns each outcome into
 * a comma-separated text. A request first passes the shared leadership and argument checks and a
 * lookup in the server's current configuration, so a refused one costs no lease wait. Then a
 * scoped guard suspends follower read leases, the Raft call is made, and its result is awaited
 * while the guard is still alive. Refusals and Raft failures come back as text, but a failed lease
 * wait leaves as an exception.
 */
#include "extensions/murre/runtime/adapter/membership.hpp"

#include <chrono>
#include <thread>

#include "extensions/murre/runtime/lease_clock.hpp"
#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {

namespace {

std::string NotLeaderError(const std::string& leader_id) {
    std::vector<MurreRejectionDetail> details;
    if (!leader_id.empty()) details.push_back({"leader_id", leader_id});
    return MurreFormatRejection(0, details);
}

// Join({"ok", "add_learner", "n2", "2"}) gives "ok,add_learner,n2,2". An empty later part keeps
// its comma, so the fields after it stay in place.
std::string Join(std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ',';
        out += p;
    }
    return out;
}

// The shared checks; empty when the change may go on.
std::string Preamble(const MurreMembershipContext& c, const std::string& node_id, std::uint64_t raft_id) {
    if (!c.server) return "raft_not_started";
    MurreThrowIfNuRaftSystemExit(c.state_manager, c.group_id);
    auto& s = *c.server;
    if (!(s.get_leader() == s.get_id() && s.is_leader())) {
        // The leader id is read again, so it may differ from the one just tested. A negative id
        // means no known leader and leaves the hint out, as does this node's own id without the
        // leader role.
        const std::int32_t leader = s.get_leader();
        std::string known;
        if (leader != s.get_id()) {
            if (leader >= 0) known = std::to_string(leader);
        } else if (s.is_leader()) {
            known = std::to_string(leader);
        }
        return NotLeaderError(known);
    }
    if (node_id.empty()) return "invalid_node_id";
    if (raft_id == 0) return "invalid_raft_id,0";
    return {};
}

// Ids are compared as unsigned 32-bit values. Without the inner cast a negative id would
// sign-extend: -1 would become 18446744073709551615 instead of 4294967295. Null when no entry
// matches.
nuraft::ptr<nuraft::srv_config> Find(const nuraft::raft_server& s, std::uint64_t raft_id) {
    std::vector<nuraft::ptr<nuraft::srv_config>> all;
    s.get_srv_config_all(all);
    for (auto& c : all)
        if (c && static_cast<std::uint64_t>(static_cast<std::uint32_t>(c->get_id())) == raft_id) return c;
    return nullptr;
}

MurreMultiRaftPeer MemberOf(const nuraft::srv_config& c, const std::string& node_id) {
    MurreMultiRaftPeer p;
    // An entry stored without a node id is reported under the one the caller gave.
    p.node_id = c.get_aux().empty() ? node_id : c.get_aux();
    p.uri = c.get_endpoint();
    p.raft_id = static_cast<std::uint64_t>(c.get_id());
    p.learner = c.is_learner();
    p.priority = c.get_priority() < 1 ? 0 : static_cast<std::uint32_t>(c.get_priority());
    return p;
}

}  // namespace

MurreMembershipReadLeaseGuard::MurreMembershipReadLeaseGuard(std::shared_ptr<MurreFollowerReadLeaseIssuerState> issuer)
    : issuer_(std::move(issuer)) {
    if (!issuer_) return;
    // Raised before the wait below, so that leases are already suspended while the outstanding
    // ones drain; the other order would leave room for a new one after the wait.
    issuer_->membership_change_active.store(true, std::memory_order_seq_cst);
    {
        std::lock_guard lock(issuer_->mutex);
        for (auto& [id, h] : issuer_->holders)
            if (h.demand_deadline) h.demand_deadline->store(0, std::memory_order_release);
    }
    // Every lease out is revoked or waited out, and so is the grace of a new term.
    bool ok = false;
    try {
        ok = issuer_->WaitForWriteFence(UINT64_MAX, true);
        // The grace is read afresh each round because it can be raised meanwhile. Sleeps are
        // capped at 10 ms: with 25000 microseconds left, they are about 10000, 10000 and 5000.
        while (ok) {
            const std::uint64_t grace = issuer_->term_grace_until.load(std::memory_order_acquire);
            const std::uint64_t now = MurreFollowerReadLeaseSteadyMicros();
            if (grace <= now) break;
            std::this_thread::sleep_for(std::chrono::microseconds(std::min<std::uint64_t>(grace - now, 10000)));
        }
        if (ok) issuer_->term_grace_until.store(0, std::memory_order_release);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        // A constructor that throws never gets its destructor run, so the flag has to be lowered
        // here or leases would stay suspended.
        issuer_->membership_change_active.store(false, std::memory_order_seq_cst);
        throw std::runtime_error("follower read lease term grace is unavailable");
    }
}

MurreMembershipReadLeaseGuard::~MurreMembershipReadLeaseGuard() {
    if (issuer_) issuer_->membership_change_active.store(false, std::memory_order_seq_cst);
}

std::string MurreFormatMembershipResult(const std::string& op, const MurreMultiRaftPeer& member,
                                        const nuraft::ptr<nuraft::cmd_result<nuraft::ptr<nuraft::buffer>>>& result,
                                        bool require_accepted) {
    const std::string raft = std::to_string(member.raft_id);
    if (!result) return Join({"membership_failed", op, member.node_id, raft, "null_result"});
    result->get();
    // The failure text is taken before the result is handed over for retirement.
    const std::string failure = MurreDescribeRaftAppendResult(result, require_accepted);
    MurreRetireNuRaftAppendResult(result);
    if (!failure.empty()) return Join({"membership_rejected", op, member.node_id, raft, failure});
    return Join({"ok", op, member.node_id, raft});
}

std::string MurreAddLearner(const MurreMembershipContext& c, const MurreMultiRaftPeer& peer) {
    if (auto refusal = Preamble(c, peer.node_id, peer.raft_id); !refusal.empty()) return refusal;
    if (Find(*c.server, peer.raft_id))
        return Join({"member_already_exists", peer.node_id, std::to_string(peer.raft_id)});
    // Clamped because Raft priorities are signed: 3000000000 becomes 2147483647 rather than a
    // negative number.
    const std::int32_t priority = peer.priority > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(peer.priority);
    // The node id goes into the aux field, which promotion and removal later compare with the
    // caller's node id.
    nuraft::srv_config entry(static_cast<std::int32_t>(peer.raft_id), 0, peer.uri, peer.node_id, true, priority);
    // Lives until the return expression is done, which includes waiting for the result, so leases
    // stay suspended until the outcome is known.
    MurreMembershipReadLeaseGuard guard(c.issuer);
    return MurreFormatMembershipResult("add_learner", peer, c.server->add_srv(entry), true);
}

// Promotes in two steps, clearing the learner flag and then setting priority 1. Each step is
// skipped when already done, so a call repeated after a failed second step resumes there.
std::string MurrePromoteServer(const MurreMembershipContext& c, const std::string& node_id, std::uint64_t raft_id) {
    if (auto refusal = Preamble(c, node_id, raft_id); !refusal.empty()) return refusal;
    const std::string raft = std::to_string(raft_id);
    auto entry = Find(*c.server, raft_id);
    if (!entry) return Join({"unknown_member", node_id, raft});
    if (!entry->get_aux().empty() && entry->get_aux() != node_id)
        return Join({"member_identity_mismatch", node_id, raft, entry->get_aux()});
    const MurreMultiRaftPeer member = MemberOf(*entry, node_id);
    MurreMembershipReadLeaseGuard guard(c.issuer);
    if (entry->is_learner()) {
        std::string text = MurreFormatMembershipResult(
            "promote_server", member, c.server->flip_learner_flag(static_cast<std::int32_t>(raft_id), false), false);
        if (text.rfind("ok,", 0) != 0) return text;
        // Looked up again since the entry in hand predates the flag change; the member may also
        // have gone by now.
        entry = Find(*c.server, raft_id);
        if (!entry) return Join({"membership_priority_failed", node_id, raft, "member_disappeared"});
    }
    if (entry->get_priority() != 1) {
        // The priority entry may still be behind an uncommitted change: give it a moment.
        nuraft::raft_server::priority_set_result set = nuraft::raft_server::priority_set_result::ignored;
        // Any outcome but "set" is retried, with at most 50 sleeps of 20 ms, about one second in
        // total. The guard is held throughout.
        for (int attempt = 0; attempt < 50; ++attempt) {
            set = c.server->set_priority(static_cast<std::int32_t>(raft_id), 1, false);
            if (set == nuraft::raft_server::priority_set_result::set) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The cleared learner flag is not rolled back here, so this answer can describe a member
        // that already votes.
        if (set != nuraft::raft_server::priority_set_result::set)
            return Join({"membership_priority_failed", node_id, raft, "not_committed"});
    }
    return Join({"ok", "promote_server", node_id, raft});
}

std::string MurreRemoveServer(const MurreMembershipContext& c, const std::string& node_id, std::uint64_t raft_id) {
    if (auto refusal = Preamble(c, node_id, raft_id); !refusal.empty()) return refusal;
    const std::string raft = std::to_string(raft_id);
    auto entry = Find(*c.server, raft_id);
    if (!entry) return Join({"unknown_member", node_id, raft});
    if (!entry->get_aux().empty() && entry->get_aux() != node_id)
        return Join({"member_identity_mismatch", node_id, raft, entry->get_aux()});
    // Copied before the removal, so the answer can still name the member once it has left the
    // configuration.
    const MurreMultiRaftPeer member = MemberOf(*entry, node_id);
    MurreMembershipReadLeaseGuard guard(c.issuer);
    return MurreFormatMembershipResult("remove_server", member,
                                       c.server->remove_srv(static_cast<std::int32_t>(raft_id)), true);
}

}  // namespace duckdb
