/*
 * Keeps the process-wide sources of runtime status rows and answers from the live one first, then
 * from the activation one. Setters and readers share one mutex-guarded object, and readers call
 * copies of the functions outside that mutex.
 */
#include "extensions/murre/functions/status_sources.hpp"

#include <mutex>

namespace duckdb {
namespace {

struct Sources {
    std::mutex lock;
    MurreRuntimeStatusSource live, activation;
    MurreRuntimeStatusCount live_count, activation_count;
};

// Built on first use, so a setter may run during another library's static initialisation.
Sources& sources() {
    static Sources instance;
    return instance;
}

template <class T>
T Copy(T Sources::*member) {
    std::lock_guard guard(sources().lock);
    return sources().*member;
}

}  // namespace

// Source and count are replaced together, so leaving out the count clears an older one that
// belonged to another source.
void MurreSetLiveRuntimeStatusSource(MurreRuntimeStatusSource source, MurreRuntimeStatusCount count) {
    std::lock_guard guard(sources().lock);
    sources().live = std::move(source);
    sources().live_count = std::move(count);
}

void MurreSetActivationRuntimeStatusSource(MurreRuntimeStatusSource source, MurreRuntimeStatusCount count) {
    std::lock_guard guard(sources().lock);
    sources().activation = std::move(source);
    sources().activation_count = std::move(count);
}

std::vector<MurreMultiRaftRuntimeStatusRow> MurreCollectMultiRaftRuntimeStatusRows() {
    // Called without the sources' lock, so a source may take its own locks freely.
    if (auto live = Copy(&Sources::live)) {
        auto rows = live();
        if (!rows.empty()) return rows;
    }
    if (auto activation = Copy(&Sources::activation)) return activation();
    return {};
}

size_t MurreCountMultiRaftRuntimeStatusRows() {
    // Without a counter, the rows are built just to be counted.
    auto count = [](MurreRuntimeStatusCount counter, MurreRuntimeStatusSource rows) -> size_t {
        if (counter) return counter();
        return rows ? rows().size() : 0;
    };
    // A live count of 0 falls through, as empty live rows do: 0 live and 3 activation rows give 3.
    auto live = count(Copy(&Sources::live_count), Copy(&Sources::live));
    return live ? live : count(Copy(&Sources::activation_count), Copy(&Sources::activation));
}

}  // namespace duckdb
