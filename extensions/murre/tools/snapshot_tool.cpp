/*
 * Runs a sequence of snapshot steps given as command-line words, all within one session. A step
 * reads the words after its name, calls the snapshot functions, prints its result and returns how
 * many words it used, which is how the main loop finds the next step. The steps share an open
 * database, its connection and at most one prepared snapshot, so "open" has to precede the steps
 * that need a database and "prepare" has to precede "materialize". Others work on plain files or
 * on a scratch in-memory database. A failure is thrown, ends the run and leaves the remaining
 * steps undone.
 */
#include "extensions/murre/tools/snapshot_tool.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/base_control_bootstrap.hpp"
#include "extensions/murre/snapshots/dr_schedules.hpp"
#include "extensions/murre/snapshots/dr_status.hpp"
#include "extensions/murre/snapshots/dr_tasks.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/group_dump.hpp"
#include "extensions/murre/snapshots/object_tier.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/snapshots/seeded_record.hpp"
#include "extensions/murre/snapshots/snapshot_export.hpp"
#include "extensions/murre/snapshots/snapshot_holds.hpp"
#include "extensions/murre/snapshots/snapshot_install.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"

namespace duckdb {

namespace {

// Carries a message ready for printing. It does not derive from std::exception, so
// MurreSnapshotTool needs a separate catch for it.
struct StepError {
    std::string text;
};

// For statements whose rows do not matter. A failed statement throws and so ends the whole run,
// not just the current step.
void Run(Connection& connection, const std::string& sql) {
    auto result = connection.Query(sql);
    if (!result || result->HasError()) {
        throw StepError{"snapshot tool statement failed: " + (result ? result->GetError() : std::string("no result"))};
    }
}

// Accepts a number only if it fills the whole text: "12x" is read up to the second of 3 characters
// and falls through to the throw. The empty catch sends stoull's own exceptions, for no digits or
// for overflow, to the same message.
std::uint64_t Number(const std::string& text) {
    try {
        std::size_t used = 0;
        auto value = std::stoull(text, &used);
        if (used == text.size()) return value;
    } catch (...) {
    }
    throw StepError{"not a number: " + text};
}

// Linux reports the peak resident size as a "VmHWM:" line in kB. A line of 204800 kB gives "200",
// with any fraction of a megabyte dropped. Where the file or the line does not exist the answer is
// "0".
std::string PeakRssMb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // Cutting off the six characters of "VmHWM:" leaves padding, the number and the unit;
            // extraction skips the padding and stops at the space before the unit.
            std::istringstream fields(line.substr(6));
            std::uint64_t kb = 0;
            fields >> kb;
            return std::to_string(kb / 1024);
        }
    }
    return "0";
}

// Holds what lasts from one step to the next. The memory and thread settings are kept as text and
// applied again at each "open".
class SnapshotToolSession {
   public:
    SnapshotToolSession(std::string memory, std::string threads)
        : memory_(std::move(memory)), threads_(std::move(threads)) {}

