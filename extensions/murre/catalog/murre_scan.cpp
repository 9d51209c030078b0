/*
 * Runs SQL on a remote server and streams the result into a DuckDB scan. The two query binds
 * usually prepare the statement at once and keep its first chunks in the bind record; a bind that
 * carries only query text or a table name leaves the preparing to global init. Global init queues
 * the first chunks, the first thread to start takes them all, and each thread then fetches further
 * chunks by connection id and result id until a reply comes back empty. Chunks are checked for
 * width and row count before they are queued, since emitting them indexes columns without checking
 * again.
 */
#include "extensions/murre/catalog/murre_scan.hpp"

#include <atomic>
#include <deque>
#include <functional>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/common/vector_operations/vector_operations.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/catalog/murre_scan_filters.hpp"
#include "extensions/murre/catalog/murre_schema_entry.hpp"
#include "extensions/murre/client/murre_connection.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_value_check.hpp"

namespace duckdb {
namespace {

// A received chunk: owned when it came with the scan, borrowed when the bind record holds it.
struct ChunkEntry {
    // Null for a borrowed chunk. Otherwise it keeps the memory behind `chunk` alive while the
    // entry waits in a queue.
    unique_ptr<DataChunkWrapper> owned;
    DataChunk* chunk = nullptr;
    bool projected = false;  // already holds the requested columns, in order
};

// Shared by all threads of one scan. After global init only `initial` and `needs_more_fetch`
// change: the first under `lock`, the second as an atomic that threads read without it.
struct MurreScanGlobalState : public GlobalTableFunctionState {
    // Fetches must use this connection and not the bind record's, because a renewed session
    // replaces only this one.
    std::shared_ptr<MurreClientConnection> connection;
    idx_t max_threads = 1;
    vector<ColumnIndex> column_indexes;
    std::atomic<bool> needs_more_fetch{false};
    hugeint_t result_uuid = 0;
    // True for a table read, whose SQL already selects the requested columns in order; fetched
    // chunks inherit it.
    bool projected = false;
    // Column count that CheckChunk demands of each chunk: the requested columns for a table read,
    // all result columns for a query.
    idx_t width = 0;
    // The names of the columns the received chunks hold, in their order.
    vector<string> chunk_names;
    std::mutex lock;
    std::deque<ChunkEntry> initial;
    idx_t MaxThreads() const override { return max_threads; }
};

// Belongs to one thread, so `pending` needs no lock. `batch_index` stays unset while the thread
// emits chunks that came with the prepare reply.
struct MurreScanLocalState : public LocalTableFunctionState {
    unique_ptr<MurreClientWrapper> client;
    optional_idx batch_index;
    std::deque<ChunkEntry> pending;
};

// Missing or NULL means linearizable. Case does not matter, so 'STALE' gives true, and any other
// word is refused rather than read as a default.
bool ReadConsistencyStale(const Value* value, const char* function) {
    if (!value || value->IsNull()) return false;
    auto text = StringUtil::Lower(value->ToString());
    if (text == "stale") return true;
    if (text == "linearizable") return false;
    throw InvalidInputException("%s consistency must be 'linearizable' or 'stale'", function);
}

// Returns null when the parameter was not given. A parameter given as NULL still returns a
// pointer, so callers test IsNull as well. The pointer refers into `input` and must not outlive
// it.
const Value* Named(TableFunctionBindInput& input, const char* name) {
    auto it = input.named_parameters.find(name);
    return it == input.named_parameters.end() ? nullptr : &it->second;
}

std::string TextOrEmpty(const Value* value) {
    return value && !value->IsNull() ? value->ToString() : std::string();
}

// Makes a single attempt and lets errors through. The connection id is read on each call, so a
// retry after a renewed session carries the new id. `identity` supplies the catalog and group
// fields of an attached catalog; a plain murre_query call passes none.
unique_ptr<PrepareResponseMessage> SendPrepare(ClientContext& context, MurreClientConnection& connection,
                                               const std::string& sql, bool stale,
                                               const MurreScanBindData* identity = nullptr, bool table_read = false) {
    auto wrapper = connection.GetClient(context);
    auto request = make_uniq<PrepareRequestMessage>(connection.ConnectionId(), sql, table_read, stale, "", "", "", "");
    if (identity) {
        request->raft_group_id = identity->raft_group_id;
        request->catalog_id = identity->catalog_id;
        request->tenant_id = identity->tenant_id;
        request->catalog_group = identity->catalog_group;
    }
    return wrapper->GetClient().RequestExpecting<PrepareResponseMessage>(&context, std::move(request));
}

using MurreRenewSession = std::function<std::shared_ptr<MurreClientConnection>(const std::string& stale_id)>;

// With `renew`, a session the server no longer knows is replaced once, without waiting.
unique_ptr<PrepareResponseMessage> PrepareWithBackoff(ClientContext& context,
                                                      std::shared_ptr<MurreClientConnection>& connection,
                                                      const std::string& sql, bool stale,
                                                      const MurreScanBindData* identity = nullptr,
                                                      bool table_read = false, const MurreRenewSession& renew = {}) {
    bool renewed = false;
    // The delay grows 25, 50, up to 250, and a failure at 250 is thrown. That makes ten attempts
    // with nine sleeps between them, 1125 units in total; a renewed session adds one attempt more.
    for (int64_t delay = 25;; delay += 25) {
        if (context.interrupted) throw InterruptException();
        try {
            return SendPrepare(context, *connection, sql, stale, identity, table_read);
        } catch (std::exception& e) {
            ErrorData error(e);
            // This test comes before the retry test, which also accepts an unknown connection id
            // but would send the same id again. `renewed` limits it to one replacement, so a
            // second such error goes through the ordinary backoff. An error thrown by `renew`
            // itself ends the call.
            if (renew && !renewed && StringUtil::Contains(error.Message(), "Invalid connection id")) {
                renewed = true;
                // `connection` is the caller's own pointer, so the caller goes on to fetch through
                // the new session.
                connection = renew(connection->ConnectionId());
                // Cancels the loop's increment: at delay 25 it drops to 0 and `continue` brings it
                // back to 25, so the renewal uses up no step of the backoff.
                delay -= 25;
                continue;
            }
            // The bare `throw` passes on the original exception with its type, which
            // NamingOutOfRange relies on to catch MurreOutOfRangeValue.
            if (!MurreIsRetryablePrepareError(error.Message()) || delay == 250) throw;
        }
        MurreSleepInterruptibly(&context, delay);
    }
}

// Runs `request`; a received value outside its type's range is refused naming its column.
template <class F>
auto NamingOutOfRange(const vector<string>& names, F&& request) -> decltype(request()) {
    try {
        return request();
    } catch (MurreOutOfRangeValue& e) {
        // `e.column` counts from zero and the fallback from one: column 2 without a known name is
        // reported as "#3". An empty name list is therefore allowed.
        auto name = e.column < names.size() ? names[e.column] : "#" + std::to_string(e.column + 1);
        throw InvalidInputException(MurreOutOfRangeText(name, e.detail));
    }
}

// A table read returns just the requested columns, so names follow the request: columns 2 and 0
// give the third name, then the first. A query returns its full result, whose names are used as
// they stand.
vector<string> ChunkColumnNames(const MurreScanBindData& bind, const vector<ColumnIndex>& columns, bool table_read) {
    if (!table_read) return bind.column_names;
    vector<string> names;
    for (auto& index : columns) {
        auto i = index.GetPrimaryIndex();
        names.push_back(i < bind.column_names.size() ? bind.column_names[i] : "#" + std::to_string(i + 1));
    }
    return names;
}

// Every chunk of a result holds all of its columns; a peer that says otherwise is refused before
// any column of it is read.
void CheckChunk(const DataChunk& chunk, idx_t expected) {
    if (chunk.ColumnCount() != expected) {
        throw InvalidInputException("murre_query: remote result has %llu columns, expected %llu",
                                    static_cast<unsigned long long>(chunk.ColumnCount()),
                                    static_cast<unsigned long long>(expected));
    }
    // Output vectors are sized for STANDARD_VECTOR_SIZE rows, and EmitEntry may cast a whole chunk
    // into one, so a larger chunk would write past its end.
    if (chunk.size() > STANDARD_VECTOR_SIZE) {
        throw InvalidInputException("murre_query: remote chunk has %llu rows, more than %llu",
                                    static_cast<unsigned long long>(chunk.size()),
                                    static_cast<unsigned long long>(STANDARD_VECTOR_SIZE));
    }
}

// Checks a PREPARE reply's columns and chunks and hands its first results to the scan.
void AdoptReply(MurreScanBindData& bind, PrepareResponseMessage& reply, const std::string& sql,
                vector<LogicalType>& return_types, vector<string>& names) {
    if (reply.result_types.size() != reply.result_names.size() || reply.result_types.empty()) {
        throw InvalidInputException("murre_query: remote result has %llu types and %llu names",
                                    static_cast<unsigned long long>(reply.result_types.size()),
                                    static_cast<unsigned long long>(reply.result_names.size()));
    }
    // All chunks are checked before anything is stored, so a refused reply leaves the bind record
    // and the output lists untouched.
    for (auto& chunk : reply.results) CheckChunk(chunk->chunk, reply.result_types.size());
    return_types = reply.result_types;
    names = reply.result_names;
    bind.column_types = reply.result_types;
    // Kept so that Copy can run the statement again, as the chunks stay with this record.
    // `query_text` stays empty, which tells global init to use the stored results instead of
    // preparing.
    bind.source_sql = sql;
    bind.results = std::move(reply.results);
    bind.needs_more_fetch = reply.needs_more_fetch;
    bind.result_uuid = reply.result_uuid;
}

// Works in two ways. With both return lists given, it connects but leaves the statement to global
// init, trusting the declared types for planning. Otherwise it prepares now and takes types and
// names from the reply.
unique_ptr<FunctionData> MurreQueryBind(ClientContext& context, TableFunctionBindInput& input,
                                        vector<LogicalType>& return_types, vector<string>& names) {
    if (input.inputs.size() < 2) throw InvalidInputException("No input to murre scan?");
    if (input.inputs[0].IsNull() || input.inputs[1].IsNull()) {
        throw BinderException("murre_query URI and query parameters cannot be NULL");
    }
    auto uri_text = input.inputs[0].ToString();
    auto sql = input.inputs[1].ToString();
    // TLS by default for every host: every server speaks mutual TLS, loopback ones too.
    bool disable_ssl = false;
    if (auto* value = Named(input, "disable_ssl"); value && !value->IsNull()) disable_ssl = value->GetValue<bool>();
    auto bind = make_uniq<MurreScanBindData>();
    bind->stale_read = ReadConsistencyStale(Named(input, "consistency"), "murre_query");
    MurreUri endpoint(uri_text, !disable_ssl);

    auto* cert = Named(input, "cert_file");
    auto* key = Named(input, "key_file");
    // NULL counts as unset, so cert_file := NULL with no key_file passes the pair test.
    bool has_cert = cert && !cert->IsNull(), has_key = key && !key->IsNull();
    if (has_cert != has_key) {
        throw InvalidInputException("murre_query: cert_file and key_file must both be set, or both unset");
    }
    auto cert_file = TextOrEmpty(cert), key_file = TextOrEmpty(key);
    auto ca_file = TextOrEmpty(Named(input, "client_ca_file"));
    if (!cert_file.empty() && !key_file.empty() && !ca_file.empty() && disable_ssl) {
        throw InvalidInputException("murre_query: client certs require TLS; remove disable_ssl=true");
    }
    auto tls = MurreReadTlsOptions(context, cert_file, key_file, ca_file);
    auto token = TextOrEmpty(Named(input, "token"));

    auto* types = Named(input, "return_types");
    auto* type_names = Named(input, "return_names");
    // With one list missing or NULL the other is ignored and the server's reply decides the
    // columns.
    if (types && type_names && !types->IsNull() && !type_names->IsNull()) {
        auto& type_list = ListValue::GetChildren(*types);
        auto& name_list = ListValue::GetChildren(*type_names);
        if (type_list.size() != name_list.size()) {
            throw BinderException("murre_query: return_types and return_names must have the same length");
        }
        if (type_list.empty()) throw BinderException("murre_query: return_types must not be empty when given");
        for (idx_t i = 0; i < type_list.size(); ++i) {
            if (type_list[i].IsNull() || name_list[i].IsNull()) {
                throw BinderException("murre_query: return_types and return_names must not hold NULL");
            }
            return_types.push_back(TransformStringToLogicalType(type_list[i].ToString(), context));
            names.push_back(name_list[i].ToString());
        }
        bind->connection = MurreConnectToServer(context, endpoint, token, std::move(tls));
        // The declared column count becomes the width each chunk must match. Types may differ from
        // what arrives, since EmitEntry casts to the declared ones.
        bind->column_types = return_types;
        bind->query_text = sql;
        return bind;
    }
    unique_ptr<PrepareResponseMessage> reply;
    // A server may forget the session between connecting and preparing. The first "Invalid
    // connection id" leads to one new connection and one more try; a different error, or a second
    // failure, is thrown.
    for (int attempt = 0; attempt < 2 && !reply; ++attempt) {
        // `tls` is copied here, not moved, because the second attempt needs it again.
        bind->connection = MurreConnectToServer(context, endpoint, token, tls);
        try {
            reply = SendPrepare(context, *bind->connection, sql, bind->stale_read);
        } catch (std::exception& e) {
            ErrorData error(e);
            if (attempt == 1 || !StringUtil::Contains(error.Message(), "Invalid connection id")) throw;
        }
    }
    AdoptReply(*bind, *reply, sql, return_types, names);
    return bind;
}

// Takes connection, consistency and identity from the attached catalog, not from parameters. The
// identity fields must be filled before the prepare, as PrepareWithBackoff reads them from this
// same record.
unique_ptr<FunctionData> MurreQueryByNameBind(ClientContext& context, TableFunctionBindInput& input,
                                              vector<LogicalType>& return_types, vector<string>& names) {
    if (input.inputs.size() < 2) throw InvalidInputException("No input to murre scan?");
    if (input.inputs[0].IsNull() || input.inputs[1].IsNull()) {
        throw BinderException("catalog_name and query parameters cannot be NULL");
    }
    if (auto* value = Named(input, "use_transaction"); value && value->IsNull()) {
        throw InvalidInputException("use_transaction cannot be null");
    }
    auto& catalog = MurreCatalog::GetMurreCatalog(context, input.inputs[0]);
    auto bind = make_uniq<MurreScanBindData>();
    bind->stale_read = catalog.ReadConsistencyStale();
    bind->connection = catalog.GetClientConnection();
    bind->raft_group_id = catalog.ReplicatedGroupId();
    bind->catalog_id = catalog.ReplicatedCatalogId();
    bind->tenant_id = catalog.ReplicatedTenantId();
    bind->catalog_group = catalog.CatalogDefaultGroup();
    auto reply =
        PrepareWithBackoff(context, bind->connection, input.inputs[1].ToString(), bind->stale_read, bind.get(), false,
                           [&](const std::string& stale_id) { return catalog.RenewSession(context, stale_id); });
    // AdoptReply does not set these names. Without them an out-of-range value in a later fetch
    // would be reported by number only.
    bind->column_names = reply->result_names;
    AdoptReply(*bind, *reply, input.inputs[1].ToString(), return_types, names);
    return bind;
}

// Decides where the first chunks come from. Query text or a table name means the statement has not
// run, so it is prepared here; otherwise the bind already ran it and its stored chunks are used.
unique_ptr<GlobalTableFunctionState> MurreScanInitGlobal(ClientContext& context, TableFunctionInitInput& input) {
    auto& bind = input.bind_data->Cast<MurreScanBindData>();
    auto state = make_uniq<MurreScanGlobalState>();
    state->connection = bind.connection;
    state->column_indexes = input.column_indexes;
    if (!bind.query_text.empty() || !bind.table_name.empty()) {
        bool table_read = bind.query_text.empty();
        auto sql = table_read ? MurreTableReadSql(bind, input.column_indexes) : bind.query_text;
        // A restarted server forgets an attachment's session: the catalog opens a new one.
        MurreRenewSession renew;
        // Only a table scan has an entry, and with it a catalog that can renew the session. For
        // other scans `renew` stays empty and PrepareWithBackoff skips that step.
        if (bind.table_entry) {
            auto& catalog = bind.table_entry->catalog.Cast<MurreCatalog>();
            renew = [&](const std::string& stale_id) { return catalog.RenewSession(context, stale_id); };
        }
        state->chunk_names = ChunkColumnNames(bind, input.column_indexes, table_read);
        auto reply = NamingOutOfRange(state->chunk_names, [&] {
            return PrepareWithBackoff(context, state->connection, sql, bind.stale_read, &bind, table_read, renew);
        });
        state->projected = table_read;
        state->width = table_read ? input.column_indexes.size() : bind.column_types.size();
        for (auto& chunk : reply->results) {
            CheckChunk(chunk->chunk, state->width);
            ChunkEntry entry;
            // The pointer is taken before the wrapper is moved. It stays valid because moving the
            // unique_ptr does not move the chunk.
            entry.chunk = &chunk->chunk;
            entry.owned = std::move(chunk);
            entry.projected = table_read;
            state->initial.push_back(std::move(entry));
        }
        state->needs_more_fetch = reply->needs_more_fetch;
        state->result_uuid = reply->result_uuid;
    } else {
        state->width = bind.column_types.size();
        state->chunk_names = bind.column_names;
        // Borrowed, so the bind record must outlive the scan. These chunks hold all result
        // columns, and `projected` stays false so that EmitEntry picks the requested ones.
        for (auto& chunk : bind.results) state->initial.push_back(ChunkEntry{nullptr, &chunk->chunk});
        state->needs_more_fetch = bind.needs_more_fetch;
        state->result_uuid = bind.result_uuid;
    }
    // When all rows are already here one thread takes them all and more would find nothing. With
    // more to fetch the number is in effect no limit, leaving the thread count to DuckDB.
    state->max_threads = state->needs_more_fetch ? 999999999 : 1;
    return state;
}

unique_ptr<LocalTableFunctionState> MurreScanInitLocal(ExecutionContext& context, TableFunctionInitInput&,
                                                       GlobalTableFunctionState* global_state) {
    auto& global = global_state->Cast<MurreScanGlobalState>();
    auto state = make_uniq<MurreScanLocalState>();
    state->client = global.connection->GetClient(context.client);
    std::lock_guard<std::mutex> guard(global.lock);
    // The swap hands the whole queue to the first thread that gets here; later ones swap in an
    // empty queue and start by fetching. Each first chunk is thus emitted once.
    state->pending.swap(global.initial);
    return state;
}

// Maps chunk columns to output columns. For requested columns 2 and 0, an unprojected chunk fills
// output 0 from its column 2, while a projected one, already selected in that order, fills it from
// column 0.
void EmitEntry(const MurreScanGlobalState& global, const ChunkEntry& entry, DataChunk& output) {
    auto& chunk = *entry.chunk;
    for (idx_t i = 0; i < output.ColumnCount(); ++i) {
        auto& target = output.data[i];
        auto& index = global.column_indexes[i];
        if (!entry.projected && index.IsVirtualColumn()) {
            target.SetVectorType(VectorType::CONSTANT_VECTOR);
            ConstantVector::SetNull(target, true);
            continue;
        }
        auto& source = chunk.data[entry.projected ? i : index.GetPrimaryIndex()];
        if (source.GetType() == target.GetType()) {
            // Shares the source's buffers instead of copying the rows.
            target.Reference(source);
        } else {
            VectorOperations::DefaultCast(source, target, chunk.size(), false);
        }
    }
    output.SetCardinality(chunk.size());
}

// Each call emits at most one chunk. Returning with `output` empty tells DuckDB that this thread
// is finished, so that happens only when nothing is pending and no more can be fetched.
void MurreScan(ClientContext& context, TableFunctionInput& input, DataChunk& output) {
    auto& global = input.global_state->Cast<MurreScanGlobalState>();
    auto& local = input.local_state->Cast<MurreScanLocalState>();
    while (true) {
        while (!local.pending.empty()) {
            auto entry = std::move(local.pending.front());
            local.pending.pop_front();
            // Emitting an empty chunk would look like the end of the scan and lose the rows behind
            // it.
            if (entry.chunk->size() == 0) continue;
            EmitEntry(global, entry, output);
            return;
        }
        if (!global.needs_more_fetch.load()) return;
        auto request = make_uniq<FetchRequestMessage>(global.connection->ConnectionId(), global.result_uuid);
        auto reply = NamingOutOfRange(global.chunk_names, [&] {
            return local.client->GetClient().RequestExpecting<FetchResponseMessage>(&context, std::move(request));
        });
        if (reply->results.empty()) {
            // Stops the other threads before their next request; a request already sent still has
            // its reply processed.
            global.needs_more_fetch = false;
            return;
        }
        for (auto& chunk : reply->results) {
            CheckChunk(chunk->chunk, global.width);
            ChunkEntry entry;
            entry.chunk = &chunk->chunk;
            entry.owned = std::move(chunk);
            entry.projected = global.projected;
            local.pending.push_back(std::move(entry));
        }
        // A fetch happens only when `pending` is empty, so this index belongs to all the rows the
        // thread emits until its next fetch.
        local.batch_index = reply->batch_index;
    }
}

// DuckDB uses the batch index to put rows from parallel threads back in order. Chunks from the
// prepare reply carry no index and report 0.
OperatorPartitionData MurreScanPartitionData(ClientContext&, TableFunctionGetPartitionInput& input) {
    auto& local = input.local_state->Cast<MurreScanLocalState>();
    return OperatorPartitionData(local.batch_index.IsValid() ? local.batch_index.GetIndex() : 0);
}

// A remote result has no row ids; asking for one reads NULL.
virtual_column_map_t MurreScanVirtualColumns(ClientContext&, optional_ptr<FunctionData>) {
    virtual_column_map_t columns;
    columns.insert(make_pair(COLUMN_IDENTIFIER_ROW_ID, TableColumn("rowid", LogicalType::BIGINT)));
    return columns;
}

InsertionOrderPreservingMap<string> MurreScanToString(TableFunctionToStringInput& input) {
    InsertionOrderPreservingMap<string> result;
    auto& bind = input.bind_data->Cast<MurreScanBindData>();
    result["Server"] = bind.connection->Endpoint().text;
    if (!bind.pushed_filters.empty()) result["Server Filters"] = StringUtil::Join(bind.pushed_filters, " AND ");
    return result;
}

}  // namespace

// Builds the SELECT for a table read, one expression per requested column in request order, which
// lets EmitEntry match by position. Columns 2 and 0 of table t in schema s with one filter give
// SELECT #3, #1 FROM s.t WHERE and the filter.
std::string MurreTableReadSql(const MurreScanBindData& bind, const vector<ColumnIndex>& columns) {
    std::string list;
    for (auto& column : columns) {
        if (!list.empty()) list += ", ";
        auto id = column.GetPrimaryIndex();
        // These ids are virtual columns too, so they must be tested before the branch that refuses
        // virtual columns. The NULL holds their place, keeping the result as wide as the request.
        if (id == COLUMN_IDENTIFIER_ROW_ID || id == COLUMN_IDENTIFIER_EMPTY) {
            list += "NULL::BIGINT";
        } else if (column.IsVirtualColumn()) {
            // An internal error would invalidate the whole database for one odd plan.
            throw InvalidInputException("Unsupported virtual column index");
        } else {
            // Positional references count from one and need no quoting of column names.
            list += "#" + std::to_string(id + 1);
        }
    }
    if (list.empty()) list = "NULL::BIGINT";
    auto quote = [](const std::string& name) { return KeywordHelper::WriteOptionallyQuoted(name); };
    std::string from;
    if (bind.schema_name.empty()) {
        from = "FROM " + quote(bind.table_name);
    } else {
        // The physical schema name, when set, replaces the one shown locally. The catalog prefix
        // is added only when a physical catalog id is known.
        auto schema = bind.physical_schema_name.empty() ? bind.schema_name : bind.physical_schema_name;
        from = bind.physical_catalog_id.empty()
                   ? "FROM " + quote(schema) + "." + quote(bind.table_name)
                   : "FROM " + quote(bind.physical_catalog_id) + "." + quote(schema) + "." + quote(bind.table_name);
    }
    auto sql = "SELECT " + list + " " + from;
    if (!bind.pushed_filters.empty()) sql += " WHERE " + StringUtil::Join(bind.pushed_filters, " AND ");
    return sql;
}

// The stored chunks, the fetch flag and the result id are left out, so a copy never reads from the
// original's result.
unique_ptr<FunctionData> MurreScanBindData::Copy() const {
    auto copy = make_uniq<MurreScanBindData>();
    copy->connection = connection;
    copy->catalog_id = catalog_id;
    copy->tenant_id = tenant_id;
    copy->catalog_group = catalog_group;
    copy->stale_read = stale_read;
    copy->schema_name = schema_name;
    copy->table_name = table_name;
    copy->physical_catalog_id = physical_catalog_id;
    copy->physical_schema_name = physical_schema_name;
    copy->raft_group_id = raft_group_id;
    copy->column_names = column_names;
    copy->column_types = column_types;
    copy->table_entry = table_entry;
    copy->pushed_filters = pushed_filters;
    // A record that was prepared at bind has neither query text nor table name; its copy gets the
    // original SQL as query text and so prepares it afresh. Table scans and deferred queries keep
    // their own text.
    copy->query_text = query_text.empty() && table_name.empty() ? source_sql : query_text;
    return copy;
}

bool MurreScanBindData::Equals(const FunctionData& other_p) const {
    auto& other = other_p.Cast<MurreScanBindData>();
    // Without a connection on both sides, two records are equal only when both have none. This
    // also guards the dereferences below.
    if (!connection || !other.connection) return connection == other.connection;
    auto& a = connection->Endpoint();
    auto& b = other.connection->Endpoint();
    return connection->ConnectionId() == other.connection->ConnectionId() && a.ssl == b.ssl && a.ipv6 == b.ipv6 &&
           a.host == b.host && a.port == b.port && a.text == b.text && catalog_id == other.catalog_id &&
           tenant_id == other.tenant_id && catalog_group == other.catalog_group && stale_read == other.stale_read &&
           schema_name == other.schema_name && table_name == other.table_name &&
           physical_catalog_id == other.physical_catalog_id && physical_schema_name == other.physical_schema_name &&
           raft_group_id == other.raft_group_id && column_names == other.column_names &&
           column_types == other.column_types && query_text == other.query_text && source_sql == other.source_sql &&
           pushed_filters == other.pushed_filters;
}

// Starts from GetFunction, so both functions share scan, init and callbacks. Its connection
// parameters are cleared because the attached catalog supplies those settings.
TableFunction MurreScanFunction::GetByNameFunction() {
    auto function = GetFunction();
    function.name = "murre_query_by_name";
    function.bind = MurreQueryByNameBind;
    function.named_parameters.clear();
    function.named_parameters["use_transaction"] = LogicalType::BOOLEAN;
    return function;
}

// Decides by message text whether a failed prepare is worth another attempt; what matches no test
// is final.
bool MurreIsRetryablePrepareError(const std::string& message) {
    // Checked first, since a message may hold one of these and a retryable text as well, and the
    // final cause must win. Retrying after an interrupt, for instance, would keep a cancelled
    // query running.
    for (auto* final_cause :
         {"Murre client request exceeded", "Interrupted!", "linearizable replicated read barrier failed",
          "local apply did not reach leader read-index", "read-index via leader failed"}) {
        if (StringUtil::Contains(message, final_cause)) return false;
    }
    auto rejection = MurreExtractRejection(message);
    if (rejection.present && rejection.rejection_class == 0) return true;
    if (StringUtil::Contains(message, "Invalid connection id")) return true;
    if (MurreIsRetryableConnectError(message)) return true;
    return StringUtil::Contains(message, "Raft is not initialized");
}

namespace {

// A scan of an attached table names its entry, so that DESCRIBE shows the table's keys, NOT NULL
// and defaults.
BindInfo MurreScanBindInfo(const optional_ptr<FunctionData> bind_data) {
    // Missing bind data, or a scan with no table entry, is reported as a plain external scan.
    auto* bind = bind_data ? dynamic_cast<const MurreScanBindData*>(bind_data.get()) : nullptr;
    if (bind && bind->table_entry) return BindInfo(const_cast<MurreTableCatalogEntry&>(*bind->table_entry));
    return BindInfo(ScanType::EXTERNAL);
}

}  // namespace

TableFunction MurreScanFunction::GetFunction() {
    TableFunction function("murre_query", {LogicalType::VARCHAR, LogicalType::VARCHAR}, MurreScan, MurreQueryBind,
                           MurreScanInitGlobal, MurreScanInitLocal);
    const auto V = LogicalType::VARCHAR, B = LogicalType::BOOLEAN;
    for (auto* name : {"token", "cert_file", "key_file", "client_ca_file", "consistency"}) {
        function.named_parameters[name] = V;
    }
    function.named_parameters["disable_ssl"] = B;
    function.named_parameters["return_types"] = LogicalType::LIST(V);
    function.named_parameters["return_names"] = LogicalType::LIST(V);
    function.get_partition_data = MurreScanPartitionData;
    function.to_string = MurreScanToString;
    function.get_virtual_columns = MurreScanVirtualColumns;
    function.get_bind_info = MurreScanBindInfo;
    // DuckDB then passes only the needed columns in `column_indexes`, which the table SQL and
    // EmitEntry both depend on.
    function.projection_pushdown = true;
    // The scan never reads DuckDB's own table filters, so they must stay off. Filters reach the
    // server only as the text in `pushed_filters`.
    function.filter_pushdown = false;
    function.pushdown_complex_filter = MurrePushdownFilters;
    return function;
}

}  // namespace duckdb
