/*
 * Turns fault scripts into timed actions against a simulated cluster, and can also draw such
 * actions at random. parse_fault_script checks the text and yields actions, schedule_faults books
 * each one on the World's loop, and apply_fault carries it out when its time comes. Nemesis feeds
 * the same apply_fault with actions it builds itself, so scripted and random faults share one path
 * and one trace format. Across that path a node id of 0 stands for a target chosen at run time,
 * such as the current leader. Waiting, retries and recovery are further loop events that hold the
 * World by reference, so it must outlive them.
 */
#include "extensions/murre/testing/sim/faults.hpp"

#include <charconv>
#include <cmath>
#include <memory>
#include <sstream>

namespace murre::sim {

namespace {

// Splits on runs of blanks and never yields an empty word, which is what lets the parser read the
// first character of the first word unchecked. Carriage return counts as a blank, so scripts with
// CRLF line ends parse the same.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        if (j > i) out.emplace_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// The whole string must be consumed, so "5x" fails. from_chars also accepts "inf" and "nan", and
// the isfinite test turns those away before they reach the range checks or the rounding.
bool to_double(const std::string& s, double& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out);
}

// A unit is required: "250ms" gives 250000 and "1.5s" gives 1500000, while a bare "250" is
// refused. The size tests make sure a number stands before the unit.
bool to_time(const std::string& s, std::uint64_t& us) {
    double v = 0;
    if (s.size() > 2 && s.ends_with("ms") && to_double(s.substr(0, s.size() - 2), v) && v >= 0) {
        us = static_cast<std::uint64_t>(std::llround(v * 1000));
        return true;
    }
    if (s.size() > 1 && s.ends_with("s") && to_double(s.substr(0, s.size() - 1), v) && v >= 0) {
        us = static_cast<std::uint64_t>(std::llround(v * 1e6));
        return true;
    }
    return false;
}

// Reads a bare number of milliseconds, the form used for delays inside an action, unlike the
// action's own time, which carries a unit: "2.5" gives 2500.
bool to_ms(const std::string& s, std::uint64_t& us) {
    double v = 0;
    if (!to_double(s, v) || v < 0) return false;
    us = static_cast<std::uint64_t>(std::llround(v * 1000));
    return true;
}

}  // namespace