    // Returns the number of arguments used; 0 for an unknown step.
    std::size_t Step(const std::vector<std::string>& args, std::size_t i) {
        const auto& step = args[i];
        // True if at least n words follow the step's name. A step with too few words fails its
        // test and drops through the remaining ones.
        auto has = [&](std::size_t n) { return i + n < args.size(); };
        // Optional key=value arguments after the fixed ones.
        auto options = [&](std::size_t fixed, std::map<std::string, std::string>& out) {
            // Starts after the fixed arguments and takes key=value words while they last. The
            // result counts the step's name as well: five fixed arguments and one "key=K" bring
            // `used` to 6, and 7 is returned.
            std::size_t used = fixed;
            while (i + used + 1 < args.size()) {
                const auto& token = args[i + used + 1];
                const auto eq = token.find('=');
                if (eq == std::string::npos) break;
                const auto name = token.substr(0, eq);
                // An unlisted name ends the scan, as does a word without '='. This leaves the next
                // step, or a trailing word such as the policy of "bootstrap", for the caller to
                // read.
                if (name != "key" && name != "index" && name != "term" && name != "object" && name != "damage" &&
                    name != "root" && name != "mode" && name != "interval" && name != "retention")
                    break;
                // The cut is at the first '=', so a value may itself contain that character. A
                // name given twice keeps its last value.
                out[name] = token.substr(eq + 1);
                used++;
            }
            return used + 1;
        };
        std::map<std::string, std::string> opt;
        if (step == "open" && has(1)) {
            Open(args[i + 1]);
            return 2;
        }
        if (step == "rss") {
            std::printf("peak_rss_mb=%s\n", PeakRssMb().c_str());
            return 1;
        }
        // Append mode creates the file if it is not there, and binary mode keeps the line ending
        // as a single "\n" on any platform.
        if (step == "append-line" && has(3)) {
            std::ofstream out(args[i + 1] + "/" + args[i + 2], std::ios::app | std::ios::binary);
            out << args[i + 3] << "\n";
            if (!out) throw StepError{"append-line failed"};
            return 4;
        }
        if (step == "reseal" && has(1)) {
            auto& fs = FileSystem::GetFileSystem(*db_->instance);
            auto manifest = MurreReadSnapshotManifest(fs, args[i + 1]);
            // The manifest is written back just as it was read, after files next to it may have
            // been altered by other steps. The line printed below takes its checksum from the same
            // object after the write.
            MurreWriteSnapshotManifest(fs, args[i + 1], manifest);
            std::printf("resealed %s\n", manifest.artifact_checksum.c_str());
            return 2;
        }
        if (step == "send" && has(2)) {
            const auto used = options(2, opt);
            Send(args[i + 1], args[i + 2], opt);
            return used;
        }
        if (step == "decode" && has(1)) {
            const auto used = options(1, opt);
            // Checked here because this step comes before the general check further down and uses
            // the open database directly.
            RequireDb();
            auto package = MurreDecodeSnapshotPackageFile(db_->instance.get(), Fs(), args[i + 1], opt["key"]);
            std::printf("group=%s catalog=%s tenant=%s index=%llu checksum=%s files=%zu\n", package.group_id.c_str(),
                        package.catalog_id.c_str(), package.tenant_id.c_str(),
                        static_cast<unsigned long long>(package.last_included_index), package.artifact_checksum.c_str(),
                        package.files.size());
            return used;
        }
        if (step == "file-swap" && has(5)) {
            // A file system of its own, so the swap runs without an open database.
            auto local = FileSystem::CreateLocal();
            std::printf("%s\n", MurreInstallDuckDBSnapshotFileSwap(*local, args[i + 1], args[i + 2], args[i + 3],
                                                                   args[i + 4], args[i + 5])
                                    .c_str());
            return 6;
        }
        if (step == "quiesced-swap" && has(6)) {
            auto local = FileSystem::CreateLocal();
            std::printf("%s\n",
                        MurreInstallDuckDBSnapshotQuiescedFileSwap(*local, args[i + 1], args[i + 2], args[i + 3],
                                                                   args[i + 4], args[i + 5], args[i + 6])
                            .c_str());
            return 7;
        }
        if (step == "managed-swap" && has(5)) {
            auto local = FileSystem::CreateLocal();
            std::printf("%s\n", MurreManagedFileSwapInstall(*local, args[i + 1], args[i + 2], args[i + 3], args[i + 4],
                                                            args[i + 5])
                                    .c_str());
            return 6;
        }
        if (step == "marker" && has(3)) {
            const auto used = options(3, opt);
            auto local = FileSystem::CreateLocal();
            auto manifest = MurreReadSnapshotManifest(*local, args[i + 1]);
            // index= changes the manifest in memory only. The marker is built from the changed
            // copy, while the manifest on disk keeps its index, so the two can be made to
            // disagree.
            if (opt.count("index")) manifest.last_included_index = Number(opt["index"]);
            MurreWriteSnapshotArtifactFile(*local, args[i + 3], MurreWriteQuiescedInstallMarker(args[i + 2], manifest));
            std::printf("marker %s\n", args[i + 3].c_str());
            return used;
        }
        if (step == "recover-swap" && has(1)) {
            auto local = FileSystem::CreateLocal();
            const auto recovery = MurreRecoverInterruptedFileSwap(*local, args[i + 1]);
            std::printf(
                "recovered restored=%llu removed=%llu left=%llu\n", static_cast<unsigned long long>(recovery.restored),
                static_cast<unsigned long long>(recovery.removed), static_cast<unsigned long long>(recovery.left));
            return 2;
        }
        if (step == "seed" && has(5)) {
            const auto used = options(5, opt);
            auto local = FileSystem::CreateLocal();
            // An absent key reads as empty and selects the overload that takes no database
            // instance. With a key, the instance comes from AnyInstance, which may create the
            // scratch database.
            const auto& key = opt["key"];
            std::printf("%s\n", key.empty()
                                    ? MurreSeedNuRaftSnapshotMetadata(*local, args[i + 1], args[i + 2], args[i + 3],
                                                                      args[i + 4], args[i + 5])
                                          .c_str()
                                    : MurreSeedNuRaftSnapshotMetadata(AnyInstance(), *local, args[i + 1], args[i + 2],
                                                                      args[i + 3], args[i + 4], args[i + 5], key)
                                          .c_str());
            return used;
        }
        if (step == "read-seed" && has(2)) {
            auto used = options(2, opt);
            // "legacy" is a bare word and not a key=value option, so it is looked for where the
            // option scan stopped. For "read-seed A B key=K legacy" the scan returns 4, the word
            // at i + 4 matches and the step uses 5.
            const bool legacy = i + used < args.size() && args[i + used] == "legacy";
            if (legacy) used++;
            auto local = FileSystem::CreateLocal();
            std::uint64_t index = 0, term = 0;
            std::string payload;
            // index, term and payload are printed only when the call returns true; otherwise the
            // step reports that there is no seed and still counts as successful.
            if (MurreReadNuRaftSeededSnapshotPayload(AnyInstance(), *local, args[i + 1], args[i + 2], opt["key"],
                                                     legacy, index, term, payload)) {
                std::printf("seed index=%llu term=%llu bytes=%zu\n", static_cast<unsigned long long>(index),
                            static_cast<unsigned long long>(term), payload.size());
            } else {
                std::printf("seed none\n");
            }
            return used;
        }
        if (step == "upload" && has(5)) {
            const auto used = options(5, opt);
            auto local = FileSystem::CreateLocal();
            // root= goes in between the second and third fixed arguments, and is passed as empty
            // text when it was not given.
            std::printf("%s\n",
                        MurreUploadDuckDBSnapshotObjects(AnyInstance(), *local, args[i + 1], args[i + 2], opt["root"],
                                                         args[i + 3], args[i + 4], args[i + 5], opt["key"])
                            .c_str());
            return used;
        }
        if (step == "download" && has(5)) {
            const auto used = options(5, opt);
            auto local = FileSystem::CreateLocal();
            std::printf("%s\n", MurreDownloadDuckDBSnapshotObjects(AnyInstance(), *local, args[i + 1], args[i + 2],
                                                                   args[i + 3], args[i + 4], args[i + 5], opt["key"])
                                    .c_str());
            return used;
        }
        // object-swap PREFIX DIR TARGET G C T key= [mode=plain|quiesced:MARKER|managed]
        if (step == "object-swap" && has(6)) {
            const auto used = options(6, opt);
            auto local = FileSystem::CreateLocal();
            // Without mode= the plain swap is used. "quiesced:M" carries the marker after its
            // nine-character prefix, so substr(9) yields "M". A mode that matches nothing throws
            // before any install function is called.
            const auto mode = opt.count("mode") ? opt["mode"] : std::string("plain");
            std::string result;
            if (mode == "plain") {
                result = MurreInstallDuckDBSnapshotObjectsFileSwap(AnyInstance(), *local, args[i + 1], args[i + 2],
                                                                   args[i + 3], args[i + 4], args[i + 5], args[i + 6],
                                                                   opt["key"]);
            } else if (mode == "managed") {
                result = MurreInstallDuckDBSnapshotObjectsManagedFileSwap(AnyInstance(), *local, args[i + 1],
                                                                          args[i + 2], args[i + 3], args[i + 4],
                                                                          args[i + 5], args[i + 6], opt["key"]);
            } else if (mode.rfind("quiesced:", 0) == 0) {
                result = MurreInstallDuckDBSnapshotObjectsQuiescedFileSwap(
                    AnyInstance(), *local, args[i + 1], args[i + 2], args[i + 3], mode.substr(9), args[i + 4],
                    args[i + 5], args[i + 6], opt["key"]);
            } else {
                throw StepError{"mode=plain, managed or quiesced:MARKER"};
            }
            std::printf("%s\n", result.c_str());
            return used;
        }
        if (step == "frontier" && has(1)) {
            auto local = FileSystem::CreateLocal();
            // Prints one line for each durability record; a directory that yields none prints
            // nothing and the step still succeeds.
            for (auto& entry : ListDuckDBSnapshotDurabilityRecords(*local, args[i + 1])) {
                std::printf("record %llu %s\n", static_cast<unsigned long long>(entry.index),
                            entry.artifact_checksum.c_str());
            }
            return 2;
        }
        if (step == "candidates" && has(4)) {
            auto local = FileSystem::CreateLocal();
            // Prefix, index, term and checksum are printed in the order in which the candidates
            // were returned, so the output also shows their ranking.
            for (auto& c :
                 ResolveDuckDBSnapshotObjectCandidates(*local, args[i + 1], args[i + 2], args[i + 3], args[i + 4])) {
                std::printf("candidate %s %llu %llu %s\n", c.prefix.c_str(),
                            static_cast<unsigned long long>(c.manifest.last_included_index),
                            static_cast<unsigned long long>(c.manifest.term), c.manifest.artifact_checksum.c_str());
            }
            return 5;
        }
        // bootstrap LOGDIR G C OWNER EPOCH PREFIX WORK key= POLICY
        if (step == "bootstrap" && has(7)) {
            const auto used = options(7, opt);
            // The test for seven arguments does not cover the policy, whose place depends on the
            // options before it. With seven fixed arguments and "key=K" the scan returns 9, the
            // policy is the word at i + 9 and the step uses 10.
            if (i + used >= args.size()) throw StepError{"bootstrap needs a policy"};
            auto local = FileSystem::CreateLocal();
            std::printf("%s\n", MurreBaseControlSnapshotBootstrap(AnyInstance(), *local, args[i + 1], args[i + 2],
                                                                  args[i + 3], args[i + 4], Number(args[i + 5]),
                                                                  args[i + 6], args[i + 7], opt["key"], args[i + used])
                                    .c_str());
            return used + 1;
        }
        if (step == "wait" && has(2)) {
            // The wait and stop steps identify their work by the text in the first argument and
            // need no open database, so they can still be used after "close".
            std::printf("%s\n", MurreWaitDuckDBSnapshotObjectUpload(args[i + 1], Number(args[i + 2])).c_str());
            return 3;
        }
        if (step == "wait-schedule" && has(3)) {
            std::printf("%s\n", MurreWaitDuckDBSnapshotObjectUploadSchedule(args[i + 1], Number(args[i + 2]),
                                                                            Number(args[i + 3]))
                                    .c_str());
            return 4;
        }
        if (step == "stop" && has(2)) {
            std::printf("%s\n", MurreStopDuckDBSnapshotObjectUploadSchedule(args[i + 1], Number(args[i + 2])).c_str());
            return 3;
        }
        // The dividing line of this function: the steps above run without a database or check for
        // themselves, those below rely on `db`. With no database open, an unknown or incomplete
        // step also ends here with that message and not with the return of 0. A new step has to go
        // on the side that matches its needs.
        RequireDb();
        auto& db = *db_->instance;
        if ((step == "best-effort" || step == "enqueue") && has(5)) {
            const auto used = options(5, opt);
            // Both steps take the same words. The best-effort upload is also given a file system,
            // whereas the enqueued one gets just the database instance.
            const auto result =
                step == "enqueue"
                    ? MurreEnqueueDuckDBSnapshotObjectUpload(db, args[i + 1], args[i + 2], args[i + 3], args[i + 4],
                                                             args[i + 5], opt["key"])
                    : MurreUploadDuckDBSnapshotObjectsBestEffort(db, Fs(), args[i + 1], args[i + 2], args[i + 3],
                                                                 args[i + 4], args[i + 5], opt["key"]);
            std::printf("%s\n", result.c_str());
            return used;
        }
        if (step == "reap" && has(1)) {
            std::printf("%s\n", MurreReapDuckDBSnapshotObjectUploadsForDatabase(db, Number(args[i + 1])).c_str());
            return 2;
        }
        // schedule DIR PREFIX G C T key= interval=; schedule-export WORKDIR ... [retention=]
        if ((step == "schedule" || step == "schedule-export") && has(5)) {
            const auto used = options(5, opt);
            const auto interval = opt.count("interval") ? Number(opt["interval"]) : 0;
            const auto retention = opt.count("retention") ? Number(opt["retention"]) : 0;
            const bool exporting = step == "schedule-export";
            // The two steps share one registration call and differ in where the first word goes.
            // "schedule" passes it as the first directory and leaves the second empty;
            // "schedule-export" does the reverse. An absent interval= is passed as 0, and
            // retention= has an effect only for the exporting form.
            const auto result = MurreRegisterDuckDBSnapshotDRSchedule(
                db, exporting ? "" : args[i + 1], exporting ? args[i + 1] : "", args[i + 2], args[i + 3], args[i + 4],
                args[i + 5], opt["key"], interval, exporting, exporting ? retention : 0, nullptr, {}, {});
            std::printf("%s\n", result.c_str());
            return used;
        }
        if (step == "stop-all" && has(1)) {
            std::printf("%s\n",
                        MurreStopDuckDBSnapshotObjectUploadSchedulesForDatabase(db, Number(args[i + 1])).c_str());
            return 2;
        }
        if (step == "dr-status") {
            for (auto& [key, value] : MurreSnapshotDRStatus(db)) std::printf("%s=%s\n", key.c_str(), value.c_str());
            return 1;
        }
        if (step == "close") {
            // Released in the order of dependence: the prepared snapshot and the connection go
            // before the database they were made from. Steps that need a database then fail until
            // the next "open".
            prepared_.reset();
            connection_.reset();
            db_.reset();
            return 1;
        }
        if (step == "fixture" && has(6)) {
            Fixture(args[i + 1], args[i + 2], args[i + 3], Number(args[i + 4]), Number(args[i + 5]),
                    Number(args[i + 6]));
            std::printf("fixture %s\n", args[i + 1].c_str());
            return 7;
        }
        if (step == "fill" && has(4)) {
            // The first word is merely echoed in the output. Catalog, tenant and size start at the
            // second.
            Fill(args[i + 2], args[i + 3], Number(args[i + 4]));
            std::printf("fill %s\n", args[i + 1].c_str());
            return 5;
        }
        if (step == "export" && has(4)) {
            const auto used = options(4, opt);
            // index= and term= default to 0 when absent, the same values that "export-group"
            // always passes.
            std::printf("%s\n",
                        MurreExportDuckDBSnapshotArtifacts(db, Fs(), args[i + 1], args[i + 2], args[i + 3], args[i + 4],
                                                           opt.count("index") ? Number(opt["index"]) : 0,
                                                           opt.count("term") ? Number(opt["term"]) : 0)
                            .c_str());
            return used;
        }
        if (step == "export-group" && has(2)) {
            std::printf("%s\n", MurreExportGroupSnapshot(db, Fs(), args[i + 1], args[i + 2], 0, 0).c_str());
            return 3;
        }
        if (step == "install" && has(4)) {
            std::printf("%s\n", MurreInstallDuckDBSnapshotArtifacts(db, Fs(), args[i + 1], args[i + 2], args[i + 3],
                                                                    args[i + 4])
                                    .c_str());
            return 5;
        }
        if (step == "install-package" && has(4)) {
            const auto used = options(4, opt);
            std::printf("%s\n", MurreInstallDuckDBSnapshotPackageFile(db, Fs(), args[i + 1], args[i + 2], args[i + 3],
                                                                      Number(args[i + 4]), opt["key"])
                                    .c_str());
            return used;
        }
        if (step == "prepare" && has(3)) {
            const auto used = options(3, opt);
            // The prepared snapshot stays in the session, so steps placed between "prepare" and
            // "materialize" run while it is held. Preparing again replaces the earlier one.
            prepared_ =
                MurrePrepareDuckDBGroupSnapshot(db, Fs(), args[i + 1], args[i + 2], Number(args[i + 3]), opt["key"]);
            std::printf("prepared %s %s\n", args[i + 2].c_str(), args[i + 3].c_str());
            return used;
        }
        if (step == "materialize" && has(1)) {
            if (!prepared_) throw StepError{"materialize needs a prepared snapshot"};
            // Moved into a local, so the snapshot is released when this step ends, even by an
            // exception. The member is left null, and a second "materialize" needs another
            // "prepare".
            auto prepared = std::move(prepared_);
            std::printf("package bytes=%llu\n",
                        static_cast<unsigned long long>(prepared->MaterializePackageFile(args[i + 1])));
            return 2;
        }
        if (step == "package" && has(2)) {
            const auto used = options(2, opt);
            // Builds the package file in one call, without the separately held snapshot that
            // "prepare" and "materialize" use.
            std::printf("package bytes=%llu\n", static_cast<unsigned long long>(MurreBuildDuckDBSnapshotPackageFile(
                                                    db, Fs(), args[i + 1], opt["key"], args[i + 2])));
            return used;
        }
        if (step == "unpack" && has(2)) {
            const auto used = options(2, opt);
            auto package = MurreUnpackDuckDBSnapshotPackageFile(db, Fs(), args[i + 1], opt["key"], args[i + 2]);
            std::printf("unpacked files=%zu index=%llu\n", package.files.size(),
                        static_cast<unsigned long long>(package.last_included_index));
            return used;
        }
        if (step == "digest" && has(1)) {
            Digest(args[i + 1]);
            return 2;
        }
        if (step == "show" && has(1)) {
            Show(args[i + 1]);
            return 2;
        }
        // Zero can't be mistaken for a real step, because a step uses at least its own name.
        return 0;
    }

