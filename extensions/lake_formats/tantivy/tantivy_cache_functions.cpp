// tantivy_cache_clear, tantivy_cache_drop and tantivy_ram_cache_stats. They are volatile:
// each call must reach the library, so they are never folded into constants.
#include "duckdb/function/scalar_function.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "extensions/lake_formats/tantivy/tantivy_file_access.hpp"
#include "tantivy-client/src/exports/tantivy.h"

namespace duckdb {

namespace {

void CacheClear(DataChunk&, ExpressionState&, Vector& result) {
    tantivy_cache_clear();
    // A constant vector lets one value answer for every row of the chunk, so the cache is cleared
    // once per call.
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<bool>(result)[0] = true;
}

// Every row's location is dropped; NULL rows give NULL.
void CacheDrop(DataChunk& args, ExpressionState& state, Vector& result) {
    // Declared before any drop and alive until return, so the calls in both branches below run
    // within this query's file access.
    tantivy_client::ScopedFileAccess scope(TantivyFileAccess(state.GetContext()));
    const idx_t count = args.size();
    UnifiedVectorFormat input;
    args.data[0].ToUnifiedFormat(count, input);
    auto* locations = UnifiedVectorFormat::GetData<string_t>(input);
    // One location shared by all rows needs a single drop and a single constant result.
    if (args.AllConstant()) {
        result.SetVectorType(VectorType::CONSTANT_VECTOR);
        auto idx = input.sel->get_index(0);
        // An empty chunk or a NULL location returns NULL without calling the library.
        if (count == 0 || !input.validity.RowIsValid(idx)) {
            ConstantVector::SetNull(result, true);
            return;
        }
        // GetString makes a std::string because a string_t is not guaranteed to end in a zero
        // byte, which c_str provides.
        tantivy_cache_drop(locations[idx].GetString().c_str());
        ConstantVector::GetData<bool>(result)[0] = true;
        return;
    }
    result.SetVectorType(VectorType::FLAT_VECTOR);
    auto* out = FlatVector::GetData<bool>(result);
    auto& validity = FlatVector::Validity(result);
    for (idx_t i = 0; i < count; ++i) {
        // The input is read at idx but the result written at i. If rows 0 and 1 both select entry
        // 3, that location is dropped twice and out[0] and out[1] are set.
        auto idx = input.sel->get_index(i);
        if (!input.validity.RowIsValid(idx)) {
            validity.SetInvalid(i);
            continue;
        }
        tantivy_cache_drop(locations[idx].GetString().c_str());
        out[i] = true;
    }
}

void RamCacheStats(DataChunk&, ExpressionState&, Vector& result) {
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    char* json = tantivy_ram_cache_stats_json();
    if (!json) {
        ConstantVector::SetNull(result, true);
        return;
    }
    // AddString copies the text into the result's own string storage, so the library's buffer can
    // be freed next. Freeing it first would leave the copy reading released memory.
    ConstantVector::GetData<string_t>(result)[0] = StringVector::AddString(result, json);
    tantivy_free_string(json);
}

ScalarFunctionSet Volatile(const string& name, ScalarFunction fn) {
    // The stability has to be set before the function is moved into the set, which is what gets
    // registered.
    fn.stability = FunctionStability::VOLATILE;
    ScalarFunctionSet set(name);
    set.AddFunction(std::move(fn));
    return set;
}

}  // namespace

// The two functions without arguments take an empty parameter list, so their callbacks ignore the
// input chunk.
void RegisterTantivyCacheFunctions(ExtensionLoader& loader) {
    loader.RegisterFunction(Volatile("tantivy_cache_clear", ScalarFunction({}, LogicalType::BOOLEAN, CacheClear)));
    loader.RegisterFunction(
        Volatile("tantivy_cache_drop", ScalarFunction({LogicalType::VARCHAR}, LogicalType::BOOLEAN, CacheDrop)));
    loader.RegisterFunction(
        Volatile("tantivy_ram_cache_stats", ScalarFunction({}, LogicalType::VARCHAR, RamCacheStats)));
}

}  // namespace duckdb
