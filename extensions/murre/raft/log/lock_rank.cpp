/*
 * Keeps a per-thread list of held ranked locks and tests each new lock against it. NoteLockTaken
 * compares the new lock with every entry before adding it, so a bad order aborts even on runs
 * where no deadlock would have happened. NoteLockReleased takes the entry out again. The list is
 * thread-local, so it needs no lock of its own.
 */
#include "extensions/murre/raft/log/lock_rank.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace duckdb::multiraft {

namespace {

thread_local std::vector<HeldLock> held_locks;

const char* RankedLockName(LockRank rank) {
    switch (rank) {
        case LockRank::commit:
            return "commit mutex";
        case LockRank::maintenance:
            return "maintenance mutex";
        case LockRank::group:
            return "group lock";
        case LockRank::registry:
            return "registry lock";
        case LockRank::core:
            return "core mutex";
        case LockRank::lock_map:
            return "lock-map mutex";
    }
    return "unknown lock";
}

std::string DescribeRankedLock(LockRank rank, std::string_view group) {
    std::string out = RankedLockName(rank);
    if (rank == LockRank::group) out += " '" + std::string(group) + "'";
    return out;
}

// A lock may be taken when it ranks above everything held; another group lock only above the
// held ones in id order; the commit mutex never together with another.
bool MayTakeRankedLock(const HeldLock& held, LockRank rank, std::string_view group) {
    // Tested before the ranks are compared: commit has the lowest rank, so the rank test alone
    // would let other locks follow it.
    if (rank == LockRank::commit || held.rank == LockRank::commit) return false;
    if (held.rank != rank) return held.rank < rank;
    // Strictly less, so with group "a" held, "b" passes, while "a" again is refused, as is any
    // second lock of another equal rank.
    return rank == LockRank::group && std::string_view(held.group) < group;
}

}  // namespace

void NoteLockTaken(LockRank rank, std::string_view group) {
    for (const auto& held : held_locks) {
        if (MayTakeRankedLock(held, rank, group)) continue;
        std::fprintf(stderr, "multi-raft log lock order violated: taking %s while holding %s\n",
                     DescribeRankedLock(rank, group).c_str(), DescribeRankedLock(held.rank, held.group).c_str());
        std::fflush(stderr);
        std::abort();
    }
    held_locks.push_back({rank, std::string(group)});
}

void NoteLockReleased(LockRank rank, std::string_view group) {
    auto it = std::find_if(held_locks.rbegin(), held_locks.rend(),
                           [&](const HeldLock& h) { return h.rank == rank && h.group == group; });
    // A reverse iterator's base() points one element past it, hence the std::next. A lock that was
    // never noted is ignored.
    if (it != held_locks.rend()) held_locks.erase(std::next(it).base());
}

std::vector<HeldLock> HeldLocks() {
    return held_locks;
}

}  // namespace duckdb::multiraft
