#pragma once
// Opening an index on a directory. Until the core's reader exists, an opened index is its
// directory and the text of its "meta.json".
#include <memory>
#include <string>

#include "tantivy-client/fts/directory.hpp"
#include "tantivy-client/fts/error.hpp"

namespace tantivy_client::fts {

struct OpenedIndex {
    DirectoryPtr directory;
    std::string meta_json;
};

LibResult<std::shared_ptr<const OpenedIndex>> open_index_in(DirectoryPtr directory);

}  // namespace tantivy_client::fts
