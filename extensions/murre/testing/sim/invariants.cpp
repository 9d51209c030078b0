/*
 * Checks a simulated cluster after each event by comparing what the node that just ran reports
 * with what was recorded earlier in the run. LogTracker reduces each log to hashes chained entry
 * by entry, so equal chains stand for equal prefixes and the log checks need not walk whole logs.
 * A node's tracker view has to be updated before the checks run on it, since they read the cached
 * chains. A check returns a message on a violation and keeps any history in its own members, so a
 * new run needs new instances, which a registry creates by name.
 */
#include "extensions/murre/testing/sim/invariants.hpp"

#include <map>
#include <utility>

#include "extensions/murre/testing/sim/membership_checks.hpp"

namespace murre::sim {

namespace {

// FNV-1a over the four values, each fed low byte first. With the previous entry's chain as prev, a
// difference at index 3 carries into the chains of 4, 5 and on, so comparing one chain compares
// the whole prefix.
std::uint64_t mix(std::uint64_t prev, std::uint64_t index, std::uint64_t term, std::uint64_t digest) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::uint64_t v : {prev, index, term, digest})
        for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xff)) * 0x100000001b3ULL;
    return h;
}

}  // namespace

// Walks the cached copy down from the tail to drop what no longer matches, then reads the
// remaining entries and chains each to the one before. The first node to show an (index, term)
// pair sets the chain that later holders must reproduce.
std::optional<std::string> LogTracker::update(int node, const SimNodeProbe& p) {
    auto& v = logs_[node];
    if (v.empty()) v.resize(1);
    const std::uint64_t start = std::max<std::uint64_t>(p.log_start(), 1);
    const std::uint64_t next = std::max(p.log_next(), start);
    // The log start moved past anything this node had applied and its state now ends in
    // another term than the entry cached there: an installed snapshot replaced an uncommitted
    // tail, so what is cached from the snapshot index on is no longer this node's.
    const SimNodeProbe::Applied now = p.applied();
    const std::uint64_t changes = p.log_changes();
    const Seen before = std::exchange(seen_[node], Seen{now.index, start, changes});
    // Nothing moved since the last look: nothing to compare.
    if (changes != 0 && changes == before.changes && now.index == before.applied && start == before.start &&
        v.size() == next)
        return std::nullopt;
    if (start > before.start && before.applied < start - 1 && v.size() >= start && now.index == start - 1 &&
        v[start - 1].term != now.term) {
        // Drops indexes from start on and blanks start - 1, whose cached chain describes the
        // replaced entry. If start moves from 1 to 8 and index 7 was cached in term 3 but applied
        // in term 4, 8 and up go and 7 loses its chain.
        v.resize(start);
        v[start - 1] = Rec{};
    }
    // Keep the longest cached prefix that still matches; logs change only at their tail.
    std::uint64_t k = std::min<std::uint64_t>(next, v.size()) - 1;
    const std::uint64_t cached = k;
    while (k >= start && (v[k].term != p.log_term(k) || v[k].digest != p.log_digest(k))) --k;
    // k is the last cached index still valid. With start 1, entries 1-6 cached and 5 and 6
    // rewritten, k falls from 6 to 4, and 5 on are read again below.
    v.resize(k + 1);
    // Everything held changed (a snapshot reset the log): what is cached below the start
    // is another prefix, so the held entries anchor on others' instead.
    if (cached >= start && k + 1 == start && k > 0) v[k] = Rec{};
    while (v.size() < start) v.push_back(Rec{});  // compacted before we saw it
    for (std::uint64_t i = v.size(); i < next; ++i) {
        const std::uint64_t term = p.log_term(i), digest = p.log_digest(i);
        auto& owners = by_index_term_[i];
        std::uint64_t chain;
        // Index 1 has no predecessor, so 0 is its proper starting chain; for a higher index 0
        // means the prefix is unknown.
        if (v[i - 1].chain == 0 && i > 1) {
            // Nothing known below (compacted): take the prefix as others hold it.
            // Nobody holds it yet: it stays unanchored (chain 0) and unchecked until one does.
            auto it = owners.find(term);
            if (it == owners.end()) {
                v.push_back(Rec{term, digest, 0});
                continue;
            }
            chain = it->second.chain;
        } else {
            chain = mix(v[i - 1].chain, i, term, digest);
        }
        auto [it, fresh] = owners.try_emplace(term, Owner{chain, node});
        if (!fresh && it->second.chain != chain) {
            // This leaves the cache short of log_next, so the size test above fails and the next
            // update looks at this entry again even if the node's counters stand still.
            v.resize(i);
            return "nodes " + std::to_string(it->second.node) + " and " + std::to_string(node) + " hold entry (" + std::to_string(i) + ", term " + std::to_string(term) +
                   ") after different prefixes";
        }
        v.push_back(Rec{term, digest, chain});
    }
    return std::nullopt;
}

