// The composition root of the engine library: the statically linked extensions, in the order
// every database loads them, behind the engine's hooks for the linked list and the loader of one
// name. This table is the one place where an extension is added.
#include "core_functions_extension.hpp"
#include "duckdb.hpp"
#include "duckdb/main/extension/generated_extension_loader.hpp"
#include "engine/functions/native_arrow_stream.hpp"
#include "engine/functions/plain_timestamp_cast.hpp"
#include "engine/http/http_extension.hpp"
#ifndef QM_ENGINE_ONLY
#include "extensions/lake_formats/tantivy/tantivy_extension.hpp"
#include "extensions/murre/loader/murre_extension.hpp"
#include "extensions/quillmarsh/quillmarsh_extension.hpp"
#endif
#include "icu_extension.hpp"
#include "json_extension.hpp"
#include "parquet_extension.hpp"

namespace qm::engine {
namespace {

using LoadFn = void (*)(duckdb::DuckDB&);

template <class T>
void load_static(duckdb::DuckDB& db) {
    db.LoadStaticExtension<T>();
}

// The core functions together with the engine's own table functions, which are no extension
// of their own (a database lists no extra extension for them) but load with every database.
class CoreAndEngineFunctions : public duckdb::CoreFunctionsExtension {
   public:
    void Load(duckdb::ExtensionLoader& loader) override {
        duckdb::CoreFunctionsExtension::Load(loader);
        duckdb::NativeArrowStreamFunction::Register(loader);
    }
};

// The calendar extension with our cast from zoned to plain timestamps put first, so that the
// extension's own cast, which asks the calendar for every value, is not the one used.
class IcuWithPlainTimestamps : public duckdb::IcuExtension {
   public:
    void Load(duckdb::ExtensionLoader& loader) override {
        duckdb::PlainTimestampCast::Register(loader);
        duckdb::IcuExtension::Load(loader);
    }
};

struct LinkedExtension {
    const char* name;
    LoadFn load;
};

// Load order matters: extensions that use others come after them. httpfs, ducklake,
// postgres_scanner and airport are not part of this build; quillmarsh_http stands in for httpfs.
const LinkedExtension kLinked[] = {
    {"quillmarsh_http", &load_static<duckdb::QuillmarshHttpExtension>},
    {"json", &load_static<duckdb::JsonExtension>},
    {"parquet", &load_static<duckdb::ParquetExtension>},
    {"icu", &load_static<IcuWithPlainTimestamps>},
#ifndef QM_ENGINE_ONLY
    // Left out of engine-only builds (the unpatched baseline of a benchmark), which do not
    // link the libraries behind them.
    {"quillmarsh", &load_static<duckdb::QuillmarshExtension>},
    {"tantivy", &load_static<duckdb::TantivyExtension>},
    {"murre", &load_static<duckdb::MurreExtension>},
#endif
    {"core_functions", &load_static<CoreAndEngineFunctions>},
};

}  // namespace
}  // namespace qm::engine

namespace duckdb {

bool TryLoadLinkedExtension(DuckDB& db, const string& extension) {
    for (const auto& e : qm::engine::kLinked) {
        if (extension == e.name) {
            e.load(db);
            return true;
        }
    }
    return false;
}

vector<string> LinkedExtensions() {
    vector<string> out;
    for (const auto& e : qm::engine::kLinked) out.emplace_back(e.name);
    return out;
}

vector<string> LoadedExtensionTestPaths() {
    return {};
}

}  // namespace duckdb
