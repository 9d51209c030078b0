// The replicated-entry apply-target probe: its answer through all five phases, the once-per-group
// rule, its working folders (made fresh, removed after a pass, kept after a failure), its
// certificates, its not_leader retries, a lying watermark, and the refusal in a process whose
// runtime is active.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/testing/scoped.hpp"
#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/entry_submission.hpp"
#include "extensions/murre/cluster/service/refusals.hpp"
#include "extensions/murre/probes/knobs/knob_owners.hpp"
#include "extensions/murre/probes/typed/tests/typed_probe_test_support.hpp"
#include "extensions/murre/probes/typed/typed_probe_certificates.hpp"
#include "extensions/murre/probes/typed/typed_probes.hpp"
#include "extensions/murre/probes/typed/typed_work_dir.hpp"
#include "extensions/murre/tests/error_of.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace typed_probe_test {
namespace {

namespace fs = std::filesystem;

// The fixed tail of a passing answer. The test compares it from the end because the fields before
// it are not all pinned.
const std::string kWatermark =
    "authorization_revision=1,authorization_inserts=3,dedup_watermark_sequence=6,"
    "dedup_watermark_restart=1";

// Sorted because directory iteration has no fixed order. Names only, one level deep; a symlink is
// listed under its own name and not followed.
std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(typed_apply_target, AllFivePhasesPassOncePerGroupAndLeaveTheTemporaryFolderAsTheyFoundIt) {
    qm::testing::TempDir tmp("typed-apply-target");
    // The probe makes its folders under TMPDIR, so pointing it here lets the test see everything a
    // call leaves behind.
    qm::testing::ScopedEnv env("TMPDIR", tmp.path().string());
    // A name of the probe's own prefix planted beforehand is never touched.
    fs::create_directory_symlink("/", tmp / "murre_replicated_entry_runtime_probe_12_planted");
    GatedDb db;
    auto first = db("SELECT murre_replicated_entry_multiraft_apply_target_probe(12)");
    // rfind(text, 0) == 0 is a prefix test. The third field is 7n + 65: 149 for 12, and 65 for 0
    // below.
    EXPECT_EQ(first.rfind("ok,7,149,10,13,", 0), 0u) << first;
    // Must stop the test: with a shorter answer the subtraction below would wrap and substr would
    // throw.
    ASSERT_GE(first.size(), kWatermark.size()) << first;
    EXPECT_EQ(first.substr(first.size() - kWatermark.size()), kWatermark) << first;
    EXPECT_EQ(Entries(tmp.path()), std::vector<std::string>{"murre_replicated_entry_runtime_probe_12_planted"});
    // The runtimes are gone: none is current, and no group of theirs is still registered.
    EXPECT_FALSE(duckdb::MurreCurrentMultiGroupRuntimeActivation());
    // Group g5 has applied its indexes: a second call, or 5 (same residue), fails a check.
    for (const char* sql : {"SELECT murre_replicated_entry_multiraft_apply_target_probe(12)",
                            "SELECT murre_replicated_entry_multiraft_apply_target_probe(5)"}) {
        EXPECT_TRUE(Matches(db(sql), "error: replicated-entry batch apply did not isolate")) << db(sql);
    }
    EXPECT_EQ(db("SELECT 42"), "42");
    // Another residue, and n = 0 with its own names.
    EXPECT_EQ(db("SELECT murre_replicated_entry_multiraft_apply_target_probe(0)").rfind("ok,7,65,10,13,", 0), 0u);
    EXPECT_EQ(Entries(tmp.path()).size(), 1u);
}

TEST(typed_apply_target, AFailedActivationPhaseKeepsOnlyItsOwnerOnlyFolderAndAnotherCallPasses) {
    qm::testing::TempDir tmp("typed-apply-target");
    qm::testing::ScopedEnv env("TMPDIR", tmp.path().string());
    GatedDb db;
    // A copy of the defaults, so replacing the activation submitter leaves the service one and the
    // shared defaults as they were.
    auto submitters = duckdb::MurreDefaultTypedRuntimeSubmitters();
    int attempts = 0;
    submitters.activation = [&](duckdb::MurreMultiGroupRuntimeActivation&, const std::string& group, const std::string&,
                                std::uint64_t) {
        ++attempts;
        return duckdb::MurreSubmissionRefusal(duckdb::MurreMultiRaftProposalCode::admission_rejected, group, "",
                                              "injected refusal");
    };
    // The installed phases hold references to `submitters` and `attempts`, so no probe may run
    // through them once this test has returned.
    duckdb::MurreInstallTypedProbeRuntimePhases([&](const duckdb::MurreTypedRuntimePhaseScope& scope) {
        duckdb::MurreRunTypedRuntimePhases(scope, duckdb::MurreCreateSharedRuntimeClusterRaftService, submitters);
    });
    // The text names the schema request, the first submission of the activation phase, so the
    // phase ended there.
    EXPECT_TRUE(Matches(db("SELECT murre_replicated_entry_multiraft_apply_target_probe(3)"),
                        "error: activation replicated-entry submit rejected mr_apply_session_3_activation:schema: "
                        "injected refusal"));
    EXPECT_EQ(attempts, 1);  // not a not_leader refusal: no second attempt
    // One folder is left, and it carries the activation prefix: the runtime phase before it had
    // passed and removed its own.
    auto left = Entries(tmp.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("murre_replicated_entry_activation_probe_3_", 0), 0u) << left[0];
    // lstat does not follow links, so S_ISDIR also shows that the folder is not a symlink.
    struct stat st {};
    ASSERT_EQ(lstat((tmp / left[0]).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // `st` is reused. If the key were missing it would still hold the folder's 0700, and the next
    // check would fail as well.
    EXPECT_EQ(lstat((tmp / left[0] / "node-0.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(duckdb::MurreCurrentMultiGroupRuntimeActivation());

    // Has to come before the next probe call, which would fail like the first if the refusing
    // submitter were still in use.
    InstallRuntimeIdentity();
    // Residue 4 is new to this database, so the once-per-group rule does not interfere; 7 * 4 + 65
    // = 93.
    EXPECT_EQ(db("SELECT murre_replicated_entry_multiraft_apply_target_probe(4)").rfind("ok,7,93,10,13,", 0), 0u);
    // The passing call removed its own folder and left the kept one alone.
    EXPECT_EQ(Entries(tmp.path()), left);
}

TEST(typed_apply_target, AnUnusableTemporaryFolderRefusesBeforeAnythingIsWritten) {
    qm::testing::TempDir tmp("typed-apply-target");
    // The folder named here is never created, so the probe's first attempt to make a working
    // directory under it fails.
    qm::testing::ScopedEnv env("TMPDIR", (tmp / "missing").string());
    GatedDb db;
    EXPECT_TRUE(Matches(db("SELECT murre_replicated_entry_multiraft_apply_target_probe(12)"),
                        "error: cannot create a probe working directory under " + (tmp / "missing").string()));
    // The refusal has to come before the first apply, so no schema of the probe exists, and the
    // check after it shows that the missing parent was not created either.
    EXPECT_EQ(db("SELECT count(*) FROM information_schema.schemata WHERE schema_name LIKE '%mmr_apply%'"), "0");
    EXPECT_TRUE(Entries(tmp.path()).empty());
}

TEST(typed_apply_target, TheSweepRemovesOnlyFoldersAKilledCallLeft) {
    qm::testing::TempDir tmp("typed-sweep");
    const std::string prefix = "murre_replicated_entry_runtime_probe_";
    // Builds a folder as a dead call would leave it. The marker is closed at once and so is not
    // locked, and chmod sets the exact mode whatever the umask is.
    auto folder = [&](const std::string& name, mode_t mode, bool marker) {
        fs::create_directory(tmp / name);
        std::ofstream(tmp / name / "multiraft-log.duckdb") << "x";
        if (marker) std::ofstream(tmp / name / ".probe-owner");
        chmod((tmp / name).c_str(), mode);
    };
    // Only `killed` and `killed_twin` have the prefix, mode 0700 and a free marker. The others
    // each miss one condition: no marker, a wider mode, a foreign prefix, or being a link.
    folder(prefix + "killed", 0700, true);
    folder(prefix + "kept_after_failure", 0700, false);
    folder(prefix + "wider_mode", 0755, true);
    folder("other_program_killed", 0700, true);
    // The link is made before its target exists, which is allowed. The sweep must take the target
    // under its own name and leave the link, which then dangles but is still listed.
    fs::create_directory_symlink(tmp / (prefix + "killed_twin"), tmp / (prefix + "link"));
    folder(prefix + "killed_twin", 0700, true);
    // A call still running holds its marker locked.
    auto live = duckdb::MurreProbeWorkDir::Create(tmp.path().string(), prefix + "live_");
    duckdb::MurreSweepAbandonedProbeWorkDirs(tmp.path().string(), {prefix});
    auto left = Entries(tmp.path());
    EXPECT_EQ(std::count(left.begin(), left.end(), prefix + "killed"), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), prefix + "killed_twin"), 0);
    for (const auto& kept :
         {prefix + "kept_after_failure", prefix + "wider_mode", std::string("other_program_killed"), prefix + "link"}) {
        EXPECT_EQ(std::count(left.begin(), left.end(), kept), 1) << kept;
    }
    EXPECT_TRUE(fs::exists(live.Path()));
    live.Keep();  // a kept folder loses its marker: no later sweep takes it
    duckdb::MurreSweepAbandonedProbeWorkDirs(tmp.path().string(), {prefix});
    EXPECT_TRUE(fs::exists(live.Path()));
    EXPECT_FALSE(fs::exists(fs::path(live.Path()) / ".probe-owner"));
}

TEST(typed_apply_target, OnlyANotLeaderRefusalIsTriedAgainAndAtMostTwentyTimes) {
    const auto not_leader = duckdb::MurreMakeNotLeaderError("2", "g");
    // `replies` are handed out in order, one per attempt, and `attempts` is the exact number of
    // calls expected.
    struct Case {
        std::vector<std::string> replies;  // the last one repeats
        bool succeeded;
        int attempts;
    };
    // The not_leader replies are retried and the plain text and the rejection without details are
    // not. The last case never succeeds and stops at 20 attempts; with 50 ms between them it takes
    // about a second.
    const std::vector<Case> cases = {
        {{"ok"}, true, 1},
        {{not_leader, not_leader, "ok"}, true, 3},
        {{"raft_not_started"}, false, 1},  // no structured rejection
        {{duckdb::MurreFormatRejection(6, *std::make_unique<std::vector<duckdb::MurreRejectionDetail>>())}, false, 1},
        {{not_leader}, false, 20},
    };
    for (const auto& c : cases) {
        int attempts = 0;
        bool succeeded = false;
        const auto last = duckdb::MurreProbeRetryWhileNotLeader(
            [&](std::string& text) {
                // The index is clamped to the last reply: with a single reply, attempts 0 to 19
                // all read entry 0.
                text = c.replies[std::min<size_t>(attempts, c.replies.size() - 1)];
                ++attempts;
                return text == "ok";
            },
            succeeded);
        EXPECT_EQ(succeeded, c.succeeded) << c.replies[0];
        EXPECT_EQ(attempts, c.attempts) << c.replies[0];
        // `attempts` was raised after the final reply was read, so attempts - 1 is the index of
        // the text that must be returned.
        EXPECT_EQ(last, c.replies[std::min<size_t>(attempts - 1, c.replies.size() - 1)]);
    }
}

TEST(typed_apply_target, ThrowawayCertificatesChainToTheirCaAndNameTheNode) {
    qm::testing::TempDir tmp("typed-certs");
    const auto files = duckdb::MurreWriteProbeCertificates(tmp.path().string(), "node-0");
    // Gives null when the file cannot be opened or parsed; the ASSERT below stops the test before
    // OpenSSL sees it. The caller owns the certificate.
    auto read_cert = [](const std::string& path) {
        FILE* f = fopen(path.c_str(), "r");
        X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) fclose(f);
        return cert;
    };
    X509* ca = read_cert(files.ca_file);
    X509* node = read_cert(files.cert_file);
    ASSERT_TRUE(ca && node);
    X509_STORE* store = X509_STORE_new();
    // The store takes its own reference, so `ca` is still freed separately at the end.
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, node, nullptr);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
    EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    // A context serves one verification, so it is cleaned and set up again before the client
    // check. The node certificate has to be valid in both roles.
    X509_STORE_CTX_cleanup(ctx);
    X509_STORE_CTX_init(ctx, store, node, nullptr);
    X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
    EXPECT_EQ(X509_verify_cert(ctx), 1);
    // These checks return 1 for a match, 0 for none and a negative number for an error, so they
    // are compared with 1 and not used as booleans.
    EXPECT_EQ(X509_check_host(node, "localhost", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_ip_asc(node, "127.0.0.1", 0), 1);
    EXPECT_NE(X509_check_host(node, "example.com", 0, 0, nullptr), 1);
    std::string uri;
    // Null when the certificate has no alternative names, in which case `uri` stays empty and the
    // comparison fails. The ia5 member is valid only for matching name types, hence the test of
    // `type`. assign copies the text, so it outlives the list freed below.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(node, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        auto* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_URI) uri.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.ia5)));
    }
    GENERAL_NAMES_free(names);
    EXPECT_EQ(uri, "node-0");
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    X509_free(node);
    X509_free(ca);
    struct stat st {};
    ASSERT_EQ(stat(files.key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Existing files are never written through.
    EXPECT_NE(murre_testing::ErrorOf([&] {
                  duckdb::MurreWriteProbeCertificates(tmp.path().string(), "node-0");
              }).find("cannot create"),
              std::string::npos);
}

TEST(typed_apply_target, LyingWatermarkFailsItsCheck) {
    InstallRuntimeIdentity();
    duckdb::DuckDB db(nullptr);
    auto services = duckdb::MurreDefaultTypedProbeServices();
    // Claims success and reports index 9 whatever was applied. The probe has to compare the
    // reported index with its own and not rely on the returned true.
    services.applied_index = [](duckdb::Connection&, const std::string&, std::uint64_t& index) {
        index = 9;
        return true;
    };
    EXPECT_EQ(murre_testing::ErrorOf([&] { duckdb::MurreProbeReplicatedEntryApplyTarget(*db.instance, 3, services); }),
              "replicated-entry multiraft apply target did not preserve applied index");
}

TEST(typed_apply_target, TwoConcurrentCallsOfOtherGroupsBothPassAndLeaveNoRuntimeBehind) {
    qm::testing::TempDir tmp("typed-apply-target");
    // Set before the thread starts, because the environment is shared by the whole process.
    qm::testing::ScopedEnv env("TMPDIR", tmp.path().string());
    GatedDb db;
    // A second connection to the same database; the setting is switched on for it too, before it
    // runs the probe.
    duckdb::Connection other(*db.db);
    other.Query("SET murre_enable_test_probes = true");
    std::string second;
    // `second` is written by the thread and read only after join. Residues 2 and 1 are different
    // groups, so the once-per-group rule stops neither call.
    std::thread thread([&] { second = Ask(other, "SELECT murre_replicated_entry_multiraft_apply_target_probe(2)"); });
    const auto first = db("SELECT murre_replicated_entry_multiraft_apply_target_probe(1)");
    thread.join();
    // 7 * 1 + 65 = 72 and 7 * 2 + 65 = 79. Both must pass even though the probe refuses to start
    // beside an active runtime.
    EXPECT_EQ(first.rfind("ok,7,72,10,13,", 0), 0u) << first;
    EXPECT_EQ(second.rfind("ok,7,79,10,13,", 0), 0u) << second;
    EXPECT_TRUE(Entries(tmp.path()).empty());
    EXPECT_FALSE(duckdb::MurreCurrentMultiGroupRuntimeActivation());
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
    // The lambda holds its own shared_ptr, so the installed owners keep the activation alive
    // independently of the local variable.
    owners.activation = [activation]() -> std::shared_ptr<duckdb::MurreKnobActivation> { return activation; };
    duckdb::MurreInstallKnobOwners(owners);
    GatedDb db;
    EXPECT_TRUE(Matches(db("SELECT murre_replicated_entry_multiraft_apply_target_probe(12)"),
                        "error: replicated-entry apply target probe requires a process without an active multi-group "
                        "runtime"));
    // Compares pointers: the refused call must leave this very object current, not clear or
    // replace it.
    EXPECT_EQ(duckdb::MurreCurrentKnobOwners().activation(), activation);
    // Nothing was written.
    EXPECT_EQ(db("SELECT count(*) FROM information_schema.schemata WHERE schema_name LIKE '%mmr_apply%'"), "0");
}

}  // namespace
}  // namespace typed_probe_test
