/*
 * Keeps the process-wide set of activation callbacks behind one mutex and hands out copies, so
 * callers run a callback without holding the lock.
 */
#include "extensions/murre/cluster/serve_activation.hpp"

#include <cstdlib>
#include <mutex>

namespace duckdb {
namespace {

constexpr const char* kLogKeySetting = "MURRE_MULTIRAFT_SERVE_ACTIVATE_LOG_KEY";
constexpr const char* kShippedLogKey = "murre-serve-activate-key";

std::mutex g_activation_lock;
MurreServeActivation g_activation;

}  // namespace

MurreServeActivation MurreCurrentServeActivation() {
    std::lock_guard guard(g_activation_lock);
    return g_activation;
}

void MurreSetServeActivation(MurreServeActivation activation) {
    std::lock_guard guard(g_activation_lock);
    g_activation = std::move(activation);
}

void MurreReleaseServeActivationForDatabase(DatabaseInstance& db) {
    // The callback runs on a copy after the lock is released; it may therefore install or read the
    // slot itself without deadlocking on the non-recursive mutex.
    auto activation = MurreCurrentServeActivation();
    if (activation.release_for_database) activation.release_for_database(db);
}

std::string MurreServeActivateLogKey() {
    const char* set = std::getenv(kLogKeySetting);
    return set && *set ? std::string(set) : std::string(kShippedLogKey);
}

}  // namespace duckdb
