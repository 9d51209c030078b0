// Who gets the next session of a full server: each client identity its fair share, the cluster's
// members their reserve, and an identity at its limit its own sessions left on closed connections.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "extensions/murre/server/murre_session_shares.hpp"

namespace session_shares_test {

using duckdb::MurreAdmitSession;
using duckdb::MurreSessionLimits;
using duckdb::MurreSessionSlot;

// `count` sessions of `peer`; the first one is the longest idle.
void Hold(std::vector<MurreSessionSlot>& open, const std::string& peer, int count, bool member = false,
          bool reclaimable = true, bool orphaned = false) {
    // Ids restart at 0 on each call, so Hold(open, "b", 3) adds b-0, b-1 and b-2.
    for (int i = 0; i < count; ++i) {
        MurreSessionSlot slot;
        slot.id = peer + "-" + std::to_string(i);
        slot.peer = peer;
        slot.member = member;
        slot.reclaimable = reclaimable;
        slot.orphaned = orphaned;
        // The time grows with the whole list, not with this call: 16 sessions of a get 1000 to
        // 1015, and b's first one then gets 1016. The order of the Hold calls thus decides who is
        // idle longest across identities.
        slot.last_used_ms = 1000 + static_cast<int64_t>(open.size());
        open.push_back(slot);
    }
}

TEST(ServedSessionShares, AFullServerSharesItsSessionsOutByIdentity) {
    // With 40 places and 4 kept for members, the room is full for other clients at 36 sessions;
    // most cases below are built around that number.
    MurreSessionLimits limits;
    limits.total = 40;
    limits.member_reserve = 4;
    limits.per_peer = 16;
    limits.per_connection = 8;
    struct Case {
        const char* what;
        std::vector<MurreSessionSlot> open;
        std::string peer;
        bool member;
        bool admitted;
        std::string evicts;   // "" when nothing has to give way
        std::string refusal;  // a part of the refusal
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, auto fill, std::string peer, bool member, bool admitted, std::string evicts,
                   std::string refusal) {
        Case c{what, {}, std::move(peer), member, admitted, std::move(evicts), std::move(refusal)};
        // Each case fills its own empty list, so no case sees the sessions of another.
        fill(c.open);
        cases.push_back(std::move(c));
    };
    add(
        "room left", [](auto& o) { Hold(o, "a", 10); }, "b", false, true, "", "");
    add(
        "one connection's share",
        [](auto& o) {
            // Eight sessions reach per_connection while the identity is at half of its 16 and the
            // server has room, so the refusal must come from the connection's limit.
            Hold(o, "a", 8);
            for (auto& s : o) s.on_this_connection = true;
        },
        "a", false, false, "", "murre_max_sessions_per_connection");
    // These sixteen are reclaimable but not orphaned: at its own limit an identity is refused
    // rather than made to lose an idle session whose connection is still open.
    add(
        "an identity at its limit, all its connections open", [](auto& o) { Hold(o, "a", 16); }, "a", false, false, "",
        "murre_max_sessions_per_peer");
    add(
        "an identity at its limit takes back a session it left on a closed connection",
        [](auto& o) {
            Hold(o, "a", 12);
            // 12 + 4 reaches the limit of 16 again; the orphaned flag on these four turns the
            // refusal of the case above into an admission.
            Hold(o, "a", 4, false, true, true);
        },
        "a", false, true, "a-0", "");
    add(
        "the room is full: a newcomer takes from the identity holding the most",
        [](auto& o) {
            // 16 + 14 + 6 = 36 fills the room. The newcomer holds nothing and a holds the most, so
            // a's longest idle session gives way.
            Hold(o, "a", 16);
            Hold(o, "b", 14);
            Hold(o, "c", 6);
        },
        "d", false, true, "a-0", "");
    add(
        "the room is full and the newcomer holds its fair share",
        [](auto& o) {
            // 36 places among three identities make 12 each. The asking identity already has its
            // 12, so nobody gives way to it.
            Hold(o, "a", 12);
            Hold(o, "b", 12);
            Hold(o, "c", 12);
        },
        "c", false, false, "", "its fair share");
    add(
        "the heaviest identity's sessions are all in use",
        [](auto& o) {
            // Sessions that are not reclaimable cannot be evicted. c's four could be, but c is far
            // below an even share, so d is refused instead.
            Hold(o, "a", 16, false, false);
            Hold(o, "b", 16, false, false);
            Hold(o, "c", 4);
        },
        "d", false, false, "", "in use");
    add(
        "a member takes the reserve",
        [](auto& o) {
            // The same 36 that stop other clients: a member may go on to the total of 40, so
            // nothing is evicted.
            Hold(o, "a", 16);
            Hold(o, "b", 16);
            Hold(o, "c", 4);
        },
        "r2", true, true, "", "");
    add(
        "members past the reserve take from the heaviest identity",
        [](auto& o) {
            // 16 + 14 + 6 + 4 = 40, so the reserve is used up and even a member needs somebody's
            // place.
            Hold(o, "a", 16);
            Hold(o, "b", 14);
            Hold(o, "c", 6);
            Hold(o, "r2", 4, true);
        },
        "r3", true, true, "a-0", "");
    add(
        "members hold the reserve: the others keep the rest",
        [](auto& o) {
            Hold(o, "r2", 4, true);
            Hold(o, "a", 16);
        },
        "b", false, true, "", "");
    for (auto& c : cases) {
        auto admission = MurreAdmitSession(c.open, c.peer, c.member, limits);
        EXPECT_EQ(admission.admitted, c.admitted) << c.what << ": " << admission.refusal;
        // Compared in every case, so an eviction where none is expected fails too, also beside a
        // refusal.
        EXPECT_EQ(admission.evict, c.evicts) << c.what;
        if (!c.refusal.empty()) {
            EXPECT_NE(admission.refusal.find(c.refusal), std::string::npos) << c.what << ": " << admission.refusal;
        }
        if (!c.evicts.empty()) {
            EXPECT_FALSE(admission.evict_note.empty()) << c.what;
        }
    }
}

// Identities that keep asking end with even shares, whoever came first, and the reserve stays.
TEST(ServedSessionShares, IdentitiesThatKeepAskingEndWithEvenShares) {
    MurreSessionLimits limits;
    limits.total = 100;
    limits.member_reserve = 10;
    // The limits per identity and per connection are too high to decide here, which leaves the 90
    // places outside the reserve as what the identities compete for.
    limits.per_peer = 90;
    limits.per_connection = 100;
    std::vector<MurreSessionSlot> open;
    int64_t clock = 0;
    int next = 0;
    for (int round = 0; round < 400; ++round) {
        // Rounds 0 to 89 let one identity fill all 90 places; from round 90 on a, b and c ask in
        // turn.
        const std::string peer = round < 90 ? "early" : std::string(1, static_cast<char>('a' + round % 3));
        auto admission = MurreAdmitSession(open, peer, false, limits);
        if (!admission.admitted) continue;
        if (!admission.evict.empty()) {
            // The admission names the session that gives way, and the test has to take it out
            // itself, or the list would outgrow the 90 places.
            std::erase_if(open, [&](auto& s) { return s.id == admission.evict; });
        }
        MurreSessionSlot slot;
        slot.id = std::to_string(next++);
        slot.peer = peer;
        slot.reclaimable = true;
        slot.last_used_ms = ++clock;
        open.push_back(slot);
    }
    std::map<std::string, int> held;
    for (auto& s : open) held[s.peer]++;
    EXPECT_EQ(open.size(), 90u);
    ASSERT_EQ(held.size(), 4u);
    for (auto& [peer, count] : held) {
        // 90 / 4 is 22 in integers, so each of the four must hold 22 to 24. The early identity
        // never asks again after round 89 and still has to keep its 22.
        EXPECT_GE(count, 90 / 4) << peer;
        EXPECT_LE(count, 90 / 4 + 2) << peer;
    }
    // The 90 sessions leave the reserve of 10 untouched, so a member still gets in.
    EXPECT_TRUE(MurreAdmitSession(open, "r2", true, limits).admitted);
}

}  // namespace session_shares_test
