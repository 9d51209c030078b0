/*
 * Keeps two process-wide sources of status rows, live and activation, and presents them to readers
 * as one. Each is an opener that yields a cursor, with an optional counter beside it. Setters
 * replace the pair under the lock, while readers copy a function out and call it after the lock is
 * released. Collecting and counting both read a cursor until a page comes back empty.
 */
#include "extensions/murre/runtime/status_sources.hpp"

#include <memory>
#include <mutex>

namespace duckdb {
namespace {

struct Sources {
    std::mutex lock;
    MurreRuntimeStatusOpen live, activation;
    MurreRuntimeStatusCount live_count, activation_count;
};

// A function-local static is built on first use, so setters also work during static
// initialization.
Sources& sources() {
    static Sources instance;
    return instance;
}

// The copy is made while the guard is still held, so a setter cannot replace the function halfway.
template <class T>
T Copy(T Sources::*member) {
    std::lock_guard guard(sources().lock);
    return sources().*member;
}

// A cursor that hands out the rows of one call of `source`.
MurreRuntimeStatusOpen OverRows(MurreRuntimeStatusSource source) {
    // An empty source must give an empty opener, because readers test the opener to see whether a
    // source is set.
    if (!source) return nullptr;
    return [source = std::move(source)]() -> MurreRuntimeStatusCursor {
        // The source runs once per opened cursor. Rows are moved out as they are handed over, so
        // each is given once.
        auto rows = std::make_shared<std::vector<MurreMultiRaftRuntimeStatusRow>>(source());
        return [rows, next = size_t(0)](size_t max, std::vector<MurreMultiRaftRuntimeStatusRow>& out) mutable {
            for (; max > 0 && next < rows->size(); --max) out.push_back(std::move((*rows)[next++]));
        };
    };
}

}  // namespace

void MurreSetLiveRuntimeStatusCursor(MurreRuntimeStatusOpen open, MurreRuntimeStatusCount count) {
    std::lock_guard guard(sources().lock);
    sources().live = std::move(open);
    sources().live_count = std::move(count);
}

void MurreSetActivationRuntimeStatusCursor(MurreRuntimeStatusOpen open, MurreRuntimeStatusCount count) {
    std::lock_guard guard(sources().lock);
    sources().activation = std::move(open);
    sources().activation_count = std::move(count);
}

void MurreSetLiveRuntimeStatusSource(MurreRuntimeStatusSource source, MurreRuntimeStatusCount count) {
    MurreSetLiveRuntimeStatusCursor(OverRows(std::move(source)), std::move(count));
}

void MurreSetActivationRuntimeStatusSource(MurreRuntimeStatusSource source, MurreRuntimeStatusCount count) {
    MurreSetActivationRuntimeStatusCursor(OverRows(std::move(source)), std::move(count));
}

MurreRuntimeStatusCursor MurreOpenMultiRaftRuntimeStatusRows() {
    // The choice waits for the first page: the live runtime wins when it gives a row. Sources
    // are opened without the sources' lock, so a source may take its own locks freely.
    return [chosen = MurreRuntimeStatusCursor(), decided = false](
               size_t max, std::vector<MurreMultiRaftRuntimeStatusRow>& out) mutable {
        if (!decided) {
            // The choice is made once, so the rows of the two sources never mix. The first call
            // needs a `max` above 0, since an empty page counts as the live source having no rows.
            decided = true;
            if (auto live = Copy(&Sources::live)) {
                auto cursor = live();
                const auto before = out.size();
                cursor(max, out);
                if (out.size() > before) {
                    chosen = std::move(cursor);
                    return;
                }
            }
            if (auto activation = Copy(&Sources::activation)) chosen = activation();
        }
        if (chosen) chosen(max, out);
    };
}

std::vector<MurreMultiRaftRuntimeStatusRow> MurreCollectMultiRaftRuntimeStatusRows() {
    auto cursor = MurreOpenMultiRaftRuntimeStatusRows();
    std::vector<MurreMultiRaftRuntimeStatusRow> rows;
    // SIZE_MAX lets the first pass run. With 5000 rows the passes can add 4096, 904 and 0, and the
    // last one ends the loop.
    for (size_t before = SIZE_MAX; rows.size() != before;) {
        before = rows.size();
        cursor(4096, rows);
    }
    return rows;
}

size_t MurreCountMultiRaftRuntimeStatusRows() {
    auto count = [](MurreRuntimeStatusCount counter, MurreRuntimeStatusOpen open) -> size_t {
        // A counter spares building the rows; without one they are built page by page just to be
        // counted.
        if (counter) return counter();
        if (!open) return 0;
        auto cursor = open();
        std::vector<MurreMultiRaftRuntimeStatusRow> page;
        size_t total = 0;
        do {
            page.clear();
            cursor(4096, page);
            total += page.size();
        } while (!page.empty());
        return total;
    };
    // Follows the same preference as the cursor: activation is counted only when live gives 0.
    auto live = count(Copy(&Sources::live_count), Copy(&Sources::live));
    return live ? live : count(Copy(&Sources::activation_count), Copy(&Sources::activation));
}

}  // namespace duckdb
