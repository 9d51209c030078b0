/*
 * Holds one process-wide set of admission callbacks and turns their raw answers into either a
 * refusal text or a checked result. The setter swaps the set under a lock; callers take a copy and
 * pass it, or one callback from it, to the planning and authorizing functions. Planning yields a
 * capability with operation class, catalog and SQL, and authorizing yields the storage owner for
 * such a class and catalog. In both, an empty string means admitted, and an exception from a
 * callback becomes a refusal.
 */
#include "extensions/murre/server/murre_admission_hooks.hpp"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "duckdb/common/types/uuid.hpp"

namespace duckdb {
namespace {

// One lock covers all three pointers, so a reader never gets a mix of an old and a new set.
struct HookTable {
    std::mutex lock;
    MurreAdmissionHooks hooks;
};

HookTable& Table() {
    // Built on first use, so hooks can be installed while other static objects are still being set
    // up.
    static HookTable table;
    return table;
}

// The text up to the first zero byte, or false when the buffer holds none.
bool TerminatedText(const std::vector<char>& buffer, std::string& text) {
    auto end = std::memchr(buffer.data(), 0, buffer.size());
    if (!end) return false;
    text.assign(buffer.data(), static_cast<const char*>(end));
    return true;
}

std::string ErrorText(std::vector<char>& error) {
    // Forces an end on the text, so an overlong error message is cut to 4095 bytes. The planner's
    // other outputs are refused when unterminated, because a cut UUID or SQL text would mean
    // something else.
    error.back() = 0;
    return std::string(error.data());
}

}  // namespace

MurreAdmissionHooks MurreReadAdmissionHooks() {
    std::lock_guard guard(Table().lock);
    return Table().hooks;
}

bool MurreIsCatalogClass(uint32_t operation_class) {
    switch (operation_class) {
        case 2:
        case 3:
        case 4:
        case 6:
        case 7:
        case 8:
            return true;
        default:
            return false;
    }
}

bool MurreIsCanonicalUuid(const std::string& text) {
    hugeint_t value;
    if (!UUID::FromString(text, value, true)) return false;
    // Parsing accepts more than one spelling, such as upper-case digits, so the value is printed
    // again and compared. Catalog UUIDs are compared as plain strings later, which works only with
    // a single spelling.
    return UUID::ToString(value) == text;
}

// Needs `hooks.planner` to be set. `capability` is written only when the statement is admitted; on
// a refusal it keeps its earlier content.
std::string MurrePlanCapability(const MurreAdmissionHooks& hooks, const std::string& session_id,
                                const std::string& catalog_id, const std::string& statement,
                                MurreCatalogCapability& capability) {
    // Zero-filled, so an output the planner does not touch reads as empty text.
    std::vector<char> uuid(64, 0), target(128, 0), rewrite(65536, 0), error(4096, 0);
    int32_t operation_class = 0;
    int32_t result;
    try {
        result = hooks.planner(session_id.c_str(), catalog_id.c_str(), statement.c_str(), &operation_class, uuid.data(),
                               uuid.size(), target.data(), target.size(), rewrite.data(), rewrite.size(), error.data(),
                               error.size());
    } catch (...) {
        return "Catalog capability planner threw across its callback boundary";
    }
    auto error_text = ErrorText(error);
    // Must come before the range check, which would refuse this value for being above 1. The
    // capability is reset so that no earlier one stays valid.
    if (result == kMurreAdmissionNotGoverned) {
        capability = MurreCatalogCapability();
        return {};
    }
    if (result < 0) return error_text.empty() ? "Catalog capability planning denied" : error_text;
    // A result of 0 keeps the statement as it was sent and 1 replaces it with the rewrite; the
    // checks below require the rewrite buffer to agree.
    if (result > 1 || operation_class < 1 || operation_class > 8) {
        return "Catalog capability planner returned an invalid result";
    }
    std::string uuid_text, target_text, rewrite_text;
    if (!TerminatedText(uuid, uuid_text)) return "Catalog capability planner returned an unterminated catalog UUID";
    if (!TerminatedText(target, target_text)) {
        return "Catalog capability planner returned an unterminated execution target";
    }
    if (!TerminatedText(rewrite, rewrite_text)) {
        return "Catalog capability planner returned an unterminated SQL rewrite";
    }
    if (result == 0 && !rewrite_text.empty()) return "Catalog capability planner returned SQL with a no-rewrite result";
    if (result == 1 && rewrite_text.empty()) return "Catalog capability planner returned an empty rewrite";

    MurreCatalogCapability planned;
    planned.valid = true;
    planned.operation_class = static_cast<uint32_t>(operation_class);
    planned.catalog_uuid = uuid_text;
    planned.execution_target = target_text;
    planned.sql = result == 1 ? rewrite_text : statement;
    if (MurreIsCatalogClass(planned.operation_class)) {
        if (!MurreIsCanonicalUuid(planned.catalog_uuid)) return "Catalog operation requires a canonical catalog UUID";
    } else if (!planned.catalog_uuid.empty()) {
        return "System or transaction operation must not carry catalog scope";
    }
    if (!planned.execution_target.empty()) {
        if (planned.operation_class < 2 || planned.operation_class > 4) {
            return "Catalog execution target is forbidden for this operation class";
        }
    } else if (planned.operation_class == 1 && !catalog_id.empty()) {
        // A system read inside a catalog becomes a catalog operation: class 1 with a request
        // catalog leaves here as class 2 with that catalog's UUID. With no request catalog it
        // stays class 1.
        if (!MurreIsCanonicalUuid(catalog_id)) return "Catalog-scoped system read requires a canonical catalog UUID";
        planned.operation_class = 2;
        planned.catalog_uuid = catalog_id;
    }
    // Compared only when both are present, so a class 5 operation, which carries no UUID, passes
    // in a session with a catalog.
    if (!catalog_id.empty() && !planned.catalog_uuid.empty() && catalog_id != planned.catalog_uuid) {
        return "Catalog capability scope does not match PREPARE_REQUEST catalog_id";
    }
    capability = std::move(planned);
    return {};
}

std::string MurreAuthorizeOperation(murre_catalog_authorizer_fn authorizer, const std::string& session_id,
                                    uint32_t operation_class, const std::string& catalog_uuid,
                                    const std::string& execution_target, uint32_t& storage_owner) {
    // Cleared first, so that each refusal, a null authorizer and an ungoverned session all leave
    // owner 0.
    storage_owner = 0;
    if (!authorizer) return {};
    const bool catalog_class = MurreIsCatalogClass(operation_class);
    if (catalog_class && catalog_uuid.empty()) return "Catalog operation requires a canonical catalog UUID";
    std::vector<char> error(4096, 0);
    int32_t owner = 0;
    int32_t result;
    try {
        result = authorizer(session_id.c_str(), operation_class, catalog_uuid.c_str(), execution_target.c_str(), &owner,
                            error.data(), error.size());
    } catch (...) {
        return "Catalog capability authorizer threw across its callback boundary";
    }
    auto error_text = ErrorText(error);
    // Tested before the nonzero check, which would otherwise turn this answer into a denial.
    if (result == kMurreAdmissionNotGoverned) return {};
    if (result != 0) return error_text.empty() ? "Catalog capability authorization denied" : error_text;
    // The owner must fit the class: class 3 with owner 0 is refused, and so is class 5 with owner
    // 7.
    if (catalog_class && owner == 0) return "Catalog capability authorizer returned an empty storage-owner scope";
    if (!catalog_class && owner != 0) return "System or transaction authorization must not return storage-owner scope";
    storage_owner = static_cast<uint32_t>(owner);
    return {};
}

void MurreDeclareServerSessions() {
    using Declare = void (*)();
    // Looked up by name at run time, so nothing has to be linked; when no loaded library exports
    // the symbol, the call does nothing.
    if (auto declare = reinterpret_cast<Declare>(::dlsym(RTLD_DEFAULT, "quillmarsh_murre_admit_server_sessions"))) {
        declare();
    }
}

void MurreNotifySessionClosed(const std::string& session_id) {
    auto hooks = MurreReadAdmissionHooks();
    if (!hooks.session_close) return;
    try {
        hooks.session_close(session_id.c_str());
    } catch (...) {
        // A callback's failure must not stop a disconnect or a server's teardown.
    }
}

}  // namespace duckdb

extern "C" void murre_set_catalog_admission_hooks(murre_catalog_planner_fn planner,
                                                  murre_catalog_authorizer_fn authorizer,
                                                  murre_session_close_fn session_close) {
    auto& table = duckdb::Table();
    std::lock_guard guard(table.lock);
    // Stored as given, even when only some pointers are set; WellConfigured on the copy tells such
    // a set apart.
    table.hooks = {planner, authorizer, session_close};
}
