#pragma once
// Stopping a running query from another thread (kept apart from cpp_api.h, which nearly
// every file includes).
#include "duckdb-ffi/cpp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// Asks the query running on the handle's connection to stop; it then fails with an
// interrupt error. No effect when nothing runs.
void duckdb_cpp_interrupt_cpp_api(CppApiProcessorData* handle);

#ifdef __cplusplus
}
#endif
