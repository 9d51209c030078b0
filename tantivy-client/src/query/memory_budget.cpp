/*
 * Counts a query's memory with one atomic add, undone when it passes the bound, and words the
 * refusal.
 */
#include "tantivy-client/src/query/memory_budget.hpp"

#include <string>

namespace tantivy_client::query {

namespace {

// Rounds up: 1 byte reads 1 KiB, 1,048,577 bytes read 2 MiB.
std::string size_text(std::uint64_t b) {
    return b >= (1u << 20) ? std::to_string((b + (1u << 20) - 1) >> 20) + " MiB"
                           : std::to_string((b + 1023) >> 10) + " KiB";
}

}  // namespace

fts::LibError over_memory_limit(std::uint64_t bytes, std::uint64_t limit) {
    return fts::LibError::invalid_argument("the query needs about " + size_text(bytes) +
                                           " of memory, more than its limit of " + size_text(limit) +
                                           " (TANTIVY_QUERY_MEMORY_BYTES)");
}

fts::LibResult<void> MemoryBudget::take(std::uint64_t bytes) {
    // Added before the test, so concurrent takers see each other; with 90 of 100 held, taking 20
    // gives 110 and is undone.
    const auto now = held_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (now <= limit_) return {};
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return std::unexpected(over_memory_limit(now, limit_));
}

}  // namespace tantivy_client::query