// Stops at the first bad line and returns its error, so a caller gets either the whole script or
// nothing. Conditions are cut out of the word list first, which leaves the verb at w[2] and its
// arguments from w[3] on in every form.
qm::Result<std::vector<FaultAction>> parse_fault_script(std::string_view text, int nodes) {
    std::vector<FaultAction> out;
    std::uint64_t last = 0;
    int line_no = 0;
    std::size_t pos = 0;
    // Using <= lets a last line without a newline, or an empty text, go through the loop once. A
    // text ending in a newline yields one extra empty line, which is skipped.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_no;
        auto w = words(line);
        // Blank and comment lines have already been counted, so the numbers in error messages
        // match the script. A # opens a comment only at the start of a line's first word.
        if (w.empty() || w[0][0] == '#') continue;
        const std::string where = "fault script line " + std::to_string(line_no);
        auto bad = [&](const std::string& why) { return qm::fail(where, why); };
        // Accepts 1 to nodes and nothing else. Since 0 can never be typed as an id, it is free to
        // mean "leader", "all" or "any" further on.
        auto node_id = [&](const std::string& s, int& id) {
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
            return ec == std::errc() && p == s.data() + s.size() && id >= 1 && id <= nodes;
        };
        FaultAction a;
        a.line = line_no;
        if (w.size() < 3 || w[0] != "at") return bad("expected \"at <time> <action>\"");
        if (!to_time(w[1], a.at_us)) return bad("bad time \"" + w[1] + "\"");
        // Equal times are allowed; only going backwards is an error.
        if (a.at_us < last) return bad("time " + w[1] + " is before the previous action");
        last = a.at_us;
        // For "at 2s when 3 leads after 100ms crash 3", the first erase drops "when 3 leads" and
        // the second "after 100ms", leaving "at 2s crash 3". Six words at least means a word is
        // left for the verb.
        if (w[2] == "when" && w.size() >= 6 && w[4] == "leads") {
            if (!node_id(w[3], a.voter)) return bad("when takes \"N leads\" and an action");
            // No node has id -1, so this value marks the "leads" condition; apply_fault tests for
            // it before it compares votes.
            a.candidate = -1;
            w.erase(w.begin() + 2, w.begin() + 5);
            if (w.size() >= 5 && w[2] == "after") {
                if (!to_time(w[3], a.after_us)) return bad("bad time \"" + w[3] + "\"");
                w.erase(w.begin() + 2, w.begin() + 4);
            }
        } else if (w[2] == "when") {
            // The size test comes first because the later tests index up to w[5], and seven words
            // leave at least the verb once four are erased.
            if (w.size() < 7 || w[4] != "votes" || !node_id(w[3], a.voter) || !node_id(w[5], a.candidate))
                return bad("when takes \"N votes M\" or \"N leads\" and an action");
            w.erase(w.begin() + 2, w.begin() + 6);
        }
        a.verb = w[2];
        std::size_t nargs = w.size() - 3;
        auto need = [&](std::size_t k) { return nargs == k; };
        const bool membership = a.verb == "add" || a.verb == "promote" || a.verb == "remove" || a.verb == "transfer" ||
                                a.verb == "selfjoin";
        // "remove 2 via 4" sends the request to node 4 instead of the leader. The argument count
        // drops back to one so that the check below treats both forms alike.
        if (membership && nargs == 3 && w[4] == "via") {
            if (!node_id(w[5], a.via) || a.verb == "selfjoin") return bad("via takes one known node id");
            nargs = 1;
        }
        if (membership) {
            // The words "leader" and "any" leave the node id unset; ask_membership looks up the
            // leader to remove when it runs.
            const bool any = (a.verb == "remove" && w.size() > 3 && w[3] == "leader") ||
                             (a.verb == "transfer" && w.size() > 3 && w[3] == "any");
            if (!need(1) || (!any && !node_id(w[3], a.node)))
                return bad(a.verb + " takes one known node id" +
                           (a.verb == "remove"     ? " or leader"
                            : a.verb == "transfer" ? " or any"
                                                   : ""));
        } else if (a.verb == "heal") {
            if (!need(0)) return bad("heal takes no arguments");
        } else if (a.verb == "partition") {
            if (!need(1)) return bad("partition takes groups such as 1,2|3,4,5");
            // Indexed by node id, so slot 0 is unused. It spans all groups, which catches a node
            // listed in two groups as well as one listed twice in the same group.
            std::vector<bool> seen(nodes + 1, false);
            std::stringstream groups(w[3]);
            std::string g;
            while (std::getline(groups, g, '|')) {
                std::vector<int> group;
                std::stringstream members(g);
                std::string m;
                while (std::getline(members, m, ',')) {
                    int id = 0;
                    if (!node_id(m, id)) return bad("unknown node \"" + m + "\"");
                    if (seen[id]) return bad("node " + m + " is in the partition twice");
                    seen[id] = true;
                    group.push_back(id);
                }
                if (group.empty()) return bad("empty partition group");
                a.groups.push_back(std::move(group));
            }
        } else if (a.verb == "oneway") {
            // A wrong argument count is folded into npos, so the tests after it never index a
            // missing word.
            const auto gt = need(1) ? w[3].find('>') : std::string::npos;
            if (gt == std::string::npos || !node_id(w[3].substr(0, gt), a.node) ||
                !node_id(w[3].substr(gt + 1), a.other) || a.node == a.other)
                return bad("oneway takes FROM>TO of two known nodes");
        } else if (a.verb == "pause" && need(1) && w[3] == "leader") {
            a.node = 0;
        } else if (a.verb == "resume" && need(1) && w[3] == "all") {
            a.node = 0;
        } else if (a.verb == "crash" || a.verb == "restart" || a.verb == "pause" || a.verb == "resume") {
            if (!need(1) || !node_id(w[3], a.node))
                return bad(a.verb + " takes one known node id" +
                           (a.verb == "pause"    ? " or leader"
                            : a.verb == "resume" ? " or all"
                                                 : ""));
        } else if (a.verb == "drift") {
            if (!need(2) || !node_id(w[3], a.node)) return bad("drift takes a known node id and a rate");
            if (!to_double(w[4], a.number) || a.number <= 0.5 || a.number >= 2) return bad("bad rate \"" + w[4] + "\"");
        } else if (a.verb == "disk" && nargs == 4 && w[4] == "slowstate") {
            if (!node_id(w[3], a.node) || !to_ms(w[5], a.lo_us) || !to_ms(w[6], a.hi_us) || a.hi_us < a.lo_us)
                return bad("disk N slowstate takes MIN MAX in ms");
            a.what = w[4];
        } else if (a.verb == "disk") {
            if (!need(2) || !node_id(w[3], a.node))
                return bad("disk takes a known node id and torn, lostfsync or slowstate MIN MAX");
            if (w[4] != "torn" && w[4] != "lostfsync") return bad("unknown disk fault \"" + w[4] + "\"");
            a.what = w[4];
        } else if (a.verb == "drop" || a.verb == "dup" || a.verb == "reorder") {
            if (!need(1) || !to_double(w[3], a.number) || a.number < 0 || a.number > 1)
                return bad(a.verb + " takes a probability from 0 to 1");
        } else if (a.verb == "late") {
            if ((!need(2) && !need(3)) || !to_double(w[3], a.number) || a.number < 0 || a.number > 1 ||
                !to_ms(w[4], a.hi_us))
                return bad("late takes a probability from 0 to 1, the longest delay in ms and an optional FROM>TO");
            // With a link given, both ids are set and apply_fault touches that one direction only;
            // otherwise it goes to every link.
            if (need(3)) {
                const auto gt = w[5].find('>');
                if (gt == std::string::npos || !node_id(w[5].substr(0, gt), a.node) ||
                    !node_id(w[5].substr(gt + 1), a.other) || a.node == a.other)
                    return bad("late takes a link as FROM>TO of two known nodes");
            }
        } else if (a.verb == "delay") {
            if ((!need(2) && !need(3)) || !to_ms(w[3], a.lo_us) || !to_ms(w[4], a.hi_us) || a.hi_us < a.lo_us ||
                (need(3) && !to_ms(w[5], a.jitter_us)))
                return bad("delay takes MIN MAX [JITTER] in ms");
        } else {
            return bad("unknown action \"" + a.verb + "\"");
        }
        out.push_back(std::move(a));
    }
    return out;
}

