/*
 * Mirrors the schemas of a remote server and sends it metadata queries, schema DDL and table
 * grouping records. The constructor connects, learns the Raft group and loads the listing; Refresh
 * later builds a new MurreSchemaSet and swaps it in, while lookups answer from the current set.
 * Internal SQL passes through ExecuteCommandInternal, which retries and renews the session around
 * the single request of ExecuteCommandInternalOnce. DDL goes to the server first and reaches the
 * mirror after that. The connection, the schema set and the request counters are shared between
 * threads, each under its own mutex.
 */
#include "extensions/murre/catalog/murre_catalog.hpp"

#include <chrono>
#include <limits>
#include <optional>

#include "duckdb/catalog/catalog_entry/schema_catalog_entry.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/parsed_data/create_schema_info.hpp"
#include "duckdb/parser/parsed_data/create_table_info.hpp"
#include "duckdb/parser/parsed_data/drop_info.hpp"
#include "duckdb/planner/parsed_data/bound_create_table_info.hpp"
#include "duckdb/storage/database_size.hpp"
#include "extensions/murre/apply/dml/dml_live_switch.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/catalog/murre_schema_entry.hpp"
#include "extensions/murre/catalog/murre_transaction.hpp"
#include "extensions/murre/client/murre_tls_material.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

// Shared by all attachments of the process, hence atomic. It makes attachment_instance_id differ
// even when two attachments read the same clock tick.
std::atomic<uint64_t> attachment_counter{1};

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Used both to decide whether to retry and how often, so the two answers agree on what counts as a
// barrier failure.
bool IsReadBarrierFailure(const std::string& message) {
    return Contains(message, "linearizable replicated read barrier failed") ||
           Contains(message, "local apply did not reach leader read-index") ||
           Contains(message, "read-index via leader failed");
}

// DuckDB exceptions may carry their text in a serialized form; ErrorData recovers the readable
// message. The result is never empty, so callers can search it or show it as it is.
std::string MessageOf(std::exception& e) {
    ErrorData error(e);
    return error.Message().empty() ? std::string("unknown error") : error.Message();
}

}  // namespace

// Looks down the first column and skips NULL and empty values. An empty result therefore covers no
// collection, no columns, no rows and nothing but blanks; callers treat them all as "no answer".
std::string MurreFirstText(ColumnDataCollection* rows) {
    if (!rows || rows->ColumnCount() == 0) return std::string();
    auto values = rows->GetRows();
    for (idx_t row = 0; row < rows->Count(); ++row) {
        auto value = values.GetValue(0, row);
        if (!value.IsNull() && !value.ToString().empty()) return value.ToString();
    }
    return std::string();
}

// Decides whether ExecuteCommandInternal may repeat a statement after a transient error. The match
// is a plain substring search on lower-cased SQL, so the parts must be written in lower case and
// spacing counts. An internal query that should be retried has to contain one of them.
bool MurreIsCatalogMetadataQuery(const std::string& sql) {
    auto lower = StringUtil::Lower(sql);
    for (auto* part : {"information_schema.schemata", "duckdb_schemas()", "duckdb_tables()", "duckdb_views()",
                       "murre_activate_catalog_group(", "murre_register_catalog_group(", "murre_raft_status()",
                       "select current_catalog"}) {
        if (Contains(lower, part)) return true;
    }
    return false;
}

// The limit counts all tries, the first included. With pauses growing by 25 ms, 20 tries mean 19
// pauses of 25 to 475 ms, 4.75 s together. The order of the tests matters: a barrier failure that
// also mentions an uninitialized Raft gets 2 tries, not 12.
int MurreCommandAttemptLimit(const std::string& message) {
    if (Contains(message, "Invalid connection id")) return 1;
    if (IsReadBarrierFailure(message)) return 2;
    // A node that knows no leader for longer than an election takes has lost its quorum: after
    // 1.65 s of tries that is the answer.
    if (Contains(message, "Raft is not initialized")) return 12;
    return 20;
}

// Final causes are tested first and win over any retryable text in the same message: "HTTP status
// 503" next to "curl_code=28" is not retried. Repeating a request that was refused for load would
// add to that load. A message that matches nothing is not retried.
bool MurreIsRetryableCommandError(const std::string& message) {
    for (auto* final_cause : {"Murre client request exceeded", "Interrupted!", "HTTP status 503",
                              "handler queue is full", "handler queue wait exceeded", "server is overloaded"}) {
        if (Contains(message, final_cause)) return false;
    }
    if (IsReadBarrierFailure(message)) return true;
    auto rejection = MurreExtractRejection(message);
    if (rejection.present &&
        (rejection.rejection_class == 0 || rejection.rejection_class == 4 || rejection.rejection_class == 9)) {
        return true;
    }
    for (auto* cause : {"Failed to send HTTP/2 mTLS message", "curl_code=7", "curl_code=28", "curl_code=35",
                        "unexpected eof while reading", "raft_not_started", "Raft is not initialized"}) {
        if (Contains(message, cause)) return true;
    }
    return false;
}

