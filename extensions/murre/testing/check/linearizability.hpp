#pragma once
// Linearizability of key-value register histories (put, get, compare-and-set): Wing-Gong
// search with memoised (linearised set, state), one register per key. An operation whose
// outcome is unknown ("info", or never answered) may take effect at any time after its
// invocation, or never. A search that runs over its step budget reports "unknown", never
// "linearizable".
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "extensions/murre/testing/check/history.hpp"

namespace murre::check {

enum class Verdict { linearizable, not_linearizable, unknown };

struct CheckOptions {
    std::uint64_t step_budget = 50'000'000;  // per key
    bool find_window = true;
};

struct CheckResult {
    Verdict verdict = Verdict::linearizable;
    std::string key;                  // the failing (or undecided) key
    std::vector<std::size_t> window;  // indexes into the history's events: the shortest failing window
    std::uint64_t steps = 0;
    std::size_t keys = 0;
    std::size_t operations = 0;
};

// Refuses malformed histories: a completion without an open invocation of its process, a
// second open invocation of one process, or a completion that names another operation.
qm::Result<CheckResult> check_history(const History& h, const CheckOptions& options = {});

// "linearizable", "not linearizable" with the key and the window's events, or "unknown".
std::string describe(const CheckResult& r, const History& h);

}  // namespace murre::check
