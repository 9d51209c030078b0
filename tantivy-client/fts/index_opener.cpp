/*
 * Reads the text of meta.json and pairs it, unparsed, with the directory it came from; a failed
 * read returns its error instead.
 */
#include "tantivy-client/fts/index_opener.hpp"

#include "tantivy-client/fts/index_meta.hpp"

namespace tantivy_client::fts {

LibResult<std::shared_ptr<const OpenedIndex>> open_index_in(DirectoryPtr directory) {
    auto meta = read_meta_bytes(*directory);
    if (!meta) return std::unexpected(meta.error());
    return std::make_shared<const OpenedIndex>(
        OpenedIndex{std::move(directory), std::string(meta->begin(), meta->end())});
}

}  // namespace tantivy_client::fts