// Gives the text for the fault trace line. Times, conditions and the rates of drift, drop, dup and
// reorder are not part of it. The late branch stands before the general node branch because a late
// fault on one link has a node id too, and would otherwise lose its numbers.
std::string describe_fault(const FaultAction& a) {
    std::string s = a.verb;
    if (a.verb == "partition") {
        s += ' ';
        for (std::size_t g = 0; g < a.groups.size(); ++g) {
            if (g) s += '|';
            for (std::size_t i = 0; i < a.groups[g].size(); ++i) s += (i ? "," : "") + std::to_string(a.groups[g][i]);
        }
    } else if (a.verb == "oneway") {
        s += " " + std::to_string(a.node) + ">" + std::to_string(a.other);
    } else if (a.verb == "late") {
        s += " " + std::to_string(a.number) + " " + std::to_string(a.hi_us / 1000);
        if (a.node && a.other) s += " " + std::to_string(a.node) + ">" + std::to_string(a.other);
    } else if (a.node) {
        s += " " + std::to_string(a.node);
        if (!a.what.empty()) s += " " + a.what;
        if (a.what == "slowstate") s += " " + std::to_string(a.lo_us / 1000) + " " + std::to_string(a.hi_us / 1000);
    } else if (a.verb == "remove" || a.verb == "pause") {
        s += " leader";
    } else if (a.verb == "resume") {
        s += " all";
    } else if (a.verb == "transfer") {
        s += " any";
    }
    if (a.via) s += " via " + std::to_string(a.via);
    return s;
}