   private:
    void RequireDb() {
        if (!db_) throw StepError{"no database is open"};
    }
    // Dereferences the open database, so RequireDb has to have passed first.
    FileSystem& Fs() { return FileSystem::GetFileSystem(*db_->instance); }
    // The open database, else an in-memory one of the tool's own (for keys and decoding).
    DatabaseInstance& AnyInstance() {
        // The open database is preferred whenever there is one. The scratch database is created at
        // first need, stays in memory because its path is null, and is kept for the rest of the
        // session, unaffected by "open" and "close".
        if (db_) return *db_->instance;
        if (!scratch_) scratch_ = std::make_unique<DuckDB>(nullptr);
        return *scratch_->instance;
    }

    // The old database is let go completely before the new one is opened, so the same path can be
    // reopened within one run. The resets follow the same order as in "close".
    void Open(const std::string& path) {
        prepared_.reset();
        connection_.reset();
        db_.reset();
        // Settings go into the configuration before the database is constructed, so they already
        // hold while it loads. An empty text leaves DuckDB's default in place.
        DBConfig config;
        if (!memory_.empty()) config.SetOptionByName("memory_limit", Value(memory_));
        if (!threads_.empty()) config.SetOptionByName("threads", Value::BIGINT(static_cast<int64_t>(Number(threads_))));
        db_ = std::make_unique<DuckDB>(path, &config);
        connection_ = std::make_unique<Connection>(*db_);
        // Keeps a long query from mixing a progress display into the result lines.
        ClientConfig::GetConfig(*connection_->context).enable_progress_bar = false;
    }

