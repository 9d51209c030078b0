#pragma once
// Runs catalog group lifecycle attempts on four workers, at most one attempt per catalog group
// at a time. An attempt is named by (residency generation, desired residency): callers asking
// for the same pair join it, a different pair waits for it and then runs its own.
//
// An action may call `Run` again (an eviction makes room that way). Such a nested attempt runs
// inline on the calling worker, so nesting never waits for a free worker; a nested call that
// would wait on an attempt its own worker is running (directly or through other workers'
// waits) is refused as busy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace duckdb {

struct MurreCatalogGroupLifecycleMetrics;

class MurreCatalogGroupLifecycleCoordinator {
   public:
    using Action = std::function<std::string()>;
    using Clock = std::chrono::steady_clock;
    // The zero time point means no deadline.
    using Deadline = Clock::time_point;

    static constexpr std::size_t kWorkers = 4;
    static constexpr std::size_t kInFlightLimit = 64;

    MurreCatalogGroupLifecycleCoordinator();
    ~MurreCatalogGroupLifecycleCoordinator();
    MurreCatalogGroupLifecycleCoordinator(const MurreCatalogGroupLifecycleCoordinator&) = delete;
    MurreCatalogGroupLifecycleCoordinator& operator=(const MurreCatalogGroupLifecycleCoordinator&) = delete;

    // Blocks until the attempt's result or one of the coordinator's own texts.
    std::string Run(const std::string& catalog_group, std::uint64_t generation, bool resident, Action action,
                    Deadline deadline = {});
    // Cancels queued attempts, lets running ones finish and joins the workers. Idempotent.
    void Stop();
    // Everything but `residency_point_reads`, which the activation adds.
    MurreCatalogGroupLifecycleMetrics Metrics() const;

    // True on a worker thread of any coordinator.
    static bool OnWorkerThread();

    struct State;

   private:
    std::shared_ptr<State> state_;
    std::vector<std::thread> workers_;
};

// Arms (both non-empty) or disarms the join probe: a caller joining an attempt of the probed
// catalog group writes "entered\n" to `marker_path` + ".entered".
std::string MurreSetCatalogGroupLifecycleJoinProbeForTesting(const std::string& catalog_group,
                                                             const std::string& marker_path);

}  // namespace duckdb
