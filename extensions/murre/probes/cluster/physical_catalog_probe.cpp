#include "extensions/murre/probes/cluster/physical_catalog_probe.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/sql_quote.hpp"
#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"

namespace duckdb {

namespace {

constexpr const char* kProbeWarmGroup = "t144-lifecycle-warm";
constexpr const char* kProbeColdGroup = "t144-lifecycle-cold";
constexpr const char* kProbeCatalogUuid = "11111111-1111-1111-1111-111111111111";

void ProbeStep(Connection& connection, const std::string& label, const std::string& sql) {
    auto result = connection.Query(sql);
    if (!result) throw IOException("physical catalog %s failed: %s", label, std::string("no result"));
    if (result->HasError()) throw IOException("physical catalog %s failed: %s", label, result->GetError());
}

// The first value as text, empty on no result or an error.
bool ProbeAnswer(Connection& connection, const std::string& sql, std::string& out) {
    try {
        auto result = connection.Query(sql);
        if (!result || result->HasError() || result->RowCount() == 0) return false;
        auto value = result->GetValue(0, 0);
        if (value.IsNull()) return false;
        out = value.ToString();
        return true;
    } catch (std::exception&) {
        return false;
    }
}

bool ProbeAnswers(Connection& connection, const std::string& sql, const std::string& expected) {
    std::string got;
    return ProbeAnswer(connection, sql, got) && got == expected;
}

bool ProbeFails(Connection& connection, const std::string& sql) {
    try {
        auto result = connection.Query(sql);
        return !result || result->HasError();
    } catch (std::exception&) {
        return true;
    }
}

bool ProbeInvalidInput(const std::function<void()>& bind) {
    try {
        bind();
    } catch (InvalidInputException&) {
        return true;
    } catch (std::exception&) {
        return false;
    }
    return false;
}

MurreMultiRaftApplyTargetRef ProbeRefFor(FileSystem& fs, const std::string& root, const std::string& group) {
    return {group, group, MurrePhysicalCatalogRegistry::CatalogAliasForGroup(group),
            MurrePhysicalCatalogRegistry::CatalogPathForGroup(fs, root, group)};
}

}  // namespace

bool MurreProbePhysicalCatalogLifecycleIsolationForTesting(DatabaseInstance& db, const std::string& root) {
    if (root.empty()) throw InvalidInputException("physical catalog lifecycle probe requires a root directory");
    auto& fs = FileSystem::GetFileSystem(db);
    auto registry = MurrePhysicalCatalogRegistry::Create(db);
    auto warm = ProbeRefFor(fs, root, kProbeWarmGroup);
    auto cold = ProbeRefFor(fs, root, kProbeColdGroup);
    registry->OpenApplyCatalog(warm);

    MurrePhysicalCatalogRegistry::ArmPrepareHoldForTesting(MurrePhysicalCatalogRegistry::GroupHash(kProbeColdGroup),
                                                           750);
    std::exception_ptr preparation_failure;
    std::thread preparation([&] {
        try {
            registry->PrepareCatalog(cold);
        } catch (...) {
            preparation_failure = std::current_exception();
        }
    });
    struct Joiner {
        std::thread& thread;
        ~Joiner() {
            if (thread.joinable()) thread.join();
        }
    } join_preparation{preparation};

    for (int waited = 0; waited < 2000 && !MurrePhysicalCatalogRegistry::PrepareHoldActiveForTesting(); ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    auto own = MurrePhysicalCatalogScopeMainSchema(kProbeCatalogUuid, "70");
    auto sibling = MurrePhysicalCatalogScopeMainSchema(kProbeCatalogUuid, "71");
    auto own_id = qm::sql::identifier(own);
    auto sibling_id = qm::sql::identifier(sibling);
    auto warm_alias = qm::sql::literal(warm.physical_catalog_alias);

    auto started = std::chrono::steady_clock::now();
    auto lease = registry->AcquireReadCatalog(kProbeWarmGroup);
    auto elapsed = std::chrono::steady_clock::now() - started;
    bool acquired = lease != nullptr;
    bool bound = false, internal = false, user_bound = false, own_visible = false, enumeration = false;
    bool internal_rejected = false, sibling_rejected = false, invalid_rejected = false;
    bool default_restored = false, default_bound = false;
    if (lease) {
        Connection a(db);
        lease->BindInternalConnection(a);
        bound = ProbeAnswers(a, "SELECT current_catalog", warm.physical_catalog_alias);
        ProbeStep(a, "create user scope schema", "CREATE SCHEMA " + own_id);
        ProbeStep(a, "create user scope table", "CREATE TABLE " + own_id + ".visible(id INTEGER)");
        ProbeStep(a, "populate user scope table", "INSERT INTO " + own_id + ".visible VALUES (42)");
        ProbeStep(a, "create sibling scope schema", "CREATE SCHEMA " + sibling_id);
        ProbeStep(a, "create sibling scope table", "CREATE TABLE " + sibling_id + ".hidden(id INTEGER)");
        internal = ProbeAnswers(a,
                                "SELECT count(*) FROM duckdb_schemas() WHERE database_name = " + warm_alias +
                                    " AND schema_name IN ('murre_local', " + qm::sql::literal(own) + ", " +
                                    qm::sql::literal(sibling) + ")",
                                "3");

        Connection b(db);
        lease->BindUserConnection(b, kProbeCatalogUuid, 70);
        user_bound =
            ProbeAnswers(b, "SELECT count(*) FROM duckdb_databases() WHERE database_name = " + warm_alias, "1");
        own_visible = ProbeAnswers(b, "SELECT count(*) FROM " + own_id + ".visible WHERE id = 42", "1");
        enumeration =
            ProbeAnswers(b,
                         "SELECT (SELECT count(*) FROM duckdb_schemas() WHERE schema_name IN ('murre_internal', "
                         "'murre_local', " +
                             qm::sql::literal(sibling) +
                             ")) = 0 AND (SELECT count(*) FROM duckdb_databases() WHERE database_name = " +
                             qm::sql::literal(registry->ControlCatalog()) + ") = 0",
                         "true");
        internal_rejected = ProbeFails(b, "SELECT * FROM murre_local.physical_catalog_identity");
        sibling_rejected = ProbeFails(b, "SELECT * FROM " + sibling_id + ".hidden");
        invalid_rejected = ProbeInvalidInput([&] { lease->BindUserConnection(b, "", 70); }) &&
                           ProbeInvalidInput([&] { lease->BindUserConnection(b, kProbeCatalogUuid, 0); });

        default_restored = registry->BindConnectionToDefault(a);
        default_bound = default_restored && ProbeAnswers(a, "SELECT current_catalog", registry->ControlCatalog());
    }
    lease.reset();
    // Disarming ends the held preparation now.
    MurrePhysicalCatalogRegistry::ArmPrepareHoldForTesting(0, 0);
    preparation.join();
    if (preparation_failure) std::rethrow_exception(preparation_failure);

    registry->OpenApplyCatalog(cold);
    std::atomic<bool> stress{true};
    {
        std::vector<std::thread> threads;
        struct JoinAll {
            std::vector<std::thread>& threads;
            ~JoinAll() {
                for (auto& t : threads) t.join();
            }
        } join_all{threads};
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                const std::string group = (i % 2) ? kProbeColdGroup : kProbeWarmGroup;
                for (int n = 0; n < 1000; ++n) {
                    auto held = registry->AcquireReadCatalog(group);
                    if (!held || held->State()->group_id != group) {
                        stress = false;
                        return;
                    }
                }
            });
        }
    }

    MurrePhysicalCatalogRegistry::InjectDetachFailuresForTesting(1);
    bool first_close = registry->CloseApplyCatalog(kProbeWarmGroup);
    bool pending = false;
    for (auto& status : registry->Statuses()) {
        if (status.group_id == kProbeWarmGroup) {
            pending =
                status.attached && status.detach_pending && status.detach_failures == 1 && status.active_readers == 0;
        }
    }
    MurrePhysicalCatalogRegistry::InjectDetachFailuresForTesting(0);
    bool warm_close = registry->CloseApplyCatalog(kProbeWarmGroup);
    bool cold_close = registry->CloseApplyCatalog(kProbeColdGroup);
    bool hold = !MurrePhysicalCatalogRegistry::PrepareHoldActiveForTesting();

    auto elapsed_ms =
        static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (hold && acquired && bound && internal && user_bound && own_visible && enumeration && internal_rejected &&
        sibling_rejected && invalid_rejected && default_restored && default_bound && stress && pending && cold_close &&
        warm_close && !first_close && elapsed_ms < 100) {
        return true;
    }
    // An I/O error, never an internal one: that would invalidate the database.
    throw IOException(
        "physical catalog lifecycle isolation probe failed: hold=%d acquired=%d bound=%d internal=%d user_bound=%d "
        "own=%d enumeration=%d internal_rejected=%d sibling_rejected=%d invalid_rejected=%d default_restored=%d "
        "default_bound=%d stress=%d first_close=%d pending=%d cold_close=%d warm_close=%d elapsed_ms=%llu",
        int(hold), int(acquired), int(bound), int(internal), int(user_bound), int(own_visible), int(enumeration),
        int(internal_rejected), int(sibling_rejected), int(invalid_rejected), int(default_restored), int(default_bound),
        int(stress.load()), int(first_close), int(pending), int(cold_close), int(warm_close), elapsed_ms);
}

}  // namespace duckdb
