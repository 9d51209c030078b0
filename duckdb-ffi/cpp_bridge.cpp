#include "duckdb-ffi/cpp_api.h"
