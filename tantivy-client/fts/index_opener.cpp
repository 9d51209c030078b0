#include "tantivy-client/fts/index_opener.hpp"

namespace tantivy_client::fts {

LibResult<std::shared_ptr<const OpenedIndex>> open_index_in(DirectoryPtr directory) {
    auto meta = directory->atomic_read("meta.json");
    if (!meta) return std::unexpected(LibError{LibError::Kind::OpenRead, meta.error().to_string()});
    return std::make_shared<const OpenedIndex>(
        OpenedIndex{std::move(directory), std::string(meta->begin(), meta->end())});
}

}  // namespace tantivy_client::fts
