// build/bench/murre_snapshot_objects DIR [MIB]: the object tier and file swaps against same-run
// baselines, each phase in a child process: upload and download on local directories against a
// copy with fsync of the package, on the loopback S3 server against a streamed put and get of the
// package's bytes, file and managed swaps against IMPORT DATABASE into a
// new file, seeding against the copy, and the DR status with 64 tasks and 64 schedules. Peak
// RSS of each phase beside its time.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "bench/common/timing.hpp"
#include "common/s3/testing/s3_fake.hpp"
#include "duckdb.hpp"
#include "extensions/murre/snapshots/dr_schedules.hpp"
#include "extensions/murre/snapshots/dr_status.hpp"
#include "extensions/murre/snapshots/dr_tasks.hpp"
#include "extensions/murre/snapshots/file_swap.hpp"
#include "extensions/murre/snapshots/object_layout.hpp"
#include "extensions/murre/snapshots/object_store.hpp"
#include "extensions/murre/snapshots/object_tier.hpp"
#include "extensions/murre/snapshots/seeded_record.hpp"
#include "extensions/murre/snapshots/snapshot_export.hpp"
#include "extensions/murre/tools/snapshot_tool.hpp"

namespace {

using namespace duckdb;
namespace fs = std::filesystem;

// Filled from the two doubles that a phase's child sends over its pipe. `rss_mb` is a growth over
// the child's own starting peak, not a total.
struct Phase {
    double seconds = 0;
    double rss_mb = 0;
};

// Called inside phase children, where `_Exit(3)` ends the child without running the destructors of
// the open database. InChild then sees the non-zero status and stops the whole run.
void Sql(Connection& c, const std::string& sql) {
    auto r = c.Query(sql);
    if (r->HasError()) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), r->GetError().c_str());
        std::_Exit(3);
    }
}

// A high-water mark that never falls, so the difference of two readings is zero when the work
// between them stays under an earlier peak.
double RssMb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux reports `ru_maxrss` in KiB, so a value of 204800 gives 200.
    return usage.ru_maxrss / 1024.0;
}

// Runs `work` in a child: its wall time and the growth of the child's peak RSS over its start.
Phase InChild(const std::function<void()>& work) {
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0) std::exit(2);
    // The child has copies of the parent's variables, and whatever `work` builds in memory is gone
    // when it ends. Phases therefore hand results on through files under the work directory or
    // objects in the bucket, not through captured variables.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fd[0]);
        // Read before the work so that pages already resident at the start are subtracted from the
        // peak at the end.
        const double before = RssMb();
        const auto start = qm::bench::Clock::now();
        try {
            work();
        } catch (std::exception& e) {
            std::fprintf(stderr, "phase failed: %s\n", ErrorData(e).RawMessage().c_str());
            std::_Exit(4);
        }
        // Elements of a braced list are evaluated left to right, so the time is taken before the
        // second RSS reading. It includes the destructors of everything local to `work`, such as
        // its database.
        const double out[2] = {qm::bench::SecondsSince(start), RssMb() - before};
        // Sixteen bytes fit in the pipe's buffer, so the child can write and exit without waiting
        // for the parent to read.
        if (::write(pipe_fd[1], out, sizeof(out)) != sizeof(out)) std::_Exit(5);
        // `_Exit` leaves out the exit handlers and, with glibc, the flushing of stdio. Text the
        // parent had buffered at the fork is therefore not printed a second time here, and a phase
        // that prints to stdout must flush for itself.
        std::_Exit(0);
    }
    ::close(pipe_fd[1]);
    double in[2] = {-1, 0};
    // Blocks until the child writes or dies. The parent's copy of the write end has to be closed
    // first, otherwise the end of a child that wrote nothing would never show up as end of file.
    if (::read(pipe_fd[0], in, sizeof(in)) != sizeof(in)) in[0] = -1;
    ::close(pipe_fd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // One failed phase ends the benchmark, since later phases use what earlier ones left. The
    // status is printed raw: on Linux an exit code of 4 (an exception in the work) shows as 1024.
    // The other codes are 3 for a failed statement, 5 for the pipe and 6 for the fixture.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a phase failed (status %d)\n", status);
        std::exit(1);
    }
    return {in[0], in[1]};
}

