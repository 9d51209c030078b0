#include "extensions/murre/apply/replicated/prepared_apply_statements.hpp"

#include <mutex>
#include <unordered_map>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog_search_path.hpp"
#include "duckdb/execution/operator/aggregate/physical_hash_aggregate.hpp"
#include "duckdb/execution/operator/helper/physical_result_collector.hpp"
#include "duckdb/execution/operator/join/physical_delim_join.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/main/client_config.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/prepared_statement_data.hpp"

namespace duckdb {
namespace {

constexpr const char* kKeptPlansKey = "murre_kept_apply_plans";

// Bookkeeping uses a few dozen texts; a connection that runs many others stays bounded.
constexpr size_t kMaxKeptPlans = 256;

struct KeptPlan {
    shared_ptr<PreparedStatementData> data;
    // The engine binds a plan again at every run when a parameter has no type without its value.
    // Such a plan serves as its parsed statement: the engine binds that afresh against the
    // current catalog and scope at each run, so it never goes stale.
    bool rebinds_each_run = false;
    // Made once and used by every run. The engine otherwise adds a collector to the plan at each
    // run, and a collector's state holds the connection's context: kept in this state, the plan
    // would keep its own connection alive and grow without bound.
    optional_ptr<PhysicalOperator> collector;
};

// Plans are kept in the connection's own state as data, never as a PreparedStatement (that holds
// the context). The engine binds any other kept plan again for a run when the catalog changed
// since, or when any state asks it to (the catalog scope of a new binding), but does not keep what
// it bound: such a plan is dropped after its run and prepared afresh the next time.
struct KeptApplyPlans : ClientContextState {
    std::mutex lock;
    std::unordered_map<std::string, KeptPlan> plans;
    KeptPlan* running = nullptr;
    bool stale = false;
    uint64_t prepares = 0;

    RebindQueryInfo OnExecutePrepared(ClientContext& context, PreparedStatementCallbackInfo& info,
                                      RebindQueryInfo current_rebind) override {
        if (!running || running->rebinds_each_run || &info.prepared_statement != running->data.get()) {
            return RebindQueryInfo::DO_NOT_REBIND;
        }
        // `current_rebind` carries the engine's own check and the states asked before this one;
        // the engine asks states in no fixed order, so the others are asked here too.
        if (current_rebind == RebindQueryInfo::ATTEMPT_TO_REBIND) {
            stale = true;
            return RebindQueryInfo::DO_NOT_REBIND;
        }
        for (auto& state : context.registered_state->States()) {
            if (state.get() == this) continue;
            if (state->OnExecutePrepared(context, info, current_rebind) == RebindQueryInfo::ATTEMPT_TO_REBIND) {
                stale = true;
                break;
            }
        }
        return RebindQueryInfo::DO_NOT_REBIND;
    }
};

KeptApplyPlans& Kept(Connection& connection) {
    return *connection.context->registered_state->GetOrCreate<KeptApplyPlans>(kKeptPlansKey);
}

// A plan binds its unqualified names in the connection's default catalog and schema.
std::string KeyOf(ClientContext& context, const std::string& sql) {
    auto& search = ClientData::Get(context).catalog_search_path->GetDefault();
    std::string key;
    key.reserve(search.catalog.size() + search.schema.size() + sql.size() + 2);
    key.append(search.catalog).push_back('\0');
    key.append(search.schema).push_back('\0');
    key.append(sql);
    return key;
}

bool RebindsEachRun(PreparedStatementData& data) {
    auto& properties = data.properties;
    if (!properties.bound_all_parameters || properties.always_require_rebind) return true;
    for (auto& parameter : data.value_map) {
        if (!parameter.second->return_type.IsValid()) return true;
    }
    return false;
}

// Routes the result of the kept plan's run to its one collector; restores the setting after.
class KeptCollectorScope {
   public:
    KeptCollectorScope(ClientContext& context, KeptPlan& plan)
        : config_(ClientConfig::GetConfig(context)), previous_(std::move(config_.get_result_collector)) {
        auto fallback = previous_;
        config_.get_result_collector = [&plan, fallback](ClientContext& c,
                                                         PreparedStatementData& data) -> PhysicalOperator& {
            if (&data != plan.data.get()) {
                return fallback ? fallback(c, data) : PhysicalResultCollector::GetResultCollector(c, data);
            }
            if (!plan.collector) plan.collector = &PhysicalResultCollector::GetResultCollector(c, data);
            return *plan.collector;
        };
    }
    ~KeptCollectorScope() { config_.get_result_collector = std::move(previous_); }
    KeptCollectorScope(const KeptCollectorScope&) = delete;
    KeptCollectorScope& operator=(const KeptCollectorScope&) = delete;

