#pragma once
// Which confinement a connection runs under, and what it may therefore do: the functions and
// settings of the classes its kind allows (engine/confinement/function_classes.hpp), and the
// hosts it may connect to. A tenant connects only to the endpoints the host lists in
// "quillmarsh.tenant_endpoints" (none by default); a remote Murre session connects nowhere.
#include <cstdint>
#include <string>

#include "duckdb/common/enums/set_scope.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/tenant/function_confinement.hpp"
#include "engine/confinement/function_classes.hpp"

namespace duckdb {

class BuiltinFunctions;

// The host's list of "host:port" endpoints tenant connections may reach.
constexpr const char* kTenantEndpointsSetting = "quillmarsh.tenant_endpoints";

// The connection will run a remote Murre session's statements.
void ConfineRemoteSession(ClientContext& context);
// Whether a remote session made `entry` (a view, macro or table): what it stores is bound under a
// remote session's rules by whoever binds it later.
bool MadeOnRemoteSession(const CatalogEntry& entry);
bool IsRemoteSession(ClientContext& context);
// A tenant connection or a remote session.
bool IsConfined(ClientContext& context);

// The refusal of `name` (a function, macro or pragma) to a confined kind of connection.
std::string FunctionRefusal(Confinement kind, const std::string& name);

enum class SettingVerdict : uint8_t { ALLOWED, REFUSED, REFUSED_GLOBAL };
// Whether a connection of `kind` may change the setting `name` (as written) with SET or RESET at
// `scope`: only settings of the classes its kind allows, and only for itself.
SettingVerdict ConfinedSettingVerdict(ClientContext& context, Confinement kind, const std::string& name,
                                      SetScope scope);

// Refuses an outgoing connection to `host` (a name or an address) and `port` that the
// connection's confinement does not allow. `what` names the caller in the refusal.
void VerifyOutgoingConnection(ClientContext& context, const std::string& what, const std::string& host, uint16_t port);
// As above for code that runs without a client context: the tenant the calling thread runs, if any.
void VerifyOutgoingConnection(DatabaseInstance& db, const std::string& what, const std::string& host, uint16_t port);

// While one lives, the plans the connection prepares may call only the functions a read-only
// query may: preparing one that calls another fails, and `refusal()` says which function.
class ReadOnlyQueryScope {
   public:
    explicit ReadOnlyQueryScope(ClientContext& context);
    ~ReadOnlyQueryScope();
    ReadOnlyQueryScope(const ReadOnlyQueryScope&) = delete;
    ReadOnlyQueryScope& operator=(const ReadOnlyQueryScope&) = delete;
    // The refusal of the first function refused since the scope began, or empty.
    const std::string& refusal() const;

   private:
    ClientContext& context_;
    shared_ptr<ClientContextState> state_;
};

// What an expression that is stored now and bound later, or bound again elsewhere, may call
// beyond what the binding connection's confinement allows.
enum class ExpressionRule : uint8_t {
    // A tenant's DEFAULT, CHECK or generated column, or one a remote session creates: pure
    // functions and sequences, nothing that reads the state of whichever connection binds it.
    STORED,
    // A replicated DEFAULT or CHECK: only functions that give the same value on every node.
    REPLICA_STABLE,
    // An expression another database stored, bound where it is mirrored: built-in pure functions
    // only, since the macros, sequences and settings its names would reach are the binder's.
    MIRRORED,
    // A tenant's view or macro that another connection uses: what it reads is fixed as it binds
    // in the tenant's context (pure functions, its sequences, its files, SQL it hands on), and
    // nothing reads the state of the connection that runs it: its settings, variables, query,
    // secrets, catalog or profiler, nor connects out with its rights.
    FOREIGN_QUERY,
};

// While one lives, every function the connection binds must pass `rule` (with every enclosing
// scope's); a refusal says the function "is not allowed in" `subject`.
class ExpressionRuleScope {
   public:
    ExpressionRuleScope(ClientContext& context, ExpressionRule rule, std::string subject);
    ~ExpressionRuleScope();
    ExpressionRuleScope(const ExpressionRuleScope&) = delete;
    ExpressionRuleScope& operator=(const ExpressionRuleScope&) = delete;

   private:
    ClientContext& context_;
    shared_ptr<ClientContextState> state_;
};

// While one lives, the connection binds as a remote Murre session does.
class RemoteSessionBinding {
   public:
    explicit RemoteSessionBinding(ClientContext& context);
    ~RemoteSessionBinding();
    RemoteSessionBinding(const RemoteSessionBinding&) = delete;
    RemoteSessionBinding& operator=(const RemoteSessionBinding&) = delete;

   private:
    ClientContext& context_;
    ConnectionConfinement saved_;
};

// Registers the host's endpoint setting.
void RegisterConfinementSettings(DBConfig& config);
// Registers PRAGMA quillmarsh_made_on('remote_session'), which an export writes before the CREATE
// of an entry a remote session made: the next statement's entries carry that mark again.
void RegisterConfinementPragmas(BuiltinFunctions& set);

}  // namespace duckdb
