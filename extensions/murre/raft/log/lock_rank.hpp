#pragma once
// The engine's lock order, checked in debug builds: each thread keeps the ranked locks it holds,
// and taking one out of order ends the process with both locks named. Ranks rise inward; group
// locks share a rank and go in byte-wise group-id order; the commit mutex is held alone.
#include <string>
#include <string_view>
#include <vector>

namespace duckdb::multiraft {

enum class LockRank { commit = 0, maintenance = 1, group = 2, registry = 3, core = 4, lock_map = 5 };

// Set for debug builds on the library and everything that links it, so that every translation
// unit sees the same RankedLock (NDEBUG differs between targets).
#ifdef QM_CHECK_LOCK_RANKS
inline constexpr bool kLockRanksChecked = true;
#else
inline constexpr bool kLockRanksChecked = false;
#endif

struct HeldLock {
    LockRank rank;
    std::string group{};  // group locks only
    bool operator==(const HeldLock&) const = default;
};

// The checks themselves, in every build; the engine calls them only where they are checked.
void NoteLockTaken(LockRank rank, std::string_view group = {});
void NoteLockReleased(LockRank rank, std::string_view group = {});
// This thread's ranked locks in the order taken.
std::vector<HeldLock> HeldLocks();

// Notes a lock for as long as it lives; declare it just before the lock it stands for, so that
// it is noted first and forgotten last. Costs nothing where ranks are not checked.
class RankedLock {
   public:
    explicit RankedLock(LockRank rank, std::string_view group = {}) {
        if constexpr (kLockRanksChecked) Take(rank, group);
    }
    RankedLock(RankedLock&& other) noexcept { *this = std::move(other); }
    RankedLock& operator=(RankedLock&& other) noexcept {
        if constexpr (kLockRanksChecked) {
            Release();
            rank_ = other.rank_;
            group_ = std::move(other.group_);
            held_ = other.held_;
            other.held_ = false;
        }
        return *this;
    }
    RankedLock(const RankedLock&) = delete;
    RankedLock& operator=(const RankedLock&) = delete;
    ~RankedLock() {
        if constexpr (kLockRanksChecked) Release();
    }

    // For a lock that is unlocked and locked again while its guard lives.
    void Release() {
        if constexpr (kLockRanksChecked) {
            if (held_) NoteLockReleased(rank_, group_);
            held_ = false;
        }
    }
    void Retake() {
        if constexpr (kLockRanksChecked) {
            if (!held_) Take(rank_, group_);
        }
    }

   private:
    void Take(LockRank rank, std::string_view group) {
        rank_ = rank;
        group_.assign(group);
        NoteLockTaken(rank_, group_);
        held_ = true;
    }

    LockRank rank_ = LockRank::commit;
    std::string group_;
    bool held_ = false;
};

}  // namespace duckdb::multiraft
