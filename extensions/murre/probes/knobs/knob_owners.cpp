#include "extensions/murre/probes/knobs/knob_owners.hpp"

#include <mutex>

namespace duckdb {
namespace {

std::mutex& OwnersLock() {
    static std::mutex lock;
    return lock;
}

MurreKnobOwners& Owners() {
    static MurreKnobOwners owners;
    return owners;
}

}  // namespace

void MurreInstallKnobOwners(MurreKnobOwners owners) {
    std::lock_guard<std::mutex> guard(OwnersLock());
    Owners() = std::move(owners);
}

const MurreKnobOwners& MurreCurrentKnobOwners() {
    std::lock_guard<std::mutex> guard(OwnersLock());
    return Owners();
}

}  // namespace duckdb
