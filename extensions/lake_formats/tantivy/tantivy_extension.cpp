/*
 * Hooks the full-text library into the engine at load time: its cache, copy and scan functions are
 * registered first, then a storage extension under the key "tantivy" in the configuration of the
 * loader's database.
 */
#include "extensions/lake_formats/tantivy/tantivy_extension.hpp"

#include "duckdb/main/extension/extension_loader.hpp"
#include "extensions/lake_formats/tantivy/tantivy_catalog.hpp"
#include "extensions/lake_formats/tantivy/tantivy_copy.hpp"
#include "extensions/lake_formats/tantivy/tantivy_scan.hpp"
#include "tantivy-client/src/exports/tantivy.h"

#ifndef TANTIVY_EXTENSION_REVISION
#define TANTIVY_EXTENSION_REVISION "0000000"
#endif

namespace duckdb {

void RegisterTantivyCacheFunctions(ExtensionLoader& loader);

namespace {

void LoadInternal(ExtensionLoader& loader) {
    // Tested before anything is registered, so a failed load leaves no functions or storage
    // extension behind.
    if (!tantivy_version()) throw InternalException("tantivy FFI linkage failed: tantivy_version() returned null");
    RegisterTantivyCacheFunctions(loader);
    RegisterTantivyCopyFunction(loader);
    RegisterTantivyScanFunctions(loader);
    DBConfig::GetConfig(loader.GetDatabaseInstance()).storage_extensions["tantivy"] = CreateTantivyStorageExtension();
}

}  // namespace

void TantivyExtension::Load(ExtensionLoader& loader) {
    LoadInternal(loader);
}

std::string TantivyExtension::Version() const {
    return TANTIVY_EXTENSION_REVISION;
}

}  // namespace duckdb
