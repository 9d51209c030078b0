#pragma once
// From the text a caller names (a location or a glob pattern) to the ordered list of index
// locations, and running one step per location, in parallel when there are several.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/src/work_pool.hpp"

namespace tantivy_client::multi_index {

// S3 and ".bundle" locations as given; a plain path that exists; or the sorted matches of a
// glob pattern. Every local location is first checked by the caller's FileAccess.
fts::LibResult<std::vector<std::string>> resolve_index_paths(std::string_view pattern);

std::string fault_text(const std::exception_ptr& fault);

// Runs `step` for every location: on the calling thread for one; for more the calling thread
// works through them with pool threads joining it. Waits for all; the first failure in
// location order is the result.
template <class T>
fts::LibResult<std::vector<T>> run_per_location(const std::vector<std::string>& locations,
                                                const std::function<fts::LibResult<T>(const std::string&)>& step) {
    std::vector<T> out;
    if (locations.size() == 1) {
        auto r = step(locations[0]);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
        return out;
    }
    const std::size_t n = locations.size();
    std::vector<std::optional<fts::LibResult<T>>> results(n);
    std::vector<std::exception_ptr> faults(n);
    for_each_index(n, WorkPool::global().threads(), [&](std::size_t i) {
        try {
            results[i].emplace(step(locations[i]));
        } catch (...) {
            faults[i] = std::current_exception();
        }
    });
    for (std::size_t i = 0; i < n; ++i) {
        if (faults[i])
            return std::unexpected(
                fts::LibError::internal("panic while opening tantivy bundle in parallel: " + fault_text(faults[i])));
        if (!*results[i]) return std::unexpected(results[i]->error());
        out.push_back(std::move(**results[i]));
    }
    return out;
}

}  // namespace tantivy_client::multi_index