MurreCatalog::MurreCatalog(AttachedDatabase& db, const MurreUri& uri_p, ClientContext& context, std::string token_p,
                           std::string catalog_id_p, std::string tenant_id_p, MurreClientTlsOptions tls_p,
                           bool stale_read_p, std::string catalog_group_p)
    : Catalog(db),
      catalog_id(std::move(catalog_id_p)),
      tenant_id(std::move(tenant_id_p)),
      stale_read(stale_read_p),
      catalog_group(std::move(catalog_group_p)),
      uri(uri_p),
      token(std::move(token_p)),
      tls(std::move(tls_p)) {
    // The clock value and the counter are joined, for example "81234_2". The result becomes part
    // of every request id, which keeps ids from two attachments apart even where their sequence
    // numbers agree.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    attachment_instance_id = StringUtil::Format("%llu_%llu", static_cast<unsigned long long>(now),
                                                static_cast<unsigned long long>(attachment_counter.fetch_add(1)));
    if (tenant_id.empty()) throw InvalidInputException("Murre attach tenant_id must not be empty");
    // The order of these steps is fixed. Commands need a connection; activating a catalog group
    // overwrites the raft_group_id just read, and later requests are routed by it; LoadCatalog
    // filters on physical_catalog_id. An exception in any step fails the whole attach.
    connection = MurreConnectToServer(context, uri, token, tls);
    raft_group_id = LoadRaftGroupId(context, uri, token, tls);
    if (!catalog_group.empty()) ActivateCatalogGroup(context);
    physical_catalog_id = LoadRemotePhysicalCatalogId(context);
    auto data = LoadCatalog(context);
    schemas = std::make_shared<MurreSchemaSet>(context, *this, data);
}

MurreCatalog::~MurreCatalog() = default;

// Returns a copy of the shared pointer, so a request under way keeps its connection alive while
// ReplaceConnection swaps in another.
std::shared_ptr<MurreClientConnection> MurreCatalog::GetClientConnection() {
    std::lock_guard<std::mutex> guard(connection_lock);
    return connection;
}

std::string MurreCatalog::GetConnectionId() {
    return GetClientConnection()->ConnectionId();
}

// replace_lock is held while connecting, so threads that saw the same session fail open one
// replacement between them. connection_lock is taken just for the swap, which lets
// GetClientConnection go on serving others during a slow connect. GetConnectionId takes and
// releases connection_lock itself, so it must be called before that lock is taken here.
void MurreCatalog::ReplaceConnection(ClientContext& context, const std::string& stale_id) {
    std::lock_guard<std::mutex> guard(replace_lock);
    // Another thread may have replaced it already.
    if (GetConnectionId() != stale_id) return;
    auto fresh = MurreConnectToServer(context, uri, token, tls);
    std::lock_guard<std::mutex> guard_connection(connection_lock);
    connection = std::move(fresh);
}

std::shared_ptr<MurreClientConnection> MurreCatalog::OpenPrivateSession(ClientContext& context) {
    return MurreOpenPrivateSession(context, uri, token, tls);
}

std::shared_ptr<MurreClientConnection> MurreCatalog::TakeStatementSession(ClientContext& context) {
    return MurreTakeKeptSession(context, uri, token, tls);
}

void MurreCatalog::KeepStatementSession(ClientContext& context, std::shared_ptr<MurreClientConnection> session) {
    MurreKeepSession(context, uri, token, tls, std::move(session));
}

// The connection returned may be one that another thread opened: when stale_id is no longer
// current, ReplaceConnection does nothing and the present connection is handed out.
std::shared_ptr<MurreClientConnection> MurreCatalog::RenewSession(ClientContext& context, const std::string& stale_id) {
    ReplaceConnection(context, stale_id);
    return GetClientConnection();
}

// Folds key/value rows into one status. NULLs are read as empty text and the order of rows does
// not matter. No rows at all give a status with an empty group_id and whatever reports_raft starts
// as.
std::optional<MurreCatalog::RaftStatus> MurreCatalog::ReadRaftStatus(ClientContext& context) {
    auto rows = ExecuteCommandInternal(
        context,
        "SELECT key, value FROM murre_raft_status() WHERE key IN ('raft_group_id', 'raft_service_impl', "
        "'raft_initialized', 'raft_started')");
    if (!rows) return std::nullopt;
    if (rows->ColumnCount() != 2) throw InvalidInputException("murre_raft_status() did not answer key, value");
    RaftStatus status;
    auto values = rows->GetRows();
    for (idx_t row = 0; row < rows->Count(); ++row) {
        auto key = values.GetValue(0, row), value = values.GetValue(1, row);
        auto k = key.IsNull() ? std::string() : key.ToString();
        auto v = value.IsNull() ? std::string() : value.ToString();
        if (k == "raft_group_id" && !v.empty()) status.group_id = v;
        // Any one of the three signs is enough. With raft_started "true" and an empty
        // raft_group_id, the status says Raft is there but its group is not known yet, which
        // LoadRaftGroupId takes as a reason to ask again.
        status.reports_raft |= (k == "raft_service_impl" && !v.empty()) || (k == "raft_initialized" && v == "true") ||
                               (k == "raft_started" && v == "true");
    }
    return status;
}

