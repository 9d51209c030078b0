// The replicated-entry apply-target probe: its direct-apply and watermark answer, the
// once-per-group rule, a lying watermark, and the refusal in a process whose runtime is active.
#include <gtest/gtest.h>

#include "extensions/murre/probes/knobs/knob_owners.hpp"
#include "extensions/murre/probes/typed/tests/typed_probe_test_support.hpp"
#include "extensions/murre/probes/typed/typed_probes.hpp"
#include "extensions/murre/tests/error_of.hpp"

namespace typed_probe_test {
namespace {

const std::string kChecked =
    "runtime checks are not available in this build; direct apply and dedup watermark "
    "checks passed: ok,7,149,10,13,";
const std::string kWatermark =
    "authorization_revision=1,authorization_inserts=3,dedup_watermark_sequence=6,"
    "dedup_watermark_restart=1";

TEST(typed_apply_target, DirectApplyAndWatermarkOncePerGroup) {
    GatedDb db;
    auto first = db("SELECT murre_replicated_entry_multiraft_apply_target_probe(12)");
    EXPECT_NE(first.find(kChecked), std::string::npos) << first;
    EXPECT_EQ(first.substr(first.size() - kWatermark.size()), kWatermark) << first;
    // Group g5 has applied its indexes: a second call, or 5 (same residue), fails a check.
    for (const char* sql : {"SELECT murre_replicated_entry_multiraft_apply_target_probe(12)",
                            "SELECT murre_replicated_entry_multiraft_apply_target_probe(5)"}) {
        EXPECT_TRUE(Matches(db(sql), "error: replicated-entry batch apply did not isolate")) << db(sql);
    }
    EXPECT_EQ(db("SELECT 42"), "42");
    // Another residue, and n = 0 with its own names.
    EXPECT_NE(db("SELECT murre_replicated_entry_multiraft_apply_target_probe(0)").find("passed: ok,7,65,10,13,"),
              std::string::npos);
}

TEST(typed_apply_target, LyingWatermarkFailsItsCheck) {
    InstallRuntimeIdentity();
    duckdb::DuckDB db(nullptr);
    auto services = duckdb::MurreDefaultTypedProbeServices();
    services.applied_index = [](duckdb::Connection&, const std::string&, std::uint64_t& index) {
        index = 9;
        return true;
    };
    EXPECT_EQ(murre_testing::ErrorOf([&] { duckdb::MurreProbeReplicatedEntryApplyTarget(*db.instance, 3, services); }),
              "replicated-entry multiraft apply target did not preserve applied index");
}

// A node's activation as the knobs see it; the probe only asks whether there is one.
class CurrentActivation : public duckdb::MurreKnobActivation {
   public:
    std::string BaseGroupId() override { return "g0"; }
    std::string CatalogGroupRaftId(const std::string&) override { return ""; }
    bool HasGroup(const std::string&) override { return false; }
    bool IsLeaderForGroup(const std::string&) override { return false; }
    duckdb::MurreKnobSubmitAnswer SubmitDecodedReplicatedEntryToGroup(const std::string&, const std::string&,
                                                                      const duckdb::MurreReplicatedEntry&,
                                                                      std::uint64_t) override {
        return {};
    }
    bool SetCoalescingWindowForGroup(const std::string&, std::uint64_t) override { return false; }
    std::string HoldGroupRuntimeMutex(const std::string&, std::uint64_t) override { return ""; }
    std::string SetPreferredLeaderConvergenceHold(const std::string&, bool) override { return ""; }
    bool ArmFollowerReadLeaseSafeWindow(const std::string&, std::uint64_t, std::uint64_t, std::uint64_t) override {
        return false;
    }
    duckdb::MurreKnobReadLeaseProof ReadLeaseProof(const std::string&) override { return {}; }
    bool FenceLeaderResponse(const std::string&) override { return false; }
    bool YieldLeadership(const std::string&) override { return false; }
    duckdb::MurreKnobReconcileAnswer ReconcileTable(const duckdb::MurreKnobTableGrouping&) override { return {}; }
};

TEST(typed_apply_target, RefusesWhileARuntimeIsActiveAndLeavesItCurrent) {
    auto activation = std::make_shared<CurrentActivation>();
    duckdb::MurreKnobOwners owners;
    owners.activation = [activation]() -> std::shared_ptr<duckdb::MurreKnobActivation> { return activation; };
    duckdb::MurreInstallKnobOwners(owners);
    GatedDb db;
    EXPECT_TRUE(Matches(db("SELECT murre_replicated_entry_multiraft_apply_target_probe(12)"),
                        "error: replicated-entry apply target probe requires a process without an active multi-group "
                        "runtime"));
    EXPECT_EQ(duckdb::MurreCurrentKnobOwners().activation(), activation);
    // Nothing was written.
    EXPECT_EQ(db("SELECT count(*) FROM information_schema.schemata WHERE schema_name LIKE '%mmr_apply%'"), "0");
}

}  // namespace
}  // namespace typed_probe_test