   private:
    ClientConfig& config_;
    get_result_collector_t previous_;
};

std::unordered_map<std::string, KeptPlan>::iterator Keep(KeptApplyPlans& kept, const std::string& key,
                                                         PreparedStatement& prepared) {
    if (kept.plans.size() >= kMaxKeptPlans) kept.plans.clear();
    return kept.plans.insert_or_assign(key, KeptPlan{prepared.data, RebindsEachRun(*prepared.data), nullptr}).first;
}

// A run leaves its operators' states in the plan until the next run replaces them; a kept plan
// drops them at once, since they may hold what their connection owns.
void DropRunState(PhysicalOperator& op) {
    op.sink_state.reset();
    op.op_state.reset();
    for (auto& child : op.children) DropRunState(child.get());
    if (op.type == PhysicalOperatorType::LEFT_DELIM_JOIN || op.type == PhysicalOperatorType::RIGHT_DELIM_JOIN) {
        auto& delim = op.Cast<PhysicalDelimJoin>();
        DropRunState(delim.join);
        DropRunState(delim.distinct);
    }
}

// While set, the engine plans a statement to be run again with other values: a parameter in a
// filter over a table stays a parameter, which the scan evaluates with each run's value, instead
// of becoming the scan's constant (which binds the plan again at every run), and nothing in the
// plan depends on the table statistics of the moment it was made.
class KeepParameterPlansScope {
   public:
    explicit KeepParameterPlansScope(ClientContext& context) : config_(ClientConfig::GetConfig(context)) {
        auto found = config_.set_variables.find(kKeepParameterPlans);
        if (found != config_.set_variables.end()) previous_ = found->second;
        config_.set_variables[kKeepParameterPlans] = Value::BOOLEAN(true);
    }
    ~KeepParameterPlansScope() {
        if (previous_.IsNull()) {
            config_.set_variables.erase(kKeepParameterPlans);
        } else {
            config_.set_variables[kKeepParameterPlans] = previous_;
        }
    }
    KeepParameterPlansScope(const KeepParameterPlansScope&) = delete;
    KeepParameterPlansScope& operator=(const KeepParameterPlansScope&) = delete;

   private:
    static constexpr const char* kKeepParameterPlans = "keep_parameter_plans";
    ClientConfig& config_;
    Value previous_;
};

}  // namespace

unique_ptr<QueryResult> MurreRunPreparedApplyStatement(Connection& connection, const std::string& sql,
                                                       vector<Value> values) {
    auto& context = *connection.context;
    auto& kept = Kept(connection);
    std::lock_guard<std::mutex> guard(kept.lock);
    KeepParameterPlansScope keep_plans(context);
    auto key = KeyOf(context, sql);
    auto found = kept.plans.find(key);
    if (found == kept.plans.end()) {
        auto prepared = connection.Prepare(sql);
        kept.prepares++;
        if (prepared->HasError()) return make_uniq<MaterializedQueryResult>(prepared->error);
        // A wrong number of values fails as it would without keeping.
        if (prepared->named_param_map.size() != values.size()) return prepared->Execute(values, false);
        found = Keep(kept, key, *prepared);
    }
    auto& plan = found->second;
    case_insensitive_map_t<BoundParameterData> bound;
    for (idx_t i = 0; i < values.size(); i++) bound[std::to_string(i + 1)] = BoundParameterData(std::move(values[i]));
    PendingQueryParameters parameters;
    parameters.parameters = &bound;
    parameters.allow_stream_result = false;
    kept.running = &plan;
    kept.stale = false;
    unique_ptr<QueryResult> result;
    try {
        KeptCollectorScope collector(context, plan);
        result = context.Execute(sql, plan.data, parameters);
    } catch (...) {
        kept.running = nullptr;
        kept.plans.erase(found);
        throw;
    }
    kept.running = nullptr;
    // The result is materialized and the run is over: its collector and operators let go of the
    // context.
    if (plan.collector) plan.collector->sink_state.reset();
    if (plan.data->physical_plan) DropRunState(plan.data->physical_plan->Root());
    if (!result || result->HasError()) {
        kept.plans.erase(found);
    } else if (kept.stale) {
        // The engine bound the plan again for this run but keeps nothing of it: the plan is made
        // again now, so that the next run (perhaps one that must start no other transaction)
        // finds it current.
        kept.plans.erase(found);
        auto prepared = connection.Prepare(sql);
        kept.prepares++;
        if (!prepared->HasError()) Keep(kept, key, *prepared);
    }
    return result;
}

void MurreRunOneTaskPerEventOnCaller(Connection& connection) {
    ClientConfig::GetConfig(*connection.context).set_variables["caller_runs_one_task"] = Value::BOOLEAN(true);
}

uint64_t MurreChangedRowCount(QueryResult& result) {
    auto chunk = result.Fetch();
    if (!chunk || chunk->size() != 1 || chunk->ColumnCount() != 1) {
        throw InvalidInputException("replicated apply statement did not report its changed rows");
    }
    return chunk->GetValue(0, 0).GetValue<uint64_t>();
}

MurreKeptApplyPlanCounts MurreKeptApplyPlanCountsOf(Connection& connection) {
    auto& kept = Kept(connection);
    std::lock_guard<std::mutex> guard(kept.lock);
    MurreKeptApplyPlanCounts counts;
    counts.kept = kept.plans.size();
    for (auto& plan : kept.plans) counts.rebinding += plan.second.rebinds_each_run ? 1 : 0;
    counts.prepares = kept.prepares;
    return counts;
}

}  // namespace duckdb
