/*
 * Keeps one process-wide map from session id to the stop signal of its running question, guarded
 * by a mutex because runs and cancels may come from different threads. A run registers, works and
 * then clears its entry; a cancel fires the signal and removes the entry in one step under the
 * lock.
 */
#include "src/notebook/active_questions.hpp"

#include <map>
#include <mutex>

namespace agent_runner {

namespace {

struct Registry {
    std::mutex mu;
    std::map<std::string, CancelHandle> entries;
};

// Never destroyed: runner threads may still clear their entry during exit.
Registry& active_questions() {
    static auto* r = new Registry;
    return *r;
}

}  // namespace

CancelHandle register_active_question(const std::string& session_id) {
    auto signal = std::make_shared<CancelSignal>();
    auto& r = active_questions();
    std::lock_guard lk(r.mu);
    r.entries[session_id] = signal;
    return signal;
}

void clear_active_question(const std::string& session_id, const CancelHandle& signal) {
    auto& r = active_questions();
    std::lock_guard lk(r.mu);
    auto it = r.entries.find(session_id);
    // Comparing the handles protects a newer question: when run B has replaced run A, A's late
    // clear finds B's signal and leaves it.
    if (it != r.entries.end() && it->second == signal) r.entries.erase(it);
}

bool cancel_active_question(const std::string& session_id) {
    auto& r = active_questions();
    std::lock_guard lk(r.mu);
    auto it = r.entries.find(session_id);
    if (it == r.entries.end()) return false;
    it->second->fire();
    r.entries.erase(it);
    return true;
}

void cancel_all_questions() {
    auto& r = active_questions();
    std::lock_guard lk(r.mu);
    for (auto& [id, signal] : r.entries) signal->fire();
    r.entries.clear();
}

}  // namespace agent_runner