// 0 covers both an index outside the cache and an entry whose prefix is unknown, so a caller must
// not take it for a mismatch by itself.
std::uint64_t LogTracker::chain(int node, std::uint64_t index) const {
    const auto& v = logs_[node];
    return index < v.size() ? v[index].chain : 0;
}

std::uint64_t LogTracker::term(int node, std::uint64_t index) const {
    const auto& v = logs_[node];
    return index < v.size() ? v[index].term : 0;
}

namespace {

// Keeps the first leader seen in each term for the whole run, so two leaders of one term are
// caught even if they never overlap: node 2 leading term 5 and node 3 leading term 5 much later is
// a violation.
class ElectionSafety final : public Invariant {
   public:
    std::string name() const override { return "election safety"; }
    std::optional<std::string> after_step(CheckContext& c) override {
        SimNode* p = c.world.node(c.node);
        if (!p || p->role() != Role::leader) return std::nullopt;
        auto [it, fresh] = leaders_.try_emplace(p->term(), c.node);
        if (!fresh && it->second != c.node)
            return "nodes " + std::to_string(it->second) + " and " + std::to_string(c.node) + " both lead term " + std::to_string(p->term());
        return std::nullopt;
    }

   private:
    std::unordered_map<std::uint64_t, int> leaders_;
};

// The comparison itself happens in LogTracker::update; this only gives its result a name among the
// checks.
class LogMatching final : public Invariant {
   public:
    std::string name() const override { return "log matching"; }
    std::optional<std::string> after_step(CheckContext& c) override { return c.log_conflict; }
};

// Records each new highest commit index with its prefix chain, then tests a leader against the
// newest such point not seen in a later term than its own. One point is enough, because its chain
// covers everything below it.
class LeaderCompleteness final : public Invariant {
   public:
    std::string name() const override { return "leader completeness"; }
    std::optional<std::string> after_step(CheckContext& c) override {
        SimNode* p = c.world.node(c.node);
        if (!p) return std::nullopt;
        const std::uint64_t commit = p->commit_index();
        if (commit > max_commit_) {
            // While the chain is unknown max_commit_ stays put, so a later step, or another node
            // that has the chain, can still record this commit.
            if (std::uint64_t chain = c.logs.chain(c.node, commit)) {
                points_.push_back(Point{commit, chain, c.logs.term(c.node, commit), p->term(), c.node});
                max_commit_ = commit;
            }
        }
        if (p->role() != Role::leader) return std::nullopt;
        // Entries committed by the time a node in this term or an earlier one knew of them
        // must be in this leader's log.
        const std::uint64_t term = p->term();
        for (auto it = points_.rbegin(); it != points_.rend(); ++it) {
            // A commit first seen in a later term proves nothing against an older leader. With
            // points at 10 (seen in term 3) and 12 (term 5), a leader of term 4 is tested at 10.
            if (it->seen_term > term) continue;
            // Below the log start the entry is part of the snapshot, whose state the state
            // machine check compares.
            if (it->index < p->log_start()) break;
            // Entries right after an installed snapshot may not be anchored to a known
            // prefix yet: then the entry itself is compared.
            const std::uint64_t held = c.logs.chain(c.node, it->index);
            if (held == 0 ? p->log_term(it->index) != it->entry_term : held != it->chain)
                return "leader " + std::to_string(c.node) + " of term " + std::to_string(term) + " lacks entry (" + std::to_string(it->index) + ", term " +
                       std::to_string(it->entry_term) + ") that node " + std::to_string(it->node) + " committed in term " + std::to_string(it->seen_term);
            break;
        }
        return std::nullopt;
    }

