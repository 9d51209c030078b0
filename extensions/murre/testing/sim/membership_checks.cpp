/*
 * Watches a simulated cluster for broken membership rules. After a step, a checker reads the state
 * of the node that just ran, compares it with what it remembers from earlier steps, and returns a
 * message on a contradiction or nullopt otherwise. Memory per node sits in vectors of nodes + 1
 * entries, so node ids starting at 1 index them directly, and some of it is reset when the node
 * crashes. One checker gathers marks during the run and judges them only at its end. The function
 * at the bottom registers a factory for each checker under the name by which scenarios ask for it.
 */
#include "extensions/murre/testing/sim/membership_checks.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "extensions/murre/raft/core/params.hpp"

namespace murre::sim {

namespace {

std::string show(const Members& ms) {
    std::string s = "{";
    // The string already holds the brace, so a size above 1 means a member went before and a comma
    // is due: voters 1 and 2 with learner 4 give {1,2,4L}.
    for (const auto& m : ms) s += (s.size() > 1 ? "," : "") + std::to_string(m.id) + (m.learner ? "L" : "");
    return s + "}";
}

// The result points into `ms`, so it is good only while that list lives unchanged; null means the
// id is not in it.
const Member* find(const Members& ms, std::int32_t id) {
    for (const auto& m : ms)
        if (m.id == id) return &m;
    return nullptr;
}

// A server missing from the list is no voter either, so a removed node and a learner are treated
// alike.
bool is_voter(const Members& ms, std::int32_t id) {
    const Member* m = find(ms, id);
    return m && !m->learner;
}

// At most one server added, removed or changed (learner flag, priority).
bool one_apart(const Members& a, const Members& b) {
    int changed = 0;
    // This pass counts servers removed or altered, the next one servers added. Swapping one server
    // for another therefore counts twice: {1,2,3} to {1,2,4} finds 3 gone and 4 new, which is 2
    // and too many. Equal lists count 0 and pass.
    for (const auto& m : a) {
        const Member* o = find(b, m.id);
        if (!o || !(*o == m)) ++changed;
    }
    for (const auto& m : b)
        if (!find(a, m.id)) ++changed;
    return changed <= 1;
}

// A message when a majority of the voters of `ms` does not hold the leader's entry at `at`
// durably; a voter that is down, or compacted past the index, may hold it.
std::optional<std::string> commit_unheld(World& w, int leader, const Members& ms, std::uint64_t at) {
    const std::uint64_t term = w.node(leader)->log_term(at);
    int voters = 0, holding = 0;
    for (const auto& m : ms) {
        if (m.learner) continue;
        ++voters;
        // What cannot be inspected gets the benefit of the doubt, so a message is proof and
        // silence is not. The range test comes first, so the world is asked only about node
        // numbers it has.
        if (m.id < 1 || m.id > w.nodes() || !w.up(m.id)) {
            ++holding;
            continue;
        }
        SimNode* q = w.node(m.id);
        // An entry counts only if it is durable and has the leader's term: the same index with
        // another term is a different entry. The bound against log_next() is tested before the
        // term is read.
        if (q->log_start() > at || (at < q->log_next() && at <= q->log_durable() && q->log_term(at) == term))
            ++holding;
    }
    // With term 0 there is no entry to compare, so nothing is claimed. The majority is strict: 2
    // holders of 4 voters are reported, 3 of 4 pass.
    if (term == 0 || 2 * holding > voters) return std::nullopt;
    return "node " + std::to_string(static_cast<std::uint64_t>(leader)) + " commits " + std::to_string(at) + " held by " +
           std::to_string(static_cast<std::uint64_t>(holding)) + " of the " + std::to_string(static_cast<std::uint64_t>(voters)) + " voters of " +
           show(ms);
}

// The members in effect, or every node for a kind that reports none.
Members members_or_all(World& w, SimNode& p) {
    Members ms = p.members();
    if (ms.empty())
        for (int i = 1; i <= w.nodes(); ++i) ms.push_back(Member{i, false, 1});
    return ms;
}

// Each leader of a term got the votes of a majority in that term, and each index it commits
// is held by a majority: an answer from an earlier election or term proves neither.
class QuorumEvidence final : public Invariant {
   public:
    explicit QuorumEvidence(int nodes) : commit_(static_cast<std::size_t>(nodes) + 1, 0) {}
    std::string name() const override { return "quorum evidence"; }

