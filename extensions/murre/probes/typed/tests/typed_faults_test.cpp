// Planted faults: each row swaps one replicated-apply entry point of a probe for a broken double,
// and the probe must fail with the text of the check that the fault breaks.
#include <gtest/gtest.h>

#include <functional>

#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/probes/typed/tests/typed_probe_test_support.hpp"
#include "extensions/murre/probes/typed/typed_probes.hpp"
#include "extensions/murre/tests/error_of.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace typed_probe_test {
namespace {

using duckdb::Connection;
using duckdb::MurreReplicatedEntry;
using duckdb::MurreTypedProbeServices;

// Returns the whole entry, so a double that receives only encoded bytes can pick its target by
// payload_type or request_id.
MurreReplicatedEntry Decode(const std::string& encoded) {
    return duckdb::MurreDecodeReplicatedEntry(encoded);
}

// The length test has to come first: for a shorter text the unsigned subtraction would wrap and
// compare would throw std::out_of_range.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

template <class Fn>
void Swallowing(Fn&& fn) {
    try {
        fn();
    } catch (const duckdb::Exception&) {
    }
}

using Probe = std::function<std::string(duckdb::DatabaseInstance&, const MurreTypedProbeServices&)>;

// One row of the table. `plant` edits a services struct in place, `probe` then runs against it,
// and `expected` has to match from the first character, so it names the check that must fire.
struct Fault {
    const char* name;
    Probe probe;
    std::function<void(MurreTypedProbeServices&)> plant;
    std::string expected;  // the start of the failure text
};

// The seed decides every name and identity in the batch probe, so doubles that spell out "g5",
// "tenant_5" or "mbatch_schema_5" work with Batch(5) alone.
Probe Batch(std::uint64_t seed) {
    return [seed](duckdb::DatabaseInstance& db, const MurreTypedProbeServices& s) {
        return duckdb::MurreProbeTypedMutationTransactionBatch(db, seed, s);
    };
}
Probe Idempotence(std::uint64_t n) {
    return [n](duckdb::DatabaseInstance& db, const MurreTypedProbeServices& s) {
        return duckdb::MurreProbeTypedMutationIdempotence(db, n, s);
    };
}
Probe TenantIsolation(std::uint64_t n) {
    return [n](duckdb::DatabaseInstance& db, const MurreTypedProbeServices& s) {
        return duckdb::MurreProbeTypedMutationTenantIsolation(db, n, s);
    };
}
// This probe needs no database; the lambda still takes one so that it fits the Probe signature.
Probe Protocol(std::uint64_t n) {
    return [n](duckdb::DatabaseInstance&, const MurreTypedProbeServices& s) {
        return duckdb::MurreProbeTypedMutationProtocol(n, s);
    };
}
Probe Workload() {
    return [](duckdb::DatabaseInstance& db, const MurreTypedProbeServices& s) {
        return duckdb::MurreProbeTypedMutationWorkload(db, 0, 2, 2, 2, 4, s);
    };
}
Probe Trace(const std::string& trace) {
    return [trace](duckdb::DatabaseInstance& db, const MurreTypedProbeServices& s) {
        return duckdb::MurreProbeTypedMutationTrace(db, 3, trace, s);
    };
}

// Drops the first append it sees.
void DropOneAppend(MurreTypedProbeServices& s) {
    // The flag sits behind a shared_ptr so that copies of the stored callable agree on whether the
    // drop has happened. Each plant makes its own flag, so no row inherits a spent one.
    auto dropped = std::make_shared<bool>(false);
    // The init-capture copies the current entry point before the assignment replaces it. Calling
    // s.apply from inside the lambda instead would call the double itself without end.
    s.apply = [real = s.apply, dropped](Connection& con, const std::string& encoded) {
        // The flag is tested first, so entries after the dropped one are passed on without being
        // decoded here.
        if (!*dropped && Decode(encoded).payload_type == 3) {
            *dropped = true;
            // Returning without an error makes the lost append look applied to the probe, which
            // can notice it only through the stored rows.
            return;
        }
        real(con, encoded);
    };
}

// Wraps the index apply: `before` runs first and answers whether the real apply still runs.
void AtIndex(MurreTypedProbeServices& s, std::function<bool(Connection&, const std::string&, std::uint64_t)> before) {
    // When `before` answers false the caller sees a normal return, so `before` must itself leave
    // whatever trace the fault needs, such as a recorded index. A fault that has to act after the
    // real apply cannot use this helper.
    s.apply_at_index = [real = s.apply_at_index, before](Connection& con, const std::string& encoded, std::uint64_t i,
                                                         std::uint64_t term) {
        if (before(con, encoded, i)) real(con, encoded, i, term);
    };
}

// Seed 5: group g5, catalog_0, tenant_5.
const std::string kBatchTable =
    duckdb::MurreReplicatedPhysicalSchemaNameForScope("catalog_0", "tenant_5", "mbatch_schema_5") + ".mbatch_table_5";

// Every row runs twice, each time on a new database. The first run has the fault planted and must
// fail with the row's text; the second uses the default services and must raise nothing, which
// shows that the planted double caused the first failure. Most doubles wrap the real entry point
// and misbehave for one index, request id or payload type, so the probe's earlier checks still
// pass and the intended one is reached.
TEST(typed_faults, EachPlantedFaultFailsItsCheck) {
    const std::string batch = "typed mutation transaction batch ";
    const Fault faults[] = {
        {"replay applied twice", Batch(5),
         [](auto& s) {
             // Wrapped by hand because the extra insert must follow the real apply. Index 11 is
             // the replay of the batch applied at 10, so the table already exists.
             s.apply_at_index = [real = s.apply_at_index](Connection& con, const std::string& e, std::uint64_t i,
                                                          std::uint64_t t) {
                 real(con, e, i, t);
                 // The added copy of the first row makes the count 3 instead of 2 and the sum 5 +
                 // 6 + 5 = 16 instead of 11.
                 if (i == 11) con.Query("INSERT INTO " + kBatchTable + " VALUES (5, 'batch_5')");
             };
         },
         batch + "duplicated or lost committed rows"},
        {"refused batch keeps its first child", Batch(5),
         [](auto& s) {
             // Index 12 carries the batch that must be refused. The schema is created by a
             // statement of its own ahead of the real apply, so undoing the batch does not remove
             // it and the probe counts 1 schema where it wants 0.
             AtIndex(s, [](Connection& con, const std::string&, std::uint64_t i) {
                 if (i == 12) {
                     con.Query("CREATE SCHEMA " + duckdb::MurreReplicatedPhysicalSchemaNameForScope(
                                                      "catalog_0", "tenant_5", "mbatch_schema_5_rollback"));
                 }
                 return true;
             });
         },
         batch + "did not rollback earlier child effects"},
        {"refusal not recorded", Batch(5),
         [](auto& s) {
             AtIndex(s, [](Connection& con, const std::string&, std::uint64_t i) {
                 if (i != 12) return true;
                 // Moves the watermark to 12 without running the batch. The schema check and the
                 // watermark check both pass, and only the lookup of the refusal record finds
                 // nothing.
                 duckdb::MurreRecordReplicatedAppliedIndex(con, "g5", 12, 1);
                 return false;
             });
         },
         batch + "rejection outcome was not recorded"},
        {"cross-tenant child accepted", Batch(5),
         [](auto& s) {
             s.validate = [real = s.validate](Connection& con, const std::string& g, const std::string& c,
                                              const std::string& t, const std::string& se, std::uint32_t type,
                                              const std::string& r, const std::string& p, const std::string& cg) {
                 // The group, catalog-group and catalog cases come before the tenant case in the
                 // probe and still reach the real validate, so the failure text names the tenant.
                 if (EndsWith(r, ":cross_tenant_transaction")) return;
                 real(con, g, c, t, se, type, r, p, cg);
             };
         },
         batch + "pre-proposal accepted a cross-tenant child entry"},
        {"cross-group child applied", Batch(5),
         [](auto& s) {
             s.apply = [real = s.apply](Connection& con, const std::string& e) {
                 // Validation stays real, so the probe gets past its pre-proposal check and fails
                 // at apply. The leading colon matters: ":cross_catalog-group_transaction" does
                 // not end with this tail and is still refused.
                 if (EndsWith(Decode(e).request_id, ":cross_group_transaction")) return;
                 real(con, e);
             };
         },
         batch + "apply accepted a cross-group child entry"},
        {"older-ABI child applied", Batch(5),
         [](auto& s) {
             s.apply = [real = s.apply](Connection& con, const std::string& e) {
                 // The probe combines its validate, apply and batch-plan results in one condition,
                 // so losing the apply refusal alone is enough to fail it.
                 if (EndsWith(Decode(e).request_id, ":legacy_child_transaction")) return;
                 real(con, e);
             };
         },
         batch + "laundered a pre-classifier child ABI"},
        {"older-ABI children merged into a batch", Batch(5),
         [](auto& s) {
             // Claims to have merged both inputs into one batch: batch_count is 1 and entries
             // holds 1 element, where the probe wants 0 and 2.
             s.batch_plan = [](const std::vector<duckdb::MurreAutomaticTransactionBatchInput>& in, std::uint64_t) {
                 duckdb::MurreAutomaticTransactionBatchProposalPlan plan;
                 plan.entries = {in[0].encoded};
                 plan.batch_count = 1;
                 plan.batched_entry_count = in.size();
                 return plan;
             };
         },
         batch + "laundered a pre-classifier child ABI"},
        {"control child validated", Batch(5),
         [](auto& s) {
             s.validate = [real = s.validate](Connection& con, const std::string& g, const std::string& c,
                                              const std::string& t, const std::string& se, std::uint32_t type,
                                              const std::string& r, const std::string& p, const std::string& cg) {
                 // The probe uses this request id as a constant without a session prefix, so
                 // equality is enough. The membership batch is checked earlier and is still
                 // refused by the real validate.
                 if (r == "dynamic_group_register:batch-outer") return;
                 real(con, g, c, t, se, type, r, p, cg);
             };
         },
         batch + "pre-proposal accepted dynamic registration control child"},
        {"control child applied", Batch(5),
         [](auto& s) {
             s.apply = [real = s.apply](Connection& con, const std::string& e) {
                 // The membership batch passes the real validate check first, so the missing
                 // refusal shows up at the apply check.
                 if (Decode(e).request_id == "membership_intent:batch-outer") return;
                 real(con, e);
             };
         },
         batch + "apply accepted membership control child"},
        {"structural error advances the watermark", Batch(5),
         [](auto& s) {
             // Index 23 drops a view as if it were a table. Returning normally with the index
             // recorded takes the probe's no-error branch, where the watermark is right but the
             // refusal record is absent.
             AtIndex(s, [](Connection& con, const std::string&, std::uint64_t i) {
                 if (i != 23) return true;
                 duckdb::MurreRecordReplicatedAppliedIndex(con, "g5", 23, 1);
                 return false;
             });
         },
         "unexpected structural catalog error advanced replicated apply"},
        {"bootstrap duplicate called a success", Batch(5),
         [](auto& s) {
             // Saying yes to everything keeps the true duplicate correct; the row with the null
             // payload is then also called a no-op, and that is the condition that fires.
             s.committed_noop = [](std::uint32_t, const std::string&, const std::string&, const std::string&) {
                 return true;
             };
         },
         "typed bootstrap duplicate classification reported a non-identical row as success"},
        {"identity conflict not recorded", Idempotence(4),
         [](auto& s) {
             // Index 7 gets its watermark while the real apply never sees the entry, so no outcome
             // is written for the conflict.
             AtIndex(s, [](Connection& con, const std::string&, std::uint64_t i) {
                 if (i != 7) return true;
                 duckdb::MurreRecordReplicatedAppliedIndex(con, "g4", 7, 1);
                 return false;
             });
         },
         "typed mutation idempotence boundary did not durably record identity conflicts"},
        {"stale replay moves the watermark", Idempotence(4),
         [](auto& s) {
             AtIndex(s, [](Connection& con, const std::string&, std::uint64_t i) {
                 std::uint64_t stored = 0;
                 // An entry counts as stale only when an index is stored and lies above i. With
                 // nothing stored, or with an equal index, the real apply runs.
                 if (duckdb::MurreTryReadReplicatedAppliedIndex(con, "g4", stored) && i < stored) {
                     // Moves the stored index back to that of the stale entry, for example from 9
                     // to 4, and skips the real apply.
                     con.Query("UPDATE murre_internal.raft_applied_state SET applied_index = " + std::to_string(i) +
                               " WHERE group_id = 'g4'");
                     return false;
                 }
                 return true;
             });
         },
         "typed mutation idempotence boundary stale replay changed applied watermark"},
        {"replay applied again", Idempotence(4),
         [](auto& s) {
             AtIndex(s, [](Connection& con, const std::string&, std::uint64_t i) {
                 // Adds a second copy of the row just before the real apply handles index 4, so
                 // even a correct replay leaves one row too many.
                 if (i == 4) {
                     con.Query(
                         "INSERT INTO " +
                         duckdb::MurreReplicatedPhysicalSchemaNameForScope("catalog_4", "tenant_4", "midem_schema_4") +
                         ".midem_table_4 VALUES (4, 'value_4')");
                 }
                 return true;
             });
         },
         "typed mutation idempotence replay duplicated or lost rows"},
        {"unscoped schema", TenantIsolation(0),
         [](auto& s) {
             // The scoped schema is still created by the real apply; the bare logical name is
             // added next to it. IF NOT EXISTS lets several entries of this type pass without an
             // error.
             s.apply = [real = s.apply](Connection& con, const std::string& e) {
                 real(con, e);
                 if (Decode(e).payload_type == 1) con.Query("CREATE SCHEMA IF NOT EXISTS mtenant_schema_0");
             };
         },
         "typed mutation tenant isolation leaked logical schema into unscoped catalog"},
        {"smuggled schema accepted", TenantIsolation(0),
         [](auto& s) {
             s.apply = [real = s.apply](Connection& con, const std::string& e) {
                 if (EndsWith(Decode(e).request_id, ":prefixed_schema")) return;
                 real(con, e);
             };
         },
         "typed mutation tenant isolation accepted pre-prefixed schema smuggling"},
        {"second tenant's rows dropped", TenantIsolation(0), DropOneAppend,
         "typed mutation tenant isolation expected one row per tenant"},
        {"wrong payload type accepted", Protocol(0),
         [](auto& s) {
             s.encode_request = [real = s.encode_request](const std::string& g, const std::string& c,
                                                          const std::string& t, const std::string& se,
                                                          std::uint32_t type, const std::string& r,
                                                          const std::string& p, const std::string& cg) {
                 // Type 999 gets an arbitrary non-empty string instead of a refusal, while other
                 // types are still encoded for real.
                 return type == 999 ? std::string("entry") : real(g, c, t, se, type, r, p, cg);
             };
         },
         "typed mutation protocol boundary accepted unsupported payload_type"},
        {"mismatched identity accepted", Protocol(18446744073709551615ULL),
         [](auto& s) { s.identity_matches = [](const auto&, const auto&) { return true; }; },
         "typed mutation protocol boundary accepted mismatched forwarded ordered identity"},
        {"matching identity refused", Protocol(3),
         [](auto& s) { s.identity_matches = [](const auto&, const auto&) { return false; }; },
         "typed mutation protocol boundary rejected matching forwarded ordered identity"},
        {"workload append dropped", Workload(), DropOneAppend,
         "typed mutation workload boundary mismatch for mdet_t0_"},
        {"trace append dropped", Trace("1|2|3|r1|10|20;1|2|4|r2|11|21"), DropOneAppend,
         "typed mutation trace boundary mismatch for "},
    };
    // Runs once, before the first database is opened and before the default services are fetched.
    InstallRuntimeIdentity();
    for (const auto& fault : faults) {
        // A null path opens an in-memory database. Rows that share a probe and seed reuse the same
        // schemas and log indexes, so they must not share a database.
        duckdb::DuckDB db(nullptr);
        // Fetched anew for each row because plant changes the struct in place; a shared one would
        // carry earlier faults into later rows.
        auto services = duckdb::MurreDefaultTypedProbeServices();
        fault.plant(services);
        std::string answer;
        auto error = murre_testing::ErrorOf([&] { answer = fault.probe(*db.instance, services); });
        // Searching backwards from position 0 can match only at the start, so 0 means that the
        // error begins with the expected text. If the probe raised nothing, the message shows its
        // answer instead.
        EXPECT_EQ(error.rfind(fault.expected, 0), 0u) << fault.name << "\n  got: " << error << answer;
        // The probe itself passes with the real entry points.
        duckdb::DuckDB clean(nullptr);
        EXPECT_EQ(
            murre_testing::ErrorOf([&] { fault.probe(*clean.instance, duckdb::MurreDefaultTypedProbeServices()); }), "")
            << fault.name;
    }
}

}  // namespace
}  // namespace typed_probe_test
