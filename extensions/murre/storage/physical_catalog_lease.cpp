/*
 * Binds connections to a leased physical catalog by setting their access scope and search path
 * together, and makes statements prepared under an earlier binding bind again. Lease methods check
 * that registry and state are present and mostly forward to the registry; destroying the lease
 * gives its reader slot back. The user and unscoped binds verify the attachment first, then clear
 * the remembered statements, and only then change the scope and path.
 */
#include "extensions/murre/storage/physical_catalog_lease.hpp"

#include <list>
#include <mutex>
#include <unordered_map>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/uuid.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/prepared_statement_data.hpp"
#include "duckdb/main/tenant/catalog_access_scope.hpp"
#include "extensions/murre/storage/user_execution_target.hpp"
#include "extensions/murre/wire/catalog_scope_identity.hpp"

namespace duckdb {

namespace {

constexpr const char* kScopeGenerationKey = "murre_physical_catalog_scope_generation";

// Remembers which statements of a connection were prepared under its current binding. A statement
// the state has not seen (prepared before the binding, or forgotten) is always bound again.
class PhysicalCatalogScopeGeneration : public ClientContextState {
   public:
    // Every statement seen so far was bound under an older scope.
    void Advance() {
        // The map holds iterators into the list, so both are emptied under the same lock.
        std::lock_guard<std::mutex> guard(lock_);
        current_.clear();
        order_.clear();
    }

    // Tells DuckDB that the hooks below may answer with a rebind request.
    bool CanRequestRebind() override { return true; }

    RebindQueryInfo OnFinalizePrepare(ClientContext&, PreparedStatementData& prepared,
                                      PreparedStatementMode mode) override {
        // Only statements prepared to be run later are remembered; other modes leave the record
        // untouched.
        if (mode != PreparedStatementMode::PREPARE_ONLY) return RebindQueryInfo::DO_NOT_REBIND;
        std::lock_guard<std::mutex> guard(lock_);
        // Touching first puts this statement at the front, so the trimming below cannot drop it:
        // the 4097th entry pushes out the one at the back.
        Touch(&prepared);
        // Entries of freed statements are never looked up again; the least recently run go first,
        // so a statement kept and run again keeps its entry.
        while (current_.size() > kMaxRemembered) {
            current_.erase(order_.back());
            order_.pop_back();
        }
        return RebindQueryInfo::DO_NOT_REBIND;
    }

    RebindQueryInfo OnExecutePrepared(ClientContext&, PreparedStatementCallbackInfo& info, RebindQueryInfo) override {
        return Decide(info.prepared_statement);
    }

    RebindQueryInfo OnRebindPreparedStatement(ClientContext&, BindPreparedStatementCallbackInfo& info,
                                              RebindQueryInfo) override {
        return Decide(info.prepared_statement);
    }

   private:
    static constexpr size_t kMaxRemembered = 4096;
    using Order = std::list<const PreparedStatementData*>;

    // Under lock_.
    void Touch(const PreparedStatementData* prepared) {
        auto found = current_.find(prepared);
        if (found != current_.end()) {
            // Splicing relinks the node without invalidating its iterator, so the one stored in
            // the map stays correct.
            order_.splice(order_.begin(), order_, found->second);
            return;
        }
        order_.push_front(prepared);
        current_.emplace(prepared, order_.begin());
    }

    // Membership means "prepared since the last Advance". An unknown statement is not added here,
    // so it keeps asking for a rebind until a prepare records it. Pointers serve as keys only and
    // are not dereferenced.
    RebindQueryInfo Decide(PreparedStatementData& prepared) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!current_.count(&prepared)) return RebindQueryInfo::ATTEMPT_TO_REBIND;
        Touch(&prepared);
        return RebindQueryInfo::DO_NOT_REBIND;
    }

    std::mutex lock_;
    // Most recently prepared or run first.
    Order order_;
    std::unordered_map<const PreparedStatementData*, Order::iterator> current_;
};

// The round trip accepts just the spelling that DuckDB itself prints, so uppercase digits fail
// even though they parse. The text goes into the schema prefix as given, where a second spelling
// of one UUID would make a different prefix.
bool PhysicalCanonicalCatalogUuid(const std::string& text) {
    if (text.size() != 36) return false;
    hugeint_t parsed;
    if (!UUID::FromString(text, parsed, true)) return false;
    return UUID::ToString(parsed) == text;
}

}  // namespace

std::string MurrePhysicalCatalogScopeMainSchema(const std::string& catalog_uuid, const std::string& tenant) {
    return MurrePhysicalSchemaPrefix(catalog_uuid, tenant) + "main";
}

// The first call on a connection creates the state empty; later calls clear it. Either way,
// statements prepared earlier are unknown afterwards and bind again.
void MurreInstallCatalogScopeGeneration(Connection& connection) {
    auto& states = *connection.context->registered_state;
    states.GetOrCreate<PhysicalCatalogScopeGeneration>(kScopeGenerationKey)->Advance();
}

MurrePhysicalCatalogReadLease::MurrePhysicalCatalogReadLease(std::shared_ptr<MurrePhysicalCatalogRegistry> registry,
                                                             std::shared_ptr<MurrePhysicalCatalogState> state,
                                                             std::size_t reader_stripe)
    : registry_(std::move(registry)), state_(std::move(state)), reader_stripe_(reader_stripe) {}

MurrePhysicalCatalogReadLease::~MurrePhysicalCatalogReadLease() {
    // The stripe must be the one the lease was built with, so that the release matches its reader.
    // A lease lacking registry or state releases nothing.
    if (registry_ && state_) registry_->ReleaseReader(*state_, reader_stripe_);
}