    std::optional<std::string> after_step(CheckContext& c) override {
        World& w = c.world;
        SimNode* p = w.node(c.node);
        if (!p) return std::nullopt;
        const std::uint64_t term = p->term();
        // Votes are gathered from the voters' own state on each step, before the role is looked
        // at, so those of followers and candidates are in place by the time somebody leads. Seeing
        // the same vote again adds nothing to the set.
        if (p->voted_for() > 0) votes_[term][p->voted_for()].insert(c.node);
        if (p->role() != Role::leader) {
            // Forgetting the index when the node does not lead makes its first commit index in a
            // later leadership count as new and be checked again.
            commit_[c.node] = 0;
            return std::nullopt;
        }
        const Members ms = members_or_all(w, *p);
        // The insert succeeds once per term and node, so the votes are counted at the first step
        // that sees this leader, against the members in effect then. Later membership changes do
        // not reopen the question.
        if (checked_.insert({term, c.node}).second) {
            const auto& mine = votes_[term][c.node];
            int voters = 0, granted = 0;
            for (const auto& m : ms)
                if (!m.learner) ++voters, granted += mine.count(m.id) ? 1 : 0;
            // Exactly half is not enough: 2 votes of 4 voters are reported, 3 of 4 pass.
            if (2 * granted <= voters)
                return "node " + std::to_string(c.node) + " leads term " + std::to_string(term) + " with the votes of " +
                       std::to_string(static_cast<std::uint64_t>(granted)) + " of the " + std::to_string(static_cast<std::uint64_t>(voters)) +
                       " voters of " + show(ms);
        }
        const std::uint64_t commit = p->commit_index();
        if (commit > commit_[c.node]) {
            commit_[c.node] = commit;
            if (auto m = commit_unheld(w, c.node, ms, commit)) return m;
        }
        return std::nullopt;
    }

   private:
    std::map<std::uint64_t, std::map<std::int32_t, std::set<std::int32_t>>> votes_;  // term, candidate: voters
    std::set<std::pair<std::uint64_t, int>> checked_;
    // By node id: the commit index already checked in the present leadership, 0 while the node
    // does not lead.
    std::vector<std::uint64_t> commit_;
};

// Keeps a copy of each node's entry terms and configuration entries and brings it up to date after
// each step, so that only the changed tail of the log is read again.
class ConfigurationSafety final : public Invariant {
   public:
    explicit ConfigurationSafety(int nodes) : logs_(static_cast<std::size_t>(nodes) + 1) {}
    std::string name() const override { return "configuration safety"; }

    std::optional<std::string> after_step(CheckContext& c) override {
        SimNode* p = c.world.node(c.node);
        if (!p) return std::nullopt;
        committed_ = std::max(committed_, p->commit_index());
        Log& log = logs_[c.node];
        // `next` is raised to at least `start`, so an empty log gives an empty range and the
        // subtraction of 1 below cannot wrap.
        const std::uint64_t start = std::max<std::uint64_t>(p->log_start(), 1), next = std::max(p->log_next(), start);
        // An installed snapshot moved the start past what this node had committed: what is
        // cached may be an uncommitted tail it replaced.
        if (start > log.start && start - 1 > log.commit) log = Log{};
        log.start = start;
        log.commit = p->commit_index();
        // Fills the places below the start with term 0 so that position equals log index: with a
        // start of 5, places 0 to 4 are filler and the next push lands at 5.
        if (log.terms.empty()) log.terms.resize(start);
        // Entries change only at the tail; the same (index, term) is the same entry.
        std::uint64_t k = std::min<std::uint64_t>(next, log.terms.size()) - 1;
        while (k >= start && log.terms[k] != p->log_term(k)) --k;
        // Here `k` is the last index on which copy and log agree, or start - 1 if none does. With
        // terms cached up to 8 and the log rewritten from 7, `k` falls from 8 to 6, and 7 and 8
        // are read anew. Configurations above `k` must go too, or the next one would be compared
        // with a replaced entry.
        log.terms.resize(k + 1);
        while (!log.configs.empty() && log.configs.back().index > k) log.configs.pop_back();
        for (std::uint64_t i = k + 1; i < next; ++i) {
            log.terms.push_back(p->log_term(i));
            auto ms = p->log_members(i);
            if (!ms) continue;
            // The first configuration seen has no predecessor to compare with, so it is taken as
            // it is.
            if (!log.configs.empty() && !one_apart(log.configs.back().members, *ms))
                return "node " + std::to_string(c.node) + " holds configuration " + show(*ms) + " at " + std::to_string(i) + " after " +
                       show(log.configs.back().members) + " at " + std::to_string(log.configs.back().index);
            log.configs.push_back(Conf{i, std::move(*ms)});
        }
        // Measured against the highest commit index of any node, so a follower that has not yet
        // heard of a commit is not blamed for holding the entry.
        const std::uint64_t settled = std::max(committed_, p->commit_index());
        // A new leader's entry repeating the configuration changes nothing.
        int open = 0;
        // With 10 settled and entries at 9 {1,2,3}, 12 {1,2,3} and 15 {1,2,3,4L}, only 15 counts:
        // 9 is settled and 12 repeats its predecessor. The first entry kept counts as a change if
        // it is above the settled index.
        for (std::size_t i = 0; i < log.configs.size(); ++i)
            open += log.configs[i].index > settled && (i == 0 || log.configs[i].members != log.configs[i - 1].members);
        if (open > 1)
            return "node " + std::to_string(c.node) + " holds " + std::to_string(static_cast<std::uint64_t>(open)) +
                   " uncommitted configuration changes above " + std::to_string(settled);
        // Also once compacted away: a node never goes back to an older configuration.
        if (!log.configs.empty() && p->members() != log.configs.back().members)
            return "node " + std::to_string(c.node) + " uses " + show(p->members()) + " while its newest configuration entry (" +
                   std::to_string(log.configs.back().index) + (log.configs.back().index < start ? ", compacted" : "") + ") holds " +
                   show(log.configs.back().members);
        return std::nullopt;
    }
    // The next step after a restart reads the node's log from its start again. The cluster-wide
    // commit index stays, since a crash of one node does not undo it.
    void crashed(CheckContext& c) override { logs_[c.node] = Log{}; }