std::string MurreCatalog::LoadRaftGroupId(ClientContext& context, const MurreUri&, const std::string&,
                                          const MurreClientTlsOptions&) {
    // Up to 20 rounds, and each ReadRaftStatus may itself retry inside ExecuteCommandInternal, so
    // the total wait can be well above the pauses seen here. An empty result means that the server
    // does not report Raft; DurabilityBarrier later refuses such a catalog.
    std::string last_error;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (context.interrupted) throw InterruptException();
        try {
            auto status = ReadRaftStatus(context);
            if (!status) return std::string();
            if (!status->group_id.empty()) return status->group_id;
            if (!status->reports_raft) return std::string();
            // Thrown to be caught a few lines below: it records the reason in last_error and leads
            // to another round, since the group id may appear a little later. It reaches the user,
            // wrapped, after the last round.
            throw InvalidInputException(
                "ATTACH murre remote reports Raft status but did not expose a non-empty raft_group_id");
        } catch (InterruptException&) {
            // An interrupt is a std::exception too. Without this clause the handler below would
            // take it for a failed try and carry on.
            throw;
        } catch (std::exception& e) {
            last_error = MessageOf(e);
        }
        if (attempt == 19) break;
        // A forgotten session is replaced and asked again at once; other errors wait 25 ms longer
        // each round. Passing the current id makes the replacement go ahead unless another thread
        // was faster.
        if (Contains(last_error, "Invalid connection id")) {
            ReplaceConnection(context, GetConnectionId());
        } else {
            MurreSleepInterruptibly(&context, 25 * (attempt + 1));
        }
    }
    throw InvalidInputException("ATTACH murre could not read remote Raft status: %s", last_error);
}

// Registers the group when the server has no binding for it, then judges whichever answer came
// last. Success looks like "ok,g7": the text after the comma becomes raft_group_id, here "g7". A
// bare "ok," names no group and counts as a failure. A structured rejection is reported in its own
// words, anything else with the raw answer.
void MurreCatalog::ActivateCatalogGroup(ClientContext& context) {
    auto answer = MurreFirstText(ExecuteCommandInternal(context, "SELECT murre_activate_catalog_group()").get());
    if (answer == "catalog_scope_binding_missing") {
        answer = MurreFirstText(ExecuteCommandInternal(context, "SELECT murre_register_catalog_group()").get());
    }
    if (StringUtil::StartsWith(answer, "ok,") && answer.size() > 3) {
        raft_group_id = answer.substr(3);
        return;
    }
    auto rejection = MurreExtractRejection(answer);
    if (rejection.present) throw InvalidInputException("%s", MurreFormatRejectionMessage(rejection));
    throw InvalidInputException("ATTACH murre catalog_group %s could not be activated: %s", catalog_group,
                                answer.empty() ? std::string("empty response") : answer);
}

std::string MurreCatalog::LoadRemotePhysicalCatalogId(ClientContext& context) {
    auto rows = ExecuteCommandInternal(context, "SELECT current_catalog");
    if (!rows) throw InvalidInputException("ATTACH murre could not read remote physical catalog id");
    auto id = MurreFirstText(rows.get());
    if (id.empty()) throw InvalidInputException("ATTACH murre remote physical catalog id was empty");
    return id;
}