    // The name comes back already quoted as an identifier, so callers can append ".items" to it
    // directly but must not quote it again.
    std::string Scope(const std::string& catalog, const std::string& tenant) {
        return MurreQuoteSqlIdentifier(MurreReplicatedPhysicalSchemaNameForScope(catalog, tenant, "main"));
    }

    // Builds a small replicated group with known contents. The internal tables have to exist
    // before the rows below are inserted. The same index is written as the applied index, in the
    // identity row and as the commit index of the table map, so the three agree.
    void Fixture(const std::string& group, const std::string& catalog, const std::string& tenant, std::uint64_t index,
                 std::uint64_t term, std::uint64_t rows) {
        auto& c = *connection_;
        MurreEnsureReplicatedInternalTables(c);
        MurreRecordReplicatedAppliedIndex(c, group, index, term);
        // Quoted once here, because these names are pasted into several statements and may contain
        // quotes.
        const auto g = MurreSqlStringLiteral(group);
        const auto cat = MurreSqlStringLiteral(catalog);
        const auto ten = MurreSqlStringLiteral(tenant);
        Run(c, "INSERT INTO murre_internal.catalog_group_identities VALUES (" + g + ", " + cat + ", " + ten + ", 1, " +
                   std::to_string(index) + ")");
        // Just "items" gets a row in the map; all_types is created in the same schema without one.
        Run(c,
            "INSERT INTO __murre_sql_group_map(owner_group_id, tenant_id, catalog_id, table_key, mode, group_name, "
            "shard_key, initial_groups, shard_epoch, commit_index) VALUES (" +
                g + ", " + ten + ", " + cat + ", 'items', 1, " + g + ", '', 1, 1, " + std::to_string(index) + ")");
        const auto s = Scope(catalog, tenant);
        Run(c, "CREATE SCHEMA IF NOT EXISTS " + s);
        // One column for each type that has to survive a round trip, with nested forms that place
        // HUGEINT, INTERVAL and TIMETZ inside lists, structs and maps, where they may be handled
        // by different code than at the top level.
        Run(c, "CREATE TABLE " + s +
                   ".all_types(id BIGINT, b BOOLEAN, ti TINYINT, si SMALLINT, i INTEGER, bi BIGINT, hi HUGEINT, ut "
                   "UTINYINT, us USMALLINT, ui UINTEGER, ub UBIGINT, uh UHUGEINT, f FLOAT, d DOUBLE, dc DECIMAL(18,3), "
                   "dw DECIMAL(38,10), dt DATE, tm TIME, ts TIMESTAMP, tz TIMESTAMPTZ, ttz TIMETZ, iv INTERVAL, v "
                   "VARCHAR, bl BLOB, u UUID, l INTEGER[], lh HUGEINT[], li INTERVAL[], s STRUCT(a VARCHAR, b INT), sh "
                   "STRUCT(a HUGEINT, b INTERVAL, c TIMETZ), m MAP(VARCHAR, HUGEINT), a INTEGER[3], nl "
                   "STRUCT(x UHUGEINT[])[])");
        // Edge rows: NULL everywhere, empty texts, NaN and -0.0, the extremes of each type.
        Run(c, "INSERT INTO " + s + ".all_types(id) VALUES (0)");
        // Row 1 takes the low end of the numeric types and the empty form of the others. The
        // struct holds an empty text beside a NULL, and the array consists of NULLs, so a format
        // that confuses "empty" with "NULL" would alter this row.
        Run(c, "INSERT INTO " + s +
                   ".all_types VALUES (1, false, -128, -32768, -2147483648, -9223372036854775808, "
                   "-170141183460469231731687303715884105728, 0, 0, 0, 0, 0, 'nan'::FLOAT, -0.0::DOUBLE, "
                   "-999999999999999.999, -9999999999999999999999999999.9999999999, '0001-01-01', '00:00:00', "
                   "'0001-01-01 00:00:00', '1970-01-01 00:00:00+00', '00:00:00+15:59', INTERVAL 1 MICROSECOND, '', "
                   "''::BLOB, '00000000-0000-0000-0000-000000000000', [], [], [], {'a': '', 'b': NULL}, {'a': NULL, "
                   "'b': NULL, 'c': NULL}, MAP {}, [NULL, NULL, NULL], [])");
        // Row 2 takes the high end, plus a tab, a quote, a non-ASCII character and a zero byte.
        // 9007199254740993 is 2^53 + 1, which a double cannot represent, so a HUGEINT that passes
        // through a double comes back changed.
        Run(c, "INSERT INTO " + s +
                   ".all_types VALUES (2, true, 127, 32767, 2147483647, 9223372036854775807, "
                   "170141183460469231731687303715884105727, 255, 65535, 4294967295, 18446744073709551615, "
                   "340282366920938463463374607431768211455, 3.4e38::FLOAT, 0.0::DOUBLE, 999999999999999.999, "
                   "9999999999999999999999999999.9999999999, '9999-12-31', '23:59:59.999999', "
                   "'9999-12-31 23:59:59.999999', '2262-04-11 23:47:16+00', '23:59:59.999999-15:59', "
                   "INTERVAL '-1 year 2 days 3 hours 4 microseconds', 'tab\tquote'' nul-free ✓', '\\x00\\xFF'::BLOB, "
                   "'ffffffff-ffff-ffff-ffff-ffffffffffff', [1, NULL, -1], [9007199254740993, NULL], "
                   "[INTERVAL 7 MICROSECONDS, NULL], {'a': 'x', 'b': 1}, {'a': 9007199254740993, 'b': INTERVAL 5 "
                   "MICROSECONDS, 'c': '01:02:03+04:30'}, MAP {'k': 9007199254740993, '': NULL}, [1, 2, 3], "
                   "[{'x': [340282366920938463463374607431768211455, NULL]}, NULL])");
        // Ids start at 3 because 0 to 2 are taken by the edge rows. For r = 2 the row has id 5, hi
        // 18014398509481986, v 'row 2' and l [2, 3]; columns not named stay NULL. The remainder
        // keeps the zone offset to a single digit after "+0", so r = 12 gives +02:00. With rows =
        // 0 just the edge rows exist.
        Run(c, "INSERT INTO " + s +
                   ".all_types(id, hi, d, v, iv, ttz, l, s) SELECT 3 + r, r * 9007199254740993::HUGEINT, r / 7.0, "
                   "'row ' || r, to_microseconds(r), ('12:00:00+0' || (r % 10) || ':00')::TIMETZ, [r, r + 1], "
                   "{'a': r::VARCHAR, 'b': r::INT} FROM range(" +
                   std::to_string(rows) + ") t(r)");
        Run(c, "CREATE TABLE " + s + ".items(id INTEGER PRIMARY KEY, name VARCHAR)");
        Run(c, "INSERT INTO " + s + ".items SELECT r, 'item ' || r FROM range(" + std::to_string(rows) + ") t(r)");
        // The primary key, this index and the view below give the schema more than plain tables,
        // so a snapshot has to carry these definitions as well.
        Run(c, "CREATE INDEX items_name_idx ON " + s + ".items(name)");
        // With rows = 4 the table holds ids 0 to 3 and the view shows 0 and 2.
        Run(c, "CREATE VIEW " + s + ".even_items AS SELECT id, name FROM " + s + ".items WHERE id % 2 = 0");
    }

