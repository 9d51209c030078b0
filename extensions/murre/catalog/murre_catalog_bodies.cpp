/*
 * Builds the murre_clear_cache table function and registers it once per process. Bind declares one
 * BOOLEAN column and allocates the finished flag. The first execution call reloads the catalogs
 * and then sets that flag, so a later call on the same bind data returns at once. The output chunk
 * is never filled, so the query yields no rows.
 */
#include "extensions/murre/catalog/murre_catalog_bodies.hpp"

#include <mutex>

#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

namespace duckdb::murre {
namespace {

struct ClearCacheData : public TableFunctionData {
    bool finished = false;
};

unique_ptr<FunctionData> ClearCacheBind(ClientContext&, TableFunctionBindInput&, vector<LogicalType>& types,
                                        vector<string>& names) {
    types.push_back(LogicalType::BOOLEAN);
    names.push_back("Success");
    return make_uniq<ClearCacheData>();
}

void ClearCacheFunction(ClientContext& context, TableFunctionInput& input, DataChunk&) {
    auto& data = input.bind_data->CastNoConst<ClearCacheData>();
    if (data.finished) return;
    ClearMurreCaches(context);
    data.finished = true;
}

}  // namespace

void InstallCatalogBodies() {
    static std::once_flag once;
    std::call_once(once, [] {
        TableFunctionSet clear("murre_clear_cache");
        clear.AddFunction(TableFunction("murre_clear_cache", {}, ClearCacheFunction, ClearCacheBind));
        RegisterTableBody("murre_clear_cache", std::move(clear));
    });
}

}  // namespace duckdb::murre