// Builds two listings: schemas as (catalog, schema) and entries as (schema, text, kind). For a
// table the text is its CREATE statement, for a view just its name. Values are put into the SQL
// through MurreLiteral because they become string literals there.
MurreLoadCatalogData MurreCatalog::LoadCatalog(ClientContext& context) {
    auto C = MurreLiteral(catalog_id);
    auto W = "database_name = " + MurreLiteral(physical_catalog_id);
    std::string F = "schema_name <> 'murre_internal'";
    std::string schemas_sql, entries_sql;
    if (!Clustered()) {
        schemas_sql = "SELECT " + C + " AS catalog_name, schema_name FROM duckdb_schemas() WHERE " + W + " AND " + F +
                      " ORDER BY ALL";
        entries_sql = "SELECT schema_name, sql, 'table' FROM duckdb_tables() WHERE " + W + " AND " + F +
                      " UNION ALL SELECT schema_name, view_name, 'view' FROM duckdb_views() WHERE " + W + " AND " + F;
    } else {
        // Physical schema names start with a prefix made from catalog and tenant. The filter keeps
        // this tenant's schemas and the CASE removes the prefix again. SQL substr counts from 1,
        // hence the + 1: with the prefix "p_", "p_sales" is cut from position 3 and gives "sales".
        auto X = MurreLiteral(MurrePhysicalSchemaPrefix(catalog_id, tenant_id));
        F += " AND starts_with(schema_name, " + X + ")";
        auto L = "CASE WHEN starts_with(schema_name, " + X + ") THEN substr(schema_name, length(" + X +
                 ") + 1) ELSE schema_name END";
        // The stored CREATE statement also names the physical schema, so the prefix is taken out
        // of its text; otherwise it would disagree with the logical name listed beside it.
        auto S = "replace(sql, " + X + ", '')";
        // The added row makes 'main' exist even before the tenant has any physical schema. UNION,
        // not UNION ALL, keeps it from appearing twice when the server lists it as well.
        schemas_sql = "SELECT " + C + " AS catalog_name, " + L + " AS schema_name FROM duckdb_schemas() WHERE " + W +
                      " AND " + F + " UNION SELECT " + C + " AS catalog_name, 'main' AS schema_name ORDER BY ALL";
        entries_sql = "SELECT " + L + " AS schema_name, " + S + " AS sql, 'table' FROM duckdb_tables() WHERE " + W +
                      " AND " + F + " UNION ALL SELECT " + L +
                      " AS schema_name, view_name, 'view' FROM duckdb_views() "
                      "WHERE " +
                      W + " AND " + F;
    }
    MurreLoadCatalogData data;
    data.schemas = ExecuteCommandInternal(context, schemas_sql);
    data.entries = ExecuteCommandInternal(context, entries_sql);
    // Checked here so that code reading the rows by position can rely on 2 columns for schemas and
    // 3 for entries.
    for (auto* rows : {data.schemas.get(), data.entries.get()}) {
        auto expected = rows == data.schemas.get() ? 2 : 3;
        if (rows->ColumnCount() != static_cast<idx_t>(expected)) {
            throw InvalidInputException("ATTACH murre: catalog listing has %llu columns, expected %d",
                                        static_cast<unsigned long long>(rows->ColumnCount()), expected);
        }
    }
    return data;
}

void MurreCatalog::Refresh(ClientContext& context) {
    // Built aside: a failed load leaves the mirror as it was.
    auto data = LoadCatalog(context);
    auto fresh = std::make_shared<MurreSchemaSet>(context, *this, data);
    // Declared outside the block below, so the replaced set is destroyed after schemas_lock is
    // released and its teardown does not hold up CurrentSchemas.
    std::shared_ptr<MurreSchemaSet> old;
    {
        std::lock_guard<std::mutex> guard(schemas_lock);
        old = std::move(schemas);
        schemas = std::move(fresh);
    }
    // Cleared after the swap: when loading throws, a raised flag stays raised and the next
    // LookupSchema or ScanSchemas tries again.
    needs_refresh = false;
    // `old` goes here unless a running transaction pinned it.
}

std::shared_ptr<MurreSchemaSet> MurreCatalog::CurrentSchemas() {
    std::lock_guard<std::mutex> guard(schemas_lock);
    return schemas;
}

// Sends one statement and gathers the whole result in memory, without retrying. The session
// pointer is held to the end, so the prepare request and its fetches carry the same connection id
// even if another thread replaces the shared connection meanwhile.
unique_ptr<ColumnDataCollection> MurreCatalog::ExecuteCommandInternalOnce(ClientContext& context,
                                                                          const std::string& sql) {
    if (context.interrupted) throw InterruptException();
    auto session = GetClientConnection();
    auto wrapper = session->GetClient(context);
    auto lower = StringUtil::Lower(sql);
    std::string route_group = raft_group_id, route_catalog_group = catalog_group;
    // Activation is what supplies raft_group_id, so it must not be routed by an earlier value. The
    // status query is also sent before activation in the constructor, so it goes out without the
    // catalog group.
    if (Contains(lower, "murre_activate_catalog_group(") || Contains(lower, "murre_register_catalog_group(")) {
        route_group.clear();
    } else if (Contains(lower, "murre_raft_status()")) {
        route_catalog_group.clear();
    }
    auto request = make_uniq<PrepareRequestMessage>(session->ConnectionId(), sql, false, stale_read, route_group,
                                                    catalog_id, tenant_id, route_catalog_group);
    auto reply = wrapper->GetClient().RequestExpecting<PrepareResponseMessage>(&context, std::move(request));
    auto result = make_uniq<ColumnDataCollection>(Allocator::DefaultAllocator(), reply->result_types);
    auto append = [&](MurreChunkList& chunks) {
        for (auto& chunk : chunks) {
            auto& data = chunk->chunk;
            // Column count and types must equal those announced in the reply, since the collection
            // was created with these types and Append relies on them. The loop condition stops at
            // the first mismatch.
            bool matches = data.ColumnCount() == reply->result_types.size();
            for (idx_t i = 0; matches && i < data.ColumnCount(); ++i) {
                matches = data.data[i].GetType() == reply->result_types[i];
            }
            if (!matches) {
                throw InvalidInputException("Murre server sent a chunk that does not match its result types for: %s",
                                            sql);
            }
            result->Append(data);
        }
    };
    append(reply->results);
    // needs_more_fetch comes from the first reply and does not change in the loop, so an empty
    // batch is what marks the end of the result. The interrupt check between batches lets a long
    // result be cancelled.
    while (reply->needs_more_fetch) {
        if (context.interrupted) throw InterruptException();
        auto fetch = make_uniq<FetchRequestMessage>(session->ConnectionId(), reply->result_uuid);
        auto more = wrapper->GetClient().RequestExpecting<FetchResponseMessage>(&context, std::move(fetch));
        if (more->results.empty()) break;
        append(more->results);
    }
    return result;
}