// Several nodes can believe they lead, for example an old leader cut off by a partition, so the
// highest term wins; on equal terms the higher id does. Returns 0 when no running node leads. A
// paused node still counts.
int current_leader(World& w) {
    int best = 0;
    std::uint64_t term = 0;
    for (int i = 1; i <= w.nodes(); ++i)
        if (w.up(i) && w.node(i)->role() == Role::leader && w.node(i)->term() >= term) {
            best = i;
            term = w.node(i)->term();
        }
    return best;
}

namespace {

constexpr std::uint64_t kRetryUs = 100000, kRetryForUs = 1500000, kSelfJoinForUs = 3000000;

bool is_membership(const std::string& verb) {
    return verb == "add" || verb == "promote" || verb == "remove" || verb == "transfer" || verb == "selfjoin";
}

// One attempt, as an event of the node asked; refusals try again until `until`. A leader
// asked to remove itself hands leadership on first, and its successor removes it.
void ask_membership(World& w, FaultAction a, std::uint64_t until) {
    Loop& loop = w.loop();
    // This lookup must come before the retry closure copies the action. Once a leader is found its
    // id stays fixed, so after it hands leadership on, the retries still remove that same node and
    // not its successor.
    if (a.verb == "remove" && !a.node) a.node = current_leader(w);
    // Looked up afresh on each attempt, so a retry follows leadership to a new node unless "via"
    // names one.
    const int asked = a.via ? a.via : current_leader(w);
    // Books another attempt only if it would start by the deadline: with 1.5 s allowed, a refusal
    // at 1.4 s is tried again and one at 1.45 s is not.
    auto again = [&w, a, until] {
        if (w.loop().now() + kRetryUs <= until)
            w.loop().after(kRetryUs, 0, [&w, a, until] { ask_membership(w, a, until); });
    };
    if (!a.node && a.verb == "remove") return again();
    if (!asked || !w.up(asked)) return again();
    loop.after(0, asked, [&w, a, asked, again] {
        // The node was up when this event was booked but may have gone down before it ran, so it
        // is checked again.
        if (!w.up(asked)) return again();
        // Add is the default kind and the lines below override it. The selfjoin verb never arrives
        // here, as apply_fault sends it to self_join.
        MembershipOp op{MembershipOp::add, a.node};
        if (a.verb == "promote") op.kind = MembershipOp::promote;
        if (a.verb == "remove") op.kind = MembershipOp::remove;
        if (a.verb == "transfer") op.kind = MembershipOp::transfer;
        int code = w.node(asked)->membership(op);
        w.loop()
            .trace()
            .begin(w.loop().now(), asked, "membership")
            .word(a.verb)
            .kv_signed("target", a.node)
            .kv_signed("code", code)
            .end();
        // The removal itself is retried whatever code the transfer returns; that code goes only to
        // the trace.
        if (code == nuraft::CANNOT_REMOVE_LEADER) {
            code = w.node(asked)->membership(MembershipOp{MembershipOp::transfer, 0});
            w.loop()
                .trace()
                .begin(w.loop().now(), asked, "membership")
                .word("transfer")
                .kv_signed("target", 0)
                .kv_signed("code", code)
                .end();
            return again();
        }
        // A result that is not ready yet counts as accepted, so the change is not asked for twice.
        // Three codes end the attempts because repeating would not help; any other code is tried
        // again.
        const bool taken = code == nuraft::OK || code == nuraft::RESULT_NOT_EXIST_YET;
        const bool final_refusal =
            code == nuraft::SERVER_ALREADY_EXISTS || code == nuraft::SERVER_NOT_FOUND || code == -1;
        if (!taken && !final_refusal) again();
    });
}

// The outsider asks every other node in turn, every quarter second.
void self_join(World& w, int joiner, std::uint64_t until) {
    // Rounds run at 0, 250 ms and so on up to and including the deadline, whatever the answers
    // were. A joiner that is down skips its round but the timer goes on, so it resumes asking once
    // it is back.
    if (w.loop().now() > until) return;
    if (w.up(joiner))
        w.loop().after(0, joiner, [&w, joiner] {
            for (int m = 1; m <= w.nodes(); ++m)
                if (m != joiner && w.up(joiner)) w.node(joiner)->membership(MembershipOp{MembershipOp::self_join, m});
        });
    w.loop().after(250000, 0, [&w, joiner, until] { self_join(w, joiner, until); });
}

}  // namespace

