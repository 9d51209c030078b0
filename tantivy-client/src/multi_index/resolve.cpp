#include "tantivy-client/src/multi_index/resolve.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>

#include "common/utf8.hpp"
#include "tantivy-client/src/file_access.hpp"
#include "tantivy-client/src/glob.hpp"

namespace tantivy_client::multi_index {

std::string fault_text(const std::exception_ptr& fault) {
    try {
        std::rethrow_exception(fault);
    } catch (const std::exception& e) {
        return e.what()[0] ? e.what() : "unknown panic";
    } catch (...) {
        return "unknown panic";
    }
}

fts::LibResult<std::vector<std::string>> resolve_index_paths(std::string_view pattern) {
    const std::string p(pattern);
    if (pattern.size() >= 5 && pattern.starts_with("s3://")) return std::vector<std::string>{p};
    if (pattern.size() >= 7 && pattern.ends_with(".bundle")) return std::vector<std::string>{p};
    auto access = current_file_access();
    const std::string shown = qm::utf8::lossy(pattern);
    if (!glob::has_wildcards(pattern)) {
        if (auto ok = access->check(p); !ok) return fts::invalid_argument(ok.error().message);
        if (!access->status(p)) return fts::invalid_argument("index path does not exist: '" + shown + "'");
        return std::vector<std::string>{p};
    }
    auto matches = glob::expand(pattern, *access);
    if (!matches) return fts::invalid_argument("invalid glob pattern: " + matches.error());
    if (matches->empty()) return fts::invalid_argument("no indexes found matching '" + shown + "'");
    std::stable_sort(matches->begin(), matches->end(), glob::path_less);
    // Matches that are one index under several spellings (a/../idx, b/../idx) count once, or
    // its rows and statistics would be counted again for each.
    // Each match is checked and made canonical on the calling thread with pool threads joining
    // it (a few file system calls each); the first refusal in match order is the result.
    const std::size_t n = matches->size();
    std::vector<std::optional<std::string>> refused(n), canonical(n);
    std::vector<std::exception_ptr> faults(n);
    for_each_index(n, WorkPool::global().threads(), [&](std::size_t i) {
        try {
            if (auto ok = access->check((*matches)[i]); !ok) {
                refused[i] = ok.error().message;
                return;
            }
            if (auto c = access->canonicalize((*matches)[i])) canonical[i] = std::move(*c);
        } catch (...) {
            faults[i] = std::current_exception();
        }
    });
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < n; ++i) {
        if (faults[i]) std::rethrow_exception(faults[i]);
        if (refused[i]) return fts::invalid_argument(*refused[i]);
        auto& m = (*matches)[i];
        if (seen.insert(canonical[i] ? *canonical[i] : m).second) out.push_back(std::move(m));
    }
    return out;
}

}  // namespace tantivy_client::multi_index
