#include "tantivy-client/src/multi_index/resolve.hpp"

#include <algorithm>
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
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto& m : *matches) {
        if (auto ok = access->check(m); !ok) return fts::invalid_argument(ok.error().message);
        auto canonical = access->canonicalize(m);
        if (seen.insert(canonical ? *canonical : m).second) out.push_back(std::move(m));
    }
    return out;
}

}  // namespace tantivy_client::multi_index