// Runs one action now, or arms it if it has a condition. Expects values already checked by the
// parser or built by the nemesis.
void apply_fault(World& w, const FaultAction& a) {
    if (a.voter) {
        // Armed now; it runs once the vote is seen.
        SimNode* v = w.node(a.voter);
        // The term at arming time is the baseline: only a vote or leadership in a later term fires
        // the action, not one that already stands. A node that is missing now counts as term 0.
        const std::uint64_t term = v ? v->term() : 0;
        FaultAction then = a;
        // Without this the call made when the condition holds would arm the action again instead
        // of running it.
        then.voter = then.candidate = 0;
        w.when(
            [&w, voter = a.voter, candidate = a.candidate, term] {
                // Fetched by id on each check and tested for null, since the node seen when arming
                // may be gone by now.
                SimNode* n = w.node(voter);
                if (candidate == -1) return n && n->term() > term && n->role() == Role::leader;
                return n && n->term() > term && n->voted_for() == candidate;
            },
            [&w, then, after = a.after_us] {
                if (after == 0) return apply_fault(w, then);
                w.loop().after(after, 0, [&w, then] { apply_fault(w, then); });
            });
        return;
    }
    // Placed after the arming branch, so a conditional action is traced when it takes effect and
    // not when it starts waiting.
    w.loop().trace().begin(w.loop().now(), 0, "fault").word(describe_fault(a)).end();
    // Must come before the general membership test, which also accepts this verb.
    if (a.verb == "selfjoin") return self_join(w, a.node, w.loop().now() + kSelfJoinForUs);
    if (is_membership(a.verb)) return ask_membership(w, a, w.loop().now() + kRetryForUs);
    SimNetwork& net = w.network();
    auto each_link = [&](auto&& fn) {
        for (int x = 1; x <= w.nodes(); ++x)
            for (int y = 1; y <= w.nodes(); ++y)
                if (x != y) fn(net.link(x, y));
    };
    // Turns a probability into parts per million: 0.05 becomes 50000.
    auto ppm = [](double p) { return static_cast<std::uint32_t>(std::llround(p * 1e6)); };
    if (a.verb == "heal") {
        net.heal();
    } else if (a.verb == "partition") {
        net.partition(a.groups);
    } else if (a.verb == "oneway") {
        // Blocks one direction only; messages from the other node back to this one still pass.
        net.link(a.node, a.other).blocked = true;
    } else if (a.verb == "crash") {
        w.crash(a.node);
    } else if (a.verb == "restart") {
        w.restart(a.node);
    } else if (a.verb == "pause") {
        // A named node skips the search below. Unlike current_leader, the search passes over
        // paused nodes, so pausing the leader twice can reach the successor the second time. If no
        // leader is found, nothing is paused.
        int id = a.node;
        // The leader of the highest term among the nodes still running.
        for (int i = 1; !a.node && i <= w.nodes(); ++i)
            if (w.up(i) && !w.loop().paused(i) && w.node(i)->role() == Role::leader &&
                (!id || w.node(i)->term() > w.node(id)->term()))
                id = i;
        if (id && w.up(id)) w.pause(id);
    } else if (a.verb == "resume") {
        for (int i = 1; i <= w.nodes(); ++i)
            if (i == a.node || (!a.node && w.up(i) && w.loop().paused(i))) w.resume(i);
    } else if (a.verb == "drift") {
        w.drift(a.node, a.number);
    } else if (a.verb == "disk") {
        // The last branch stands for lostfsync: the parser admits no other name, and the nemesis
        // uses only torn.
        if (a.what == "slowstate")
            w.disk(a.node).set_sync_stall_us("state", a.lo_us, a.hi_us);
        else if (a.what == "torn")
            w.disk(a.node).set_tear_next_crash(true);
        else
            w.disk(a.node).set_lost_fsync(true);
    } else if (a.verb == "drop") {
        each_link([&](LinkFaults& l) { l.drop_ppm = ppm(a.number); });
    } else if (a.verb == "dup") {
        each_link([&](LinkFaults& l) { l.dup_ppm = ppm(a.number); });
    } else if (a.verb == "reorder") {
        each_link([&](LinkFaults& l) { l.reorder_ppm = ppm(a.number); });
    } else if (a.verb == "late") {
        auto set = [&](LinkFaults& l) {
            l.late_ppm = ppm(a.number);
            l.late_max_us = a.hi_us;
        };
        if (a.node && a.other)
            set(net.link(a.node, a.other));
        else
            each_link(set);
    } else if (a.verb == "delay") {
        each_link([&](LinkFaults& l) {
            l.delay_min_us = a.lo_us;
            l.delay_max_us = a.hi_us;
            l.jitter_us = a.jitter_us;
        });
    }
}

