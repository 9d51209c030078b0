#pragma once
// The attached catalog's transaction-batch mode, batch metrics, read consistency and connection id.
#include <string>

#include "duckdb/main/client_context.hpp"

namespace duckdb {
class MurreCatalog;
}

namespace duckdb::murre {

// The attached database of that name, which must be a Murre catalog.
MurreCatalog& MurreGetAttachedCatalog(ClientContext& context, const std::string& name);
// The admitted request scope's transaction-batch count (or watermark) on the server side.
uint64_t MurreQueryTransactionBatchMetric(ClientContext& context, bool count);

void InstallAttachedBodies();

}  // namespace duckdb::murre