// Sends a READ_BARRIER mutation to the attached Raft group and returns the index the server says
// it applied. It bypasses ExecuteCommandInternal, so there is no retry or session renewal here: an
// error goes straight to the caller.
uint64_t MurreCatalog::DurabilityBarrier(ClientContext& context) {
    if (raft_group_id.empty()) {
        throw InvalidInputException("murre_attached_durability_barrier requires an attached clustered Murre catalog");
    }
    auto session = GetClientConnection();
    auto wrapper = session->GetClient(context);
    auto request = make_uniq<TypedMutationRequestMessage>(
        session->ConnectionId(), uint32_t(MurreReplicatedPayloadType::READ_BARRIER),
        NextTypedMutationRequestId("durability:barrier"), std::string(), catalog_id, tenant_id, raft_group_id,
        catalog_group);
    auto reply = wrapper->GetClient().RequestExpecting<SuccessResponse>(&context, std::move(request));
    uint64_t applied_index = 0;
    // Index 0 is handled like an unreadable answer: a success reply without a real index proves
    // nothing about durability, so it is raised as an error.
    if (MurreTryParseSqlGroupCommitResult(reply->result_metadata, applied_index) && applied_index != 0) {
        return applied_index;
    }
    throw InvalidInputException(
        "murre_attached_durability_barrier committed without an authoritative applied index: %s",
        reply->result_metadata.empty() ? std::string("empty response") : reply->result_metadata);
}

// Two kinds of recovery are combined. A forgotten session is renewed once for any statement, while
// other errors are retried for metadata queries alone, because a repeated write could take effect
// twice. Pauses grow by 25 ms, and an interrupt ends the loop before or after a pause.
unique_ptr<ColumnDataCollection> MurreCatalog::ExecuteCommandInternal(ClientContext& context, const std::string& sql) {
    if (context.interrupted) throw InterruptException();
    bool metadata = MurreIsCatalogMetadataQuery(sql);
    int64_t delay = 25;
    bool replaced = false;
    for (int attempt = 0;; ++attempt) {
        // Read before the request, so that ReplaceConnection can tell whether another thread has
        // already replaced the session that failed.
        auto session_id = GetConnectionId();
        try {
            return ExecuteCommandInternalOnce(context, sql);
        } catch (InterruptException&) {
            throw;
        } catch (std::exception& e) {
            auto message = MessageOf(e);
            // A server restart forgets the session: open a new one, once, and send the same request.
            if (!replaced && Contains(message, "Invalid connection id")) {
                replaced = true;
                ReplaceConnection(context, session_id);
                // Cancels the loop's own increment, so the renewal does not use up a try: attempt
                // 0 becomes -1 and is 0 again next time round. The replaced flag keeps this from
                // repeating.
                --attempt;
                continue;
            }
            // attempt counts from 0, so a limit of 2 allows attempts 0 and 1. The limit is looked
            // up anew for each message, so a different error late in the loop can end it at once.
            if (!metadata || !MurreIsRetryableCommandError(message) ||
                attempt + 1 >= MurreCommandAttemptLimit(message)) {
                throw;
            }
        }
        MurreSleepInterruptibly(&context, delay);
        delay += 25;
        if (context.interrupted) throw InterruptException();
    }
}

// Yields for example "c1:typed:5:s81234_2:durability:barrier" for connection "c1". The mutex
// covers the counter alone; GetConnectionId takes connection_lock, and calling it after the block
// keeps the two locks from nesting.
std::string MurreCatalog::NextTypedMutationRequestId(const std::string& label) {
    uint64_t sequence;
    {
        std::lock_guard<std::mutex> guard(request_id_lock);
        sequence = next_typed_sequence++;
    }
    return StringUtil::Format("%s:typed:%llu:s%s:%s", GetConnectionId(), static_cast<unsigned long long>(sequence),
                              attachment_instance_id, label);
}

// Appends count in a sequence of their own; the word "append" in the id keeps equal numbers from
// clashing with typed mutations.
std::string MurreCatalog::NextAppendRequestId(const std::string& schema, const std::string& table) {
    uint64_t sequence;
    {
        std::lock_guard<std::mutex> guard(request_id_lock);
        sequence = next_append_sequence++;
    }
    return StringUtil::Format("%s:append:%s.%s:%llu:s%s", GetConnectionId(), schema, table,
                              static_cast<unsigned long long>(sequence), attachment_instance_id);
}

// The built-in names are returned unchanged, whatever their case, since they do not belong to a
// tenant. Other names get the prefix that LoadCatalog strips, so the two must stay each other's
// inverse.
std::string MurreCatalog::PhysicalSchemaNameForLogical(const std::string& name) const {
    for (auto* kept : {"information_schema", "pg_catalog", "temp", "system"}) {
        if (StringUtil::CIEquals(name, kept)) return name;
    }
    return Clustered() ? MurrePhysicalSchemaPrefix(catalog_id, tenant_id) + name : name;
}

