#include "duckdb/function/table/native_arrow_stream.hpp"

namespace duckdb {

void NativeArrowStreamFunction::RegisterFunction(BuiltinFunctions &) {}

}  // namespace duckdb
