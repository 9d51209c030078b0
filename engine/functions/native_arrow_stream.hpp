#pragma once
// native_arrow_stream: scans an Arrow C stream handed to SQL as a POINTER.
#include "duckdb.hpp"
#include "duckdb/main/extension/extension_loader.hpp"

namespace duckdb {

struct NativeArrowStreamFunction {
    static void Register(ExtensionLoader& loader);
};

}  // namespace duckdb
