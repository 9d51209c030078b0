/*
 * Provides the SQL table functions that start, stop and list servers, and installs them with the
 * process-wide handlers. Each bind step checks the arguments and stores them in bind data; the
 * execute step then acts on the server registry of the current database and writes a single chunk.
 * A flag in the global state makes the action run once per scan, because DuckDB calls execute
 * again until it gets an empty chunk. The install function must run before these bodies, the
 * in-process request handler and the connection source are available.
 */
#include "duckdb/common/exception.hpp"
#include "duckdb/function/table_function.hpp"
#include "extensions/murre/client/murre_loopback.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_server_bodies.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/server/murre_storage_extension.hpp"

namespace duckdb {
namespace {

constexpr const char* kInvalidListen = "Invalid listen string specified";

// Bind data shared by start and stop. Start fills the token and TLS options; stop fills
// listen_text, which serves only its status message.
struct StartStopData : public TableFunctionData {
    MurreUri listen{"murre:localhost", true};
    std::string listen_text;
    std::string token;
    MurreTlsOptions tls;
};

struct Done : public GlobalTableFunctionState {
    bool done = false;
};

unique_ptr<GlobalTableFunctionState> InitDone(ClientContext&, TableFunctionInitInput&) {
    return make_uniq<Done>();
}

// True on the first call of a scan and false afterwards. The caller then returns with the output
// chunk still empty, which tells DuckDB that the scan is over; without it, a start or stop would
// be repeated.
bool TakeTurn(TableFunctionInput& input) {
    auto& state = input.global_state->Cast<Done>();
    if (state.done) return false;
    state.done = true;
    return true;
}

bool IsLoopbackHost(const std::string& host) {
    auto lower = StringUtil::Lower(host);
    return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

// The listen argument: neither NULL nor empty.
std::string ListenText(TableFunctionBindInput& input) {
    // Reached by the overload without arguments. A NULL or blank argument is an error instead of
    // falling back to this default.
    if (input.inputs.empty()) return "murre:localhost";
    auto& value = input.inputs[0];
    if (value.IsNull()) throw InvalidInputException(kInvalidListen);
    auto text = StringValue::Get(value);
    if (MurreTrimSpace(text).empty()) throw InvalidInputException(kInvalidListen);
    return text;
}

// Gives nullptr both for a parameter left out and for one passed as NULL, so callers treat the two
// alike. The pointer refers into the bind input and must not outlive it.
const Value* Named(TableFunctionBindInput& input, const char* name) {
    auto it = input.named_parameters.find(name);
    if (it == input.named_parameters.end() || it->second.IsNull()) return nullptr;
    return &it->second;
}

unique_ptr<FunctionData> ServeBind(ClientContext& context, TableFunctionBindInput& input,
                                   vector<LogicalType>& return_types, vector<string>& names) {
    const std::string function = "murre_serve";
    auto data = make_uniq<StartStopData>();
    auto listen_text = ListenText(input);
    auto cert = Named(input, "cert_file");
    auto key = Named(input, "key_file");
    // The negations turn the pointers into booleans, so this is true when exactly one of them is
    // set. Past this point a non-null cert implies a non-null key, which the dereference of key
    // below relies on.
    if (!cert != !key) {
        throw InvalidInputException("%s: cert_file and key_file must both be set, or both unset", function);
    }
    if (cert) {
        data->tls.cert_file = StringValue::Get(*cert);
        data->tls.key_file = StringValue::Get(*key);
    }
    if (auto ca = Named(input, "client_ca_file")) data->tls.client_ca_file = StringValue::Get(*ca);
    if (auto require = Named(input, "require_client_cert")) data->tls.require_client_cert = BooleanValue::Get(*require);
    auto& tls = data->tls;
    // These narrower checks come first so that a caller who asked for client certificates learns
    // which file is missing. They also catch empty strings, which the pointer test above lets
    // through.
    if (tls.require_client_cert) {
        if (tls.cert_file.empty() || tls.key_file.empty()) {
            throw InvalidInputException("%s: require_client_cert=true requires cert_file and key_file", function);
        }
        if (tls.client_ca_file.empty()) {
            throw InvalidInputException("%s: require_client_cert=true requires client_ca_file", function);
        }
    }
    // Whatever combination was given, binding goes on only with all three files named and
    // require_client_cert true. Leaving out every TLS parameter therefore ends here too.
    if (tls.cert_file.empty() || tls.key_file.empty() || tls.client_ca_file.empty() || !tls.require_client_cert) {
        throw InvalidInputException(
            "murre_serve requires mutual TLS: set require_client_cert=true together with cert_file, key_file, and "
            "client_ca_file (plaintext and server-TLS-only listeners are not supported)");
    }
    auto allow_other = Named(input, "allow_other_hostname");
    data->listen = MurreUri(listen_text, true);
    // The test uses the host from the parsed URI, not the raw text. Leaving out
    // allow_other_hostname, or passing NULL or false, keeps the loopback limit.
    if (!(allow_other && BooleanValue::Get(*allow_other)) && !IsLoopbackHost(data->listen.host)) {
        throw InvalidInputException(
            "Only localhost is allowed as a Murre RPC hostname by default, set allow_other_hostname=true to override. "
            "We strongly recommend reverse-proxying the Murre RPC when making it publicly available.");
    }
    names = {"listen_uri", "listen_url", "auth_token"};
    return_types = {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR};
    auto token = Named(input, "token");
    // The token is settled at bind time and kept in the bind data, so the server is started with
    // the same token that the result row shows. Given and generated tokens both go through
    // ValidateToken.
    data->token = token ? StringValue::Get(*token) : MurreServerCore::GenerateRandomToken(*context.db);
    MurreServerCore::ValidateToken(data->token);
    return data;
}

void ServeExecute(ClientContext& context, TableFunctionInput& input, DataChunk& output) {
    if (!TakeTurn(input)) return;
    auto& data = input.bind_data->Cast<StartStopData>();
    MurreDeclareServerSessions();
    auto bound = MurreServerRegistry::GetState(*context.db).CreateServer(context, data.listen, data.token, data.tls);
    // The first two columns come from what CreateServer returned, not from the requested listen
    // address.
    output.SetValue(0, 0, Value(bound.CanonicalUri()));
    output.SetValue(1, 0, Value(bound.Http()));
    output.SetValue(2, 0, Value(data.token));
    output.SetCardinality(1);
}

unique_ptr<FunctionData> StopBind(ClientContext&, TableFunctionBindInput& input, vector<LogicalType>& return_types,
                                  vector<string>& names) {
    auto data = make_uniq<StartStopData>();
    // Has to precede ListenText, which would otherwise supply the default address; a stop must say
    // which server it means.
    if (input.inputs.empty()) throw InvalidInputException(kInvalidListen);
    auto text = ListenText(input);
    data->listen = MurreUri(text, true);
    // The parsed URI finds the server, while the trimmed text is kept so the status repeats the
    // address as the user wrote it.
    data->listen_text = MurreTrimSpace(text);
    names = {"status"};
    return_types = {LogicalType::VARCHAR};
    return data;
}

void StopExecute(ClientContext& context, TableFunctionInput& input, DataChunk& output) {
    if (!TakeTurn(input)) return;
    auto& data = input.bind_data->Cast<StartStopData>();
    // A missing server is no error: the result only picks the wording of the status row.
    bool stopped = MurreServerRegistry::GetState(*context.db).StopServer(data.listen);
    output.SetValue(0, 0,
                    Value(StringUtil::Format(stopped ? "Stopped listening on %s" : "No server found listening on %s",
                                             data.listen_text)));
    output.SetCardinality(1);
}

unique_ptr<FunctionData> ListBind(ClientContext&, TableFunctionBindInput&, vector<LogicalType>& return_types,
                                  vector<string>& names) {
    // Names and types pair up by position, and ListExecute writes its columns by the same indexes
    // 0 to 5, so a change to one needs the others changed as well.
    names = {"listen_uri", "listen_url", "host", "port", "active_connections", "info"};
    return_types = {LogicalType::VARCHAR, LogicalType::VARCHAR,
                    LogicalType::VARCHAR, LogicalType::USMALLINT,
                    LogicalType::UBIGINT, LogicalType::MAP(LogicalType::VARCHAR, LogicalType::VARCHAR)};
    return make_uniq<TableFunctionData>();
}

void ListExecute(ClientContext& context, TableFunctionInput& input, DataChunk& output) {
    if (!TakeTurn(input)) return;
    auto entries = MurreServerRegistry::GetState(*context.db).ListServers();
    idx_t row = 0;
    // One chunk holds every row; a database serves far fewer than a chunk's worth.
    for (auto& entry : entries) {
        // Keeps the writes within the capacity of the output chunk.
        if (row == STANDARD_VECTOR_SIZE) break;
        // Filled in step, so the key and value at the same index belong together when the MAP is
        // built. The explicit types below keep the map well typed even when info is empty.
        vector<Value> keys, values;
        for (auto& [key, value] : entry.info) {
            keys.emplace_back(key);
            values.emplace_back(value);
        }
        output.SetValue(0, row, Value(entry.listen_uri));
        output.SetValue(1, row, Value(entry.listen_url));
        output.SetValue(2, row, Value(entry.host));
        output.SetValue(3, row, Value::USMALLINT(entry.port));
        output.SetValue(4, row, Value::UBIGINT(entry.active_connections));
        output.SetValue(5, row, Value::MAP(LogicalType::VARCHAR, LogicalType::VARCHAR, keys, values));
        ++row;
    }
    output.SetCardinality(row);
}

TableFunctionSet ServeFunctions() {
    TableFunctionSet set("murre_serve");
    // DuckDB has no optional positional arguments for table functions, so the listen address
    // becomes optional through two overloads with the same bind and execute functions.
    for (auto arguments : {vector<LogicalType>{}, vector<LogicalType>{LogicalType::VARCHAR}}) {
        TableFunction serve("murre_serve", arguments, ServeExecute, ServeBind, InitDone);
        const auto V = LogicalType::VARCHAR, B = LogicalType::BOOLEAN;
        // The binder rejects named parameters that are not declared here, so a name looked up in
        // ServeBind must also appear in this list with a matching type.
        serve.named_parameters = {{"disable_ssl", B},    {"allow_other_hostname", B}, {"cert_file", V}, {"key_file", V},
                                  {"client_ca_file", V}, {"require_client_cert", B},  {"token", V}};
        set.AddFunction(serve);
    }
    return set;
}

// Passing three null pointers clears the hooks as a side effect of evaluating the expression. The
// constant vector lets one stored string answer for every row of the chunk.
void ClearHooksProbe(DataChunk&, ExpressionState&, Vector& result) {
    murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<string_t>(result)[0] = StringVector::AddString(result, "cleared");
}

// Adapts the registry's loopback call to the handler signature. The boolean and the three output
// arguments pass through unchanged, so the registry alone decides whether the request was taken.
bool AnswerInProcess(DatabaseInstance& db, const MurreUri& target, const std::string& cert_pem,
                     const std::string& key_pem, const std::string& body, int& status, std::string& content_type,
                     std::string& reply) {
    return MurreServerRegistry::GetState(db).TryHandleLoopbackRequest(target, cert_pem, key_pem, body, status,
                                                                      content_type, reply);
}

}  // namespace

void InstallMurreServerBodies() {
    MurreSetLoopbackHandler(AnswerInProcess);
    murre::RegisterTableBody("murre_serve", ServeFunctions());
    TableFunctionSet stop("murre_stop");
    stop.AddFunction(TableFunction("murre_stop", {LogicalType::VARCHAR}, StopExecute, StopBind, InitDone));
    murre::RegisterTableBody("murre_stop", stop);
    TableFunctionSet list("murre_server_list");
    list.AddFunction(TableFunction("murre_server_list", {}, ListExecute, ListBind, InitDone));
    murre::RegisterTableBody("murre_server_list", list);
    murre::RegisterScalarBody("murre_clear_catalog_admission_hooks_probe", ClearHooksProbe);
    // The source looks up the storage info on each call and yields an empty list for a database
    // that has none.
    MurreSetActiveConnectionSource([](DatabaseInstance& db) {
        auto info = FindMurreStorageInfo(db);
        return info ? info->Servers().GetActiveConnectionSnaps() : std::vector<MurreActiveConnectionSnap>();
    });
}

}  // namespace duckdb
