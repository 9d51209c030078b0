/*
 * Decides what a confined connection may do and throws PermissionException where it may not.
 * Confinement is read from the connection's ClientData on each check, while read-only scopes,
 * expression rules and the restored mark live in its registered state under the keys defined here.
 * Functions are checked twice over, one by one in VerifyFunction and again over the whole plan in
 * VerifyPlan, which also checks new names and tags entries made on a remote session. The scope
 * classes change that shared state in their constructors and undo it in their destructors, so they
 * must end in the reverse order of their creation.
 */
#include "engine/confinement/connection_confinement.hpp"

#include "duckdb/catalog/standard_entry.hpp"
#include "duckdb/function/built_in_functions.hpp"
#include "duckdb/function/pragma_function.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/tenant/function_confinement.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "duckdb/parser/parsed_data/create_info.hpp"
#include "duckdb/planner/operator/logical_copy_database.hpp"
#include "duckdb/planner/operator/logical_create.hpp"
#include "duckdb/planner/operator/logical_create_table.hpp"
#include "engine/confinement/built_in_names.hpp"
#include "engine/confinement/plan_functions.hpp"
#include "engine/confinement/resource_shares.hpp"

namespace duckdb {
namespace {

// Both flags can be set at once, and then each confinement is checked on its own, so only what
// both allow gets through.
struct Kinds {
    bool tenant = false;
    bool remote = false;
    bool Any() const { return tenant || remote; }
};

Kinds KindsOf(ClientContext& context) {
    Kinds kinds;
    // A suspended connection, or one without client data, reports neither kind, so callers that
    // ask through here treat it as unconfined.
    if (!context.client_data || context.client_data->confinement_suspensions > 0) return kinds;
    kinds.tenant = context.client_data->tenant.IsActive();
    kinds.remote = context.client_data->confinement == ConnectionConfinement::REMOTE_SESSION;
    return kinds;
}

bool IsFunctionEntry(CatalogType type) {
    switch (type) {
        case CatalogType::SCALAR_FUNCTION_ENTRY:
        case CatalogType::AGGREGATE_FUNCTION_ENTRY:
        case CatalogType::TABLE_FUNCTION_ENTRY:
        case CatalogType::PRAGMA_FUNCTION_ENTRY:
        case CatalogType::MACRO_ENTRY:
        case CatalogType::TABLE_MACRO_ENTRY:
            return true;
        default:
            return false;
    }
}

// The function `name` (lower case) under every confinement of the connection.
void VerifyName(const Kinds& kinds, const std::string& name) {
    auto use = ClassifyFunction(name);
    // A name without a class leaves `use` empty and is refused, just like one whose class is not
    // allowed. The tenant test runs first, so a connection of both kinds gets the tenant wording
    // when both refuse.
    if (kinds.tenant && !(use && ConfinementAllows(Confinement::TENANT, *use))) {
        throw PermissionException(FunctionRefusal(Confinement::TENANT, name));
    }
    if (kinds.remote && !(use && ConfinementAllows(Confinement::REMOTE_SESSION, *use))) {
        throw PermissionException(FunctionRefusal(Confinement::REMOTE_SESSION, name));
    }
}

// The scope SET gives a setting when the statement names none, as DuckDB decides it.
SetScope EffectiveScope(ClientContext& context, const std::string& name, SetScope scope) {
    if (scope != SetScope::AUTOMATIC) return scope;
    if (auto option = DBConfig::GetOptionByName(name)) {
        // The order matters for an option that can be set both ways: it resolves to SESSION,
        // because the local setter is looked at first.
        if (option->set_local) return SetScope::SESSION;
        if (option->set_global) return SetScope::GLOBAL;
        return option->default_scope;
    }
    auto& parameters = DBConfig::GetConfig(context).extension_parameters;
    auto entry = parameters.find(name);
    return entry == parameters.end() ? SetScope::SESSION : entry->second.default_scope;
}

// The setting's own name, as the engine resolves what was written: built-in options by their
// name or alias, extension settings without regard to case.
std::string CanonicalSettingName(const std::string& name) {
    auto option = DBConfig::GetOptionByName(name);
    return StringUtil::Lower(option ? std::string(option->name) : name);
}

// Compares text only: no host name is resolved and no pattern is expanded. Case and spaces are
// ignored, so host "Db" with port 5432 becomes "db:5432" and matches a listed "DB : 5432". A null
// or non-list setting, and a null element, match nothing.
bool EndpointListed(const Value& listed, const std::string& host, uint16_t port) {
    if (listed.IsNull() || listed.type().id() != LogicalTypeId::LIST) return false;
    auto wanted = StringUtil::Lower(host) + ":" + std::to_string(port);
    // An address in brackets is written with them, as a URL would.
    if (host.find(':') != std::string::npos) wanted = "[" + StringUtil::Lower(host) + "]:" + std::to_string(port);
    for (auto& entry : ListValue::GetChildren(listed)) {
        if (!entry.IsNull() && StringUtil::Lower(StringUtil::Replace(entry.ToString(), " ", "")) == wanted) return true;
    }
    return false;
}

[[noreturn]] void RefuseOutgoing(Confinement kind, const std::string& what, const std::string& host, uint16_t port) {
    if (kind == Confinement::REMOTE_SESSION) {
        throw PermissionException("%s: outgoing connections are not allowed on a remote Murre session", what);
    }
    throw PermissionException(
        "%s: tenant connections may connect only to the endpoints the host lists in %s, and %s:%d is not one", what,
        kTenantEndpointsSetting, host, port);
}

// Reads the list through the database instance, as there may be no client context. A setting that
// cannot be read refuses the connection just as an unlisted endpoint does.
void VerifyTenantEndpoint(DatabaseInstance& db, const std::string& what, const std::string& host, uint16_t port) {
    Value listed;
    if (!db.TryGetCurrentSetting(kTenantEndpointsSetting, listed) || !EndpointListed(listed, host, port)) {
        RefuseOutgoing(Confinement::TENANT, what, host, port);
    }
}

// The read-only query scopes open on a connection, and the first refusal under them.
struct ReadOnlyQueryState : ClientContextState {
    // Counts nested scopes. The state stays registered after the last one closes, so its presence
    // alone does not mean a read-only query is running; VerifyPlan tests for zero.
    idx_t scopes = 0;
    std::string refusal;
};

const std::string kReadOnlyQueryState = "quillmarsh_read_only_query";

// The expression rules in force on a connection, innermost last.
struct ExpressionRuleState : ClientContextState {
    // Used as a stack of rule and subject: ExpressionRuleScope pushes on construction and pops the
    // last element on destruction.
    std::vector<std::pair<ExpressionRule, std::string>> rules;
};

const std::string kExpressionRuleState = "quillmarsh_expression_rules";

constexpr std::string_view kSequenceFunctions[] = {"nextval", "currval"};

// Expects `name` in lower case, since the sequence names are compared exactly. A function without
// a class equals no FunctionClass, so a built-in of that sort fails the class tests.
bool RuleAllows(ExpressionRule rule, CatalogEntry& entry, const std::string& name) {
    switch (rule) {
        case ExpressionRule::STORED: {
            // A user's macro is checked as its body binds.
            if (!entry.internal) return true;
            auto use = ClassifyFunction(name);
            if (use == FunctionClass::PURE) return true;
            return std::find(std::begin(kSequenceFunctions), std::end(kSequenceFunctions), name) !=
                   std::end(kSequenceFunctions);
        }
        case ExpressionRule::REPLICA_STABLE:
            // A user's macro need not exist, or be the same, on another node.
            return entry.internal && IsReplicaStableFunction(name);
        // Unlike STORED, this turns down user macros and also nextval and currval, unless they are
        // classed as pure.
        case ExpressionRule::MIRRORED:
            return entry.internal && ClassifyFunction(name) == FunctionClass::PURE;
        case ExpressionRule::FOREIGN_QUERY: {
            if (!entry.internal) return true;
            auto use = ClassifyFunction(name);
            if (use == FunctionClass::PURE || use == FunctionClass::READS_FILES || use == FunctionClass::RUNS_SQL) {
                return true;
            }
            return std::find(std::begin(kSequenceFunctions), std::end(kSequenceFunctions), name) !=
                   std::end(kSequenceFunctions);
        }
    }
    // Reached only for a value outside the enumerators, which is refused.
    return false;
}

void VerifyExpressionRules(ClientContext& context, CatalogEntry& entry) {
    if (!context.client_data || context.client_data->confinement_suspensions > 0) return;
    auto state = context.registered_state->Get<ExpressionRuleState>(kExpressionRuleState);
    if (!state) return;
    auto name = StringUtil::Lower(entry.name);
    // Every rule in force must pass. The walk starts at the innermost, so when several refuse, the
    // message names the subject of the closest scope.
    for (auto it = state->rules.rbegin(); it != state->rules.rend(); ++it) {
        if (!RuleAllows(it->first, entry, name)) {
            throw PermissionException("%s is not allowed in %s", name, it->second);
        }
    }
}

// The tag an entry made on a remote session carries; the engine keeps tags with the entry.
const std::string kMadeOnTag = "quillmarsh.made_on";

constexpr const char* kMadeOnRemoteSession = "remote_session";

void MarkMadeOnRemoteSession(CreateInfo& info) {
    info.tags.insert(kMadeOnTag, kMadeOnRemoteSession);
}

// Tags the entries before they are created, so the mark is stored with them. It walks the children
// as well, since the creating operator need not be the root of the plan.
void MarkRemoteSessionEntries(LogicalOperator& plan) {
    switch (plan.type) {
        case LogicalOperatorType::LOGICAL_CREATE_MACRO:
        case LogicalOperatorType::LOGICAL_CREATE_VIEW:
            MarkMadeOnRemoteSession(*plan.Cast<LogicalCreate>().info);
            break;
        case LogicalOperatorType::LOGICAL_CREATE_TABLE:
            MarkMadeOnRemoteSession(plan.Cast<LogicalCreateTable>().info->Base());
            break;
        case LogicalOperatorType::LOGICAL_COPY_DATABASE:
            for (auto& entry : plan.Cast<LogicalCopyDatabase>().info->entries) MarkMadeOnRemoteSession(*entry);
            break;
        default:
            break;
    }
    for (auto& child : plan.children) MarkRemoteSessionEntries(*child);
}

// An export carries the mark as a PRAGMA before the entry's CREATE: what IMPORT DATABASE
// restores keeps the rules it was made under, whoever imports it.
const std::string kRestoredMarkState = "quillmarsh_restored_made_on";

struct RestoredMarkState : ClientContextState {
    bool pending = false;
};

void PragmaMadeOn(ClientContext& context, const FunctionParameters& parameters) {
    auto value = parameters.values[0];
    // The comparison is exact and case-sensitive, against the same constant that ExportPrelude
    // writes, so an exported line is accepted on import.
    if (value.IsNull() || value.ToString() != kMadeOnRemoteSession) {
        throw InvalidInputException("PRAGMA quillmarsh_made_on takes '%s'", kMadeOnRemoteSession);
    }
    context.registered_state->GetOrCreate<RestoredMarkState>(kRestoredMarkState)->pending = true;
}

// Whether the statement being planned follows that PRAGMA; the mark is spent either way.
bool TakeRestoredMark(ClientContext& context) {
    // While confinement is suspended the mark is left pending, so a statement planned in that time
    // does not use it up.
    if (!context.client_data || context.client_data->confinement_suspensions > 0) return false;
    auto state = context.registered_state->Get<RestoredMarkState>(kRestoredMarkState);
    if (!state || !state->pending) return false;
    state->pending = false;
    return true;
}

// A schema stands for itself, and an entry that lives in a schema gives that schema's name. Other
// entries give an empty string.
std::string SchemaOf(CatalogEntry& entry) {
    if (entry.type == CatalogType::SCHEMA_ENTRY) return entry.name;
    if (auto standard = dynamic_cast<StandardEntry*>(&entry)) return standard->schema.name;
    return std::string();
}

}  // namespace

// Lasts until something sets the field again, unlike RemoteSessionBinding, which puts the earlier
// value back.
void ConfineRemoteSession(ClientContext& context) {
    ClientData::Get(context).confinement = ConnectionConfinement::REMOTE_SESSION;
}

bool MadeOnRemoteSession(const CatalogEntry& entry) {
    // Only the tag's presence counts, not its value.
    return entry.tags.contains(kMadeOnTag);
}

bool IsRemoteSession(ClientContext& context) {
    return KindsOf(context).remote;
}

bool IsConfined(ClientContext& context) {
    return KindsOf(context).Any();
}

std::string FunctionRefusal(Confinement kind, const std::string& name) {
    switch (kind) {
        case Confinement::TENANT:
            return name + " is not allowed for tenant connections";
        case Confinement::REMOTE_SESSION:
            return name + " is not allowed on a remote Murre session";
        case Confinement::READ_ONLY_QUERY:
            break;
    }
    return "Function not allowed in this query: " + name + ".";
}

SettingVerdict ConfinedSettingVerdict(ClientContext& context, Confinement kind, const std::string& name,
                                      SetScope scope) {
    // The class is looked up by canonical name, so an alias gets the verdict of the option it
    // stands for. It is judged before the scope: a setting of a refused class gives REFUSED even
    // at GLOBAL, and REFUSED_GLOBAL means that only the scope was wrong. An allowed setting
    // written without a scope still gets REFUSED_GLOBAL if it can only be set globally.
    auto use = ClassifySetting(CanonicalSettingName(name));
    if (!use || !ConfinementAllows(kind, *use)) return SettingVerdict::REFUSED;
    if (EffectiveScope(context, name, scope) == SetScope::GLOBAL) return SettingVerdict::REFUSED_GLOBAL;
    return SettingVerdict::ALLOWED;
}

void VerifyOutgoingConnection(ClientContext& context, const std::string& what, const std::string& host, uint16_t port) {
    auto kinds = KindsOf(context);
    // The remote rule comes first and does not consult the list, so a remote session that is also
    // a tenant is refused even for a listed endpoint.
    if (kinds.remote) RefuseOutgoing(Confinement::REMOTE_SESSION, what, host, port);
    if (kinds.tenant) VerifyTenantEndpoint(*context.db, what, host, port);
}

void VerifyOutgoingConnection(DatabaseInstance& db, const std::string& what, const std::string& host, uint16_t port) {
    // Only the tenant rule applies here, and with no current tenant the call returns without a
    // check.
    if (ActiveTenantRegistry::GetCurrentTenant(db)) VerifyTenantEndpoint(db, what, host, port);
}

void RegisterConfinementPragmas(BuiltinFunctions& set) {
    set.AddFunction(PragmaFunction::PragmaCall("quillmarsh_made_on", PragmaMadeOn, {LogicalType::VARCHAR}));
}

string FunctionConfinement::ExportPrelude(const CatalogEntry& entry) {
    if (!MadeOnRemoteSession(entry)) return string();
    return StringUtil::Format("PRAGMA quillmarsh_made_on('%s');\n", kMadeOnRemoteSession);
}

void RegisterConfinementSettings(DBConfig& config) {
    // With the empty list as default, no endpoint matches until the host sets one. GLOBAL is the
    // default scope, so a SET without a scope changes the value for the instance.
    config.AddExtensionOption(
        kTenantEndpointsSetting, "Endpoints (host:port) that tenant connections may connect to; none by default",
        LogicalType::LIST(LogicalType::VARCHAR), Value::LIST(LogicalType::VARCHAR, {}), nullptr, SetScope::GLOBAL);
    RegisterConfinedShareSettings(config);
}

void FunctionConfinement::VerifyFunction(ClientContext& context, CatalogEntry& entry) {
    if (!IsFunctionEntry(entry.type)) return;
    // Runs before the test for confinement because expression rules also bind connections that are
    // neither tenant nor remote, such as one that uses a tenant's view.
    VerifyExpressionRules(context, entry);
    auto kinds = KindsOf(context);
    // A macro a user created is no function of the engine: its body binds, and is checked, in turn.
    if (!kinds.Any() || !entry.internal) return;
    VerifyName(kinds, StringUtil::Lower(entry.name));
}

void FunctionConfinement::VerifyPlan(ClientContext& context, LogicalOperator& plan) {
    // Must come before the early return below: an unconfined connection may be running the import,
    // and its entries need the mark as well.
    if (TakeRestoredMark(context)) MarkRemoteSessionEntries(plan);
    auto kinds = KindsOf(context);
    shared_ptr<ReadOnlyQueryState> read_only;
    if (context.client_data && context.client_data->confinement_suspensions == 0) {
        read_only = context.registered_state->Get<ReadOnlyQueryState>(kReadOnlyQueryState);
        // A state left over from closed scopes is dropped here, so it neither restricts this plan
        // nor keeps the function walk running.
        if (read_only && read_only->scopes == 0) read_only = nullptr;
    }
    if (!kinds.Any() && !read_only) return;
    for (auto [confined, kind] :
         {std::pair{kinds.tenant, Confinement::TENANT}, std::pair{kinds.remote, Confinement::REMOTE_SESSION}}) {
        if (!confined) continue;
        // New names are checked once for each kind that applies, so the refusal is worded for that
        // kind, and before any entry is tagged for this session.
        auto refusal = BuiltInNameRefusal(context, kind, plan);
        if (!refusal.empty()) throw PermissionException(refusal);
    }
    if (kinds.remote) MarkRemoteSessionEntries(plan);
    ForEachPlanFunction(plan, [&](const std::string& name) {
        // The connection's own confinement is applied first and the read-only rule on top of it,
        // so a function must pass both.
        VerifyName(kinds, name);
        if (read_only) {
            auto use = ClassifyFunction(name);
            if (use && ConfinementAllows(Confinement::READ_ONLY_QUERY, *use)) return;
            // The text is stored before the throw so that the scope's owner can read it through
            // refusal() after catching the exception.
            read_only->refusal = FunctionRefusal(Confinement::READ_ONLY_QUERY, name);
            throw PermissionException(read_only->refusal);
        }
    });
}

ReadOnlyQueryScope::ReadOnlyQueryScope(ClientContext& context) : context_(context) {
    auto state = context.registered_state->GetOrCreate<ReadOnlyQueryState>(kReadOnlyQueryState);
    // Only the outermost scope clears the old refusal: it sees a count of 0 and raises it to 1,
    // while a nested one sees 1 and leaves the text alone.
    if (state->scopes++ == 0) state->refusal.clear();
    state_ = state;
}

ReadOnlyQueryScope::~ReadOnlyQueryScope() {
    auto& state = static_cast<ReadOnlyQueryState&>(*state_);
    --state.scopes;
}

const std::string& ReadOnlyQueryScope::refusal() const {
    // The cast holds because the constructor stores only a ReadOnlyQueryState in `state_`. The
    // reference points into that shared state, so its text can change when another plan is refused
    // or a new outermost scope opens.
    return static_cast<ReadOnlyQueryState&>(*state_).refusal;
}

ExpressionRuleScope::ExpressionRuleScope(ClientContext& context, ExpressionRule rule, std::string subject)
    : context_(context) {
    auto state = context.registered_state->GetOrCreate<ExpressionRuleState>(kExpressionRuleState);
    state->rules.emplace_back(rule, std::move(subject));
    state_ = state;
}

ExpressionRuleScope::~ExpressionRuleScope() {
    // Removes the last rule without checking that it is this scope's own, so scopes on one
    // connection must be strictly nested.
    static_cast<ExpressionRuleState&>(*state_).rules.pop_back();
}

RemoteSessionBinding::RemoteSessionBinding(ClientContext& context)
    : context_(context), saved_(ClientData::Get(context).confinement) {
    ClientData::Get(context).confinement = ConnectionConfinement::REMOTE_SESSION;
}

RemoteSessionBinding::~RemoteSessionBinding() {
    ClientData::Get(context_).confinement = saved_;
}

// A counter rather than a flag, so nested suspensions work: two raise it to 2, and ending the
// inner one leaves 1, still suspended. While it is above zero, function, expression and read-only
// checks are skipped for the connection.
FunctionConfinementSuspension::FunctionConfinementSuspension(ClientContext& context_p) : context(context_p) {
    ++ClientData::Get(context).confinement_suspensions;
}

FunctionConfinementSuspension::~FunctionConfinementSuspension() {
    --ClientData::Get(context).confinement_suspensions;
}

// Both ends of the dependency must be visible, since a row names the two of them. For a tenant
// each schema must carry the tenant's prefix, and for any connection it must also lie in the
// catalog access scope. Suspension is not consulted here, and without client data everything is
// listed.
bool FunctionConfinement::ListDependency(ClientContext& context, CatalogEntry& object, CatalogEntry& dependent) {
    if (!context.client_data) return true;
    auto& tenant = context.client_data->tenant;
    for (auto* entry : {&object, &dependent}) {
        auto schema = SchemaOf(*entry);
        if (tenant.IsActive() && !tenant.HasTenantPrefix(schema)) return false;
        if (!SchemaInCatalogAccessScope(context, schema)) return false;
    }
    return true;
}

}  // namespace duckdb
