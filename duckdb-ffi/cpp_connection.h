#pragma once
// A further connection to an open database, for queries that must not wait behind the
// first connection's (kept apart from cpp_api.h, which nearly every file includes).
#include "duckdb-ffi/cpp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new handle with a connection of its own to the database of `handle`. Destroy it with
// duckdb_cpp_destroy_connection_cpp_api; the database closes with the last handle on it.
// Settings of the database (access, locks) hold for it; those of a session do not.
CppApiProcessorData* duckdb_cpp_create_further_connection_cpp_api(CppApiProcessorData* handle, char** error);

#ifdef __cplusplus
}
#endif
