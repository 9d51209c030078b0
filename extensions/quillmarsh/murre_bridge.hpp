#pragma once
// The Murre admission bridge: SQL functions that authenticate Murre sessions and C callbacks that
// Murre's admission hooks call. The decisions belong to delegates; an empty delegate refuses.
#include <cstdint>
#include <string>

#define QM_MURRE_BRIDGE_EXPORT __attribute__((visibility("default")))

extern "C" {
QM_MURRE_BRIDGE_EXPORT int32_t quillmarsh_murre_catalog_plan(const char* session_id, const char* request1,
                                                             const char* request2, int32_t* action, char* catalog_uuid,
                                                             uint64_t catalog_uuid_capacity, char* target,
                                                             uint64_t target_capacity, char* rewrite,
                                                             uint64_t rewrite_capacity, char* error,
                                                             uint64_t error_capacity);
QM_MURRE_BRIDGE_EXPORT int32_t quillmarsh_murre_catalog_authorize(const char* session_id, uint32_t operation,
                                                                  const char* catalog_id, const char* request,
                                                                  int32_t* storage_owner, char* error,
                                                                  uint64_t error_capacity);
QM_MURRE_BRIDGE_EXPORT void quillmarsh_murre_catalog_session_close(const char* session_id);
// Called by a Murre server of this process: the sessions it authenticated with its own token
// (none of this bridge's) are then answered "not governed" (0x4D4E47) rather than refused.
QM_MURRE_BRIDGE_EXPORT void quillmarsh_murre_admit_server_sessions();
QM_MURRE_BRIDGE_EXPORT int32_t quillmarsh_murre_catalog_post_execute(const char* session_id, const char* value1,
                                                                     const char* value2, char* error,
                                                                     uint64_t error_capacity);
}

namespace duckdb {

class ExtensionLoader;

// The forms of the delegate slots.
using MurreAuthenticator = int32_t (*)(const char* credential, uint64_t length, char* principal,
                                       uint64_t principal_capacity, char* bundle, uint64_t bundle_capacity);
using MurrePlanner = int32_t (*)(const char* bundle, const char* request1, const char* request2, int32_t* action,
                                 char* catalog_uuid, uint64_t catalog_uuid_capacity, char* target,
                                 uint64_t target_capacity, char* rewrite, uint64_t rewrite_capacity, char* error,
                                 uint64_t error_capacity);
using MurreAuthorizer = int32_t (*)(const char* bundle, uint32_t operation, const char* catalog_id, const char* request,
                                    int32_t* storage_owner, char* error, uint64_t error_capacity);
using MurrePostExecute = int32_t (*)(const char* bundle, const char* value1, const char* value2, char* error,
                                     uint64_t error_capacity);

struct MurreSessionCtx {
    bool found = false;
    std::string principal;
    std::string capability_bundle;
};
MurreSessionCtx GetMurreSessionCtx(const std::string& session_id);

// Nothing in the program fills the slots; tests put stand-ins there.
// Forgets quillmarsh_murre_admit_server_sessions (tests).
void ResetMurreServerSessionsForTesting();

void SetMurreDelegatesForTesting(MurreAuthenticator authenticator, MurrePlanner planner, MurreAuthorizer authorizer,
                                 MurrePostExecute post_execute);

// The setter lookup, replaceable so the installation can be seen without Murre's code.
using MurreSymbolLookup = void* (*)(const char* name);
void RegisterMurreBridge(ExtensionLoader& loader, MurreSymbolLookup lookup = nullptr);

}  // namespace duckdb
