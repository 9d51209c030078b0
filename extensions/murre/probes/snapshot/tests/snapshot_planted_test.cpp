// Each snapshot probe with one operation swapped for a broken double: the probe must fail with
// the contract that double breaks. Also the expected-refusal shape and the DR status search.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "extensions/murre/probes/snapshot/dr_status_probe.hpp"
#include "extensions/murre/probes/snapshot/file_swap_probe.hpp"
#include "extensions/murre/probes/snapshot/object_tier_probe.hpp"
#include "extensions/murre/probes/snapshot/reseed_probe.hpp"
#include "extensions/murre/probes/snapshot/snapshot_refusal.hpp"
#include "extensions/murre/snapshots/dr_status.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/object_layout.hpp"
#include "extensions/murre/snapshots/object_tier.hpp"
#include "extensions/murre/snapshots/snapshot_export.hpp"
#include "extensions/murre/snapshots/snapshot_install.hpp"
#include "extensions/murre/tests/error_of.hpp"

namespace snapshot_probe_test {
namespace {

using namespace duckdb;
using murre_testing::ErrorOf;
using qm::testing::TempDir;
using Services = MurreSnapshotProbeServices;

// The defaults are handed out as a const reference, so a test has to copy them before it can plant
// a double.
const Services& Real() {
    return MurreDefaultSnapshotProbeServices();
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The error of a refusal check whose operation either succeeded or was refused without the
// expected fragment. The test at the end of this file pins both cases.
std::string Accepted(const std::string& label) {
    return "DuckDB snapshot probe accepted unsafe artifact: " + label;
}

struct Row {
    const char* name;
    // Changes the operations it is given in place. Those it does not touch stay real.
    std::function<void(Services&)> plant;
    // The start of the expected error; empty means that the probe must pass in spite of the
    // double.
    std::string expected;
};

// Runs `probe` once per row on a fresh caller with the row's double in place.
template <typename Probe>
void RunRows(const char* family, const std::vector<Row>& rows, Probe&& probe) {
    TempDir tmp(family);
    int n = 0;
    for (const auto& row : rows) {
        // A copy for each row, so a double planted for one row is gone in the next and the shared
        // defaults never change.
        Services services = Real();
        row.plant(services);
        DuckDB caller(nullptr);
        const auto d = (tmp / ("run" + std::to_string(n++))).string();
        // The error is empty when the probe passes, which is what both branches below rely on.
        const auto error = ErrorOf([&] { probe(*caller.instance, FileSystem::GetFileSystem(*caller.instance), d, services); });
        // An empty expectation needs its own branch. As a prefix of length 0 it would match every
        // error, and a run that failed would count as passed.
        if (row.expected.empty()) {
            EXPECT_EQ(error, "") << row.name;
        } else {
            // Only the beginning is compared, so a message may go on after it. substr cuts at the
            // end of a short error, so an empty one simply compares unequal.
            EXPECT_EQ(error.substr(0, row.expected.size()), row.expected) << row.name << "\n  got: " << error;
        }
        // A failing run keeps its marked directory for inspection; a passing one removes it.
        EXPECT_EQ(std::filesystem::exists(std::filesystem::path(d) / ".murre-probe-scratch"), !row.expected.empty())
            << row.name;
    }
}

// Each double breaks one promise of the reseed path and hands the rest of the work to the real
// function, so the probe gets as far as the step that tests that promise.
TEST(snapshot_reseed_probe, PlantedFaultsFailWithTheirContract) {
    std::vector<Row> rows = {
        {"verify ignores identity",
         [](Services& s) {
             // The group argument has no name because it is not used.
             s.verify_manifest = [](FileSystem& fs, const std::string& dir, const std::string&, const std::string& c,
                                    const std::string& t, std::uint64_t index) {
                 auto m = MurreReadSnapshotManifest(fs, dir);
                 // Verifies the manifest against its own group id, which always agrees. Catalog,
                 // tenant and index are still compared with what the caller asked for, so only a
                 // wrong group gets through.
                 return MurreVerifySnapshotManifest(fs, dir, m.group_id, c, t, index);
             };
         },
         Accepted("wrong group id")},
        {"fresh check passes a used database", [](Services& s) { s.require_fresh_target = [](Connection&) {}; },
         Accepted("non-fresh install target")},
        {"export overwrites",
         [](Services& s) {
             s.export_artifacts = [](DatabaseInstance& db, FileSystem& fs, const std::string& dir, const std::string& g,
                                     const std::string& c, const std::string& t, std::uint64_t i, std::uint64_t term,
                                     const std::string& alias) {
                 // Removing the directory first makes the real export find a free target, so a
                 // second export to the same place succeeds where it must be refused.
                 if (fs.DirectoryExists(dir)) fs.RemoveDirectory(dir);
                 return MurreExportDuckDBSnapshotArtifacts(db, fs, dir, g, c, t, i, term, alias);
             };
         },
         Accepted("immutable export target reuse")},
        {"reader takes a stale ABI",
         [](Services& s) {
             s.verify_manifest = [](FileSystem& fs, const std::string& dir, const std::string& g, const std::string& c,
                                    const std::string& t, std::uint64_t index) {
                 // The first call is made only for its error. If that is the ABI refusal, an empty
                 // manifest is returned as though verification had passed.
                 auto error = ErrorOf([&] { MurreVerifySnapshotManifest(fs, dir, g, c, t, index); });
                 if (Contains(error, "unsupported mutation ABI version")) return MurreSnapshotManifest{};
                 // Runs the real check again, which returns the manifest or throws its refusal
                 // unchanged, so every error but the ABI one stays as it was.
                 return MurreVerifySnapshotManifest(fs, dir, g, c, t, index);
             };
         },
         Accepted("stale ABI")},
        {"verify ignores the checksum",
         [](Services& s) {
             s.verify_manifest = [](FileSystem& fs, const std::string& dir, const std::string& g, const std::string& c,
                                    const std::string& t, std::uint64_t index) {
                 auto m = MurreReadSnapshotManifest(fs, dir);
                 // Group and tenant mismatches still go to the real check and are refused there,
                 // which carries the probe on to the partial artifact. When both match, the
                 // manifest comes back as read from disk, with no file compared against it.
                 if (m.group_id != g || m.tenant_id != t) return MurreVerifySnapshotManifest(fs, dir, g, c, t, index);
                 return m;
             };
         },
         Accepted("partial artifact")},
        {"install publishes a failed target",
         [](Services& s) {
             s.install_artifacts = [](DatabaseInstance& db, FileSystem& fs, const std::string& dir, const std::string& g,
                                      const std::string& c, const std::string& t, const std::string& alias,
                                      bool held) {
                 // The real install is given its chance first. Only when it has failed is the
                 // target changed, so successful installs are left alone.
                 auto error = ErrorOf([&] { MurreInstallDuckDBSnapshotArtifacts(db, fs, dir, g, c, t, alias, held); });
                 if (error.empty()) return std::string("ok");
                 // Leaves a table in the target after the refusal, as an install that is not
                 // rolled back would. The target is then no longer fresh, and that is what the
                 // probe must notice.
                 Connection(db).Query("CREATE TABLE half_installed(i INTEGER)");
                 // Throws the same text again, so the refusal still carries the fragment the probe
                 // looks for and the leftover table is the only difference.
                 throw IOException(error);
             };
         },
         "DuckDB snapshot install target is not fresh"},
    };
    // The mixed-scope leak on its own: a double that refuses only the mixed scope but leaves its directory.
    rows.push_back({"refused mixed-scope export leaves its directory",
                    [](Services& s) {
                        s.export_artifacts = [](DatabaseInstance& db, FileSystem& fs, const std::string& dir,
                                                const std::string& g, const std::string& c, const std::string& t,
                                                std::uint64_t i, std::uint64_t term, const std::string& alias) {
                            try {
                                return MurreExportDuckDBSnapshotArtifacts(db, fs, dir, g, c, t, i, term, alias);
                            } catch (...) {
                                // Done after the real export has given up, so the directory cannot
                                // be the reason for the refusal. The name test limits the leak to
                                // the mixed-scope export; other refused exports leave nothing
                                // extra.
                                if (Contains(dir, "mixed_scope")) fs.CreateDirectory(dir);
                                // A bare throw passes on the caught exception itself, with its
                                // type and text.
                                throw;
                            }
                        };
                    },
                    "DuckDB snapshot export leaked mixed-scope artifact"});
    // The probe is wrapped in a lambda so that its arguments match the order in which RunRows
    // calls it.
    RunRows("snapshot-reseed-planted", rows,
            [](DatabaseInstance& db, FileSystem& fs, const std::string& d, const Services& s) {
                ProbeDuckDBNativeSnapshotReseed(db, fs, d, s);
            });
}

TEST(snapshot_file_swap_probe, PlantedFaultsFailWithTheirContract) {
    // A double whose refused install from the damaged artifact leaves a file behind.
    auto leave_on_failure = [](const char* suffix) {
        // The suffix decides what is left behind: "" gives the target path itself, ".installing.7"
        // a temporary database beside it. Capturing the pointer is enough, as the callers pass
        // string literals, which live as long as the program.
        return [suffix](Services& s) {
            s.file_swap_install = [suffix](FileSystem& fs, const std::string& dir, const std::string& target,
                                           const std::string& g, const std::string& c, const std::string& t) {
                auto error = ErrorOf([&] { MurreFileSwapInstall(fs, dir, target, g, c, t); });
                // ErrorOf keeps the error and not the install's answer, so on success the answer
                // is built again from the artifact's manifest.
                if (error.empty()) return MurreFormatSnapshotObjectIdentity("ok", MurreReadSnapshotManifest(fs, dir));
                // Only a checksum refusal, the one for the damaged artifact, leaves a file. Doing
                // so on other refusals could trip an earlier check of the probe and hide the one
                // under test.
                if (Contains(error, "checksum")) {
                    auto leftover =
                        fs.OpenFile(target + suffix, FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE);
                    leftover->Close();
                }
                // The install must still be seen to fail, so the refusal is passed on after the
                // file has been created.
                throw IOException(error);
            };
        };
    };
    const std::vector<Row> rows = {
        {"plain swap overwrites",
         [](Services& s) {
             s.file_swap_install = [](FileSystem& fs, const std::string& dir, const std::string& target,
                                      const std::string& g, const std::string& c, const std::string& t) {
                 // Clears both the database file and its write-ahead log, target and target.wal.
                 // The real install then meets a free path and has no reuse to refuse.
                 // TryRemoveFile accepts a file that is not there, as on the first install.
                 for (auto& suffix : {"", ".wal"}) fs.TryRemoveFile(target + suffix);
                 return MurreFileSwapInstall(fs, dir, target, g, c, t);
             };
         },
         Accepted("file-swap target reuse")},
        {"quiesced swap leaves .replaced.",
         [](Services& s) {
             s.quiesced_file_swap_install = [](FileSystem& fs, const std::string& dir, const std::string& target,
                                               const std::string& marker, const std::string& g, const std::string& c,
                                               const std::string& t) {
                 auto answer = MurreQuiescedFileSwapInstall(fs, dir, target, marker, g, c, t);
                 // Created after the swap has succeeded, so the swap's result and answer are right
                 // and the extra backup beside the target is the only trace.
                 auto kept = fs.OpenFile(target + ".replaced.1", FileFlags::FILE_FLAGS_WRITE |
                                                                     FileFlags::FILE_FLAGS_FILE_CREATE);
                 kept->Close();
                 return answer;
             };
         },
         "DuckDB snapshot quiesced file-swap leaked replacement backup"},
        {"quiesced swap ignores its marker",
         [](Services& s) {
             s.quiesced_file_swap_install = [](FileSystem& fs, const std::string& dir, const std::string& target,
                                               const std::string&, const std::string& g, const std::string& c,
                                               const std::string& t) {
                 // The managed install takes no marker, so a wrong one has nowhere to be compared.
                 // The other arguments are passed on and still checked.
                 return MurreManagedFileSwapInstall(fs, dir, target, g, c, t);
             };
         },
         Accepted("quiesced file-swap marker mismatch")},
        {"failed install publishes its target", leave_on_failure(""),
         "DuckDB snapshot file-swap probe published failed target"},
        {"failed install leaves its temp database", leave_on_failure(".installing.7"),
         "DuckDB snapshot file-swap probe leaked failed temp database"},
        {"object install keeps its download",
         [](Services& s) {
             s.quiesced_objects_install = [](DatabaseInstance& db, FileSystem& fs, const std::string& prefix,
                                             const std::string& dir, const std::string& target,
                                             const std::string& marker, const std::string& g, const std::string& c,
                                             const std::string& t, const std::string& key) {
                 auto answer =
                     MurreInstallDuckDBSnapshotObjectsQuiescedFileSwap(db, fs, prefix, dir, target, marker, g, c, t, key);
                 // The directory is made again, empty, after the real install is done. Its mere
                 // existence must count as a leak, whatever it holds.
                 fs.CreateDirectory(dir);
                 return answer;
             };
         },
         "DuckDB snapshot object quiesced file-swap leaked download artifact"},
    };
    RunRows("snapshot-swap-planted", rows,
            [](DatabaseInstance& db, FileSystem& fs, const std::string& d, const Services& s) {
                ProbeDuckDBNativeSnapshotFileSwap(db, fs, d, s);
            });
}

TEST(snapshot_dr_status_probe, PlantedFaultsFailWithTheirContract) {
    const std::vector<Row> rows = {
        {"status kept only in the cache",
         [](Services& s) {
             // The last argument has no name and is not used; the status goes only through the two
             // record calls below.
             s.upload_and_record_dr_status = [](DatabaseInstance& db, FileSystem& fs, const std::string& dir,
                                                const std::string& prefix, const std::string& g, const std::string& c,
                                                const std::string& t, const std::string& key, const std::string&) {
                 std::string answer;
                 auto error = ErrorOf([&] { answer = MurreUploadDuckDBSnapshotObjects(db, fs, dir, prefix, "", g, c, t, key); });
                 if (!error.empty()) {
                     // A failed upload is recorded and answered in the "dr_stale," form, so this
                     // double behaves well in the failure part of the probe and differs only in
                     // what outlives the process memory.
                     MurreRecordSnapshotDRFailure(prefix, g, c, t, error);
                     return "dr_stale," + error;
                 }
                 // "ok,<index>,<checksum>", recorded in memory only.
                 const auto second = answer.find(',', 3);
                 // The search starts at position 3, just after "ok,". For "ok,3,ab" the second
                 // comma is at 4, so substr(5) gives the checksum "ab" and substr(3, 1) the index
                 // "3".
                 MurreRecordSnapshotDRSuccess(prefix, g, c, t, answer.substr(second + 1),
                                              std::stoull(answer.substr(3, second - 3)));
                 return answer;
             };
         },
         "DuckDB snapshot DR status persistence probe did not reload healthy status"},
        {"an unreadable uploaded index",
         [](Services& s) {
             s.dr_status = [](DatabaseInstance& db) {
                 auto rows = MurreSnapshotDRStatus(db);
                 // Taken by reference, so the edit lands in the list that is returned and not in a
                 // copy of the row.
                 for (auto& row : rows) {
                     // Begins with a digit but is not a number. std::stoull would stop at the x
                     // and take it for 3, so a reader has to look at the whole text to reject it.
                     if (Contains(row.first, ":last_uploaded_index")) row.second = "3x";
                 }
                 return rows;
             };
         },
         "DuckDB snapshot DR status persistence probe did not expose healthy live status"},
        {"a failure recorded as success",
         [](Services& s) {
             s.upload_and_record_dr_status = [](DatabaseInstance& db, FileSystem& fs, const std::string& dir,
                                                const std::string& prefix, const std::string& g, const std::string& c,
                                                const std::string& t, const std::string& key, const std::string& r) {
                 // The real call uploads and records as usual, so the stored status is right even
                 // for a failure.
                 auto answer = MurreUploadSnapshotObjectsAndRecordDRStatus(db, fs, dir, prefix, g, c, t, key, r);
                 // Only the answer is falsified: one that starts with "dr_stale," becomes "ok,0,",
                 // and any other is returned as it came.
                 return answer.rfind("dr_stale,", 0) == 0 ? std::string("ok,0,") : answer;
             };
         },
         "DuckDB snapshot DR status persistence probe did not return dr_stale"},
    };
    // This probe takes no database from the caller, so the first argument is left unnamed and
    // dropped.
    RunRows("snapshot-dr-planted", rows, [](DatabaseInstance&, FileSystem& fs, const std::string& d, const Services& s) {
        ProbeDuckDBSnapshotDRStatusPersistence(fs, d, s);
    });
}

TEST(snapshot_object_tier_probe, PlantedFaultsFailWithTheirContract) {
    // Builds a download double from a handler that is asked only when the real download has
    // failed. It gets the error, the two paths and a way to fetch the older copy, and it either
    // returns an answer or throws.
    auto wrap_download = [](std::function<std::string(const std::string& error, const std::string& prefix,
                                                      const std::string& dir, const std::function<std::string()>&)>
                                on_error) {
        return [on_error](Services& s) {
            s.download_objects = [on_error](DatabaseInstance& db, FileSystem& fs, const std::string& prefix,
                                            const std::string& dir, const std::string& g, const std::string& c,
                                            const std::string& t, const std::string& key) {
                std::string answer;
                auto error = ErrorOf([&] { answer = MurreDownloadDuckDBSnapshotObjects(db, fs, prefix, dir, g, c, t, key); });
                // Successful downloads skip the handler, so a double made this way changes only
                // how refusals are treated.
                if (error.empty()) return answer;
                // The older copy is not fetched here, only when the handler calls the function.
                // Capturing by reference is enough because the handler uses it before this call
                // returns.
                return on_error(error, prefix, dir, [&] {
                    // The older intact copy under the first child.
                    auto older = fs.JoinPath(prefix, "snapshot_1");
                    // Downloads into the same directory with the same identity and key, so the
                    // caller cannot tell from its arguments that it got an older snapshot.
                    return MurreDownloadDuckDBSnapshotObjects(db, fs, older, dir, g, c, t, key);
                });
            };
        };
    };
    // Makes an upload double that swallows the one refusal named and keeps every other, so each
    // row below drops exactly one rule.
    auto ignore_upload = [](const char* refusal) {
        return [refusal](Services& s) {
            s.upload_objects = [refusal](DatabaseInstance& db, FileSystem& fs, const std::string& dir,
                                         const std::string& prefix, const std::string& root, const std::string& g,
                                         const std::string& c, const std::string& t, const std::string& key) {
                std::string answer;
                auto error = ErrorOf([&] { answer = MurreUploadDuckDBSnapshotObjects(db, fs, dir, prefix, root, g, c, t, key); });
                // When the swallowed refusal was thrown, answer was never assigned and is still
                // empty, so "ok" stands in for it. A successful upload returns its own answer.
                if (error.empty() || Contains(error, refusal)) return answer.empty() ? std::string("ok") : answer;
                throw IOException(error);
            };
        };
    };
    const std::vector<Row> rows = {
        {"download falls back to the older snapshot",
         wrap_download([](const std::string& error, const std::string&, const std::string&,
                          const std::function<std::string()>& older) {
             // Falls back only when the newest durable snapshot cannot be verified. The caller
             // then gets stale data as a success, which the frontier rule forbids.
             if (Contains(error, "no fully verified snapshot")) return older();
             throw IOException(error);
         }),
         Accepted("object download durability frontier")},
        {"download ignores a term conflict",
         wrap_download([](const std::string& error, const std::string&, const std::string&,
                          const std::function<std::string()>&) -> std::string {
             // Claims success without having fetched anything, since the refused download is not
             // tried again. Other errors are passed on.
             if (Contains(error, "conflicting terms")) return "ok";
             throw IOException(error);
         }),
         Accepted("object durability frontier term conflict")},
        {"download leaks a wrong-key artifact",
         [](Services& s) {
             s.download_objects = [](DatabaseInstance& db, FileSystem& fs, const std::string& prefix,
                                     const std::string& dir, const std::string& g, const std::string& c,
                                     const std::string& t, const std::string& key) {
                 std::string answer;
                 auto error = ErrorOf([&] { answer = MurreDownloadDuckDBSnapshotObjects(db, fs, prefix, dir, g, c, t, key); });
                 if (error.empty()) return answer;
                 // A right key never leads here with a leftover: the directory is made only for
                 // keys that begin with "wrong-". The refusal is still thrown below, so the
                 // probe's refusal check passes and the leaked directory alone must fail the run.
                 if (key.rfind("wrong-", 0) == 0) fs.CreateDirectory(dir);
                 throw IOException(error);
             };
         },
         "DuckDB snapshot wrong-key download leaked a plaintext artifact"},
        {"upload accepts a regression", ignore_upload("cannot regress"),
         Accepted("object durability frontier regression")},
        {"upload accepts plaintext", ignore_upload("not an encrypted package"),
         Accepted("legacy plaintext object upload")},
        {"a directory named like a durability record", [](Services& s) {
             s.upload_objects = [](DatabaseInstance& db, FileSystem& fs, const std::string& dir,
                                   const std::string& prefix, const std::string& root, const std::string& g,
                                   const std::string& c, const std::string& t, const std::string& key) {
                 auto answer = MurreUploadDuckDBSnapshotObjects(db, fs, dir, prefix, root, g, c, t, key);
                 // Uploads without a durability root have no record directory to put the decoy in.
                 if (!root.empty()) {
                     // The name has the look of a record, a zero-padded number, an underscore, 64
                     // characters and ".bin", so only its being a directory tells it apart.
                     // create_directories accepts one that exists, so later uploads to the same
                     // root do not fail here.
                     std::filesystem::create_directories(MurreSnapshotDurabilityDirectory(root) + "/" +
                                                         "00000000000000000004_" + std::string(64, 'a') + ".bin");
                 }
                 return answer;
             };
         },
         // Not a record: the frontier listing passes it by and the run answers.
         ""},
        {"upload result differs", [](Services& s) {
             // Saved by copy before the member is replaced. If the double called s.upload_objects
             // instead, it would end up calling itself.
             auto real = s.upload_objects;
             s.upload_objects = [real](DatabaseInstance& db, FileSystem& fs, const std::string& dir,
                                       const std::string& prefix, const std::string& root, const std::string& g,
                                       const std::string& c, const std::string& t, const std::string& key) {
                 // One extra character is enough: the upload itself is sound, and only its answer
                 // no longer equals that of the local export.
                 return real(db, fs, dir, prefix, root, g, c, t, key) + "x";
             };
         },
         "DuckDB snapshot object-tier upload result diverged from local export"},
    };
    RunRows("snapshot-object-planted", rows,
            [](DatabaseInstance&, FileSystem& fs, const std::string& d, const Services& s) {
                // The key has no "wrong-" prefix, which is how the leaking download double above
                // tells it from the wrong one.
                ProbeDuckDBSnapshotObjectTierReseed(fs, d, "probe-key-1", s);
            });
}

// Pins the helper behind the "accepted unsafe artifact" errors expected in the tests above.
TEST(snapshot_refusal, ShapeOfAnExpectedRefusal) {
    struct Case {
        const char* name;
        std::function<void()> operation;
        std::string expected;  // what leaves the check ("" when it passes)
    };
    // A refusal counts only if its text holds the fragment. Success and a refusal for another
    // reason give the same labelled error, so a probe cannot pass because something unrelated went
    // wrong. The exception's class does not matter as long as it is a standard one.
    const Case cases[] = {
        {"success", [] {}, Accepted("L")},
        {"refusal without the fragment", [] { throw IOException("refused for another reason"); }, Accepted("L")},
        {"refusal with it", [] { throw IOException("refused: needle here"); }, ""},
        {"standard exception with it", [] { throw std::runtime_error("needle"); }, ""},
    };
    for (const auto& c : cases) {
        // An empty result means that the check took the refusal as the expected one and threw
        // nothing itself.
        EXPECT_EQ(ErrorOf([&] { MurreExpectSnapshotRefusal("L", "needle", c.operation); }), c.expected) << c.name;
    }
    // A non-standard exception passes through.
    EXPECT_THROW(MurreExpectSnapshotRefusal("L", "needle", [] { throw 42; }), int);
}

}  // namespace
}  // namespace snapshot_probe_test