// The baseline for upload, download and seeding: a sequential copy in 1 MiB blocks that ends with
// the data on disk. The fsync belongs to the timed work, as without it the figure would mostly be
// that of the page cache.
void CopyWithFsync(const std::string& from, const std::string& to) {
    FILE* in = std::fopen(from.c_str(), "rb");
    FILE* out = std::fopen(to.c_str(), "wb");
    std::string buffer(1 << 20, '\0');
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) std::fwrite(buffer.data(), 1, n, out);
    // fsync works on the descriptor and knows nothing of stdio's buffer, so the last buffered
    // bytes must reach the kernel first.
    std::fflush(out);
    ::fsync(::fileno(out));
    std::fclose(out);
    std::fclose(in);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: murre_snapshot_objects DIR [MIB]\n");
        return 2;
    }
    const std::string dir = argv[1];
    // Kept as text because it is handed on as an argument of the fixture tool.
    const std::string mib = argc > 2 ? argv[2] : "1024";
    fs::create_directories(dir);
    // Everything in DIR is deleted here, and DIR itself at the end, so it has to be a directory
    // given over to this benchmark.
    for (auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    const auto src = dir + "/source.db";
    const auto artifact = dir + "/artifact";
    const auto prefix = dir + "/os/root/g/c/t";
    const std::string key = "bench-key";
    // Called directly and not through `run`, so making the fixture gets no line and no entry in
    // the table of phases.
    InChild([&] {
        if (MurreSnapshotTool({"open", src, "fixture", "g", "c", "t", "42", "3", "2000", "fill", "g", "c", "t", mib}) !=
            0) {
            std::_Exit(6);
        }
        // The engine's own EXPORT cannot write the fixture's edge values; the baseline's export
        // leaves that one table out.
        DuckDB db(src);
        Connection c(db);
        // The table `all_types` is dropped from the schema that holds `fill`, so the name is
        // looked up instead of being written out.
        auto scope =
            c.Query("SELECT schema_name FROM duckdb_tables() WHERE table_name = 'fill'")->GetValue(0, 0).ToString();
        Sql(c, "DROP TABLE \"" + scope + "\".all_types");
        Sql(c, "CHECKPOINT");
        MurreExportDuckDBSnapshotArtifacts(*db.instance, FileSystem::GetFileSystem(*db.instance), artifact, "g", "c",
                                           "t", 0, 0);
        // Taken from the same state as the artifact above, after the drop, so the later IMPORT
        // DATABASE and the file swaps install the same tables.
        Sql(c, "EXPORT DATABASE '" + dir + "/engine_export' (FORMAT PARQUET)");
    });
    // File sizes are in units of 1e6 bytes, while the RSS figures are in units of 1024 * 1024
    // bytes.
    std::printf("database %.1f MB, %s\n", fs::file_size(src) / 1e6, qm::bench::LoadAverage().c_str());
    // Keyed by the exact phase names. The ratios at the end look them up with `operator[]`, which
    // would quietly insert a zero Phase for a misspelt name, so a renamed phase must be renamed
    // there too.
    std::map<std::string, Phase> p;
    auto run = [&](const std::string& name, const std::function<void()>& work) {
        // Each phase starts with the writeback of the ones before it done.
        ::sync();
        p[name] = InChild(work);
        std::printf("%-28s %8.2f s  rss +%7.1f MB  %s\n", name.c_str(), p[name].seconds, p[name].rss_mb,
                    qm::bench::LoadAverage().c_str());
        // Flushed before the next fork. The DR status phase flushes stdout in its child, and lines
        // still buffered here would be printed by both processes.
        std::fflush(stdout);
    };
    run("upload (local)", [&] {
        DuckDB db(nullptr);
        MurreUploadDuckDBSnapshotObjects(*db.instance, FileSystem::GetFileSystem(*db.instance), artifact, prefix, "",
                                         "g", "c", "t", key);
    });
    std::string package;
    // Runs in the parent after the local upload, which creates the directory. That one upload is
    // expected to leave one entry; with several, the last one visited would be used. The S3 put
    // sends this same file.
    for (auto& entry : fs::directory_iterator(prefix + "/objects"))
        package = entry.path() / "murre-snapshot-package.enc";
    const double package_mb = fs::file_size(package) / 1e6;
    run("copy package with fsync", [&] { CopyWithFsync(package, dir + "/copy.enc"); });
    fs::remove(dir + "/copy.enc");
    run("download (local)", [&] {
        DuckDB db(nullptr);
        MurreDownloadDuckDBSnapshotObjects(*db.instance, FileSystem::GetFileSystem(*db.instance), prefix,
                                           dir + "/downloaded", "g", "c", "t", key);
    });
    // The S3 download writes to the same path later, so both downloads begin with no target there.
    fs::remove_all(dir + "/downloaded");

    // The same on a bucket of the loopback S3 server, which runs in this process; the phases'
    // children reach it through the standard environment settings.
    qm::s3::testing::S3Fake bucket;
    ::setenv("AWS_ENDPOINT_URL", bucket.endpoint().c_str(), 1);
    ::setenv("AWS_ACCESS_KEY_ID", "bench", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "bench-secret", 1);
    ::setenv("AWS_REGION", "us-east-1", 1);
    // Lies outside `s3_prefix`, so the plain put adds nothing below the prefix that the upload and
    // download phases work on.
    const std::string raw = "s3://bench/raw/murre-snapshot-package.enc";
    const std::string s3_prefix = "s3://bench/os/root/g/c/t";
    run("put package (S3)", [&] {
        auto local = FileSystem::CreateLocal();
        MurreSnapshotObjectStoreFor(*local, raw)->Write(raw, nullptr, &package);
    });
    run("get package (S3)", [&] {
        auto local = FileSystem::CreateLocal();
        MurreSnapshotObjectStoreFor(*local, raw)->ReadToFile(raw, dir + "/got.enc");
    });
    fs::remove(dir + "/got.enc");
    run("upload (S3)", [&] {
        DuckDB db(nullptr);
        MurreUploadDuckDBSnapshotObjects(*db.instance, FileSystem::GetFileSystem(*db.instance), artifact, s3_prefix, "",
                                         "g", "c", "t", key);
    });
    run("download (S3)", [&] {
        DuckDB db(nullptr);
        MurreDownloadDuckDBSnapshotObjects(*db.instance, FileSystem::GetFileSystem(*db.instance), s3_prefix,
                                           dir + "/downloaded", "g", "c", "t", key);
    });
    fs::remove_all(dir + "/downloaded");

    // The checkpoint counts in the time, so that the baseline ends with the imported tables in the
    // database file.
    run("IMPORT DATABASE", [&] {
        DuckDB db(dir + "/engine_import.db");
        Connection c(db);
        Sql(c, "IMPORT DATABASE '" + dir + "/engine_export'");
        Sql(c, "CHECKPOINT");
    });
    fs::remove(dir + "/engine_import.db");
    fs::remove_all(dir + "/engine_export");
    run("file swap", [&] {
        auto local = FileSystem::CreateLocal();
        MurreInstallDuckDBSnapshotFileSwap(*local, artifact, dir + "/swap/new.db", "g", "c", "t");
    });
    // Replaces the database that the file swap phase just left, so it must run after that phase
    // and before the directory is removed.
    run("managed swap over it", [&] {
        auto local = FileSystem::CreateLocal();
        MurreManagedFileSwapInstall(*local, artifact, dir + "/swap/new.db", "g", "c", "t");
    });
    fs::remove_all(dir + "/swap");
    run("seed write (keyed)", [&] {
        DuckDB db(nullptr);
        MurreSeedNuRaftSnapshotMetadata(*db.instance, FileSystem::GetFileSystem(*db.instance), artifact, dir + "/log",
                                        "g", "c", "t", key);
    });
    // Reads the log directory left by the seed write phase. Its time is printed with the phases
    // but enters no ratio.
    run("seed read (keyed)", [&] {
        DuckDB db(nullptr);
        std::uint64_t index = 0, term = 0;
        std::string payload;
        MurreReadNuRaftSeededSnapshotPayload(*db.instance, FileSystem::GetFileSystem(*db.instance), dir + "/log", "g",
                                             key, false, index, term, payload);
    });
    // The line `run` prints for this phase includes the waiting; the figure that matters is the
    // mean printed inside. The wait compares the third row's text with "64", so that string and
    // the loop bound must change together.
    run("DR status setup", [&] {
        DuckDB db(nullptr);
        for (int i = 0; i < 64; i++) {
            MurreEnqueueDuckDBSnapshotObjectUpload(*db.instance, dir + "/missing", prefix, "g", "c", "t", key);
            MurreScheduleDuckDBSnapshotObjectUpload(*db.instance, artifact, prefix, "g", "c", "t", key, 60000);
        }
        // Every task has failed and recorded its row; the schedules wait for their first attempt.
        while (MurreSnapshotDRAsyncTaskRows()[2].second != "64") usleep(1000);
        // Both the time and the row total are divided by the number of reads: 30 ms over 20 reads
        // is printed as 1.50 ms.
        const int reads = 20;
        const auto start = std::chrono::steady_clock::now();
        std::size_t rows = 0;
        for (int i = 0; i < reads; i++) rows += MurreSnapshotDRStatus(*db.instance).size();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / reads;
        std::printf("DR status read, 64 tasks and 64 schedules: %.2f ms (%zu rows; aim <= 20 ms)  %s\n", ms,
                    rows / reads, qm::bench::LoadAverage().c_str());
        std::fflush(stdout);
        // Both calls need the instance, so they come before `db` is destroyed at the end of the
        // phase.
        MurreStopDuckDBSnapshotObjectUploadSchedulesForDatabase(*db.instance, 0);
        MurreReapDuckDBSnapshotObjectUploadsForDatabase(*db.instance, 10000);
    });
    // The value is baseline time over measured time, so higher is better: a 2 s copy against a 5 s
    // upload gives 0.40x, which meets an aim of 0.25x. A miss is only printed and does not change
    // the exit status.
    auto aim = [&](const char* what, double value, double want) {
        std::printf("%-40s %7.2fx (aim >= %.2fx) %s  %s\n", what, value, want, value >= want ? "met" : "MISSED",
                    qm::bench::LoadAverage().c_str());
    };
    const double copy = p["copy package with fsync"].seconds;
    std::printf("\npackage %.1f MB\n", package_mb);
    aim("upload / copy with fsync", copy / p["upload (local)"].seconds, 0.25);
    aim("download / copy with fsync", copy / p["download (local)"].seconds, 0.3);
    aim("S3 upload / streamed put", p["put package (S3)"].seconds / p["upload (S3)"].seconds, 0.25);
    aim("S3 download / streamed get", p["get package (S3)"].seconds / p["download (S3)"].seconds, 0.3);
    aim("file swap / IMPORT DATABASE", p["IMPORT DATABASE"].seconds / p["file swap"].seconds, 0.5);
    aim("managed swap / IMPORT DATABASE", p["IMPORT DATABASE"].seconds / p["managed swap over it"].seconds, 0.5);
    aim("seed write / copy with fsync", copy / p["seed write (keyed)"].seconds, 0.5);
    // The 64 MB aims are part of the printed text; no code compares the figures with them.
    std::printf("upload peak RSS +%.1f MB, download +%.1f MB (aim <= 64 MB)\n", p["upload (local)"].rss_mb,
                p["download (local)"].rss_mb);
    std::printf("S3 upload peak RSS +%.1f MB, download +%.1f MB (aim <= 64 MB)\n", p["upload (S3)"].rss_mb,
                p["download (S3)"].rss_mb);
    fs::remove_all(dir);
    return 0;
}
