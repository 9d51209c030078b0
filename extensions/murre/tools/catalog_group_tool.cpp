/*
 * Turns one line of text into one call, or a short series of calls, on the node's activation
 * object and formats the outcome as answer text. The first word selects a branch, and the helpers
 * above the dispatcher peel arguments off the rest of the line. Registering a group and setting
 * its residency are encoded as replicated entries and submitted through the base group, while the
 * other branches call the activation or its lifecycle coordinator directly. The waiting branches
 * poll against a steady-clock deadline, so a change of the wall clock does not lengthen or shorten
 * them. Bad arguments become an "error usage" answer and still count as a handled command.
 */
#include "extensions/murre/tools/catalog_group_tool.hpp"

#include <chrono>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "common/fnv1a.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {

namespace {

using Clock = std::chrono::steady_clock;

// Takes what the stream has left after the command word and drops the leading spaces. Inner and
// trailing spaces stay, because a catalog group name may contain them. A line with nothing but
// spaces left gives an empty string.
std::string Rest(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    const auto start = rest.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : rest.substr(start);
}

// "CG WORD": the catalog group is everything before the last word.
bool SplitLast(const std::string& rest, std::string& cg, std::string& last) {
    // Cutting at the last space keeps spaces inside the name: "my group 1" gives "my group" and
    // "1". A trailing space gives an empty last word, which the callers' own checks on that word
    // then reject.
    const auto space = rest.rfind(' ');
    if (space == std::string::npos) return false;
    cg = rest.substr(0, space);
    last = rest.substr(space + 1);
    return true;
}

bool ParseU64(const std::string& text, std::uint64_t& out) {
    // std::stoull alone would accept a sign, leading blanks and trailing text, so the characters
    // are checked first. Twenty digits is the length of the largest 64-bit value,
    // 18446744073709551615. A larger number of the same length, such as 99999999999999999999,
    // passes this line and is caught as an exception below. `out` keeps its old value on failure.
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    try {
        out = std::stoull(text);
    } catch (...) {
        return false;
    }
    return true;
}

// The text is a row of KEY=VALUE words with single spaces between them. wait-status compares its
// argument with these words, so a renamed key or a value containing a space changes what that
// command can match.
std::string StatusLine(const MurreMultiRaftGroupStatus& s) {
    return std::string("state=") + MurreMultiRaftGroupStateName(s.state) +
           " leader=" + std::to_string(s.leader_raft_id) + " applied_index=" + std::to_string(s.applied_index) +
           " data_applied_index=" + std::to_string(s.data_applied_index) +
           " quarantined=" + (s.quarantine.quarantined ? "true" : "false") +
           " resident=" + (s.resident ? "true" : "false") + " hibernated=" + (s.hibernated ? "true" : "false");
}

// Exercises re-entry into the lifecycle coordinator. Each of n threads runs work under its own
// outer name, and from inside that work calls Run again, first for a different name and then for
// the name it is already running under.
std::string NestedRun(MurreMultiGroupRuntimeActivation& a, std::uint64_t n) {
    auto& c = a.LifecycleCoordinator();
    // Sized before the threads start, so each thread writes its own element and needs no lock. It
    // is declared before `outer`: if a get() throws, the remaining std::async futures are
    // destroyed first, and their destructors wait for the threads that still refer to `self`.
    std::vector<std::string> self(n);
    std::vector<std::future<std::string>> outer;
    for (std::uint64_t i = 0; i < n; ++i)
        outer.push_back(std::async(std::launch::async, [&c, &self, i] {
            const std::string cg = "__nested_outer_" + std::to_string(i);
            return c.Run(cg, 1, true, [&c, &self, i, cg] {
                std::string inner =
                    c.Run("__nested_inner_" + std::to_string(i), 1, false, [] { return std::string("ok"); });
                // The same group name as the enclosing Run, so this shows how the coordinator
                // answers a call made from within its own work.
                self[i] = c.Run(cg, 1, true, [] { return std::string("ok"); });
                return inner;
            });
        }));
    std::string results;
    // Collecting in index order also joins every thread, which is why self[0] can be read
    // afterwards. With n = 2 and both inner runs answering "ok", the list reads "ok,ok". Just the
    // first self result is reported.
    for (auto& f : outer) results += (results.empty() ? "" : ",") + f.get();
    return "nested results=" + results + " self=" + (self.empty() ? std::string() : self[0]);
}

std::string Hex64(std::uint64_t v) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Fills from the right, one hex digit per four bits, so leading zeros are kept: 42 becomes
    // "000000000000002a". The fixed width gives request ids built from it a constant length.
    for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = digits[v & 15];
    return out;
}