   private:
    struct Conf {
        std::uint64_t index;
        Members members;
    };
    // Configurations are in ascending index order and may lie below the start: they are kept after
    // compaction so that the newest one can still be compared with what the node uses.
    struct Log {
        std::vector<std::uint64_t> terms;  // [index]; below the start as first seen
        std::vector<Conf> configs;
        std::uint64_t start = 1, commit = 0;
    };
    std::vector<Log> logs_;
    std::uint64_t committed_ = 0;  // the highest commit index any node reached
};

// Compares a node's term, vote and commit index with those from its previous step, so that only
// what has just changed is judged.
class LearnersNeverVote final : public Invariant {
   public:
    explicit LearnersNeverVote(int nodes) : seen_(static_cast<std::size_t>(nodes) + 1) {}
    std::string name() const override { return "learners never vote"; }

    std::optional<std::string> after_step(CheckContext& c) override {
        World& w = c.world;
        SimNode* p = w.node(c.node);
        if (!p) return std::nullopt;
        const Members ms = p->members();
        Seen& s = seen_[c.node];
        const Seen now{p->term(), p->voted_for(), p->commit_index()};
        const bool voter = is_voter(ms, c.node);
        // A vote is new when its term or its candidate differs from the last step. A node that
        // voted in term 4 and then became a learner still shows that old vote and is not reported.
        if (now.voted_for > 0 && (now.term != s.term || now.voted_for != s.voted_for) && !voter)
            return "node " + std::to_string(c.node) + " voted for " + std::to_string(now.voted_for) + " in term " + std::to_string(now.term) +
                   " as no voter of " + show(ms);
        if (p->role() != Role::follower && !voter)
            return "node " + std::to_string(c.node) + " stands or leads in term " + std::to_string(now.term) + " as no voter of " + show(ms);
        // Unlike the quorum check, this remembers the index while the node follows too, so what it
        // learned as a follower is not examined when it starts to lead.
        if (p->role() == Role::leader && now.commit > s.commit)
            if (auto m = commit_unheld(w, c.node, ms, now.commit)) return m;
        s = now;
        return std::nullopt;
    }
    // Term and vote are durable: a vote cast before a crash is no new vote after it.
    void crashed(CheckContext& c) override { seen_[c.node].commit = 0; }

