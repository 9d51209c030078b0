#include "extensions/murre/functions/status_sources.hpp"

#include <mutex>

namespace duckdb {
namespace {

struct Sources {
    std::mutex lock;
    MurreDRStatusSource dr;
    MurreRuntimeStatusSource live, activation;
};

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

void MurreSetSnapshotDRStatusSource(MurreDRStatusSource source) {
    std::lock_guard guard(sources().lock);
    sources().dr = std::move(source);
}

MurreDRStatusSource MurreCurrentSnapshotDRStatusSource() {
    return Copy(&Sources::dr);
}

void MurreSetLiveRuntimeStatusSource(MurreRuntimeStatusSource source) {
    std::lock_guard guard(sources().lock);
    sources().live = std::move(source);
}

void MurreSetActivationRuntimeStatusSource(MurreRuntimeStatusSource source) {
    std::lock_guard guard(sources().lock);
    sources().activation = std::move(source);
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

}  // namespace duckdb