void schedule_faults(World& w, const std::vector<FaultAction>& actions) {
    // Each event keeps its own copy of the action, so the vector may go away once this returns.
    for (const auto& a : actions) w.loop().at(a.at_us, 0, [&w, a] { apply_fault(w, a); });
}

namespace {

// The nemesis: every gap it draws one action, weighted, from the faults that make sense for
// the cluster as it stands; past `stop_us` it heals everything and restarts every node.
struct Nemesis : std::enable_shared_from_this<Nemesis> {
    Nemesis(World& world, Random r, NemesisOptions o, double drift) : w(world), rng(std::move(r)), opt(o), rho(drift) {}

    World& w;
    Random rng;
    NemesisOptions opt;
    double rho;
    // The network settings as they were at construction, which later resets return to. It reads w,
    // so it must stay declared after it.
    LinkFaults base = w.options().network;
    // Set once and never cleared. Both the regular chain and the extra event at the stop time can
    // reach act() late, and this makes the second one do nothing.
    bool settled = false;

    // The loop's pending events keep the nemesis alive.
    void next() {
        // shared_from_this needs the object to be owned by a shared_ptr, as schedule_nemesis
        // arranges.
        w.loop().after(rng.range(opt.min_gap_us, opt.max_gap_us), 0, [self = shared_from_this()] { self->act(); });
    }

    // Crashes a node; most of the time a supervisor brings it back a little later.
    void crash(int id) {
        FaultAction c;
        c.verb = "crash";
        c.node = id;
        apply_fault(w, c);
        // One crash in five gets no restart of its own; that node stays down until a drawn
        // restart, the end of a power cut or the final settling brings it back.
        if (rng.below(5) == 0) return;
        w.loop().after(rng.range(200000, 3000000), 0, [self = shared_from_this(), id] {
            // Another event may have restarted the node in the meantime.
            if (!self->w.up(id)) {
                FaultAction r;
                r.verb = "restart";
                r.node = id;
                apply_fault(self->w, r);
            }
        });
    }

    std::vector<int> nodes_where(bool up) {
        std::vector<int> out;
        for (int i = 1; i <= w.nodes(); ++i)
            if (w.up(i) == up) out.push_back(i);
        return out;
    }