   private:
    struct Seen {
        std::uint64_t term = 0;
        std::int32_t voted_for = -1;
        std::uint64_t commit = 0;
    };
    std::vector<Seen> seen_;
};

// Every member the leader replicates to, up at the end of a run, holds what was committed a
// second before: nobody is left behind for good.
class MembersCatchUp final : public Invariant {
   public:
    std::string name() const override { return "members catch up"; }
    std::optional<std::string> after_step(CheckContext& c) override {
        SimNode* p = c.world.node(c.node);
        // Only a rise above the last mark is stored, whichever node shows it, so the commit
        // indexes in the list strictly increase.
        if (p && p->commit_index() > (marks_.empty() ? 0 : marks_.back().second))
            marks_.emplace_back(c.world.loop().now(), p->commit_index());
        return std::nullopt;
    }
    std::optional<std::string> finished(CheckContext& c) override {
        World& w = c.world;
        const std::uint64_t now = w.loop().now();
        int leader = 0;
        std::uint64_t term = 0;
        // A deposed leader may still believe it leads; the highest term decides whose member list
        // counts.
        for (int i = 1; i <= w.nodes(); ++i)
            if (w.up(i) && w.node(i)->role() == Role::leader && w.node(i)->term() >= term)
                leader = i, term = w.node(i)->term();
        // Without a leader there is no list to go by, and in a run shorter than the grace time no
        // mark could be old enough.
        if (!leader || now < kGraceUs) return std::nullopt;
        std::uint64_t mark = 0;
        // The last mark old enough wins: at 10 s, marks of 40 at 8.5 s and 55 at 9.2 s give 40.
        for (const auto& [at, commit] : marks_)
            if (at + kGraceUs <= now) mark = commit;
        for (const auto& m : w.node(leader)->members()) {
            // Nodes that are down or paused cannot catch up and are passed over; learners are held
            // to the mark like voters.
            if (m.id == leader || m.id < 1 || m.id > w.nodes() || !w.up(m.id) || w.loop().paused(m.id)) continue;
            if (w.node(m.id)->commit_index() < mark)
                return "member " + std::to_string(m.id) + (m.learner ? " (learner)" : "") + " of leader " + std::to_string(leader) +
                       " holds commit index " + std::to_string(w.node(m.id)->commit_index()) + ", below " + std::to_string(mark) +
                       " committed a second before the end";
        }
        return std::nullopt;
    }

   private:
    static constexpr std::uint64_t kGraceUs = 1000000;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> marks_;  // (time, highest commit index)
};

// Measures the time since the cluster's highest commit index last rose, starting from time 0, so
// the first commit has a deadline too.
class CommitProgress final : public Invariant {
   public:
    std::string name() const override { return "commit progress"; }
    std::optional<std::string> after_step(CheckContext& c) override {
        SimNode* p = c.world.node(c.node);
        const std::uint64_t now = c.world.loop().now();
        if (p && p->commit_index() > committed_) {
            committed_ = p->commit_index();
            since_us_ = now;
        }
        // Milliseconds become microseconds: an upper bound of 400 ms gives 10 * 400 * 1000, which
        // is 4 s.
        const std::uint64_t limit =
            10 * static_cast<std::uint64_t>(nuraft::standard_raft_params().election_timeout_upper_bound_ms) * 1000;
        if (now - since_us_ > limit)
            return "the commit index stayed at " + std::to_string(committed_) + " for " + std::to_string((now - since_us_) / 1000) + " ms";
        return std::nullopt;
    }

   private:
    std::uint64_t committed_ = 0, since_us_ = 0;
};

class OutsiderStaysOut final : public Invariant {
   public:
    explicit OutsiderStaysOut(int nodes) : outsider_(nodes) {}
    std::string name() const override { return "outsider stays out"; }
    std::optional<std::string> after_step(CheckContext& c) override {
        SimNode* p = c.world.node(c.node);
        if (!p) return std::nullopt;
        // The learner flag is not looked at, so joining as a learner is reported too. The list is
        // a temporary, so the pointer is only tested, not kept.
        if (find(p->members(), outsider_))
            return "node " + std::to_string(c.node) + " counts node " + std::to_string(outsider_) + " a member: " + show(p->members());
        return std::nullopt;
    }

   private:
    int outsider_;
};

}  // namespace

// Each factory call builds a new checker, so nothing remembered in one run reaches another. The
// keys equal the checkers' name() and must match the strings scenarios list.
void add_membership_invariants(std::map<std::string, InvariantFactory>& into) {
    into["configuration safety"] = [](int nodes) { return std::make_unique<ConfigurationSafety>(nodes); };
    into["learners never vote"] = [](int nodes) { return std::make_unique<LearnersNeverVote>(nodes); };
    into["quorum evidence"] = [](int nodes) { return std::make_unique<QuorumEvidence>(nodes); };
    into["commit progress"] = [](int) { return std::make_unique<CommitProgress>(); };
    into["members catch up"] = [](int) { return std::make_unique<MembersCatchUp>(); };
    into["outsider stays out"] = [](int nodes) { return std::make_unique<OutsiderStaysOut>(nodes); };
}

}  // namespace murre::sim