MurreCatalog& MurreCatalog::GetMurreCatalog(ClientContext& context, const Value& catalog_name) {
    if (catalog_name.IsNull()) throw BinderException("Catalog cannot be NULL");
    auto name = catalog_name.ToString();
    auto db = DatabaseManager::Get(context).GetDatabase(context, name);
    if (!db) throw BinderException("Failed to find attached database \"%s\"", name);
    auto& catalog = db->GetCatalog();
    // The type is compared before the Cast below, which relies on the caller to know the real
    // class. Any other attached database is refused by name.
    if (catalog.GetCatalogType() != "murre") {
        throw BinderException("Attached database \"%s\" does not refer to a Murre database", name);
    }
    return catalog.Cast<MurreCatalog>();
}

// Reloads at once, whether or not needs_refresh is set. A failed reload ends the loop with its
// exception, and databases further on keep the mirror they had.
void ClearMurreCaches(ClientContext& context) {
    for (auto& db : DatabaseManager::Get(context).GetDatabases(context)) {
        auto& catalog = db->GetCatalog();
        if (catalog.GetCatalogType() == "murre") catalog.Cast<MurreCatalog>().Refresh(context);
    }
}

optional_ptr<SchemaCatalogEntry> MurreCatalog::LookupSchema(CatalogTransaction transaction,
                                                            const EntryLookupInfo& schema_lookup,
                                                            OnEntryNotFound if_not_found) {
    // Without a client context no request can be sent, so the lookup then answers from the mirror
    // as it stands.
    if (needs_refresh && transaction.context) Refresh(*transaction.context);
    auto set = CurrentSchemas();
    // The caller receives a bare pointer into this set. Pinning ties the set to the transaction,
    // so a Refresh by another thread does not free the entry while it is in use.
    if (transaction.transaction) {
        if (auto* murre = dynamic_cast<MurreTransaction*>(transaction.transaction.get())) murre->Pin(set);
    }
    auto& name = schema_lookup.GetEntryName();
    auto entry = set->GetEntry(name);
    if (!entry) {
        if (if_not_found == OnEntryNotFound::RETURN_NULL) return nullptr;
        throw BinderException("Schema with name \"%s\" not found", name);
    }
    return &entry->Cast<SchemaCatalogEntry>();
}

void MurreCatalog::ScanSchemas(ClientContext& context, std::function<void(SchemaCatalogEntry&)> callback) {
    if (needs_refresh) Refresh(context);
    auto set = CurrentSchemas();
    if (auto transaction = Transaction::TryGet(context, GetAttached())) {
        if (auto* murre = dynamic_cast<MurreTransaction*>(transaction.get())) murre->Pin(set);
    }
    // Iterates over the set taken above, so a Refresh during the callbacks does not change what is
    // being listed.
    for (auto& entry : set->GetAllCatalogEntries()) callback(entry.get().Cast<SchemaCatalogEntry>());
}

// Conflicts are judged by the local mirror before anything is sent. An existing schema gives
// nullptr under IF NOT EXISTS and an error otherwise, with OR REPLACE refused under its own
// message.
optional_ptr<CatalogEntry> MurreCatalog::CreateSchema(CatalogTransaction transaction, CreateSchemaInfo& info) {
    auto set = CurrentSchemas();
    if (set->GetEntry(info.schema)) {
        if (info.on_conflict == OnCreateConflict::IGNORE_ON_CONFLICT) return nullptr;
        if (info.on_conflict == OnCreateConflict::REPLACE_ON_CONFLICT) {
            throw NotImplementedException(
                "Clustered Murre CREATE OR REPLACE SCHEMA is not yet supported by typed Raft DDL");
        }
        throw CatalogException("Schema with name \"%s\" already exists!", info.schema);
    }
    auto& murre_transaction = MurreTransaction::Get(transaction);
    // The typed mutation carries the logical schema name, while plain SQL has to spell out the
    // physical one. RequireDdlAllowed comes before the SQL, so a refusal there sends nothing.
    if (murre_transaction.RemoteRaftStarted()) {
        murre_transaction.ProposeTypedMutation(uint32_t(MurreReplicatedPayloadType::CREATE_SCHEMA),
                                               "ddl:create_schema:" + info.schema,
                                               MurreEncodeCreateSchemaPayload(info.schema));
    } else {
        murre_transaction.RequireDdlAllowed();
        murre_transaction.Query("CREATE SCHEMA " + MurreIdentifier(physical_catalog_id) + "." +
                                MurreIdentifier(PhysicalSchemaNameForLogical(info.schema)));
    }
    // Reached after the remote step has returned without throwing, so a schema refused by the
    // server does not show up in the mirror.
    auto entry = make_uniq<MurreSchemaCatalogEntry>(*this, info);
    return &set->CreateEntry(std::move(entry), info.on_conflict);
}