    void act() {
        if (settled) return;
        // A stop time of 0 means the nemesis never settles.
        if (opt.stop_us && w.loop().now() >= opt.stop_us) {
            settled = true;
            FaultAction heal;
            heal.verb = "heal";
            apply_fault(w, heal);
            if (opt.late_messages) {
                FaultAction calm;
                calm.verb = "late";
                calm.hi_us = base.late_max_us;
                apply_fault(w, calm);
            }
            // Bouts of lost, doubled, reordered or slow messages end here too, not when
            // their own calm would come.
            const std::pair<const char*, std::uint32_t> rates[] = {
                {"drop", base.drop_ppm}, {"dup", base.dup_ppm}, {"reorder", base.reorder_ppm}};
            for (const auto& [verb, was] : rates) {
                FaultAction calm;
                calm.verb = verb;
                // apply_fault takes a fraction and scales it back up, so 20000 ppm travels as
                // 0.02.
                calm.number = static_cast<double>(was) / 1e6;
                apply_fault(w, calm);
            }
            FaultAction calm_delay;
            calm_delay.verb = "delay";
            calm_delay.lo_us = base.delay_min_us;
            calm_delay.hi_us = base.delay_max_us;
            calm_delay.jitter_us = base.jitter_us;
            apply_fault(w, calm_delay);
            for (int i = 1; i <= w.nodes(); ++i) {
                if (w.up(i) && w.loop().paused(i)) w.resume(i);
                if (!w.up(i)) w.restart(i);
            }
            // No further draw is booked here, which ends the chain.
            return;
        }
        FaultAction a;
        if (opt.late_messages && rng.below(4) == 0) {
            // A bout of messages that arrive after their sender gave up on them, or twice.
            a.verb = "late";
            // Gives 0.01 to 0.08.
            a.number = static_cast<double>(1 + rng.below(8)) / 100.0;
            a.hi_us = rng.range(500000, 4000000);
            apply_fault(w, a);
            a.number = 0;
            a.hi_us = base.late_max_us;
            w.loop().after(rng.range(1000000, 4000000), 0, [self = shared_from_this(), a] { apply_fault(self->w, a); });
            return next();
        }
        const auto up = nodes_where(true), down = nodes_where(false);
        const int leader = current_leader(w);
        // A third of the time the nemesis goes for the leader, as the faults that hurt most do.
        if (leader && rng.below(3) == 0) {
            // Of ten draws, five cut the leader off from everyone else, two crash it and three
            // pause it for 0.1 to 1.5 s.
            const std::uint64_t pick = rng.below(10);
            if (pick < 5) {
                a.verb = "partition";
                std::vector<int> rest;
                for (int i = 1; i <= w.nodes(); ++i)
                    if (i != leader) rest.push_back(i);
                a.groups = {{leader}, rest};
            } else if (pick < 7) {
                crash(leader);
                return next();
            } else {
                a.verb = "pause";
                a.node = leader;
                w.loop().after(rng.range(100000, 1500000), 0, [self = shared_from_this(), leader] {
                    if (self->w.up(leader) && self->w.loop().paused(leader)) self->w.resume(leader);
                });
            }
            apply_fault(w, a);
            return next();
        }
        // The bands are cumulative: below 5 is a power cut, 5 to 21 a partition, 22 to 39 a heal,
        // and so on. A band whose guard fails falls through to the next that fits: with no node
        // down, 60 to 74 becomes a pause instead of a restart. Moving one bound therefore changes
        // the weight of its neighbours too.
        const std::uint64_t roll = rng.below(100);
        if (roll < 5) {
            // A power cut: every machine at once, all back a moment later.
            for (int i : up) {
                // Applied directly and not through crash(), which would give each node its own
                // restart time or none. The single event below brings back every node that is
                // down, including any that were down before the cut.
                FaultAction c;
                c.verb = "crash";
                c.node = i;
                apply_fault(w, c);
            }
            w.loop().after(rng.range(100000, 1000000), 0, [self = shared_from_this()] {
                for (int i = 1; i <= self->w.nodes(); ++i)
                    if (!self->w.up(i)) {
                        FaultAction r;
                        r.verb = "restart";
                        r.node = i;
                        apply_fault(self->w, r);
                    }
            });
            return next();
        }
        if (roll < 22) {
            a.verb = "partition";
            std::vector<int> all;
            for (int i = 1; i <= w.nodes(); ++i) all.push_back(i);
            // Shuffles all ids evenly, then cuts off the first few. With five nodes the cut is 1
            // or 2, so the first group never holds more than half.
            for (std::size_t i = all.size(); i > 1; --i) std::swap(all[i - 1], all[rng.below(i)]);
            const std::size_t cut = 1 + rng.below(all.size() / 2);
            a.groups = {std::vector<int>(all.begin(), all.begin() + cut),
                        std::vector<int>(all.begin() + cut, all.end())};
        } else if (roll < 40) {
            a.verb = "heal";
        } else if (roll < 52 && !up.empty()) {
            crash(up[rng.below(up.size())]);
            return next();
        } else if (roll < 60 && up.size() >= 2) {
            // Several machines at once, up to all of them, as a power cut would take them.
            const std::size_t k = 2 + rng.below(up.size() - 1);
            std::vector<int> pick = up;
            for (std::size_t i = pick.size(); i > 1; --i) std::swap(pick[i - 1], pick[rng.below(i)]);
            // Taking the front of a shuffled list gives distinct nodes. Each goes through crash(),
            // so they return at different times and some may stay down.
            for (std::size_t i = 0; i < k; ++i) crash(pick[i]);
            return next();
        } else if (roll < 75 && !down.empty()) {
            a.verb = "restart";
            a.node = down[rng.below(down.size())];
        } else if (roll < 82 && !up.empty()) {
            a.verb = "pause";
            a.node = up[rng.below(up.size())];
            const int id = a.node;
            w.loop().after(rng.range(50000, 800000), 0, [self = shared_from_this(), id] {
                if (self->w.up(id) && self->w.loop().paused(id)) self->w.resume(id);
            });
        } else if (roll < 88) {
            a.verb = "drift";
            a.node = 1 + static_cast<int>(rng.below(w.nodes()));
            const auto spread = static_cast<std::uint64_t>(std::llround(rho * 1e6));
            // Draws a clock rate around 1 within the drift bound: a rho of 0.05 gives a spread of
            // 50000 and rates from 0.95 to 1.05. The arithmetic is unsigned, so rho must not
            // exceed 1.
            a.number = static_cast<double>(1000000 - spread + rng.range(0, 2 * spread)) / 1e6;
        } else if (roll < 91) {
            a.verb = "disk";
            a.what = "torn";
            a.node = 1 + static_cast<int>(rng.below(w.nodes()));
        } else if (roll < 96) {
            // A bout of slow network: long, uneven delays stretch elections, so candidates
            // overlap and votes cross.
            a.verb = "delay";
            a.lo_us = rng.range(1000, 20000);
            // Built on top of the minimum, so the maximum always lies at least 10 ms above it.
            a.hi_us = a.lo_us + rng.range(10000, 100000);
            a.jitter_us = rng.range(0, 20000);
            FaultAction calm;
            calm.verb = "delay";
            calm.lo_us = base.delay_min_us;
            calm.hi_us = base.delay_max_us;
            calm.jitter_us = base.jitter_us;
            w.loop().after(rng.range(1000000, 5000000), 0,
                           [self = shared_from_this(), calm] { apply_fault(self->w, calm); });
        } else {
            static const char* const kinds[] = {"drop", "dup", "reorder"};
            a.verb = kinds[rng.below(3)];
            // Gives 0 to 0.29 in steps of 0.01.
            a.number = static_cast<double>(rng.below(30)) / 100.0;
            // A bout of bad network, then back to normal.
            FaultAction calm = a;
            calm.number = 0;
            w.loop().after(rng.range(500000, 3000000), 0,
                           [self = shared_from_this(), calm] { apply_fault(self->w, calm); });
        }
        if (!a.verb.empty()) apply_fault(w, a);
        // Every path through act() except settling books exactly one next draw. A path that booked
        // two would double the pace of faults from then on.
        next();
    }
};

}  // namespace

// The local pointer ends with this function; the booked events own the nemesis from then on.
void schedule_nemesis(World& w, std::uint64_t seed, const NemesisOptions& options) {
    auto nemesis = std::make_shared<Nemesis>(w, Random::derive(seed, "nemesis"), options, w.options().rho);
    w.loop().at(options.start_us, 0, [nemesis] { nemesis->act(); });
    // Settles exactly at the stop time. Without this event, settling waits for the first draw that
    // falls at or after it, which can be up to one gap later.
    if (options.settle_at_stop && options.stop_us) w.loop().at(options.stop_us, 0, [nemesis] { nemesis->act(); });
}

}  // namespace murre::sim