// An entry through the base group, answered as `submit` answers.
std::string SubmitToBase(MurreMultiGroupRuntimeActivation& a, const std::string& entry) {
    const auto r = a.SubmitReplicatedEntryToGroup(a.BaseGroupId(), entry, 10000);
    std::string reason = r.reason;
    // The reason is free text, and a line break in it would split the single answer line.
    for (auto& ch : reason)
        if (ch == '\n' || ch == '\r') ch = ' ';
    return std::string("code=") + MurreMultiRaftProposalCodeName(r.code) +
           " applied_index=" + std::to_string(r.applied_index) + " request_id=" + r.request_id + " reason=" + reason;
}

}  // namespace

bool MurreCatalogGroupToolCommand(MurreMultiGroupRuntimeActivation& a, const std::string& line, std::string& answer) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    const std::string rest = Rest(in);
    std::string cg, last;
    std::uint64_t n = 0;
    if (cmd == "rid") {
        answer = a.CatalogGroupRaftId(rest);
    } else if (cmd == "register") {
        // The request id is derived from the name alone, so repeating a register for the same
        // group submits the same id again instead of a fresh one.
        const std::string id = "dynamic_group_register:" + Hex64(qm::fnv1a64(rest));
        answer = SubmitToBase(a, MurreEncodeReplicatedDynamicGroupRegister(a.BaseGroupId(), id, rest));
    } else if (cmd == "residency") {
        // residency CG GEN 1|0 CEILING
        std::string head, head2, ceiling_text, resident_text, generation_text;
        std::uint64_t generation = 0, ceiling = 0;
        // Words are taken from the right, each split working on what the previous one left, so the
        // order of these calls matters. "my cg 3 1 40" yields ceiling 40, resident 1, generation 3
        // and the group "my cg".
        bool ok = SplitLast(rest, head, ceiling_text) && SplitLast(head, head2, resident_text) &&
                  SplitLast(head2, cg, generation_text) && ParseU64(generation_text, generation) &&
                  ParseU64(ceiling_text, ceiling) && (resident_text == "0" || resident_text == "1");
        if (!ok) {
            answer = "error usage: residency CG GEN 1|0 CEILING";
        } else {
            // The id covers the group and the generation but not the flag or the ceiling. Two
            // commands for one group and generation therefore carry the same id, even when they
            // ask for different residency.
            const std::string id = "dynamic_group_residency:" + Hex64(qm::fnv1a64(cg)) + ":" + generation_text;
            answer = SubmitToBase(a, MurreEncodeReplicatedDynamicGroupResidency(a.BaseGroupId(), id, cg, generation,
                                                                                resident_text == "1", ceiling));
        }
    } else if (cmd == "residency-state") {
        const auto s = a.CatalogGroupResidency(rest);
        answer = std::string("registered=") + (s.registered ? "true" : "false") +
                 " desired_resident=" + (s.desired_resident ? "true" : "false") +
                 " generation=" + std::to_string(s.residency_generation);
    } else if (cmd == "ensure") {
        if (!SplitLast(rest, cg, last) || (last != "0" && last != "1")) {
            answer = "error usage: ensure CG 1|0";
        } else {
            a.EnsureCatalogGroup(cg, last == "1");
            answer = "ok";
        }
    } else if (cmd == "converge") {
        if (!SplitLast(rest, cg, last) || !ParseU64(last, n)) {
            answer = "error usage: converge CG MS";
        } else {
            // The residency is read here and handed on, so convergence aims at the state seen at
            // this moment. The deadline is MS milliseconds from now.
            const auto state = a.CatalogGroupResidency(cg);
            answer = a.ConvergeCatalogGroupResidency(cg, state, {}, Clock::now() + std::chrono::milliseconds(n));
        }
    } else if (cmd == "evict-candidate") {
        answer = a.IdleCatalogGroupForEviction(rest);
    } else if (cmd == "resident-count") {
        answer = std::to_string(a.ResidentGroupCount());
    } else if (cmd == "reconcile") {
        // One deadline covers both passes below, so the second pass gets just the time the first
        // one left over.
        const auto until = Clock::now() + std::chrono::seconds(10);
        auto next_pass = [&] {
            // The count is taken before the request. Taken afterwards, a pass that finished
            // quickly would already be included and the loop would wait for another one. With 7
            // passes before, the loop ends as soon as the count is no longer 7. On reaching the
            // deadline the latest figures are returned without an error.
            const auto before = a.DurableRuntimeReconcileMetrics().passes;
            a.RequestDurableRuntimeReconciliation();
            auto m = a.DurableRuntimeReconcileMetrics();
            while (m.passes == before && Clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                m = a.DurableRuntimeReconcileMetrics();
            }
            return m;
        };
        auto m = next_pass();
        // A pass already running at the request is recorded first and may have begun before the
        // state it was asked about: work it left pending is looked at again by a pass of our own.
        if (m.pending != 0 && Clock::now() < until) m = next_pass();
        answer = "revision=" + std::to_string(m.revision) + " passes=" + std::to_string(m.passes) +
                 " attempts=" + std::to_string(m.attempts) + " failures=" + std::to_string(m.failures) +
                 " successes=" + std::to_string(m.successes) + " pending=" + std::to_string(m.pending) +
                 " last_group=" + m.last_group + " last_error=" + m.last_error;
    } else if (cmd == "lifecycle-metrics") {
        const auto m = a.CatalogGroupLifecycleMetrics();
        answer = "attempts=" + std::to_string(m.attempts) + " joined=" + std::to_string(m.joined) +
                 " superseded=" + std::to_string(m.superseded) + " in_flight=" + std::to_string(m.in_flight) +
                 " active_workers=" + std::to_string(m.active_workers) +
                 " worker_limit=" + std::to_string(m.worker_limit) + " queued=" + std::to_string(m.queued) +
                 " capacity=" + std::to_string(m.queue_capacity) +
                 " capacity_rejections=" + std::to_string(m.capacity_refusals) +
                 " residency_point_reads=" + std::to_string(m.residency_point_reads);
    } else if (cmd == "preferred-metrics") {
        const auto m = a.PreferredLeaderConvergenceMetrics();
        answer = "tracked=" + std::to_string(m.groups_tracked) + " checks=" + std::to_string(m.checks) +
                 " attempts=" + std::to_string(m.attempts) + " accepted=" + std::to_string(m.accepted) +
                 " refused=" + std::to_string(m.refused) + " fence_changed=" + std::to_string(m.fence_changed) +
                 " target_unavailable=" + std::to_string(m.target_unavailable) +
                 " converged=" + std::to_string(m.converged) + " held=" + std::to_string(m.held) +
                 " rate_limited=" + std::to_string(m.rate_limited);
    } else if (cmd == "nested-run") {
        // ParseU64 comes first because it sets `n` for the range check. The upper bound also
        // limits the threads, since NestedRun starts one per unit of N.
        answer = ParseU64(rest, n) && n >= 1 && n <= 64 ? NestedRun(a, n) : "error usage: nested-run N (1..64)";
    } else if (cmd == "wait-status") {
        // wait-status G K=V MS
        std::istringstream words(rest);
        std::string group, kv, ms_text;
        // Splitting at blanks means that, unlike in the catalog group commands above, the group
        // here cannot contain a space.
        words >> group >> kv >> ms_text;
        if (group.empty() || kv.find('=') == std::string::npos || !ParseU64(ms_text, n)) {
            answer = "error usage: wait-status G K=V MS";
        } else {
            const auto until = Clock::now() + std::chrono::milliseconds(n);
            answer = "timeout";
            // The status is looked at before the clock, so MS = 0 still makes one check. A group
            // without a status is not an error and is polled until the deadline.
            for (;;) {
                const auto s = a.StatusForGroup(group);
                if (s) {
                    const std::string text = StatusLine(*s);
                    // Padding both sides with spaces makes this a whole-word match.
                    // "applied_index=5" matches neither "applied_index=57" nor
                    // "data_applied_index=5".
                    if ((" " + text + " ").find(" " + kv + " ") != std::string::npos) {
                        answer = text;
                        break;
                    }
                }
                if (Clock::now() >= until) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    } else {
        // `answer` is left untouched here, so the caller can offer the line to another handler.
        return false;
    }
    return true;
}

}  // namespace duckdb
