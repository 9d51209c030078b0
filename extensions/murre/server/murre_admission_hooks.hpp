#pragma once
// Catalog admission by another extension of the process: three C callbacks that plan and
// authorize what a session may do in which catalog, and learn when a session ends. The checks
// on what the callbacks return live here, so a faulty callback can refuse a request but never
// widen what it may do.
#include <cstdint>
#include <string>

extern "C" {
using murre_catalog_planner_fn = int32_t (*)(const char* session_id, const char* catalog_id, const char* statement,
                                             int32_t* operation_class, char* catalog_uuid, uint64_t catalog_uuid_size,
                                             char* execution_target, uint64_t execution_target_size, char* rewrite,
                                             uint64_t rewrite_size, char* error, uint64_t error_size);
using murre_catalog_authorizer_fn = int32_t (*)(const char* session_id, uint32_t operation_class,
                                                const char* catalog_uuid, const char* execution_target,
                                                int32_t* storage_owner, char* error, uint64_t error_size);
using murre_session_close_fn = void (*)(const char* session_id);

// Replaces all three callbacks; null pointers clear them.
__attribute__((visibility("default"))) void murre_set_catalog_admission_hooks(murre_catalog_planner_fn planner,
                                                                              murre_catalog_authorizer_fn authorizer,
                                                                              murre_session_close_fn session_close);
}

namespace duckdb {

struct MurreAdmissionHooks {
    murre_catalog_planner_fn planner = nullptr;
    murre_catalog_authorizer_fn authorizer = nullptr;
    murre_session_close_fn session_close = nullptr;

    bool None() const { return !planner && !authorizer && !session_close; }
    bool Complete() const { return planner && authorizer && session_close; }
    // Usable: none installed (no admission) or all three.
    bool WellConfigured() const { return None() || Complete(); }
};

// A copy taken under the hook lock; callbacks are called after it is released.
MurreAdmissionHooks MurreReadAdmissionHooks();

// What the planner and the authorizer answer for a session the installing extension did not
// authenticate (the server's own token admitted it): its admission does not govern that session.
constexpr int32_t kMurreAdmissionNotGoverned = 0x4D4E47;

// Tells the extension that installed the hooks that this process serves Murre sessions of its
// own: from then on it answers kMurreAdmissionNotGoverned for the sessions it did not authenticate.
void MurreDeclareServerSessions();

constexpr const char* kMurreAdmissionMisconfigured = "Catalog capability admission is misconfigured";

struct MurreCatalogCapability {
    bool valid = false;
    uint32_t operation_class = 0;
    std::string catalog_uuid;
    uint32_t storage_owner = 0;
    std::string execution_target;
    std::string sql;
};

// Classes 2, 3, 4, 6, 7, 8 name a catalog; 1 and 5 are system or transaction operations.
bool MurreIsCatalogClass(uint32_t operation_class);

// Exactly the lower-case hyphenated text DuckDB prints for the UUID it parses to.
bool MurreIsCanonicalUuid(const std::string& text);

// Plans a PREPARE statement with the planner; returns the refusal text, empty when admitted
// (`capability.valid` false when the session is not governed by the hooks).
std::string MurrePlanCapability(const MurreAdmissionHooks& hooks, const std::string& session_id,
                                const std::string& catalog_id, const std::string& statement,
                                MurreCatalogCapability& capability);

// Authorizes one operation; returns the refusal text, empty when admitted (owner set).
std::string MurreAuthorizeOperation(murre_catalog_authorizer_fn authorizer, const std::string& session_id,
                                    uint32_t operation_class, const std::string& catalog_uuid,
                                    const std::string& execution_target, uint32_t& storage_owner);

// Tells the session-close callback, if one is installed; never throws.
void MurreNotifySessionClosed(const std::string& session_id);

}  // namespace duckdb
