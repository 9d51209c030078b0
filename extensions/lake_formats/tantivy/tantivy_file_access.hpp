#pragma once
// The library's file access bound to one connection's file system, so that the engine's
// access rules (allowed_directories, enable_external_access, and whatever the connection's
// file system adds) apply to every path the library touches for that connection. The link
// target of a path is checked as well as the path.
#include <memory>

#include "duckdb.hpp"
#include "tantivy-client/src/file_access.hpp"

namespace duckdb {

std::shared_ptr<const tantivy_client::FileAccess> TantivyFileAccess(ClientContext& context);

// Where a local index path of this connection lies: a tenant's below its base path, any other
// as named.
string TantivyLocalIndexPath(ClientContext& context, const string& path);

}  // namespace duckdb
