/*
 * Keeps one process-wide map from session id to principal and capability bundle. The
 * authentication SQL function fills it, and the C callbacks look the session up and hand its
 * bundle, not its id, to a delegate held in an atomic slot. An entry lasts until the session is
 * closed or a new login under the same id replaces it. RegisterMurreBridge adds the SQL functions
 * and passes the callbacks to Murre where its setters can be found. Callbacks report through a
 * status and a caller-owned error buffer, and they catch what a delegate throws.
 */
#include "extensions/quillmarsh/murre_bridge.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "duckdb/common/vector_operations/generic_executor.hpp"
#include "duckdb/function/scalar_function.hpp"
#include "duckdb/main/extension/extension_loader.hpp"

namespace duckdb {

namespace {

// Readers copy a slot into a local once, then test and call that copy, so a slot changed in
// between cannot turn a checked pointer into null. The acquire loads pair with the release stores
// in SetMurreDelegatesForTesting.
std::atomic<MurreAuthenticator> authenticator_slot{nullptr};
std::atomic<MurrePlanner> planner_slot{nullptr};
std::atomic<MurreAuthorizer> authorizer_slot{nullptr};
std::atomic<MurrePostExecute> post_execute_slot{nullptr};
// Decides the answer for a session without a bundle: an error while false, kNotGoverned once true.
std::atomic<bool> server_sessions{false};
// Lies apart from the 0, 1 and negative statuses of the planner callback, so its caller can tell
// this answer from a decision.
constexpr int32_t kNotGoverned = 0x4D4E47;  // Murre's kMurreAdmissionNotGoverned

// The mutex guards by_session, and each access has to hold it. No delegate is called under it, so
// a slow delegate does not block other sessions.
struct Bundles {
    std::mutex mutex;
    std::map<std::string, MurreSessionCtx> by_session;
};

Bundles& SessionBundles() {
    static auto* bundles = new Bundles();  // lives to process exit: Murre may call during shutdown
    return *bundles;
}

// Zero capacity has to be ruled out because WriteText computes capacity - 1, which would wrap to a
// huge unsigned number.
bool Usable(const char* buffer, uint64_t capacity) {
    return buffer && capacity > 0;
}

// Cuts the text to fit and terminates it: with a capacity of 8, "Catalog planner bridge failed"
// becomes "Catalog". An unusable buffer is skipped, so the invalid-buffer branches may call this
// even when the error buffer is the bad one.
void WriteText(char* buffer, uint64_t capacity, const char* text) {
    if (!Usable(buffer, capacity)) return;
    auto length = std::min<uint64_t>(std::strlen(text), capacity - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

void ClearFirst(char* buffer, uint64_t capacity) {
    if (Usable(buffer, capacity)) buffer[0] = '\0';
}

// Runs once per row and answers false for a refusal or an exception, so one bad login does not
// fail the query. The third argument is not used.
void AuthnFunction(DataChunk& args, ExpressionState&, Vector& result) {
    TernaryExecutor::Execute<string_t, string_t, string_t, bool>(
        args.data[0], args.data[1], args.data[2], result, args.size(),
        [](string_t session, string_t credential, string_t) {
            auto authenticate = authenticator_slot.load(std::memory_order_acquire);
            if (!authenticate) return false;
            try {
                // An empty id is refused before the delegate runs, so no bundle is stored under
                // it.
                if (session.GetSize() == 0) return false;
                std::string principal(128, '\0'), bundle(65536, '\0');
                auto status = authenticate(credential.GetData(), credential.GetSize(), principal.data(),
                                           principal.size(), bundle.data(), bundle.size());
                // Forces a terminator in case the delegate filled the whole buffer, so that strlen
                // stops inside it. A principal of 128 bytes without a terminator is kept as its
                // first 127.
                principal.back() = '\0';
                bundle.back() = '\0';
                principal.resize(std::strlen(principal.c_str()));
                bundle.resize(std::strlen(bundle.c_str()));
                // Only status 1 counts as success, and it still needs both texts: an entry without
                // a bundle would give the delegates nothing to decide on.
                if (status != 1 || principal.empty() || bundle.empty()) return false;
                auto& bundles = SessionBundles();
                // Taken only after the delegate has returned, to keep the lock short.
                std::lock_guard<std::mutex> lock(bundles.mutex);
                bundles.by_session[session.GetString()] = {true, std::move(principal), std::move(bundle)};
                return true;
            } catch (...) {
                return false;
            }
        });
}

// Looks only at whether the session has a stored bundle; the second argument is not used.
// Decisions about single operations are made in the plan and authorize callbacks.
void AuthzFunction(DataChunk& args, ExpressionState&, Vector& result) {
    BinaryExecutor::Execute<string_t, string_t, bool>(args.data[0], args.data[1], result, args.size(),
                                                      [](string_t session, string_t) {
                                                          try {
                                                              return GetMurreSessionCtx(session.GetString()).found;
                                                          } catch (...) {
                                                              return false;
                                                          }
                                                      });
}

void SessionCountFunction(DataChunk&, ExpressionState&, Vector& result) {
    auto& bundles = SessionBundles();
    std::lock_guard<std::mutex> lock(bundles.mutex);
    // A constant vector holds one value that stands for all rows, so only element 0 is written.
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<int32_t>(result)[0] = static_cast<int32_t>(bundles.by_session.size());
}

// Searches the symbols visible to the whole process and gives null when the name is not among
// them, which RegisterMurreBridge takes as "no setter".
void* DefaultLookup(const char* name) {
    return ::dlsym(RTLD_DEFAULT, name);
}

}  // namespace

// Returns a copy made under the lock, so the caller can go on using the bundle while another
// thread closes the session. An unknown id gives a default context with found false.
MurreSessionCtx GetMurreSessionCtx(const std::string& session_id) {
    auto& bundles = SessionBundles();
    std::lock_guard<std::mutex> lock(bundles.mutex);
    auto found = bundles.by_session.find(session_id);
    return found == bundles.by_session.end() ? MurreSessionCtx{} : found->second;
}

void ResetMurreServerSessionsForTesting() {
    server_sessions.store(false, std::memory_order_release);
}

// The four stores are separate, so a call running at the same time can meet old and new delegates
// mixed. Passing null empties a slot.
void SetMurreDelegatesForTesting(MurreAuthenticator authenticator, MurrePlanner planner, MurreAuthorizer authorizer,
                                 MurrePostExecute post_execute) {
    authenticator_slot.store(authenticator, std::memory_order_release);
    planner_slot.store(planner, std::memory_order_release);
    authorizer_slot.store(authorizer, std::memory_order_release);
    post_execute_slot.store(post_execute, std::memory_order_release);
}

void RegisterMurreBridge(ExtensionLoader& loader, MurreSymbolLookup lookup) {
    loader.RegisterFunction(ScalarFunction("quillmarsh_murre_authn",
                                           {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR},
                                           LogicalType::BOOLEAN, AuthnFunction));
    loader.RegisterFunction(ScalarFunction("quillmarsh_murre_authz", {LogicalType::VARCHAR, LogicalType::VARCHAR},
                                           LogicalType::BOOLEAN, AuthzFunction));
    loader.RegisterFunction(
        ScalarFunction("quillmarsh_murre_debug_session_count", {}, LogicalType::INTEGER, SessionCountFunction));

    // The signatures below are built from the callbacks' own declarations, but the looked-up
    // address is simply cast to them. The compiler cannot compare them with Murre's setters, so a
    // changed callback parameter has to be matched there by hand.
    if (!lookup) lookup = DefaultLookup;
    using AdmissionSetter =
        void (*)(decltype(&quillmarsh_murre_catalog_plan), decltype(&quillmarsh_murre_catalog_authorize),
                 decltype(&quillmarsh_murre_catalog_session_close));
    using PostExecuteSetter = void (*)(decltype(&quillmarsh_murre_catalog_post_execute));
    // A missing setter is no error: the SQL functions stay registered and the hooks are just not
    // installed. The two setters are looked up independently, so one may be present without the
    // other.
    if (auto admission = reinterpret_cast<AdmissionSetter>(lookup("murre_set_catalog_admission_hooks"))) {
        admission(quillmarsh_murre_catalog_plan, quillmarsh_murre_catalog_authorize,
                  quillmarsh_murre_catalog_session_close);
    }
    if (auto post = reinterpret_cast<PostExecuteSetter>(lookup("murre_set_post_execute_hook"))) {
        post(quillmarsh_murre_catalog_post_execute);
    }
}

}  // namespace duckdb

using duckdb::ClearFirst;
using duckdb::GetMurreSessionCtx;
using duckdb::Usable;
using duckdb::WriteText;

// Returns the delegate's 0 or 1 with its outputs, kNotGoverned, or a negative status. Outputs are
// left empty unless the delegate's status was 0 or 1.
extern "C" int32_t quillmarsh_murre_catalog_plan(const char* session_id, const char* request1, const char* request2,
                                                 int32_t* action, char* catalog_uuid, uint64_t catalog_uuid_capacity,
                                                 char* target, uint64_t target_capacity, char* rewrite,
                                                 uint64_t rewrite_capacity, char* error, uint64_t error_capacity) {
    auto clear_outputs = [&] {
        if (action) *action = 0;
        ClearFirst(catalog_uuid, catalog_uuid_capacity);
        ClearFirst(target, target_capacity);
        ClearFirst(rewrite, rewrite_capacity);
    };
    // Runs before the arguments are checked, so a rejected call leaves no stale results in the
    // buffers that are usable. It tolerates null pointers for that reason.
    clear_outputs();
    ClearFirst(error, error_capacity);
    if (!Usable(error, error_capacity) || !session_id || !request1 || !request2 || !action ||
        !Usable(catalog_uuid, catalog_uuid_capacity) || !Usable(target, target_capacity) ||
        !Usable(rewrite, rewrite_capacity)) {
        WriteText(error, error_capacity, "Catalog planner received invalid buffers");
        return -1;
    }
    // Comes before the slot check: a server's own session is answered "not governed" even with no
    // planner set, where the check below would give -1.
    if (duckdb::server_sessions.load(std::memory_order_acquire) && !GetMurreSessionCtx(session_id).found) {
        return duckdb::kNotGoverned;
    }
    auto planner = duckdb::planner_slot.load(std::memory_order_acquire);
    if (!planner) {
        WriteText(error, error_capacity, "Catalog planner is not registered");
        return -1;
    }
    try {
        auto ctx = GetMurreSessionCtx(session_id);
        // Reached while server sessions are not admitted, or when the session was closed after the
        // lookup above.
        if (!ctx.found) {
            WriteText(error, error_capacity, "Murre session capability bundle is missing");
            return -1;
        }
        auto status =
            planner(ctx.capability_bundle.c_str(), request1, request2, action, catalog_uuid, catalog_uuid_capacity,
                    target, target_capacity, rewrite, rewrite_capacity, error, error_capacity);
        if (status == 0 || status == 1) return status;
        // The delegate may have written part of its results before it failed; they must not reach
        // the caller beside a failure status.
        clear_outputs();
        // The delegate's own message wins. If it left none, status -3 gives the "denied" text and
        // status 7 the "invalid status" text.
        if (error[0] == '\0') {
            WriteText(error, error_capacity,
                      status < 0 ? "Catalog planner denied operation" : "Catalog planner returned invalid status");
        }
        // Negative codes pass through, so -3 stays -3, while an unexpected positive such as 7
        // becomes -1 and cannot be mistaken for success or kNotGoverned.
        return status < -1 ? status : -1;
    } catch (...) {
        clear_outputs();
        WriteText(error, error_capacity, "Catalog planner bridge failed");
        return -1;
    }
}

extern "C" int32_t quillmarsh_murre_catalog_authorize(const char* session_id, uint32_t operation,
                                                      const char* catalog_id, const char* request,
                                                      int32_t* storage_owner, char* error, uint64_t error_capacity) {
    // Reset before the checks, so that even a call with bad arguments leaves no old owner value
    // behind.
    if (storage_owner) *storage_owner = 0;
    if (!storage_owner || !session_id || !catalog_id || !request || !Usable(error, error_capacity)) {
        WriteText(error, error_capacity, "Catalog authorizer received invalid buffers");
        return -1;
    }
    error[0] = '\0';
    // Same order as in the planner callback: sessions of the server are answered before the slot
    // is looked at.
    if (duckdb::server_sessions.load(std::memory_order_acquire) && !GetMurreSessionCtx(session_id).found) {
        return duckdb::kNotGoverned;
    }
    auto authorizer = duckdb::authorizer_slot.load(std::memory_order_acquire);
    if (!authorizer) {
        WriteText(error, error_capacity, "Catalog authorizer is not registered");
        return -1;
    }
    try {
        auto ctx = GetMurreSessionCtx(session_id);
        if (!ctx.found) {
            WriteText(error, error_capacity, "Murre session capability bundle is missing");
            return -1;
        }
        auto status = authorizer(ctx.capability_bundle.c_str(), operation, catalog_id, request, storage_owner, error,
                                 error_capacity);
        // Only status 0 may carry an owner value. The status itself is returned unchanged, and no
        // default text is added when the delegate left the error empty.
        if (status != 0) *storage_owner = 0;
        return status;
    } catch (...) {
        *storage_owner = 0;
        WriteText(error, error_capacity, "Catalog authorizer bridge failed");
        return -1;
    }
}

// Applies to the whole process and stays set until ResetMurreServerSessionsForTesting. Sessions
// that have a bundle still go to the delegates.
extern "C" void quillmarsh_murre_admit_server_sessions() {
    duckdb::server_sessions.store(true, std::memory_order_release);
}

extern "C" void quillmarsh_murre_catalog_session_close(const char* session_id) {
    // An id that is not in the map is no error either: erase then removes nothing. There is no
    // status to return, so exceptions are swallowed rather than let out of a C function.
    if (!session_id) return;
    try {
        auto& bundles = duckdb::SessionBundles();
        std::lock_guard<std::mutex> lock(bundles.mutex);
        bundles.by_session.erase(session_id);
    } catch (...) {
    }
}

extern "C" int32_t quillmarsh_murre_catalog_post_execute(const char* session_id, const char* value1, const char* value2,
                                                         char* error, uint64_t error_capacity) {
    // value1 is left out of this check and handed on as it is, so a delegate has to accept null
    // there.
    if (!session_id || !value2 || !Usable(error, error_capacity)) {
        WriteText(error, error_capacity, "Post-execute hook received invalid buffers");
        return -1;
    }
    auto hook = duckdb::post_execute_slot.load(std::memory_order_acquire);
    // An empty slot means there is nothing to run, which counts as success here, while the plan
    // and authorize callbacks return -1. The session is not looked up in that case.
    if (!hook) return 0;
    try {
        auto ctx = GetMurreSessionCtx(session_id);
        if (!ctx.found) {
            WriteText(error, error_capacity, "Murre session capability bundle is missing");
            return -1;
        }
        // Status and error text are the delegate's own and pass through unchanged.
        return hook(ctx.capability_bundle.c_str(), value1, value2, error, error_capacity);
    } catch (...) {
        WriteText(error, error_capacity, "Post-execute bridge failed");
        return -1;
    }
}
