/*
 * Registers rows of the registration table as engine functions, with an access check wrapped
 * around scalar and table bodies. A scalar row becomes a callback that checks access on each chunk
 * it is given; a table row keeps its provider's bind, and access is checked when a query is bound.
 * RegisterRow chooses the path by row kind. Bodies are looked up while a row is being registered,
 * so they must be in the body registry by then.
 */
#include "extensions/murre/loader/murre_function_builder.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "extensions/murre/loader/murre_extension.hpp"
#include "extensions/murre/loader/murre_table_functions.hpp"
#include "extensions/murre/seams/murre_access.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

namespace duckdb::murre {
namespace {

// An InternalException leaving a query invalidates the whole database, so a body's internal
// failure reaches the caller as invalid input with the same text.
template <class Fn>
void RunGuarded(Fn&& fn) {
    try {
        fn();
    } catch (InternalException& e) {
        // RawMessage omits the exception type prefix, so the caller reads the body's text alone.
        // Exceptions of other types pass through unchanged.
        throw InvalidInputException(ErrorData(e).RawMessage());
    }
}

scalar_function_t WrapScalar(const Registration& row) {
    std::string name = row.name;
    Access access = row.access;
    // The lookup happens once, here, and the callback holds its result. A missing body does not
    // stop registration: the call fails later, and only after the access check has passed.
    auto body = FindScalarBody(name);
    return [name, access, body](DataChunk& args, ExpressionState& state, Vector& result) {
        CheckAccess(state.GetContext(), name, access);
        if (!body) ThrowNotAvailable(name);
        RunGuarded([&] { (*body)(args, state, result); });
    };
}

// Carries a provided table function's own bind behind the access check.
struct GuardedBindInfo : public TableFunctionInfo {
    GuardedBindInfo(Access access_p, table_function_bind_t bind_p, shared_ptr<TableFunctionInfo> inner_p)
        : access(access_p), bind(bind_p), inner(std::move(inner_p)) {}
    Access access;
    table_function_bind_t bind;
    shared_ptr<TableFunctionInfo> inner;
};

unique_ptr<FunctionData> GuardedBind(ClientContext& context, TableFunctionBindInput& input,
                                     vector<LogicalType>& return_types, vector<string>& names) {
    auto& info = input.info->Cast<GuardedBindInfo>();
    CheckAccess(context, input.table_function.name, info.access);
    if (!info.bind) ThrowNotAvailable(input.table_function.name);
    unique_ptr<FunctionData> data;
    // The inner bind sees its own info, as its provider set it up.
    auto outer = input.info;
    input.info = info.inner.get();
    try {
        RunGuarded([&] { data = info.bind(context, input, return_types, names); });
    } catch (...) {
        // The caller must get its input back as it passed it, so the outer info is restored on
        // failure as well as on success.
        input.info = outer;
        throw;
    }
    input.info = outer;
    return data;
}

void Guard(TableFunction& function, Access access) {
    // The original bind and info are captured before the bind is replaced. In the other order
    // GuardedBind would hold itself as the inner bind and call itself without end.
    function.function_info = make_shared_ptr<GuardedBindInfo>(access, function.bind, function.function_info);
    function.bind = GuardedBind;
}

TableFunctionSet TableFunctions(const Registration& row) {
    if (auto provided = FindTableBody(row.name)) {
        // A name registered by several rows takes from its body only the overloads of each row.
        TableFunctionSet own(row.name);
        for (auto& function : provided->functions) {
            for (auto& arguments : Overloads(row)) {
                // For a row whose arguments are "V", a body offering (VARCHAR) and (VARCHAR,
                // BOOLEAN) gives only the first.
                if (function.arguments == arguments) own.AddFunction(function);
            }
        }
        return own.Size() == 0 ? *provided : own;
    }
    TableFunctionSet set(row.name);
    if (std::string(row.name) == "murre_identify") {
        set.AddFunction(MurreIdentifyFunction());
        return set;
    }
    for (auto& arguments : Overloads(row)) set.AddFunction(PlaceholderTableFunction(row.name, arguments));
    return set;
}

}  // namespace

ScalarFunction BuildScalar(const Registration& row, vector<LogicalType> arguments) {
    ScalarFunction function(row.name, std::move(arguments), TypeFromLetter(row.returns), WrapScalar(row));
    // VOLATILE keeps the engine from folding a call on constants while planning, so the access
    // check and the body run at execution.
    function.stability = FunctionStability::VOLATILE;
    if (row.nulls == Nulls::kSpecial) function.null_handling = FunctionNullHandling::SPECIAL_HANDLING;
    return function;
}

void RegisterRow(ExtensionLoader& loader, const Registration& row) {
    switch (row.kind) {
        case Kind::kScalar:
            // A kScalar row must describe at least one overload, because front() on an empty list
            // is undefined.
            loader.RegisterFunction(BuildScalar(row, Overloads(row).front()));
            return;
        case Kind::kScalarSet: {
            ScalarFunctionSet set(row.name);
            for (auto& arguments : Overloads(row)) set.AddFunction(BuildScalar(row, std::move(arguments)));
            loader.RegisterFunction(std::move(set));
            return;
        }
        case Kind::kTable:
        case Kind::kTableSet: {
            auto set = TableFunctions(row);
            // Guard edits the copies in this set, so the functions held by the body registry keep
            // their own binds.
            for (auto& function : set.functions) Guard(function, row.access);
            if (row.kind == Kind::kTable && set.functions.size() == 1) {
                loader.RegisterFunction(set.functions[0]);
            } else {
                loader.RegisterFunction(std::move(set));
            }
            return;
        }
        case Kind::kProvided:
            loader.RegisterFunction(MurreUriParserFunction());
            return;
    }
}

}  // namespace duckdb::murre
