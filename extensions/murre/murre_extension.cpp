/*
 * Registers the function from MurreUriParserFunction with DuckDB's loader when the extension is
 * loaded, and reports the extension's name.
 */
#include "extensions/murre/murre_extension.hpp"

#include "duckdb/main/extension/extension_loader.hpp"

namespace duckdb {

void MurreExtension::Load(ExtensionLoader& loader) {
    loader.RegisterFunction(MurreUriParserFunction());
}

std::string MurreExtension::Name() {
    return "murre";
}

std::string MurreExtension::Version() const {
    return "";
}

}  // namespace duckdb
