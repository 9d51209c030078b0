/*
 * Decides whether one more session may open by counting a snapshot of the open ones, and keeps no
 * state of its own. The checks run in a fixed order: the connection's limit, the identity's limit,
 * then the whole server's room, where members and non-members take different paths. The answer is
 * a plain admission, an admission that names one session to end first, or a refusal with its text.
 * Nothing is ended here; the caller acts on the answer.
 */
#include "extensions/murre/server/murre_session_shares.hpp"

#include <algorithm>
#include <map>

#include "duckdb/common/string_util.hpp"

namespace duckdb {
namespace {

// Gives the argument exactly the type that %llu names, since uint64_t is a different type on some
// platforms.
unsigned long long Count(uint64_t n) {
    return static_cast<unsigned long long>(n);
}

// The longest-idle session that `take` accepts and nothing uses; null when there is none.
template <class Take>
const MurreSessionSlot* LongestIdle(const std::vector<MurreSessionSlot>& open, Take take) {
    // Points into `open`, so the result holds only while that vector is unchanged. On equal times
    // the earlier slot stays: with 50, 20, 20 the second one is returned.
    const MurreSessionSlot* found = nullptr;
    for (auto& slot : open) {
        if (!slot.reclaimable || !take(slot)) continue;
        if (!found || slot.last_used_ms < found->last_used_ms) found = &slot;
    }
    return found;
}

MurreSessionAdmission Admit() {
    MurreSessionAdmission admission;
    admission.admitted = true;
    return admission;
}

MurreSessionAdmission Refuse(std::string refusal) {
    MurreSessionAdmission admission;
    admission.refusal = std::move(refusal);
    return admission;
}

// An eviction is also an admission: `admitted` is true, so a caller has to look at `evict` as well
// before it opens the session.
MurreSessionAdmission Evict(const MurreSessionSlot& slot, std::string note) {
    auto admission = Admit();
    admission.evict = slot.id;
    admission.evict_note = std::move(note);
    return admission;
}

constexpr const char* kFairShareNote =
    "the server ended the session to give another client identity its fair share of sessions (murre_max_sessions)";

// A member peer finds the server full: the non-member identity that holds the most gives way.
MurreSessionAdmission AdmitMemberAtCapacity(const std::vector<MurreSessionSlot>& open, uint64_t total) {
    // Ordered by identity, so when two hold equally many, max_element picks the one that sorts
    // first. With no non-member sessions the map is empty and the member is refused.
    std::map<std::string, uint64_t> held;
    for (auto& slot : open) {
        if (!slot.member) held[slot.peer]++;
    }
    auto heaviest = std::max_element(held.begin(), held.end(), [](auto& a, auto& b) { return a.second < b.second; });
    if (heaviest != held.end()) {
        // Only the heaviest identity is asked to give way. If all its sessions are in use the
        // member is refused, even when a lighter identity has an idle one.
        auto* slot = LongestIdle(open, [&](auto& s) { return !s.member && s.peer == heaviest->first; });
        if (slot) return Evict(*slot, kFairShareNote);
    }
    return Refuse(StringUtil::Format(
        "Murre server has %llu open sessions, its limit (murre_max_sessions): close idle sessions or raise it",
        Count(total)));
}

}  // namespace

MurreSessionAdmission MurreAdmitSession(const std::vector<MurreSessionSlot>& open, const std::string& peer, bool member,
                                        const MurreSessionLimits& limits) {
    uint64_t of_connection = 0, of_peer = 0, of_members = 0;
    std::map<std::string, uint64_t> non_member_held;
    for (auto& slot : open) {
        of_connection += slot.on_this_connection;
        of_peer += slot.peer == peer;
        if (slot.member) {
            of_members++;
        } else {
            non_member_held[slot.peer]++;
        }
    }
    const uint64_t total = open.size();
    // The counts leave out the session being asked for, hence >=: with a limit of 64, the request
    // that finds 63 passes and the one that finds 64 is refused.
    if (of_connection >= limits.per_connection) {
        return Refuse(StringUtil::Format(
            "Murre server has %llu open sessions opened on this connection, its limit per connection "
            "(murre_max_sessions_per_connection): close idle sessions or raise it",
            Count(of_connection)));
    }
    // Members pass this check too. Trading an orphaned session for the new one leaves the total
    // unchanged, so the server's limit need not be looked at.
    if (of_peer >= limits.per_peer) {
        // Sessions its client left behind on closed connections make room for the one it opens now.
        auto* left = LongestIdle(open, [&](auto& s) { return s.peer == peer && s.orphaned; });
        if (left) {
            return Evict(*left,
                         "the server ended the session, whose connections had all closed, to open a new one for "
                         "the same client identity (murre_max_sessions_per_peer)");
        }
        return Refuse(StringUtil::Format(
            "Murre server has %llu open sessions of peer \"%s\", its limit per peer (murre_max_sessions_per_peer): "
            "close idle sessions or raise it; each client needs a certificate of its own",
            Count(of_peer), peer));
    }
    if (member) {
        if (total < limits.total) return Admit();
        return AdmitMemberAtCapacity(open, total);
    }
    // The cap keeps the subtraction below from wrapping: a total of 10 with a reserve of 64 gives
    // a reserve of 10 and a room of 0.
    const uint64_t reserve = std::min(limits.member_reserve, limits.total);
    const uint64_t room = limits.total - reserve;
    const uint64_t non_members = total - of_members;
    // Both tests are needed, because members may hold more than their reserve. With a room of 960
    // out of 1024, 900 non-member and 124 member sessions leave room by the first test but fill
    // the server by the second.
    if (non_members < room && total < limits.total) return Admit();
    // Full: the room is shared out evenly among the identities that hold sessions, this one
    // included.
    const uint64_t identities = non_member_held.size() + (non_member_held.count(peer) ? 0 : 1);
    // The asking identity is counted, so the divisor is at least 1. A room of 960 with three other
    // holders and a newcomer gives 240 each; the floor of 1 still leaves a share when identities
    // outnumber the room.
    const uint64_t fair = std::max<uint64_t>(1, room / identities);
    const uint64_t own = non_member_held.count(peer) ? non_member_held[peer] : 0;
    if (own < fair) {
        std::string heaviest;
        uint64_t most = 0;
        for (auto& [identity, held] : non_member_held) {
            if (identity != peer && held > most) {
                heaviest = identity;
                most = held;
            }
        }
        // An identity at or below the fair share loses nothing. With a room of 4, A holding 3, B
        // holding 1 and C new, the share is 1, so A gives up one session and B keeps its own.
        if (most > fair) {
            auto* slot = LongestIdle(open, [&](auto& s) { return !s.member && s.peer == heaviest; });
            if (slot) return Evict(*slot, kFairShareNote);
        }
    }
    const auto full = StringUtil::Format(
        "Murre server has %llu open sessions, its limit (murre_max_sessions) less the %llu kept for the cluster's "
        "member peers (murre_sessions_reserved_for_members)",
        Count(total), Count(reserve));
    if (own >= fair) {
        return Refuse(
            StringUtil::Format("%s, and peer \"%s\" holds %llu, its fair share: close idle sessions or "
                               "raise the limit",
                               full, peer, Count(own)));
    }
    return Refuse(full + ", and every session beyond another client identity's fair share is in use: try again");
}

}  // namespace duckdb