void MurrePhysicalCatalogReadLease::RequireOwner() const {
    if (!registry_ || !state_) throw IOException("physical catalog read lease has no registry owner");
}

void MurrePhysicalCatalogReadLease::BindInternalConnection(Connection& connection) const {
    RequireOwner();
    registry_->BindInternalConnection(connection, state_->Binding());
}

void MurrePhysicalCatalogReadLease::BindUserConnection(Connection& connection, const std::string& catalog_uuid,
                                                       std::uint32_t storage_owner_tenant) const {
    RequireOwner();
    registry_->BindUserConnection(connection, *this, catalog_uuid, storage_owner_tenant);
}

// Unlike the other binds, this one goes to a free function with the connection's own database
// instance, and hands back the attached database it returns.
duckdb::shared_ptr<AttachedDatabase> MurrePhysicalCatalogReadLease::BindUserExecutionConnection(
    Connection& connection, const std::string& catalog_uuid, std::uint32_t storage_owner_tenant,
    CatalogOperationKind kind, const std::string& execution_alias) const {
    RequireOwner();
    return MurreBindUserExecutionTarget(*connection.context->db, connection, static_cast<std::uint32_t>(kind),
                                        catalog_uuid, storage_owner_tenant, state_ ? state_->alias : std::string(),
                                        execution_alias);
}

void MurrePhysicalCatalogReadLease::BindUnscopedConnection(Connection& connection) const {
    RequireOwner();
    registry_->BindUnscopedConnection(connection, *this);
}

// Needs no catalog state, and reports a missing registry as false where the other binds throw.
bool MurrePhysicalCatalogReadLease::BindConnectionToDefault(Connection& connection) const {
    if (!registry_) return false;
    return registry_->BindConnectionToDefault(connection);
}

void MurrePhysicalCatalogRegistry::BindUserConnection(Connection& connection,
                                                      const MurrePhysicalCatalogReadLease& lease,
                                                      const std::string& catalog_uuid,
                                                      std::uint32_t storage_owner_tenant) const {
    // Tenant 0 is refused along with a non-canonical UUID, before anything on the connection
    // changes.
    if (!PhysicalCanonicalCatalogUuid(catalog_uuid) || storage_owner_tenant == 0) {
        throw InvalidInputException("physical user catalog binding requires catalog UUID and storage-owner tenant");
    }
    if (!lease.Registry() || !lease.State()) throw IOException("physical catalog read lease has no registry owner");
    auto& state = *lease.State();
    auto prefix = MurrePhysicalSchemaPrefix(catalog_uuid, std::to_string(storage_owner_tenant));
    auto scope = CatalogAccessScope::User(state.alias, prefix);
    // Runs ahead of the changes below, so if it throws the connection keeps its previous scope and
    // path.
    VerifyAttachment(state, false);
    // Without this, a statement planned under the old scope could run unchanged under the new one.
    MurreInstallCatalogScopeGeneration(connection);
    ClientConfig::GetConfig(*connection.context).catalog_access_scope = std::move(scope);
    // The path must name a schema under the same prefix as the scope, so that unqualified names
    // resolve inside it. For tenant 7 both are built from the UUID and "7", with "main" appended
    // here. SET_DIRECTLY stores the entry without looking the schema up.
    ClientData::Get(*connection.context)
        .catalog_search_path->Set(
            vector<CatalogSearchEntry>{CatalogSearchEntry(
                state.alias, MurrePhysicalCatalogScopeMainSchema(catalog_uuid, std::to_string(storage_owner_tenant)))},
            CatalogSetPathType::SET_DIRECTLY);
}

void MurrePhysicalCatalogRegistry::BindUnscopedConnection(Connection& connection,
                                                          const MurrePhysicalCatalogReadLease& lease) const {
    // Physical schema prefixes begin "__M_c"; this one begins "__M_u", so it matches none of them.
    static constexpr const char* kNoSchemaPrefix = "__M_unscoped__";
    if (!lease.Registry() || !lease.State()) throw IOException("physical catalog read lease has no registry owner");
    auto& state = *lease.State();
    VerifyAttachment(state, false);
    MurreInstallCatalogScopeGeneration(connection);
    // The connection still gets a user scope, but one whose prefix fits no physical schema, and
    // its path points at "__M_unscoped__main" under that same prefix.
    ClientConfig::GetConfig(*connection.context).catalog_access_scope =
        CatalogAccessScope::User(state.alias, kNoSchemaPrefix);
    ClientData::Get(*connection.context)
        .catalog_search_path->Set(
            vector<CatalogSearchEntry>{CatalogSearchEntry(state.alias, std::string(kNoSchemaPrefix) + "main")},
            CatalogSetPathType::SET_DIRECTLY);
}

// Every exception becomes false, so callers must check the result. Steps finished before a failure
// are not undone: the scope may already be reset while the path still names the old catalog.
bool MurrePhysicalCatalogRegistry::BindConnectionToDefault(Connection& connection) const noexcept {
    try {
        MurreInstallCatalogScopeGeneration(connection);
        // A default-constructed scope replaces the user scope, and the path returns to "main" in
        // the control catalog.
        ClientConfig::GetConfig(*connection.context).catalog_access_scope = CatalogAccessScope();
        ClientData::Get(*connection.context)
            .catalog_search_path->Set(vector<CatalogSearchEntry>{CatalogSearchEntry(control_catalog_, "main")},
                                      CatalogSetPathType::SET_DIRECTLY);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace duckdb
