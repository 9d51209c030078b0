/*
 * Implements SQL scalar functions that inspect or change an attached Murre catalog, and the metric
 * query behind them. InstallAttachedBodies ties each SQL name to its body. Bodies that take a
 * database name resolve it to a MurreCatalog, then set an option on it, call it, or run SQL
 * through it. The batch metrics have two halves: the attached form sends SQL that calls the
 * matching current form, which reads the request scope from its own client context and queries
 * murre_internal.result_cache on a separate connection.
 */
#include "extensions/murre/functions/attached_functions.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database_manager.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/functions/scalar_front.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/server/murre_context_states.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"

namespace duckdb::murre {
namespace {

// One row in, one value out: zero rows do nothing, several are refused.
template <class Fn>
void OneRow(DataChunk& args, Vector& result, const char* function, Fn&& fn) {
    if (args.size() == 0) return;
    // Several rows pass when every argument vector is constant: fn then runs once and its constant
    // result stands for all of them.
    if (args.size() > 1 && !args.AllConstant()) {
        throw InvalidInputException("%s must be called with a scalar catalog name", function);
    }
    for (idx_t column = 0; column < args.ColumnCount(); ++column) {
        // A NULL in any argument gives NULL without calling fn, so a setter or barrier with a NULL
        // name has no effect.
        if (args.GetValue(column, 0).IsNull()) {
            result.SetVectorType(VectorType::CONSTANT_VECTOR);
            ConstantVector::SetNull(result, true);
            return;
        }
    }
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    result.SetValue(0, fn());
}

void BatchModeBody(DataChunk& args, ExpressionState& state, Vector& result) {
    OneRow(args, result, "murre_attached_transaction_batch_mode", [&] {
        auto name = Text(args.GetValue(0, 0));
        bool enabled = BooleanValue::Get(args.GetValue(1, 0));
        MurreGetAttachedCatalog(state.GetContext(), name).SetTransactionBatchMode(enabled);
        // Echoes the requested mode back.
        return Value::BOOLEAN(enabled);
    });
}

// kCount picks both the name used in error messages and the SQL that is sent: true for the count,
// false for the watermark.
template <bool kCount>
void AttachedBatchMetricBody(DataChunk& args, ExpressionState& state, Vector& result) {
    const char* function =
        kCount ? "murre_attached_transaction_batch_count" : "murre_attached_transaction_batch_watermark";
    OneRow(args, result, function, [&] {
        auto& context = state.GetContext();
        auto& catalog = MurreGetAttachedCatalog(context, Text(args.GetValue(0, 0)));
        auto rows = catalog.ExecuteCommandInternal(
            context, kCount ? "SELECT murre_current_transaction_batch_count()::UBIGINT"
                            : "SELECT murre_current_transaction_batch_watermark()::UBIGINT");
        // No rows or a NULL reads as 0 here, while MurreQueryTransactionBatchMetric throws in
        // those cases.
        uint64_t value = 0;
        if (rows && rows->Count() > 0) {
            auto first = rows->GetRows().GetValue(0, 0);
            if (!first.IsNull()) value = first.GetValue<uint64_t>();
        }
        return Value::UBIGINT(value);
    });
}

// Takes no arguments, so OneRow is not needed: the metric is queried once per call and the
// constant result covers the whole chunk.
template <bool kCount>
void CurrentBatchMetricBody(DataChunk&, ExpressionState& state, Vector& result) {
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    result.SetValue(0, Value::UBIGINT(MurreQueryTransactionBatchMetric(state.GetContext(), kCount)));
}

void DurabilityBarrierBody(DataChunk& args, ExpressionState& state, Vector& result) {
    OneRow(args, result, "murre_attached_durability_barrier", [&]() -> Value {
        auto& context = state.GetContext();
        return Value::UBIGINT(MurreGetAttachedCatalog(context, Text(args.GetValue(0, 0))).DurabilityBarrier(context));
    });
}

void ReadConsistencyBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) {
        // Lower-casing comes first, so 'STALE' is accepted and returned as 'stale'. The word is
        // checked before the catalog lookup, so a bad word is reported even when the database name
        // is unknown too.
        auto consistency = StringUtil::Lower(Text(in[1]));
        if (consistency != "stale" && consistency != "linearizable") {
            throw InvalidInputException(
                "murre_attached_read_consistency consistency must be 'linearizable' or 'stale'");
        }
        MurreGetAttachedCatalog(context, Text(in[0])).SetReadConsistencyStale(consistency == "stale");
        return consistency;
    });
}

void ConnectionIdBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) {
        return MurreCatalog::GetMurreCatalog(context, in[0]).GetConnectionId();
    });
}

}  // namespace

// Throws for an unknown name and for a database of another type. The returned reference owns
// nothing, so the database must stay attached while it is used.
MurreCatalog& MurreGetAttachedCatalog(ClientContext& context, const std::string& name) {
    auto database = DatabaseManager::Get(context).GetDatabase(context, name);
    if (!database) throw InvalidInputException("Attached database \"%s\" was not found", name);
    auto& catalog = database->GetCatalog();
    // Must come before the cast, which relies on the object really being a MurreCatalog.
    if (catalog.GetCatalogType() != "murre") {
        throw InvalidInputException("Attached database \"%s\" is not a Murre catalog", name);
    }
    return catalog.Cast<MurreCatalog>();
}

uint64_t MurreQueryTransactionBatchMetric(ClientContext& context, bool count) {
    auto scope = MurreFindState<MurreCatalogRequestScopeContextState>(context, "murre_catalog_request_scope");
    // All three ids are needed because each becomes an equality filter in the query below.
    if (!scope || scope->group_id.empty() || scope->catalog_id.empty() || scope->tenant_id.empty()) {
        throw InvalidInputException("Murre transaction batch metric requires trusted canonical request scope");
    }
    auto lease = MurreRegistryOf(context).AcquirePhysicalCatalogReadLease(scope->group_id, true);
    if (!lease) throw InvalidInputException("Murre transaction batch metric physical catalog is not resident");
    // The caller's context is still executing the query that invoked this function, so the nested
    // query runs on a connection of its own. It is declared after the lease and is therefore
    // destroyed before it.
    Connection connection(*context.db);
    MurreBindLeaseInternalConnection(lease, connection);
    // max over no rows is NULL, so coalesce turns an empty scope into watermark 0; count(*) gives
    // 0 by itself. ToSQLString quotes each id as a literal, so a'b becomes 'a''b'.
    auto sql = std::string("SELECT ") + (count ? "count(*)::UBIGINT" : "coalesce(max(applied_index), 0)::UBIGINT") +
               " FROM murre_internal.result_cache WHERE group_id = " + Value(scope->group_id).ToSQLString() +
               " AND catalog_id = " + Value(scope->catalog_id).ToSQLString() +
               " AND tenant_id = " + Value(scope->tenant_id).ToSQLString() + " AND contains(request_id, 'txn:batch:')";
    auto result = connection.Query(sql);
    if (!result) throw InvalidInputException("Murre transaction batch metric returned no query result");
    if (result->HasError()) result->GetErrorObject().Throw("Failed to read scoped Murre transaction batch metric: ");
    auto chunk = result->Fetch();
    // An aggregate without GROUP BY yields exactly one row, so any other shape is treated as an
    // error and not as 0.
    if (!chunk || chunk->size() != 1 || chunk->GetValue(0, 0).IsNull()) {
        throw InvalidInputException("Murre transaction batch metric returned no scalar value");
    }
    return chunk->GetValue(0, 0).GetValue<uint64_t>();
}

// The murre_current_ names must match the SQL text in AttachedBatchMetricBody, and the template
// flags must match the count or watermark in each name.
void InstallAttachedBodies() {
    RegisterScalarBody("murre_attached_transaction_batch_mode", BatchModeBody);
    RegisterScalarBody("murre_attached_transaction_batch_count", AttachedBatchMetricBody<true>);
    RegisterScalarBody("murre_attached_transaction_batch_watermark", AttachedBatchMetricBody<false>);
    RegisterScalarBody("murre_current_transaction_batch_count", CurrentBatchMetricBody<true>);
    RegisterScalarBody("murre_current_transaction_batch_watermark", CurrentBatchMetricBody<false>);
    RegisterScalarBody("murre_attached_durability_barrier", DurabilityBarrierBody);
    RegisterScalarBody("murre_attached_read_consistency", ReadConsistencyBody);
    RegisterScalarBody("murre_connection_id", ConnectionIdBody);
}

}  // namespace duckdb::murre
