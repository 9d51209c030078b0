/*
 * Runs a list of steps against the physical catalogs of one DuckDB instance, printing results and
 * errors on stdout. The tool function opens the database and hands the argument list to a session,
 * which runs one step at a time and reports how many arguments it used. The session keeps one
 * registry for the whole run, so catalogs opened, leases held and failures injected by a step
 * affect the later ones. A step that throws prints an error line and the run goes on; an unknown
 * or incomplete step ends it.
 */
#include "extensions/murre/testing/commands/physical_catalog_tool.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <optional>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "extensions/murre/probes/cluster/physical_catalog_probe.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"

namespace duckdb {

namespace {

// One line per result: a message's later lines (the statement with a caret) are cut.
std::string PhysicalToolFirstLine(const std::string& text) {
    // Text without a newline is returned whole, since find then gives npos.
    return text.substr(0, text.find('\n'));
}

// Errors go to stdout beside the results, so their order among the steps is kept.
void PhysicalToolError(const std::string& message) {
    std::printf("error %s\n", PhysicalToolFirstLine(message).c_str());
}

// Columns are joined by a bar and rows by a semicolon, so two rows of two columns read 1|a;2|b.
// Separators inside values are not escaped, and a result without rows gives an empty string.
std::string PhysicalToolRows(MaterializedQueryResult& result) {
    std::string out;
    for (idx_t row = 0; row < result.RowCount(); ++row) {
        if (row) out += ';';
        for (idx_t column = 0; column < result.ColumnCount(); ++column) {
            if (column) out += '|';
            out += result.GetValue(column, row).ToString();
        }
    }
    return out;
}

void PhysicalToolResult(unique_ptr<MaterializedQueryResult> result) {
    if (!result) return PhysicalToolError("no result");
    if (result->HasError()) return PhysicalToolError(result->GetError());
    auto rows = PhysicalToolRows(*result);
    // Both formats are fixed strings, so percent signs in the data are never read as conversions.
    // The first has no conversion and ignores the extra argument.
    std::printf(rows.empty() ? "ok\n" : "ok %s\n", rows.c_str());
}

// Canonical decimal only: no sign, no leading zero, at most 2^32 - 1.
std::optional<std::uint32_t> PhysicalToolTenant(const std::string& text) {
    // Ten digits at most keep the sum below well within 64 bits. 4294967296 also has ten digits,
    // so it passes here and is caught by the range check after the loop.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// Holds the state that outlives a single step: the registry and the read leases taken by hold. It
// refers to the database without owning it, so the database must outlive the session.
class PhysicalToolSession {
   public:
    PhysicalToolSession(DuckDB& db, std::string root)
        : db_(db), root_(std::move(root)), registry_(MurrePhysicalCatalogRegistry::Create(*db.instance)) {}
    ~PhysicalToolSession() {
        // Held leases are dropped first, then the session's reference to the registry they came
        // from.
        held_.clear();
        registry_.reset();
    }

    // Runs the step at args[i]; returns the number of arguments it used, 0 for an unknown step.
    size_t Run(const std::vector<std::string>& args, size_t i) {
        const auto& step = args[i];
        // True if n more arguments follow the step. A step that lacks some matches no branch and
        // reaches the final return of 0, the same as an unknown name.
        auto need = [&](size_t n) { return i + n < args.size(); };
        try {
            if ((step == "open" || step == "prepare") && need(1)) {
                auto ref = Ref(args[i + 1]);
                auto binding = step == "open" ? registry_->OpenApplyCatalog(ref) : registry_->PrepareCatalog(ref);
                std::printf("%s %s alias=%s path=%s\n", step.c_str(), binding.group_id.c_str(), binding.alias.c_str(),
                            binding.database_path.c_str());
                return 2;
            }
            if ((step == "close" || step == "close-prepared") && need(1)) {
                auto& group = args[i + 1];
                bool done =
                    step == "close" ? registry_->CloseApplyCatalog(group) : registry_->ClosePreparedCatalog(group);
                std::printf("close %s %s\n", group.c_str(), done ? "true" : "false");
                return 2;
            }
            if (step == "hold" && need(1)) {
                auto lease = registry_->AcquireReadCatalog(args[i + 1]);
                // Each hold adds another lease for the group, so several readers can be kept at
                // once and must be released one by one. A null lease is printed as false and not
                // stored.
                if (lease) held_[args[i + 1]].push_back(lease);
                std::printf("hold %s %s\n", args[i + 1].c_str(), lease ? "true" : "false");
                return 2;
            }
            if (step == "release" && need(1)) {
                // Indexing creates an empty list for a group never held, so releasing it prints
                // false instead of failing. Otherwise the newest lease goes first.
                auto& leases = held_[args[i + 1]];
                bool had = !leases.empty();
                if (had) leases.pop_back();
                std::printf("release %s %s\n", args[i + 1].c_str(), had ? "true" : "false");
                return 2;
            }
            if (step == "fail-detach" && need(1)) {
                // The tenant parser is reused for its strict reading of a 32-bit number; the value
                // here is a count.
                auto count = PhysicalToolTenant(args[i + 1]);
                if (!count) throw InvalidInputException("fail-detach expects a count: %s", args[i + 1]);
                // This is a static call, not tied to the session's own registry object.
                MurrePhysicalCatalogRegistry::InjectDetachFailuresForTesting(*count);
                std::printf("fail-detach %u\n", *count);
                return 2;
            }
            if (step == "status" && need(1)) {
                MurrePhysicalCatalogStatus s;
                if (!registry_->TryStatus(args[i + 1], s)) {
                    std::printf("%s unknown\n", args[i + 1].c_str());
                    return 2;
                }
                std::printf(
                    "%s attached=%s apply_open=%s detach_pending=%s readers=%llu attaches=%llu detaches=%llu "
                    "failures=%llu\n",
                    s.group_id.c_str(), s.attached ? "true" : "false", s.apply_open ? "true" : "false",
                    s.detach_pending ? "true" : "false", (unsigned long long)s.active_readers,
                    (unsigned long long)s.attach_count, (unsigned long long)s.detach_count,
                    (unsigned long long)s.detach_failures);
                return 2;
            }
            if (step == "control" && need(1)) {
                // A plain connection with no catalog binding, unlike those of the internal and
                // user steps.
                Connection connection(db_);
                PhysicalToolResult(connection.Query(args[i + 1]));
                return 2;
            }
            if (step == "internal" && need(2)) {
                // Looks the group up directly instead of taking a read lease, so this step goes by
                // registration and not by what AcquireReadCatalog grants.
                auto state = registry_->FindCatalog(args[i + 1]);
                if (!state) throw IOException("physical catalog group '%s' is not registered", args[i + 1]);
                Connection connection(db_);
                registry_->BindInternalConnection(connection, state->Binding());
                PhysicalToolResult(connection.Query(args[i + 2]));
                return 3;
            }
            if ((step == "user" || step == "prepared") && need(4)) {
                // The lease is declared before the connection, so it is still held when the
                // connection is destroyed at the end of the step.
                auto lease = Lease(args[i + 1]);
                auto tenant = PhysicalToolTenant(args[i + 3]);
                if (!tenant) {
                    throw InvalidInputException(
                        "physical user catalog binding requires catalog UUID and storage-owner tenant");
                }
                Connection connection(db_);
                if (step == "user") {
                    lease->BindUserConnection(connection, args[i + 2], *tenant);
                    PhysicalToolResult(connection.Query(args[i + 4]));
                    return 5;
                }
                // The statement is prepared under the internal binding and executed only after the
                // same connection is bound to the user. The order is the point of this step: it
                // shows how a plan made before the user binding behaves under it.
                lease->BindInternalConnection(connection);
                auto prepared = connection.Prepare(args[i + 4]);
                if (prepared->HasError()) {
                    PhysicalToolError(prepared->GetError());
                    return 5;
                }
                lease->BindUserConnection(connection, args[i + 2], *tenant);
                vector<Value> no_values;
                // Passing false rules out a streaming result, which is what makes the cast to a
                // materialized result below valid.
                auto result = prepared->Execute(no_values, false);
                if (result->HasError()) {
                    PhysicalToolError(result->GetError());
                } else {
                    auto text = PhysicalToolRows(result->Cast<MaterializedQueryResult>());
                    std::printf(text.empty() ? "ok\n" : "ok %s\n", text.c_str());
                }
                return 5;
            }
            if (step == "probe") {
                bool passed = MurreProbePhysicalCatalogLifecycleIsolationForTesting(*db_.instance, root_);
                std::printf("ok %s\n", passed ? "true" : "false");
                return 1;
            }
        } catch (std::exception& e) {
            PhysicalToolError(ErrorData(e).Message());
            // The failed step's arguments still have to be skipped, or the next one would be read
            // from the middle of them.
            return StepWidth(step);
        }
        return 0;
    }

   private:
    // These widths must agree with what Run returns for the same step on success. A new step that
    // does not take exactly one argument needs its own line here.
    static size_t StepWidth(const std::string& step) {
        if (step == "probe") return 1;
        if (step == "internal") return 3;
        if (step == "user" || step == "prepared") return 5;
        return 2;
    }

    // Alias and path are both derived from the group name, so opening and preparing the same group
    // always refer to the same catalog.
    MurreMultiRaftApplyTargetRef Ref(const std::string& group) {
        auto& fs = FileSystem::GetFileSystem(*db_.instance);
        return {group, group, MurrePhysicalCatalogRegistry::CatalogAliasForGroup(group),
                MurrePhysicalCatalogRegistry::CatalogPathForGroup(fs, root_, group)};
    }

    // Throws where hold would print false, so that user and prepared can use the lease without a
    // null check; Run turns the exception into an error line.
    std::shared_ptr<MurrePhysicalCatalogReadLease> Lease(const std::string& group) {
        auto lease = registry_->AcquireReadCatalog(group);
        if (!lease) throw IOException("physical catalog group '%s' is not open", group);
        return lease;
    }

    DuckDB& db_;
    std::string root_;
    std::shared_ptr<MurrePhysicalCatalogRegistry> registry_;
    // Leases by group name, oldest first.
    std::map<std::string, std::vector<std::shared_ptr<MurrePhysicalCatalogReadLease>>> held_;
};

}  // namespace

// Exit code 2 stands for a bad command line and 1 for an exception outside the steps, such as a
// database that cannot be opened. Errors inside steps are only printed and leave the code at 0.
int MurrePhysicalCatalogTool(const std::vector<std::string>& args) {
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: murre-physical DB ROOT STEP...\n");
        return 2;
    }
    try {
        DuckDB db(args[0]);
        // Declared after the database, so the session is destroyed first, on early returns as
        // well.
        PhysicalToolSession session(db, args[1]);
        for (size_t i = 2; i < args.size();) {
            auto used = session.Run(args, i);
            // Flushing after each step puts its output ahead of a message on stderr and keeps it
            // if a later step ends the process.
            std::fflush(stdout);
            // Zero must stop the loop, because adding it to i would run the same step forever.
            if (used == 0) {
                std::fprintf(stderr, "unknown or incomplete step: %s\n", args[i].c_str());
                return 2;
            }
            i += used;
        }
    } catch (std::exception& e) {
        PhysicalToolError(ErrorData(e).Message());
        return 1;
    }
    return 0;
}

}  // namespace duckdb