    // Rows of random doubles and hex text: what compression cannot shrink.
    void Fill(const std::string& catalog, const std::string& tenant, std::uint64_t mib) {
        auto& c = *connection_;
        const auto s = Scope(catalog, tenant);
        Run(c, "CREATE SCHEMA IF NOT EXISTS " + s);
        // The table is created only once and has no key, so filling the same scope again adds rows
        // whose ids start from 0 anew.
        Run(c, "CREATE TABLE IF NOT EXISTS " + s + ".fill(id BIGINT, d1 DOUBLE, d2 DOUBLE, d3 DOUBLE, t VARCHAR)");
        // Integer division turns the requested size into a row count: 1 MiB gives 1048576 / 56 =
        // 18724 rows. The size on disk is thus an approximation.
        const auto rows = mib * 1048576 / 56;
        Run(c, "INSERT INTO " + s + ".fill SELECT r, random(), random(), random(), md5(random()::VARCHAR) FROM range(" +
                   std::to_string(rows) + ") t(r)");
        // Moves the new rows from the write-ahead log into the database file, so the steps that
        // follow work from a filled file.
        Run(c, "CHECKPOINT");
    }

    // Copies a package object by object from a reader to a writer, the way a transfer would
    // deliver it, but within one process. `bytes` is reused, so one object at a time is held here
    // however large the package is.
    void Send(const std::string& from, const std::string& to, std::map<std::string, std::string>& opt) {
        auto local = FileSystem::CreateLocal();
        const auto object = opt.count("object") ? Number(opt["object"]) : kMurreSnapshotObjectBytes;
        // The largest value serves as "no damage", since the object ids count up from 0 and will
        // not get there.
        std::uint64_t damage_object = UINT64_MAX, damage_byte = 0;
        if (opt.count("damage")) {
            // "damage=2:10" selects byte 10 of object 2, both counted from 0.
            const auto colon = opt["damage"].find(':');
            if (colon == std::string::npos) throw StepError{"damage=K:B"};
            damage_object = Number(opt["damage"].substr(0, colon));
            damage_byte = Number(opt["damage"].substr(colon + 1));
        }
        MurreSnapshotPackageObjectReader reader(*local, from, object);
        // The writer is told the total size before the first object arrives.
        MurreSnapshotPackageObjectWriter writer(*local, to, reader.Size());
        std::string bytes;
        bool last = false;
        std::uint64_t id = 0;
        for (; reader.Read(id, bytes, last); id++) {
            // Inverts all bits of the chosen byte, for instance 0x0F into 0xF0, so the value is
            // sure to change while the length stays the same. A position past the end of the
            // object leaves it intact. The change is made after reading, so the source file is
            // untouched.
            if (id == damage_object && damage_byte < bytes.size())
                bytes[damage_byte] = static_cast<char>(~bytes[damage_byte]);
            writer.Write(id, bytes, last);
        }
        std::printf("received objects=%llu bytes=%llu\n", static_cast<unsigned long long>(writer.Objects()),
                    static_cast<unsigned long long>(writer.Received()));
    }

