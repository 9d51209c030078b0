// The SQL fronts of the Raft probes as rows of (call, answer or error), the scratch directory
// rule, the identity suffix and the coalescer plan's edge list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "common/testing/files.hpp"
#include "duckdb.hpp"
#include "extensions/murre/probes/raft/coalescer_manifests.hpp"
#include "extensions/murre/probes/raft/completion_stop_hold.hpp"
#include "extensions/murre/probes/raft/durable_log_probe.hpp"
#include "extensions/murre/probes/raft/scratch_dir.hpp"
#include "extensions/murre/probes/raft/tests/raft_probe_test_support.hpp"
#include "extensions/murre/transport/raft_completion_dispatcher.hpp"

namespace raft_probe_test {
namespace {

namespace fs = std::filesystem;

// The first cell of the answer, "NULL" for a NULL, or "error: " and the message.
std::string Ask(duckdb::Connection& con, const std::string& sql) {
    // Errors come back as text like any answer, so one comparison serves both. A statement without
    // rows, such as SET, gives "(no rows)".
    auto result = con.Query(sql);
    if (result->HasError()) return "error: " + result->GetError();
    if (result->RowCount() == 0) return "(no rows)";
    auto value = result->GetValue(0, 0);
    return value.IsNull() ? "NULL" : value.ToString();
}

// The prefix of the expected text picks the comparison. After "error: " (7 characters) the rest
// may stand anywhere in an error answer, because DuckDB puts the exception type before the
// message. After "re: " (4 characters) the rest is a regular expression that must match the whole
// answer. Anything else must be equal.
bool Matches(const std::string& got, const std::string& expected) {
    if (expected.rfind("error: ", 0) == 0)
        return got.find(expected.substr(7)) != std::string::npos && got.rfind("error: ", 0) == 0;
    if (expected.rfind("re: ", 0) == 0) return std::regex_match(got, std::regex(expected.substr(4)));
    return got == expected;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not expanded again. The pattern must not be empty: find would match at each position and the
    // loop would not end.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(raft_fronts, RowsOfCallsAndAnswers) {
    // The environment variable alone does not open the gate. The calls below are still refused
    // until the setting is turned on as well.
    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    TempDir tmp("raft-fronts");
    const std::string t = tmp.path().string();
    duckdb::DuckDB db(nullptr);
    duckdb::Connection con(db);

    // Gate closed: refused before the routine runs, nothing made.
    EXPECT_TRUE(
        Matches(Ask(con, "SELECT murre_durable_log_store_probe('$T/g', 4)"), "error: murre test probes are disabled"));
    EXPECT_TRUE(
        Matches(Ask(con, "SELECT murre_raft_coalescer_plan_manifest('1')"), "error: murre test probes are disabled"));
    EXPECT_TRUE(
        Matches(Ask(con, "SELECT murre_raft_production_profile_manifest()"), "error: murre test probes are disabled"));
    EXPECT_FALSE(Exists(tmp / "g"));
    // An ASSERT, since with the setting off the rows below would be answered by the gate and not
    // by the probes.
    ASSERT_EQ(Ask(con, "SET murre_enable_test_probes = true"), "(no rows)");
    EXPECT_TRUE(Matches(Ask(con, "SELECT murre_raft_coalescer_plan_manifest('1')"),
                        "ok,entries=1,batches=1,max_batch=1,batch_sizes=1"));

    // A regular expression fragment, useful only in rows that start with "re: ".
    const std::string sha = "sha256:[0-9a-f]{64}";
    struct Row {
        const char* sql;
        std::string expected;
    };
    // The rows run from top to bottom on one connection and share directories. The plain and the
    // encrypted log probe both use $T/k, and the replay probe runs twice on $T/r, so each run must
    // leave the path usable for the next. Limits are tried on both sides: a hold of 1 and 5000
    // passes while 0 and 5001 are refused. An empty directory with the bad count 3 reports the
    // directory, which shows that it is checked first.
    const Row rows[] = {
        {"SELECT murre_raft_production_profile_manifest()",
         "ok,coalesce_window_ms=5,coalesce_max_entries=64,coalesce_max_bytes=1048576,coalesce_max_queued_entries=4096,"
         "coalesce_max_queued_bytes=67108864,max_payload_bytes=16777216,http_max_queued_rpc=4096"},
        {"SELECT murre_raft_coalescer_plan_manifest('1048575,1,1')",
         "ok,entries=3,batches=2,max_batch=2,batch_sizes=2|1"},
        {"SELECT murre_raft_coalescer_plan_manifest('12abc')",
         "error: coalescer payload size is outside valid range: 12abc"},
        {"SELECT murre_raft_coalescer_plan_manifest(NULL)", "NULL"},
        {"SELECT murre_raft_coalescer_plan_manifest(x) FROM (VALUES ('1'), ('2')) t(x)",
         "error: murre_raft_coalescer_plan_manifest expects constant arguments"},
        {"SELECT murre_durable_log_store_probe('', 3)",
         "error: durable Raft log store probe directory must not be empty"},
        {"SELECT murre_durable_log_store_probe('$T/d', 3)",
         "error: durable Raft log store probe count must be between 4 and 10000"},
        {"SELECT murre_durable_log_store_probe('$T/d', 10001)",
         "error: durable Raft log store probe count must be between 4 and 10000"},
        {"SELECT murre_durable_log_store_probe('$T/d', NULL)", "NULL"},
        {"SELECT murre_durable_log_store_probe('$T/d', 4)", "ok,4"},
        {"SELECT murre_durable_log_store_probe(x, 4) FROM (VALUES ('$T/a'), ('$T/b')) t(x)",
         "error: murre_durable_log_store_probe expects constant arguments"},
        {"SELECT murre_durable_log_store_probe('$T/it''s', 4)", "ok,4"},
        {"SELECT murre_duckdb_log_store_probe('', 3)",
         "error: DuckDB Raft log store probe directory must not be empty"},
        {"SELECT murre_duckdb_log_store_probe('$T/k', 10001)",
         "error: DuckDB Raft log store probe count must be between 4 and 10000"},
        {"SELECT murre_duckdb_log_store_probe('$T/k', 4)",
         "re: ok,4,encrypted=false,key_id=,plaintext_seen=(true|false),appender_batches=2,appender_entries=5"},
        {"SELECT murre_encrypted_duckdb_log_store_probe('$T/k', 4)",
         "re: ok,4,encrypted=true,key_id=" + sha + ",plaintext_seen=false,appender_batches=2,appender_entries=5"},
        {"SELECT murre_durable_state_manager_probe('')",
         "error: durable Raft state manager probe directory must not be empty"},
        {"SELECT murre_durable_state_manager_probe('$T/s')", "ok"},
        {"SELECT murre_encrypted_duckdb_state_manager_probe('')",
         "error: encrypted DuckDB Raft state manager probe directory must not be empty"},
        {"SELECT murre_encrypted_duckdb_state_manager_probe('$T/e')",
         "re: ok,backend=duckdb_encrypted,encrypted=true,key_id=" + sha +
             ",manager_blobs=duckdb,plaintext_config_file=false,plaintext_state_file=false,plaintext_seen=false,"
             "legacy_plaintext_rejected=true"},
        {"SELECT murre_raft_snapshot_boundary_probe()", "ok"},
        {"SELECT murre_durable_replay_probe('')", "error: durable Raft replay probe directory must not be empty"},
        {"SELECT murre_durable_replay_probe('$T/r')", "ok"},
        {"SELECT murre_durable_replay_probe('$T/r')", "ok"},
        {"SELECT murre_raft_completion_stop_hold_probe('raft-fronts-g', 200)", "armed,group=raft-fronts-g,hold_ms=200"},
        {"SELECT murre_raft_completion_stop_hold_probe('raft-fronts-g1', 1)", "armed,group=raft-fronts-g1,hold_ms=1"},
        {"SELECT murre_raft_completion_stop_hold_probe('raft-fronts-g5000', 5000)",
         "armed,group=raft-fronts-g5000,hold_ms=5000"},
        {"SELECT murre_raft_completion_stop_hold_probe('g', 0)",
         "error: completion stop hold requires a group id and hold_ms in 1..5000"},
        {"SELECT murre_raft_completion_stop_hold_probe('g', 5001)",
         "error: completion stop hold requires a group id and hold_ms in 1..5000"},
        {"SELECT murre_raft_completion_stop_hold_probe('', 200)",
         "error: completion stop hold requires a group id and hold_ms in 1..5000"},
        {"SELECT murre_raft_completion_stop_hold_probe(g, 200) FROM (VALUES ('a'), ('b')) t(g)",
         "error: murre_raft_completion_stop_hold_probe expects constant arguments"},
    };
    for (const auto& row : rows) {
        // Replaces $T with the temporary directory. Rows for one test run therefore differ from
        // the next only in that path.
        auto sql = Replace(row.sql, "$T", t);
        auto got = Ask(con, sql);
        EXPECT_TRUE(Matches(got, row.expected)) << sql << "\n  got: " << got << "\n  expected: " << row.expected;
    }
    // Nothing of a successful run stays behind.
    std::vector<std::string> left;
    // Lists the temporary directory itself, so a scratch directory left by a row, whether it
    // passed or was refused, shows up by name.
    for (auto& entry : fs::directory_iterator(tmp.path())) left.push_back(entry.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.size() << " left, first: " << (left.empty() ? "" : left[0]);
    // No refusal invalidated the database.
    EXPECT_EQ(Ask(con, "SELECT 42"), "42");
}

TEST(raft_fronts, StopHoldRefusesAFullLaneAndHoldsItsLane) {
    const std::string lane = "raft-fronts-full";
    std::vector<duckdb::MurreRaftCompletionHandle> held;
    // Takes each slot the lane has. The handles are kept in the vector so that they can be given
    // back below.
    for (std::uint64_t i = 0; i < duckdb::kMurreRaftCompletionMaxPerLane; i++) {
        held.push_back(duckdb::MurreReserveRaftCompletion(lane, true));
        // Stops at the first failed reservation, because the refusal tested next means something
        // only if the lane was filled by this loop.
        ASSERT_TRUE(held.back()) << i;
    }
    EXPECT_EQ(ErrorOf([&] { duckdb::ProbeMurreRaftCompletionStopHold(lane, 200); }),
              "completion stop hold could not reserve the addressed group lane");
    // Gives the slots back before the handles are dropped; the rest of the test needs this lane
    // empty again.
    for (auto& h : held) duckdb::MurreAbandonRaftCompletionReservation(h);
    held.clear();

    // A drain wait on the held lane does not succeed before the hold ends.
    auto& dispatcher = duckdb::MurreRaftCompletionDispatcherInstance();
    // The lane has to be drained first, or the failed wait below could be caused by the
    // reservations above and not by the hold.
    ASSERT_TRUE(dispatcher.WaitForLaneDrain(lane, true, 5000));
    // Taken before the hold is armed, so the time measured at the end cannot come out shorter than
    // the hold itself.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(duckdb::ProbeMurreRaftCompletionStopHold(lane, 300), "armed,group=" + lane + ",hold_ms=300");
    // Waits 100 ms against a hold of 300 ms, so it has to time out. The next wait allows up to
    // 5000 ms and must succeed once the hold is over.
    EXPECT_FALSE(dispatcher.WaitForLaneDrain(lane, true, 100));
    EXPECT_TRUE(dispatcher.WaitForLaneDrain(lane, true, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

TEST(raft_scratch, OnlyEmptyOrMarkedDirectoriesAreRemoved) {
    TempDir tmp("raft-scratch");
    auto local = duckdb::FileSystem::CreateLocal();
    // Must be the label the log store probe uses itself, because the last refusal in this test
    // comes from that probe and is compared word for word.
    const std::string label = "durable Raft log store probe";
    auto refusal = [&](const fs::path& p) { return label + " directory was not made by a Murre probe: " + p.string(); };

    const auto absent = tmp / "absent";
    // The first of the allowed cases: nothing at the path. The directory made here is reused below
    // as the marked leftover and as the target of the link.
    duckdb::MurreFreshProbeScratch(*local, label, absent.string());
    EXPECT_TRUE(Exists(absent / duckdb::kMurreProbeScratchMarker));

    // An empty directory without a marker is accepted too, and it is marked afterwards.
    fs::create_directories(tmp / "empty");
    duckdb::MurreFreshProbeScratch(*local, label, (tmp / "empty").string());
    EXPECT_TRUE(Exists(tmp / "empty" / duckdb::kMurreProbeScratchMarker));

    // A marked leftover with content is wiped.
    qm::testing::write_file(absent / "old.seg", "old");
    // Adds a nested directory, so the wipe has to be recursive and not just remove plain files.
    qm::testing::write_file(absent / "sub" / "deep", "old");
    duckdb::MurreFreshProbeScratch(*local, label, absent.string());
    EXPECT_FALSE(Exists(absent / "old.seg"));
    EXPECT_FALSE(Exists(absent / "sub"));

    // The caller's folder, a file, a symlink to a marked folder: refused, kept.
    qm::testing::write_file(tmp / "keep" / "mine.txt", "mine");
    qm::testing::write_file(tmp / "file", "x");
    // The target carries the marker, yet the link must be refused: the path itself is judged, not
    // what it points to.
    fs::create_directory_symlink(absent, tmp / "link");
    // Both entry points are tried on each path, since the fresh start and the plain removal must
    // refuse with the same message.
    for (const auto& p : {tmp / "keep", tmp / "file", tmp / "link"}) {
        EXPECT_EQ(ErrorOf([&] { duckdb::MurreFreshProbeScratch(*local, label, p.string()); }), refusal(p));
        EXPECT_EQ(ErrorOf([&] { duckdb::MurreRemoveProbeScratch(*local, label, p.string()); }), refusal(p));
    }
    EXPECT_EQ(qm::testing::read_file(tmp / "keep" / "mine.txt"), "mine");
    EXPECT_TRUE(Exists(tmp / "file"));
    // The marked folder behind the link must be whole as well; a removal that followed the link
    // would have emptied it.
    EXPECT_TRUE(Exists(absent / duckdb::kMurreProbeScratchMarker));

    // A foreign sibling stops the probe before D, marked and full, is touched.
    duckdb::MurreFreshProbeScratch(*local, label, (tmp / "d").string());
    // This file is the evidence: d is marked, so a probe that wiped d before looking at its
    // sibling would delete it.
    qm::testing::write_file(tmp / "d" / "old.seg", "old");
    qm::testing::write_file(tmp / "d_tail" / "mine.txt", "mine");
    // The refusal names d_tail and not d, so the probe looks at more than the directory it is
    // given and must do so before it removes anything.
    EXPECT_EQ(ErrorOf([&] { duckdb::ProbeDurableMurreRaftLogStore(*local, (tmp / "d").string(), 4); }),
              refusal(tmp / "d_tail"));
    EXPECT_TRUE(Exists(tmp / "d" / "old.seg"));
}

TEST(raft_scratch, IdentitySuffixIsTheFnvOfTheDirectoryText) {
    EXPECT_EQ(duckdb::MurreProbeIdentitySuffix(""), "14695981039346656037");
    EXPECT_EQ(duckdb::MurreProbeIdentitySuffix("/tmp/r"), duckdb::MurreProbeIdentitySuffix("/tmp/r"));
    // The suffix depends on the text and not on the folder it names: a trailing slash gives
    // another value, so callers must spell a directory the same way each time.
    EXPECT_NE(duckdb::MurreProbeIdentitySuffix("/tmp/r"), duckdb::MurreProbeIdentitySuffix("/tmp/r/"));
}

TEST(raft_coalescer_manifest, EdgeList) {
    struct Row {
        std::string sizes, expected;
    };
    // Joins n copies with commas and puts none before the first: repeat("1", 3) gives "1,1,1". A
    // leading comma would be read as an empty item.
    auto repeat = [](const std::string& item, int n) {
        std::string out;
        for (int i = 0; i < n; i++) out += (i ? "," : "") + item;
        return out;
    };
    // For items that begin as a number but are out of bounds or have trailing text: 0, -1,
    // 16777217, "12abc" and "5 " with its trailing space. A leading space or plus sign is
    // accepted.
    const std::string range = "error: coalescer payload size is outside valid range: ";
    // For items that yield no number at all, such as "abc" or a lone "-", and for one with too
    // many digits to be held.
    const std::string nonint = "error: coalescer payload size is not an unsigned integer: ";
    // A comma at the start or the end counts as an empty item, just like two in a row.
    const std::string empty = "error: coalescer payload size list contains an empty item";
    // A batch closes at 64 entries or 1048576 bytes. Seventy items of 16384 reach both limits
    // together, as 64 * 16384 = 1048576, and leave 6. For 1048575,1,1 the first two sum to exactly
    // 1048576 and still share a batch, so the third starts a new one. An item of 1048577 is over
    // the byte limit alone and still travels, in a batch of one. In 1,2,0,12abc the first bad
    // item, 0, is the one reported.
    const Row rows[] = {
        {"", "ok,entries=0,batches=0,max_batch=0,batch_sizes="},
        {"1", "ok,entries=1,batches=1,max_batch=1,batch_sizes=1"},
        {repeat("1", 65), "ok,entries=65,batches=2,max_batch=64,batch_sizes=64|1"},
        {repeat("16384", 70), "ok,entries=70,batches=2,max_batch=64,batch_sizes=64|6"},
        {"1048575,1,1", "ok,entries=3,batches=2,max_batch=2,batch_sizes=2|1"},
        {"524288,524288,1", "ok,entries=3,batches=2,max_batch=2,batch_sizes=2|1"},
        {"1048576,1", "ok,entries=2,batches=2,max_batch=1,batch_sizes=1|1"},
        {"1048577,1", "ok,entries=2,batches=2,max_batch=1,batch_sizes=1|1"},
        {"16777216", "ok,entries=1,batches=1,max_batch=1,batch_sizes=1"},
        {" 5", "ok,entries=1,batches=1,max_batch=1,batch_sizes=1"},
        {"+5", "ok,entries=1,batches=1,max_batch=1,batch_sizes=1"},
        {"16777217", range + "16777217"},
        {"0", range + "0"},
        {"-1", range + "-1"},
        {"12abc", range + "12abc"},
        {"5 ", range + "5 "},
        {"1,2,0,12abc", range + "0"},
        {"abc", nonint + "abc"},
        {" ", nonint + " "},
        {"-", nonint + "-"},
        {"99999999999999999999", nonint + "99999999999999999999"},
        {"1,,2", empty},
        {",1", empty},
        {"1,", empty},
        {",", empty},
    };
    for (const auto& row : rows) {
        std::string got;
        try {
            got = duckdb::MurreRaftCoalescerPlanManifest(row.sizes);
        } catch (const duckdb::InvalidInputException& e) {
            // RawMessage leaves out the exception type, so these rows can be compared for
            // equality, unlike the SQL rows, which search inside the message.
            got = "error: " + duckdb::ErrorData(e).RawMessage();
        }
        EXPECT_EQ(got, row.expected) << "'" << row.sizes << "'";
    }
    // 100,000 sizes of 1: 1563 batches of 64 and one of 32.
    auto many = duckdb::MurreRaftCoalescerPlanManifest(repeat("1", 100000));
    // 1562 full batches carry 99968 entries and the last one takes the remaining 32, which makes
    // 1563. The long list of sizes is cut off before comparing.
    EXPECT_EQ(many.substr(0, many.find(",batch_sizes=")), "ok,entries=100000,batches=1563,max_batch=64");
    // The last six characters are enough to show a full batch followed by the short one.
    EXPECT_EQ(many.substr(many.size() - 6), "|64|32") << many.substr(many.size() - 20);
}

}  // namespace
}  // namespace raft_probe_test