void MurreCatalog::DropSchema(ClientContext& context, DropInfo& info) {
    auto set = CurrentSchemas();
    if (!set->GetEntry(info.name)) {
        if (info.if_not_found == OnEntryNotFound::RETURN_NULL) return;
        throw CatalogException("Schema with name \"%s\" does not exist!", info.name);
    }
    auto& transaction = MurreTransaction::Get(context, *this);
    if (transaction.RemoteRaftStarted()) {
        // The cascade flag is part of the label, so dropping "sales" gives
        // "ddl:drop_schema:sales:1" with CASCADE and ends in ":0" without it.
        transaction.ProposeTypedMutation(uint32_t(MurreReplicatedPayloadType::DROP_SCHEMA),
                                         "ddl:drop_schema:" + info.name + ":" + (info.cascade ? "1" : "0"),
                                         MurreEncodeDropSchemaPayload(info.name, info.cascade));
    } else {
        transaction.RequireDdlAllowed();
        transaction.Query("DROP SCHEMA " + MurreIdentifier(physical_catalog_id) + "." +
                          MurreIdentifier(PhysicalSchemaNameForLogical(info.name)) + (info.cascade ? " CASCADE" : ""));
    }
    // Comes last for the same reason as in CreateSchema: when the server refuses the drop, the
    // mirror still shows the schema.
    set->DropEntry(info.name);
}

namespace {

std::string QualifiedTableName(const CreateTableInfo& info) {
    return info.schema.empty() ? info.table : info.schema + "." + info.table;
}

// The grouping a CREATE TABLE's options ask for, prepared but not kept; false when they name
// neither a shard key nor a group. The options are known to be constants.
bool PrepareGroupingFromOptions(const CreateTableInfo& info, const std::string& tenant_id,
                                const std::string& catalog_id, MurreSqlTableGrouping& grouping) {
    // Optionals keep "not given" apart from a given 0, which matters below: murre_initial_groups
    // without a shard key is an error even when its value is 0 or NULL.
    std::optional<std::string> group, shard_key;
    std::optional<int64_t> initial_groups;
    for (auto& option : info.options) {
        auto& value = option.second->Cast<ConstantExpression>().value;
        auto key = StringUtil::Lower(option.first);
        if (key == "murre_group") group = value.ToString();
        if (key == "murre_shard_key") shard_key = value.ToString();
        if (key == "murre_initial_groups") {
            auto count = value.DefaultCastAs(LogicalType::BIGINT);
            initial_groups = count.IsNull() ? 0 : count.GetValue<int64_t>();
        }
    }
    auto& registry = MurreMultiRaftSqlGroupRegistry::Instance();
    const auto qualified = QualifiedTableName(info);
    if (shard_key) {
        // Missing, NULL, zero and negative counts all become 1; a count of 4 stays 4.
        const int64_t count = initial_groups.value_or(0) > 0 ? *initial_groups : 1;
        // Must come before the cast to uint32_t, which would quietly turn 4294967296 into 0.
        if (count > int64_t(std::numeric_limits<uint32_t>::max())) {
            throw InvalidInputException("murre_initial_groups must be at most %llu",
                                        uint64_t(std::numeric_limits<uint32_t>::max()));
        }
        grouping = registry.PrepareHashSharded(tenant_id, catalog_id, qualified, *shard_key, uint32_t(count));
        return true;
    }
    if (group) {
        if (initial_groups) throw CatalogException("murre_initial_groups requires murre_shard_key, not murre_group");
        grouping = registry.PrepareNamedGroup(tenant_id, catalog_id, qualified, *group);
        return true;
    }
    if (initial_groups) throw CatalogException("murre_initial_groups requires murre_shard_key");
    return false;
}

}  // namespace

// Reports problems as a returned ErrorData instead of throwing. Every option must be a grouping
// option and a constant; PrepareGroupingFromOptions casts to ConstantExpression without looking,
// so it depends on this check having passed.
ErrorData MurreCatalog::SupportsCreateTable(BoundCreateTableInfo& bound) {
    auto& info = bound.Base();
    if (info.options.empty()) return ErrorData();
    for (auto& option : info.options) {
        if (!MurreIsGroupingOption(option.first)) {
            return ErrorData(ExceptionType::CATALOG,
                             StringUtil::Format("WITH clause is not supported for tables in a %s catalog", "murre"));
        }
        if (!option.second || option.second->GetExpressionClass() != ExpressionClass::CONSTANT) {
            return ErrorData(ExceptionType::CATALOG,
                             StringUtil::Format("murre table option %s must be a constant", option.first));
        }
    }
    // A CREATE TABLE AS names its grouping option when it is planned.
    if (bound.query) return ErrorData();
    // A trial run: the grouping is prepared so that bad values are refused while binding, then
    // thrown away. ReplicateGroupingOnCreate prepares it again when the table is created.
    try {
        MurreRequireMultiShardSqlEnabled("CREATE TABLE ... WITH (murre_*)");
        MurreSqlTableGrouping grouping;
        PrepareGroupingFromOptions(info, tenant_id, catalog_id, grouping);
    } catch (std::exception& e) {
        // RawMessage leaves out the exception type prefix, which the new ErrorData adds itself;
        // with Message the user would see two.
        return ErrorData(ExceptionType::CATALOG, ErrorData(e).RawMessage());
    }
    return ErrorData();
}