   private:
    struct Point {
        std::uint64_t index, chain, entry_term, seen_term;
        int node;
    };
    std::vector<Point> points_;
    std::uint64_t max_commit_ = 0;
};

// Compares nodes with each other in applied(), a node with its own past in after_step(), and its
// term and vote across a crash in crashed() and restarted().
class StateMachineSafety final : public Invariant {
   public:
    explicit StateMachineSafety(int nodes) : last_(static_cast<std::size_t>(nodes) + 1), durable_(nodes + 1) {}
    std::string name() const override { return "state machine safety"; }

    void applied(int node, std::uint64_t index, std::uint64_t term, std::uint64_t digest) override {
        auto [it, fresh] = applied_.try_emplace(index, Applied{term, digest, node});
        // This hook cannot return a message, so the first failure is kept and after_step() reports
        // it at the next step of whichever node.
        if (!fresh && (it->second.term != term || it->second.digest != digest) && !failure_)
            failure_ = "nodes " + std::to_string(it->second.node) + " and " + std::to_string(node) +
                       " applied different sequences through index " + std::to_string(index) + " (terms " + std::to_string(it->second.term) +
                       " and " + std::to_string(term) + ")";
    }

    std::optional<std::string> after_step(CheckContext& c) override {
        if (failure_) return failure_;
        SimNode* p = c.world.node(c.node);
        if (!p) return std::nullopt;
        Last& l = last_[c.node];
        const std::uint64_t a = p->applied().index, commit = p->commit_index();
        if (a < l.applied) return "applied index of node " + std::to_string(c.node) + " fell from " + std::to_string(l.applied) + " to " + std::to_string(a);
        if (commit < l.commit)
            return "commit index of node " + std::to_string(c.node) + " fell from " + std::to_string(l.commit) + " to " + std::to_string(commit);
        l = Last{a, commit};
        return std::nullopt;
    }

    // Has to run while the world still returns the node, as term and vote are read from it. Last
    // is reset so that a restarted node may begin again from lower applied and commit indexes.
    void crashed(CheckContext& c) override {
        SimNode* p = c.world.node(c.node);
        if (!p) return;
        durable_[c.node] = Durable{p->term(), p->voted_for(), true};
        last_[c.node] = Last{};
    }

    std::optional<std::string> restarted(CheckContext& c) override {
        SimNode* p = c.world.node(c.node);
        const Durable& d = durable_[c.node];
        if (!p || !d.known) return std::nullopt;
        if (p->term() < d.term)
            return "node " + std::to_string(c.node) + " restarted in term " + std::to_string(p->term()) + ", below term " + std::to_string(d.term) +
                   " it had reached";
        // A vote binds only within its term, and -1 means none was recorded. After a crash in term
        // 7 with a vote for 2, coming back in term 8 passes whatever the vote, but term 7 with a
        // vote for 3 fails.
        if (p->term() == d.term && d.vote != -1 && p->voted_for() != d.vote)
            return "node " + std::to_string(c.node) + " restarted with vote " + std::to_string(p->voted_for()) + " in term " +
                   std::to_string(d.term) + ", where it had voted for " + std::to_string(d.vote);
        return std::nullopt;
    }

