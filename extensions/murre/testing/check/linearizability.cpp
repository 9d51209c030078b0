#include "extensions/murre/testing/check/linearizability.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace murre::check {

namespace {

using State = std::optional<std::int64_t>;

enum class Outcome { ok, fail, unknown };

struct Op {
    OpKind kind;
    Outcome outcome;
    std::int64_t a = 0, b = 0;  // put value; cas expected and new
    State result;               // a get's answer
    std::size_t invoke;         // event indexes; `complete` is SIZE_MAX when never answered
    std::size_t complete;
    bool compare_failed = false;  // a definite cas that found another value and changed nothing
};

constexpr std::size_t kOpen = SIZE_MAX;

// The operation's effect on state `s`, or none when it cannot be linearised there.
std::optional<State> effect(const Op& op, const State& s) {
    switch (op.kind) {
        case OpKind::put:
            return State(op.a);
        case OpKind::get:
            if (s == op.result) return s;
            return std::nullopt;
        case OpKind::cas:
            // A compare that failed is a read that saw anything but the expected value.
            if (op.compare_failed) return s == State(op.a) ? std::nullopt : std::optional<State>(s);
            if (s == State(op.a)) return State(op.b);
            return std::nullopt;
    }
    return std::nullopt;
}

struct Key {
    std::vector<std::uint64_t> bits;
    State state;
    bool operator==(const Key& o) const { return state == o.state && bits == o.bits; }
};
struct KeyHash {
    std::size_t operator()(const Key& k) const {
        std::uint64_t h = k.state ? static_cast<std::uint64_t>(*k.state) * 0x9e3779b97f4a7c15ULL + 1 : 0;
        for (auto w : k.bits) h = (h ^ w) * 0x100000001b3ULL + (h >> 29);
        return static_cast<std::size_t>(h);
    }
};

enum class SearchResult { ok, fail, budget };

// Wing-Gong over the ops of one register. Candidates at each point are the calls before the
// first pending return; definite operations are tried before unknown ones, which keeps the
// search short when unknown writes never took effect.
SearchResult search(const std::vector<Op>& ops, const State& initial, std::uint64_t budget, std::uint64_t& steps) {
    struct Entry {
        int op;
        bool call;
        int prev, next;
    };
    std::vector<std::pair<std::size_t, Entry>> order;
    int remaining = 0;
    for (int i = 0; i < static_cast<int>(ops.size()); ++i) {
        order.push_back({ops[i].invoke * 2 + 1, Entry{i, true, 0, 0}});
        if (ops[i].outcome == Outcome::ok) {
            order.push_back({ops[i].complete * 2, Entry{i, false, 0, 0}});
            ++remaining;
        }
    }
    if (remaining == 0) return SearchResult::ok;
    // In history order; every event is either a call or a return, so there are no ties.
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    const int n = static_cast<int>(order.size());
    const int head = n, tail = n + 1;
    std::vector<Entry> e(n + 2);
    std::vector<int> ret_of(ops.size(), -1), call_of(ops.size(), -1);
    for (int i = 0; i < n; ++i) {
        e[i] = order[i].second;
        e[i].prev = i == 0 ? head : i - 1;
        e[i].next = i == n - 1 ? tail : i + 1;
        (e[i].call ? call_of : ret_of)[e[i].op] = i;
    }
    e[head].next = 0;
    e[tail].prev = n - 1;
    auto unlink = [&](int i) {
        e[e[i].prev].next = e[i].next;
        e[e[i].next].prev = e[i].prev;
    };
    auto relink = [&](int i) {
        e[e[i].prev].next = i;
        e[e[i].next].prev = i;
    };

    std::vector<std::uint64_t> bits((ops.size() + 63) / 64, 0);
    std::unordered_set<Key, KeyHash> seen;
    struct Frame {
        int entry;
        int pass;
        State saved;
    };
    std::vector<Frame> stack;
    State state = initial;
    int cur = e[head].next;
    int pass = 0;
    while (remaining > 0) {
        if (++steps > budget) return SearchResult::budget;
        if (cur == tail || !e[cur].call) {
            if (pass == 0) {
                pass = 1;
                cur = e[head].next;
                continue;
            }
            if (stack.empty()) return SearchResult::fail;
            Frame f = stack.back();
            stack.pop_back();
            const int op = e[f.entry].op;
            if (ret_of[op] >= 0) {
                relink(ret_of[op]);
                ++remaining;
            }
            relink(f.entry);
            bits[op / 64] &= ~(1ULL << (op % 64));
            state = f.saved;
            cur = e[f.entry].next;
            pass = f.pass;
            continue;
        }
        const int op = e[cur].op;
        const bool unknown = ops[op].outcome != Outcome::ok;
        if (unknown != (pass == 1)) {
            cur = e[cur].next;
            continue;
        }
        if (auto next = effect(ops[op], state)) {
            bits[op / 64] |= 1ULL << (op % 64);
            if (seen.insert(Key{bits, *next}).second) {
                stack.push_back(Frame{cur, pass, state});
                state = *next;
                unlink(cur);
                if (ret_of[op] >= 0) {
                    unlink(ret_of[op]);
                    --remaining;
                }
                cur = e[head].next;
                pass = 0;
                continue;
            }
            bits[op / 64] &= ~(1ULL << (op % 64));
        }
        cur = e[cur].next;
    }
    return SearchResult::ok;
}

// The ops of one key as they stand when the history is cut before event `cut`, keeping only
// those invoked at or after `from`. A cut-off completion leaves the op's outcome unknown.
std::vector<Op> slice(const std::vector<Op>& ops, std::size_t from, std::size_t cut) {
    std::vector<Op> kept;
    for (const Op& op : ops) {
        if (op.invoke < from || op.invoke >= cut) continue;
        Op o = op;
        if (o.complete != kOpen && o.complete >= cut) {
            o.outcome = Outcome::unknown;
            o.complete = kOpen;
            o.compare_failed = false;
        }
        // A get or a failed operation whose outcome is unknown changes nothing.
        if (o.outcome == Outcome::fail || (o.outcome == Outcome::unknown && o.kind == OpKind::get)) continue;
        kept.push_back(o);
    }
    // Values that may matter: a definite get's answer, a definite swap's expected value,
    // and the expected value of an unknown swap to a value that matters (a chain of unknown
    // writes can lead to what was seen). An unknown write of any other value is as good as
    // one that never happened: nothing could tell, and leaving it out never breaks a
    // linearization.
    std::unordered_set<std::int64_t> needed;
    for (const Op& op : kept) {
        if (op.outcome != Outcome::ok) continue;
        if (op.kind == OpKind::get && op.result) needed.insert(*op.result);
        if (op.kind == OpKind::cas && !op.compare_failed) needed.insert(op.a);
    }
    for (bool grew = true; grew;) {
        grew = false;
        for (const Op& op : kept)
            if (op.outcome == Outcome::unknown && op.kind == OpKind::cas && needed.count(op.b))
                grew = needed.insert(op.a).second || grew;
    }
    // A compare that failed needs the register away from its expected value: any unknown
    // write of another value that may come before it matters too.
    auto moves_a_failed_compare = [&](const Op& w, std::int64_t v) {
        for (const Op& c : kept)
            if (c.compare_failed && c.complete > w.invoke && c.a != v) return true;
        return false;
    };
    std::vector<Op> out;
    for (const Op& o : kept) {
        const std::int64_t v = o.kind == OpKind::put ? o.a : o.b;
        if (o.outcome == Outcome::unknown && !needed.count(v) && !moves_a_failed_compare(o, v)) continue;
        out.push_back(o);
    }
    return out;
}

bool fails_from_any(const std::vector<Op>& ops, const std::vector<State>& starts, std::uint64_t budget,
                    std::uint64_t& steps, bool& undecided) {
    for (const State& s : starts) {
        SearchResult r = search(ops, s, budget, steps);
        if (r == SearchResult::ok) return false;
        if (r == SearchResult::budget) undecided = true;
    }
    return !undecided;
}

// The shortest failing prefix, then the latest start from which it still fails whatever
// the register held before.
std::vector<std::size_t> failing_window(const std::vector<Op>& ops, const std::vector<std::size_t>& key_events,
                                        std::uint64_t budget, std::uint64_t& steps) {
    std::size_t lo = 0, hi = key_events.size();  // events of the key [0, hi) fail
    while (lo + 1 < hi) {
        const std::size_t mid = (lo + hi) / 2;
        std::uint64_t s = 0;
        if (search(slice(ops, 0, key_events[mid - 1] + 1), State{}, budget, s) == SearchResult::fail)
            hi = mid;
        else
            lo = mid;
    }
    const std::size_t cut = key_events[hi - 1] + 1;
    std::vector<State> starts{State{}};
    for (const Op& op : ops) {
        if (op.kind == OpKind::put) starts.push_back(op.a);
        if (op.kind == OpKind::cas) starts.push_back(op.b);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    std::size_t from = 0;
    int tries = 0;
    for (std::size_t k = hi; k-- > 0 && tries < 200;) {
        const std::size_t at = key_events[k];
        bool is_invoke = false;
        for (const Op& op : ops) is_invoke |= op.invoke == at;
        if (!is_invoke) continue;
        ++tries;
        bool undecided = false;
        if (fails_from_any(slice(ops, at, cut), starts, budget, steps, undecided)) {
            from = at;
            break;
        }
    }
    std::vector<std::size_t> window;
    for (std::size_t k = 0; k < hi; ++k)
        if (key_events[k] >= from) window.push_back(key_events[k]);
    return window;
}

}  // namespace

qm::Result<CheckResult> check_history(const History& h, const CheckOptions& options) {
    std::map<std::string, std::vector<Op>> by_key;
    std::map<std::string, std::vector<std::size_t>> events_of;
    std::unordered_map<std::int64_t, std::pair<std::string, std::size_t>> open;  // process -> key, op
    for (std::size_t i = 0; i < h.events.size(); ++i) {
        const HistoryEvent& ev = h.events[i];
        const auto where = [i] { return "event " + std::to_string(i); };
        if (ev.type == EventType::invoke) {
            if (open.count(ev.process))
                return qm::fail(where(), "process " + std::to_string(ev.process) + " already has an open invocation");
            if (ev.f == OpKind::put && !ev.value) return qm::fail(where(), "put needs a value");
            if (ev.f == OpKind::cas && (!ev.value || !ev.value2)) return qm::fail(where(), "cas needs [expected, new]");
            auto& ops = by_key[ev.key];
            Op op{ev.f, Outcome::unknown, ev.value.value_or(0), ev.value2.value_or(0), std::nullopt, i, kOpen};
            ops.push_back(op);
            events_of[ev.key].push_back(i);
            open[ev.process] = {ev.key, ops.size() - 1};
            continue;
        }
        auto it = open.find(ev.process);
        if (it == open.end())
            return qm::fail(where(), std::string(event_type_name(ev.type)) + " without an invocation of process " +
                                       std::to_string(ev.process));
        Op& op = by_key[it->second.first][it->second.second];
        if (op.kind != ev.f || it->second.first != ev.key)
            return qm::fail(where(), "completion does not match the invocation of process " + std::to_string(ev.process));
        events_of[ev.key].push_back(i);
        open.erase(it);
        if (ev.type == EventType::info) continue;  // unknown: stays open for good
        op.complete = i;
        op.outcome = ev.type == EventType::ok ? Outcome::ok : Outcome::fail;
        if (op.kind == OpKind::get) op.result = ev.value;
        if (op.kind == OpKind::cas && op.outcome == Outcome::ok) op.compare_failed = ev.compare_failed;
    }

    CheckResult result;
    result.keys = by_key.size();
    for (auto& [key, ops] : by_key) {
        result.operations += ops.size();
        std::uint64_t steps = 0;
        SearchResult r = search(slice(ops, 0, kOpen), State{}, options.step_budget, steps);
        result.steps += steps;
        if (r == SearchResult::ok) continue;
        if (r == SearchResult::budget) {
            if (result.verdict == Verdict::linearizable) {
                result.verdict = Verdict::unknown;
                result.key = key;
            }
            continue;
        }
        result.verdict = Verdict::not_linearizable;
        result.key = key;
        if (options.find_window)
            result.window = failing_window(ops, events_of[key], std::min<std::uint64_t>(options.step_budget, 1000000),
                                           result.steps);
        return result;
    }
    return result;
}

std::string describe(const CheckResult& r, const History& h) {
    switch (r.verdict) {
        case Verdict::linearizable:
            return "linearizable";
        case Verdict::unknown:
            return "unknown: search budget exhausted for key \"" + r.key + "\"";
        case Verdict::not_linearizable:
            break;
    }
    std::string out = "not linearizable: key \"" + r.key + "\"";
    if (!r.window.empty()) {
        out += ", shortest failing window of " + std::to_string(r.window.size()) + " events:";
        for (std::size_t i : r.window) {
            const HistoryEvent& e = h.events[i];
            out += "\n  " + std::to_string(i) + " process=" + std::to_string(e.process) + " " +
                   event_type_name(e.type) + " " + op_kind_name(e.f);
            auto v = [](const std::optional<std::int64_t>& x) { return x ? std::to_string(*x) : std::string("null"); };
            if (e.f == OpKind::cas && e.type == EventType::invoke)
                out += " " + v(e.value) + "->" + v(e.value2);
            else if (e.f == OpKind::cas && e.compare_failed)
                out += " (compare failed)";
            else if (e.f == OpKind::put ? e.type == EventType::invoke : e.type == EventType::ok)
                out += " " + v(e.value);
        }
    }
    return out;
}

}  // namespace murre::check