// Refuses a write that cannot be sent to the group owning its rows. The registry's state is tested
// before the lookup: while it is degraded, a missing record would not prove that the table is
// ungrouped, so ungrouped tables are refused as well.
void MurreCatalog::EnforceGroupedWriteExecutable(const std::string& schema, const std::string& table,
                                                 const char* operation) const {
    auto& registry = MurreMultiRaftSqlGroupRegistry::Instance();
    if (registry.ProjectionDegraded()) {
        throw InvalidInputException(
            "sql_group_registry_projection_degraded: grouped write routing is unavailable until durable "
            "reconciliation");
    }
    auto qualified = schema.empty() ? table : schema + "." + table;
    MurreSqlTableGrouping grouping;
    if (!registry.Lookup(tenant_id, catalog_id, qualified, grouping)) return;
    // Compares enum order: modes below HASH_SHARDED need no group routing and pass. A new mode
    // must be placed on the right side of HASH_SHARDED for this test to hold.
    if (grouping.mode < MurreSqlGroupMode::HASH_SHARDED || MurreMultiRaftDmlLiveExecutionActive()) return;
    throw InvalidInputException(
        "%s into '%s' is refused: the table is declared with a Murre %s, but multi-group execution is not active "
        "on this server, so the write cannot be routed to its group(s). Enable M7-8 multi-shard execution (or move "
        "the table back to the default group with ALTER TABLE ... SET GROUP DEFAULT) before writing.",
        operation, qualified, grouping.mode == MurreSqlGroupMode::HASH_SHARDED ? "shard key" : "group");
}

void MurreCatalog::ReplicateGroupingOnCreate(MurreTransaction& transaction, const CreateTableInfo& info) const {
    // Grouping options were refused when the statement was bound; none reach here while multi-shard
    // SQL is off.
    if (!info.options.empty()) MurreRequireMultiShardSqlEnabled("CREATE TABLE ... WITH (murre_*)");
    auto& registry = MurreMultiRaftSqlGroupRegistry::Instance();
    const auto qualified = QualifiedTableName(info);
    MurreSqlTableGrouping grouping;
    // The grouping comes from the first source that has one: the statement's options, then a
    // record already in the registry, then the catalog_group of the ATTACH as a named group. With
    // none of them the table stays ungrouped and nothing is proposed.
    if (!PrepareGroupingFromOptions(info, tenant_id, catalog_id, grouping) &&
        !registry.Lookup(tenant_id, catalog_id, qualified, grouping)) {
        if (catalog_group.empty()) return;
        grouping = registry.PrepareNamedGroup(tenant_id, catalog_id, qualified, catalog_group);
    }
    if (grouping.mode == MurreSqlGroupMode::DEFAULT_GROUP) return;
    // Set again whichever source filled the record, so what is encoded carries this catalog's ids
    // and the name used in the CREATE TABLE.
    grouping.tenant_id = tenant_id;
    grouping.catalog_id = catalog_id;
    grouping.table_key = qualified;
    auto answer = transaction.ProposeTypedMutation(uint32_t(MurreReplicatedPayloadType::SQL_GROUP_MAP_RECORD),
                                                   "ddl:group_map:" + catalog_id + ":" + qualified,
                                                   MurreMultiRaftSqlGroupRegistry::EncodeRecord(grouping));
    // A buffered proposal has not been committed and has no index yet. The transaction keeps track
    // of the record instead, and the registry is left alone here.
    if (answer == "ok,buffered") {
        transaction.TrackBufferedGroupingPublication(grouping);
        return;
    }
    uint64_t applied_index = 0;
    if (!MurreTryParseSqlGroupCommitResult(answer, applied_index)) {
        throw InvalidInputException("group-map proposal did not commit with an applied index: %s", answer);
    }
    // Publishing follows the parsed applied index, so this process does not route by a grouping
    // the server has not confirmed.
    registry.PublishCommittedRecord(grouping, applied_index);
}

unique_ptr<LogicalOperator> MurreCatalog::BindCreateIndex(Binder&, CreateStatement&, TableCatalogEntry&,
                                                          unique_ptr<LogicalOperator>) {
    // Refuses every CREATE INDEX at bind time, before a plan for it exists.
    throw NotImplementedException("Clustered Murre CREATE INDEX is not yet supported by typed Raft DDL");
}

DatabaseSize MurreCatalog::GetDatabaseSize(ClientContext&) {
    throw NotImplementedException("GetDatabaseSize not implemented yet");
}

string MurreCatalog::GetDBPath() {
    // Read from the current connection, so the answer follows a replacement made by
    // ReplaceConnection.
    return GetClientConnection()->Endpoint().text;
}

}  // namespace duckdb