   private:
    struct Applied {
        std::uint64_t term, digest;
        int node;
    };
    struct Last {
        std::uint64_t applied = 0, commit = 0;
    };
    struct Durable {
        std::uint64_t term = 0;
        std::int32_t vote = -1;
        bool known = false;
    };
    std::unordered_map<std::uint64_t, Applied> applied_;
    std::vector<Last> last_;
    std::vector<Durable> durable_;
    std::optional<std::string> failure_;
};

// The violation is a lease still running in a lower term than one another node leads. The node
// that just ran may be on either side, so it is tested both as leader and as holder against the
// other up nodes.
class LeaseSafety final : public Invariant {
   public:
    std::string name() const override { return "lease safety"; }
    std::optional<std::string> after_step(CheckContext& c) override {
        World& w = c.world;
        SimNode* p = w.node(c.node);
        if (!p) return std::nullopt;
        // The expiry is read against the holder's own clock, and 0 means no lease. A lease until
        // 900 is over once that clock reads 900.
        auto holds = [&](int m) {
            const std::uint64_t e = w.node(m)->leader_lease_expiry_us();
            return e != 0 && e > w.clock(m).monotonic_us();
        };
        auto report = [&](int holder, int leader) {
            SimNode* h = w.node(holder);
            return "node " + std::to_string(holder) + " holds a leader lease of term " + std::to_string(h->term()) + " until " +
                   std::to_string(h->leader_lease_expiry_us()) + " (its clock reads " + std::to_string(w.clock(holder).monotonic_us()) +
                   ") while node " + std::to_string(leader) + " leads term " + std::to_string(w.node(leader)->term());
        };
        // A node that neither leads nor holds a lease can be in no overlap.
        const bool leads = p->role() == Role::leader, own = holds(c.node);
        if (!leads && !own) return std::nullopt;
        const std::uint64_t term = p->term();
        for (int m = 1; m <= w.nodes(); ++m) {
            if (m == c.node || !w.up(m)) continue;
            SimNode* q = w.node(m);
            if (leads && q->term() < term && holds(m)) return report(m, c.node);
            if (own && q->role() == Role::leader && q->term() > term) return report(c.node, m);
        }
        return std::nullopt;
    }
};

// What a node holds covers everything: entries after what it applied (from its log or a
// durable snapshot) are in its log, so the log was never compacted past a durable snapshot.
class SnapshotCoverage final : public Invariant {
   public:
    std::string name() const override { return "snapshot coverage"; }
    std::optional<std::string> after_step(CheckContext& c) override { return check(c); }
    std::optional<std::string> restarted(CheckContext& c) override { return check(c); }

   private:
    static std::optional<std::string> check(CheckContext& c) {
        SimNode* p = c.world.node(c.node);
        if (!p) return std::nullopt;
        const std::uint64_t applied = p->applied().index, start = p->log_start();
        // With 10 applied, a log start of 11 leaves no gap, while a start of 14 leaves 11-13
        // uncovered.
        if (start <= applied + 1) return std::nullopt;
        return "node " + std::to_string(c.node) + " holds entries " + std::to_string(applied + 1) + "-" + std::to_string(start - 1) +
               " in neither its log nor a snapshot";
    }
};

// Built on the first call, so registering from another file's static initialiser works whatever
// the initialisation order.
std::map<std::string, InvariantFactory>& registry() {
    static std::map<std::string, InvariantFactory> r = [] {
        std::map<std::string, InvariantFactory> m;
        m["election safety"] = [](int) { return std::make_unique<ElectionSafety>(); };
        m["log matching"] = [](int) { return std::make_unique<LogMatching>(); };
        m["leader completeness"] = [](int) { return std::make_unique<LeaderCompleteness>(); };
        m["state machine safety"] = [](int nodes) { return std::make_unique<StateMachineSafety>(nodes); };
        m["lease safety"] = [](int) { return std::make_unique<LeaseSafety>(); };
        m["snapshot coverage"] = [](int) { return std::make_unique<SnapshotCoverage>(); };
        // Fills the map still under construction; calling register_invariant from there would
        // re-enter this static's initialisation, which is undefined.
        add_membership_invariants(m);
        return m;
    }();
    return r;
}

}  // namespace

void register_invariant(const std::string& name, InvariantFactory factory) {
    registry()[name] = std::move(factory);
}

std::unique_ptr<Invariant> make_invariant(const std::string& name, int nodes) {
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second(nodes);
}

// Each name must equal a registry key exactly, or make_invariant returns null for it.
const std::vector<std::string>& raft_safety_invariants() {
    static const std::vector<std::string> names = {"election safety",      "log matching", "leader completeness",
                                                   "state machine safety", "lease safety", "snapshot coverage"};
    return names;
}

}  // namespace murre::sim
