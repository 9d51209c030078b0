/*
 * Loads the extension into a database: it installs the function bodies, then registers the SQL
 * functions, the secret and log types, the storage extension, the close callback, the settings,
 * the whoami macro, the optimizer and the parser in a fixed order. That order is split into
 * numbered steps, and Step runs before the work of each numbered step from 2 on. A test can name
 * one step, and the load then throws just before it, with the work of the earlier steps done. The
 * step to stop at is an atomic shared by the whole process, so it applies to every database loaded
 * while it is set.
 */
#include "extensions/murre/loader/murre_extension.hpp"

#include <atomic>

#include "duckdb/catalog/default/default_table_functions.hpp"
#include "duckdb/logging/log_manager.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/main/extension_manager.hpp"
#include "duckdb/parser/parsed_data/create_macro_info.hpp"
#include "engine/crypto/openssl_encryption_util.hpp"
#include "extensions/murre/catalog/murre_catalog_bodies.hpp"
#include "extensions/murre/catalog/murre_client_bodies.hpp"
#include "extensions/murre/functions/function_bodies.hpp"
#include "extensions/murre/loader/murre_function_builder.hpp"
#include "extensions/murre/loader/murre_load_testing.hpp"
#include "extensions/murre/loader/murre_operator_bodies.hpp"
#include "extensions/murre/loader/murre_plan_hooks.hpp"
#include "extensions/murre/loader/murre_secret.hpp"
#include "extensions/murre/loader/murre_settings.hpp"
#include "extensions/murre/server/murre_storage_extension.hpp"
#include "extensions/murre/wire/murre_log_type.hpp"

namespace duckdb {
namespace {

// Empty settings become NULL. The uptime counts from whoami_started_at, or from murre_loaded_at_us
// when that is empty. Metadata that is not valid JSON counts as {}, and because it is the second
// argument of the merge, its keys replace duckdb_version and platform where the names are equal.
constexpr const char* kWhoamiSql = R"(SELECT
    NULLIF(current_setting('whoami_name'), '')::VARCHAR     AS name,
    NULLIF(current_setting('whoami_provider'), '')::VARCHAR AS provider,
    NULLIF(current_setting('whoami_hostname'), '')::VARCHAR AS hostname,
    NULLIF(current_setting('whoami_region'), '')::VARCHAR   AS region,
    to_microseconds(epoch_us(current_timestamp) - COALESCE(
      epoch_us(NULLIF(current_setting('whoami_started_at'), '')::TIMESTAMPTZ),
      current_setting('murre_loaded_at_us')::BIGINT
    ))                                                      AS uptime,
    current_timestamp                           AS ts_now,
    json_merge_patch(
      json_object(
        'duckdb_version', version(),
        'platform',       (SELECT platform FROM pragma_platform())
      ),
      COALESCE(TRY_CAST(current_setting('whoami_meta') AS JSON), '{}'::JSON)
    )                                           AS meta)";

constexpr const char* kDescription = "The DuckDB 'Murre' Client/Server Protocol";

// A static load's loader has no extension record, so it drops the description; keep it on the
// record the extension manager made for this load.
void RecordDescriptionOfStaticLoad(DatabaseInstance& db) {
    auto info = ExtensionManager::Get(db).GetExtensionInfo("murre");
    // Load information that already exists is left alone, so only a record without any gets the
    // description here.
    if (!info || info->load_info) return;
    info->load_info = make_uniq<ExtensionLoadedInfo>();
    info->load_info->description = kDescription;
}

// No step has the number 0, so this value lets every load run to its end.
std::atomic<int> fail_before_step{0};

void Step(int step) {
    if (fail_before_step.load() == step) {
        throw InvalidInputException("murre load stopped before step %d for a test", step);
    }
}

// Steps 2 to 11 begin at these positions.
int SequenceStep(int position) {
    static constexpr int kFirstPositions[] = {2, 11, 25, 51, 75, 99, 132, 164, 221, 229};
    int step = 1;
    for (int first : kFirstPositions) {
        if (position >= first) ++step;
    }
    return step;
}

void RegisterWhoami(ExtensionLoader& loader) {
    // The null entries end the parameter lists, so whoami takes neither positional nor named
    // parameters.
    DefaultTableMacro macro = {DEFAULT_SCHEMA, "whoami", {nullptr}, {{nullptr, nullptr}}, kWhoamiSql};
    auto info = DefaultTableFunctionGenerator::CreateTableMacroInfo(macro);
    loader.RegisterFunction(*info);
}

}  // namespace

namespace murre {
void FailLoadBeforeStepForTesting(int step) {
    fail_before_step = step;
}
}  // namespace murre

void MurreExtension::Load(ExtensionLoader& loader) {
    auto& db = loader.GetDatabaseInstance();
    auto& config = DBConfig::GetConfig(db);
    murre::InstallLoaderBodies();
    murre::InstallClientBodies();
    murre::InstallCatalogBodies();
    murre::InstallFunctionBodies();
    InstallOpenSSLEncryptionUtil(db);

    loader.SetDescription(kDescription);
    RecordDescriptionOfStaticLoad(db);
    // Steps 2 to 11: every SQL function, in table order.
    int current = 0;
    for (auto& row : murre::Registrations()) {
        int step = SequenceStep(row.position);
        // The check runs only when the step number changes, so it comes before the first row of a
        // step and not before each row. This needs the rows in ascending position; otherwise a
        // step could be entered twice.
        if (step != current) Step(current = step);
        murre::RegisterRow(loader, row);
    }
    Step(12);
    murre::RegisterSecretType(loader);
    Step(13);
    db.GetLogManager().RegisterLogType(make_uniq<MurreLogType>());
    Step(14);
    murre::RegisterStorageExtension(db);
    Step(15);
    murre::RegisterCloseCallback(db);
    Step(16);
    murre::RegisterSettings(config);
    Step(17);
    RegisterWhoami(loader);
    Step(18);
    murre::RegisterOptimizer(config);
    Step(19);
    murre::RegisterParser(config);
}

std::string MurreExtension::Name() {
    return "murre";
}

std::string MurreExtension::Version() const {
    return "";
}

}  // namespace duckdb