    // Prints a line for each table of the group and then one value over all lines, so two
    // databases can be compared by that value and a difference traced to its table.
    void Digest(const std::string& group) {
        auto& c = *connection_;
        // One transaction around the listing and the table scans, so all hashes describe the same
        // state of the database.
        Run(c, "BEGIN TRANSACTION");
        std::vector<MurreGroupSnapshotTable> tables;
        // Only an IOException is taken as "nothing there"; the digest is then computed over no
        // tables. Other exceptions pass on and end the run.
        try {
            auto identities = MurreLookupGroupSnapshotIdentity(c, group, false);
            const auto predicate =
                identities.empty() ? std::string("false") : MurreGroupSnapshotScopePredicate(identities);
            // Without an identity the predicate is "false", and this placeholder pair keeps the
            // list non-empty for the listing call. Tables found by the group alone can still be
            // returned.
            if (identities.empty()) identities.push_back({"\x01", "\x01"});
            tables = MurreListGroupSnapshotTables(c, group, identities, predicate);
        } catch (const IOException&) {
            // Nothing of the group: an empty digest.
        }
        qm::Fnv1a64 all;
        for (auto& table : tables) {
            // NULL, '' and the sign of zero all differ in the row text.
            std::string row = "concat_ws(chr(31)";
            std::size_t start = 0;
            // Splits the column list at ", ". For "id, name" the first round takes "id" and sets
            // start to 4, the second takes "name" and sets it to 10, past the size of 8, which
            // ends the loop.
            while (start <= table.column_list.size()) {
                auto end = table.column_list.find(", ", start);
                if (end == std::string::npos) end = table.column_list.size();
                const auto column = table.column_list.substr(start, end - start);
                // concat_ws leaves out NULL arguments, which would shift the columns after them.
                // The tag prevents that and keeps values apart: NULL becomes "N", an empty text
                // "V" and the text 'N' "VN".
                row += ", CASE WHEN " + column + " IS NULL THEN 'N' ELSE 'V' || " + column + "::VARCHAR END";
                start = end + 2;
            }
            row += ")";
            // Adding up row hashes makes the result independent of the order in which rows are
            // scanned, while duplicate rows still count each time. HUGEINT leaves room for the sum
            // of many 64-bit hashes, and coalesce turns the NULL sum of an empty table into 0.
            auto sql = "SELECT count(*)::UBIGINT, coalesce(sum(hash(" + row + ")::HUGEINT), 0)::VARCHAR FROM " +
                       table.qualified + (table.filter.empty() ? "" : " WHERE " + table.filter);
            auto result = c.Query(sql);
            if (!result || result->HasError()) {
                // Ends the transaction before throwing, so it isn't left open on the connection.
                Run(c, "ROLLBACK");
                throw StepError{"digest failed: " + (result ? result->GetError() : std::string("no result"))};
            }
            auto chunk = result->Fetch();
            const auto count = chunk->GetValue(0, 0).GetValue<uint64_t>();
            const auto hash = chunk->GetValue(1, 0).ToString();
            // Sixteen hexadecimal digits and the terminating zero. The definition is hashed and
            // not printed, so a changed column or constraint shows up even when the rows are
            // equal.
            char ddl[17];
            std::snprintf(ddl, sizeof(ddl), "%016llx", static_cast<unsigned long long>(qm::fnv1a64(table.ddl)));
            const auto line =
                table.schema + "." + table.name + " ddl=" + ddl + " rows=" + std::to_string(count) + " hash=" + hash;
            // The overall value is built from the printed lines in listing order, so it also
            // depends on the order of the tables. The line break keeps the end of one line from
            // running into the next.
            all.add(line);
            all.add("\n");
            std::printf("table %s\n", line.c_str());
        }
        Run(c, "COMMIT");
        std::printf("digest %s %016llx\n", group.c_str(), static_cast<unsigned long long>(all.value()));
    }

    void Show(const std::string& group) {
        auto& c = *connection_;
        // Both start at 0, which is what gets printed if the reads below do not set them.
        std::uint64_t applied = 0, term = 0;
        MurreTryReadReplicatedAppliedIndex(c, group, applied);
        MurreTryReadReplicatedAppliedTerm(c, group, term);
        std::printf("%s applied=%llu term=%llu fresh=%s\n", group.c_str(), static_cast<unsigned long long>(applied),
                    static_cast<unsigned long long>(term), MurreSnapshotTargetIsFresh(c) ? "true" : "false");
    }

    std::string memory_;
    std::string threads_;
    // Members are destroyed in reverse order of declaration, so the prepared snapshot and the
    // connection go before both databases. Moving them above db_ would undo that.
    std::unique_ptr<DuckDB> db_;
    std::unique_ptr<DuckDB> scratch_;
    std::unique_ptr<Connection> connection_;
    std::unique_ptr<MurrePreparedDuckDBGroupSnapshot> prepared_;
};

}  // namespace

int MurreSnapshotTool(const std::vector<std::string>& args) {
    std::string memory, threads;
    std::size_t i = 0;
    // Options are accepted only before the first step; the first word that is none of them begins
    // the steps. From then on a word such as "threads=4" would be read as a step or as an argument
    // of one.
    for (; i < args.size(); i++) {
        const auto& a = args[i];
        if (a.rfind("memory=", 0) == 0) {
            memory = a.substr(7);
        } else if (a.rfind("threads=", 0) == 0) {
            threads = a.substr(8);
        } else if (a.rfind("crash-at=", 0) == 0) {
            // Takes effect while the options are being read, before any step runs, so it applies
            // to the entire run.
            MurreSetSnapshotCrashPointForTesting(a.substr(9));
        } else {
            break;
        }
    }
    if (i == args.size()) {
        std::fprintf(stderr, "usage: murre-snapshot [memory=M] [threads=N] [crash-at=P] STEP...\n");
        return 2;
    }
    try {
        // Lives inside the try block, so the database is closed before a caught error is printed
        // and before the tool returns.
        SnapshotToolSession session(memory, threads);
        while (i < args.size()) {
            // The returned count leads to the next step: in "open a.db rss" the first call uses 2
            // words and the second starts at "rss".
            const auto used = session.Step(args, i);
            // Flushed after each step, so the output of finished steps has already left the
            // process if a later one brings it down.
            std::fflush(stdout);
            // Steps that ran before the unknown one are not undone; the return value 2 marks a
            // usage error, as opposed to 1 for a step that failed.
            if (used == 0) {
                std::fprintf(stderr, "unknown or incomplete step: %s\n", args[i].c_str());
                return 2;
            }
            i += used;
        }
    } catch (const StepError& e) {
        std::fprintf(stderr, "%s\n", e.text.c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", ErrorData(e).RawMessage().c_str());
        return 1;
    }
    return 0;
}

}  // namespace duckdb
