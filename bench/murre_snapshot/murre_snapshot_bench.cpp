// build/bench/murre_snapshot DIR [MIB]: a group's snapshot paths against the engine's own in the
// same run, each phase in a child process (memory 256MB, 4 threads): MB/s of the database file's
// size and the phase's peak RSS, then the ratios the snapshot paths aim at.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>

#include "bench/common/timing.hpp"
#include "duckdb.hpp"
#include "duckdb/main/client_config.hpp"
#include "extensions/murre/snapshots/snapshot_export.hpp"
#include "extensions/murre/snapshots/snapshot_install.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"
#include "extensions/murre/tools/snapshot_tool.hpp"

namespace {

using namespace duckdb;
namespace fs = std::filesystem;

// The result of one phase. The time is measured by the child itself, and the peak memory comes
// from the system when the parent collects the child.
struct Phase {
    double seconds = 0;
    double rss_mb = 0;
};

// Phases that need a database open it here, so the engine's own statements and the snapshot paths
// work under the same memory and thread limits and their times can be compared.
std::unique_ptr<DuckDB> Open(const std::string& path) {
    DBConfig config;
    config.SetOptionByName("memory_limit", Value("256MB"));
    config.SetOptionByName("threads", Value::BIGINT(4));
    return std::make_unique<DuckDB>(path, &config);
}

// Meant for use inside a child: a failed statement ends the whole process with code 3, which
// InChild sees as a failed phase and stops the bench.
void Sql(Connection& c, const std::string& sql) {
    auto r = c.Query(sql);
    if (r->HasError()) {
        std::fprintf(stderr, "%s: %s\n", sql.c_str(), r->GetError().c_str());
        std::_Exit(3);
    }
}

// Runs `work` in a child; its wall time and the child's peak RSS.
Phase InChild(const std::function<void()>& work) {
    // The pipe carries one double, the elapsed seconds, from child to parent.
    int pipe_fd[2];
    if (::pipe(pipe_fd) != 0) std::exit(2);
    // The parent never opens a database itself, so each child starts without engine threads or
    // caches from an earlier phase, and its peak RSS reflects its own work.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fd[0]);
        // Started after the fork, so process creation is not counted. Databases opened inside the
        // work are closed when it returns, so opening and closing them is counted.
        const auto start = qm::bench::Clock::now();
        try {
            work();
        } catch (std::exception& e) {
            std::fprintf(stderr, "phase failed: %s\n", e.what());
            std::_Exit(4);
        }
        const double seconds = qm::bench::SecondsSince(start);
        if (::write(pipe_fd[1], &seconds, sizeof(seconds)) != sizeof(seconds)) std::_Exit(5);
        // Leaves without running exit handlers or flushing stdio, so output text the child
        // inherited in the parent's buffer is not printed a second time.
        std::_Exit(0);
    }
    ::close(pipe_fd[1]);
    Phase phase;
    // Blocks until the child has written its time or ended. As the parent has closed its own write
    // end, a child that dies early gives end of file here instead of a hang. The -1 is only a
    // marker, and the status check below then ends the run.
    if (::read(pipe_fd[0], &phase.seconds, sizeof(phase.seconds)) != sizeof(phase.seconds)) phase.seconds = -1;
    ::close(pipe_fd[0]);
    // wait4 reports the usage of this one child. The system's total over children would keep the
    // largest peak so far and hide a smaller, later phase.
    int status = 0;
    rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    // Catches both a nonzero exit code and death by a signal, where WIFEXITED is false. The bench
    // stops at the first failed phase because later phases read its files.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a phase failed (status %d)\n", status);
        std::exit(1);
    }
    // Linux reports ru_maxrss in KiB, so 262,144 becomes 256.
    phase.rss_mb = usage.ru_maxrss / 1024.0;
    return phase;
}

// The baseline for the transfer phase: a plain copy in 1 MiB pieces. Only the n bytes just read
// are written, which keeps a short last piece from being padded.
void CopyWithFsync(const std::string& from, const std::string& to) {
    FILE* in = std::fopen(from.c_str(), "rb");
    FILE* out = std::fopen(to.c_str(), "wb");
    std::string buffer(1 << 20, '\0');
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) std::fwrite(buffer.data(), 1, n, out);
    // Must come before fsync, which knows only what the kernel has been given and not what still
    // sits in the stdio buffer.
    std::fflush(out);
    ::fsync(::fileno(out));
    std::fclose(out);
    std::fclose(in);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: murre_snapshot DIR [MIB]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::string mib = argc > 2 ? argv[2] : "1024";
    fs::create_directories(dir);
    const auto src = dir + "/source.db";
    // Everything in DIR is deleted here and again at the end, whatever put it there, so DIR must
    // be a directory used for this bench alone.
    for (auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    // Builds the source database in a child as well, so its memory does not stay in the parent.
    // The returned Phase is dropped because the setup is not a measured figure.
    InChild([&] {
        if (MurreSnapshotTool({"memory=256MB", "threads=4", "open", src, "fixture", "g", "c", "t", "1", "1", "2000",
                               "fill", "g", "c", "t", mib}) != 0) {
            std::_Exit(6);
        }
        // The engine's own EXPORT cannot write the fixture's edge values (negative intervals,
        // HUGEINT extremes): the baseline runs on types it keeps, mixed, about a tenth of the data.
        auto db = Open(src);
        Connection c(*db);
        // The schema's name is chosen by the tool, so it is looked up through the fill table and
        // then quoted for use as an identifier.
        auto scope = c.Query("SELECT schema_name FROM duckdb_tables() WHERE table_name = 'fill'")->GetValue(0, 0).ToString();
        scope = "\"" + scope + "\"";
        Sql(c, "DROP TABLE " + scope + ".all_types");
        Sql(c, "CREATE TABLE " + scope +
                   ".mixed(i INTEGER, bi BIGINT, dc DECIMAL(18,3), dt DATE, ts TIMESTAMP, v VARCHAR, l INTEGER[], s "
                   "STRUCT(a VARCHAR, b INT))");
        // The row count follows the requested size: 1024 gives 1,536,000 rows. The values mix
        // growing numbers, a cycle of 9,000 dates and 1,000 distinct strings, so columns differ in
        // how well they compress.
        Sql(c, "INSERT INTO " + scope +
                   ".mixed SELECT r, r * 7919, r / 1000, DATE '2000-01-01' + (r % 9000)::INT, TIMESTAMP '2020-01-01' + "
                   "to_seconds(r), 'v' || (r % 1000), [r, r + 1], {'a': r::VARCHAR, 'b': r::INT} FROM range(" +
                   std::to_string(std::stoull(mib) * 1500) + ") t(r)");
        // Moves what is still in the write-ahead log into the database file, so the size read next
        // covers all the data.
        Sql(c, "CHECKPOINT");
    });
    const double db_mb = fs::file_size(src) / 1e6;
    std::printf("database %.1f MB (doubles, text, mixed types), %s\n", db_mb, qm::bench::LoadAverage().c_str());
    std::map<std::string, Phase> p;
    // Runs a phase and files it under its name. The comparisons below look phases up by the same
    // text, and a name that differs would silently add an empty Phase with zero seconds. The rate
    // printed here is relative to the database file, even for phases that handle the package.
    auto run = [&](const std::string& name, const std::function<void()>& work) {
        p[name] = InChild(work);
        std::printf("%-26s %8.2f s %9.1f MB/s  peak_rss %7.1f MB  %s\n", name.c_str(), p[name].seconds,
                    db_mb / p[name].seconds, p[name].rss_mb, qm::bench::LoadAverage().c_str());
        std::fflush(stdout);
    };
    // The phases depend on each other's files, so their order matters: engine_export feeds the
    // import, artifact feeds install and package, package feeds the transfer, received feeds the
    // unpack, and unpacked feeds the last install.
    run("EXPORT DATABASE", [&] {
        auto db = Open(src);
        Connection c(*db);
        Sql(c, "EXPORT DATABASE '" + dir + "/engine_export' (FORMAT PARQUET)");
    });
    run("snapshot export", [&] {
        auto db = Open(src);
        MurreExportDuckDBSnapshotArtifacts(*db->instance, FileSystem::GetFileSystem(*db->instance), dir + "/artifact",
                                           "g", "c", "t", 0, 0);
    });
    // Imports into a new database file. The checkpoint is part of the time here and in both
    // install phases, so each side pays for getting its data into the file.
    run("IMPORT DATABASE", [&] {
        auto db = Open(dir + "/engine_import.db");
        Connection c(*db);
        Sql(c, "IMPORT DATABASE '" + dir + "/engine_export'");
        Sql(c, "CHECKPOINT");
    });
    run("snapshot install", [&] {
        auto db = Open(dir + "/install.db");
        MurreInstallDuckDBSnapshotArtifacts(*db->instance, FileSystem::GetFileSystem(*db->instance), dir + "/artifact",
                                            "g", "c", "t");
        Connection c(*db);
        Sql(c, "CHECKPOINT");
    });
    // The in-memory database only supplies the instance and file system that the call needs; the
    // data comes from the artifact directory.
    run("package (encrypted)", [&] {
        auto db = Open(":memory:");
        MurreBuildDuckDBSnapshotPackageFile(*db->instance, FileSystem::GetFileSystem(*db->instance), dir + "/artifact",
                                            "bench-key", dir + "/package");
    });
    run("copy with fsync", [&] { CopyWithFsync(src, dir + "/copy.db"); });
    run("transfer 1 MiB objects", [&] {
        auto local = FileSystem::CreateLocal();
        MurreSnapshotPackageObjectReader reader(*local, dir + "/package");
        // The writer is told the full size up front, taken from the reader.
        MurreSnapshotPackageObjectWriter writer(*local, dir + "/received", reader.Size());
        std::string bytes;
        bool last = false;
        // Objects are numbered from 0 and copied in order until Read returns false. Read also sets
        // last, which is passed on with the same object.
        for (std::uint64_t id = 0; reader.Read(id, bytes, last); id++) writer.Write(id, bytes, last);
    });
    // The key must be the one the package was built with. The input is the transferred copy, so
    // this phase also depends on the transfer having reproduced the package.
    run("unpack (encrypted)", [&] {
        auto db = Open(":memory:");
        MurreUnpackDuckDBSnapshotPackageFile(*db->instance, FileSystem::GetFileSystem(*db->instance),
                                             dir + "/received", "bench-key", dir + "/unpacked");
    });
    run("install unpacked", [&] {
        auto db = Open(dir + "/install2.db");
        MurreInstallDuckDBSnapshotArtifacts(*db->instance, FileSystem::GetFileSystem(*db->instance), dir + "/unpacked",
                                            "g", "c", "t");
        Connection c(*db);
        Sql(c, "CHECKPOINT");
    });
    const double package_bytes = fs::file_size(dir + "/package") / 1e6;
    // Larger is better: if the baseline takes 10 s and the snapshot path 20 s, the ratio is 0.5,
    // half the engine's speed.
    auto ratio = [&](double ours, double base) { return base / ours; };  // speed ratio from times
    std::printf("\npackage %.1f MB\n", package_bytes);
    // One line per aim: the figure, the aim, what it was measured against, the load.
    auto aim = [&](const char* what, double value, double want, const char* unit, const std::string& against) {
        // An aim is met when the value reaches or exceeds it, so each figure passed in has to be
        // expressed so that larger is better. A missed aim is only printed and does not change the
        // exit code.
        std::printf("%-44s %7.2f%s (aim >= %.2f%s) %-6s %s  %s\n", what, value, unit, want, unit,
                    value >= want ? "met" : "MISSED", against.c_str(), qm::bench::LoadAverage().c_str());
    };
    // Describes the times behind a ratio. Several phases are added up and their names joined, for
    // example [snapshot export 2.00 s; baseline EXPORT DATABASE 1.50 s].
    auto seconds = [&](std::initializer_list<const char*> ours, const char* base) {
        double total = 0;
        std::string names;
        for (auto* name : ours) {
            total += p[name].seconds;
            names += std::string(names.empty() ? "" : " + ") + name;
        }
        char text[256];
        std::snprintf(text, sizeof(text), "[%s %.2f s; baseline %s %.2f s]", names.c_str(), total, base,
                      p[base].seconds);
        return std::string(text);
    };
    char rate_text[128];
    auto rate = [&](const char* name) {
        std::snprintf(rate_text, sizeof(rate_text), "[%.1f MB in %.2f s; no baseline]", package_bytes,
                      p[name].seconds);
        // Returns a copy, so the shared buffer can be overwritten by the next call.
        return std::string(rate_text);
    };
    aim("export / EXPORT DATABASE", ratio(p["snapshot export"].seconds, p["EXPORT DATABASE"].seconds), 0.55, "x",
        seconds({"snapshot export"}, "EXPORT DATABASE"));
    aim("install from a directory / IMPORT DATABASE",
        ratio(p["snapshot install"].seconds, p["IMPORT DATABASE"].seconds), 0.5, "x",
        seconds({"snapshot install"}, "IMPORT DATABASE"));
    // Worked out from the package's own size, unlike the rate in the phase table, which uses the
    // size of the database file.
    aim("package MB/s of the package", package_bytes / p["package (encrypted)"].seconds, 300, "",
        rate("package (encrypted)"));
    aim("unpack MB/s of the package", package_bytes / p["unpack (encrypted)"].seconds, 300, "",
        rate("unpack (encrypted)"));
    {
        char text[200];
        std::snprintf(text, sizeof(text), "[transfer %.2f s for %.1f MB; baseline copy with fsync %.2f s for %.1f MB]",
                      p["transfer 1 MiB objects"].seconds, package_bytes, p["copy with fsync"].seconds, db_mb);
        // The two phases move different amounts, so the transfer time is first scaled to the
        // database's size. For a 1,000 MB database and a 500 MB package, a 2 s transfer counts as
        // 4 s; against a 3.6 s copy that gives 0.9.
        aim("transfer / copy with fsync (per byte)",
            ratio(p["transfer 1 MiB objects"].seconds * db_mb / package_bytes, p["copy with fsync"].seconds), 0.8, "x",
            text);
    }
    aim("export + package / EXPORT DATABASE",
        ratio(p["snapshot export"].seconds + p["package (encrypted)"].seconds, p["EXPORT DATABASE"].seconds), 0.3, "x",
        seconds({"snapshot export", "package (encrypted)"}, "EXPORT DATABASE"));
    // The whole receiving side against one IMPORT. It uses the install from the unpacked
    // directory, not the earlier install from the exported one.
    aim("receive + unpack + install / IMPORT DATABASE",
        ratio(p["transfer 1 MiB objects"].seconds + p["unpack (encrypted)"].seconds + p["install unpacked"].seconds,
              p["IMPORT DATABASE"].seconds),
        0.35, "x", seconds({"transfer 1 MiB objects", "unpack (encrypted)", "install unpacked"}, "IMPORT DATABASE"));
    {
        char text[160];
        std::snprintf(text, sizeof(text), "[export %.1f MB; baseline EXPORT DATABASE %.1f MB]",
                      p["snapshot export"].rss_mb, p["EXPORT DATABASE"].rss_mb);
        // Allows 64 MB above the engine's peak. With 300 MB for EXPORT, an export peak of 350
        // gives 14 and meets the aim, while 370 gives -6 and misses it.
        aim("export peak RSS - EXPORT's + 64 (MB, >= 0)",
            p["EXPORT DATABASE"].rss_mb + 64 - p["snapshot export"].rss_mb, 0, "", text);
        // The buffer can be reused because aim has already printed the earlier text before
        // returning.
        std::snprintf(text, sizeof(text), "[install %.1f MB; baseline IMPORT DATABASE %.1f MB]",
                      p["snapshot install"].rss_mb, p["IMPORT DATABASE"].rss_mb);
        aim("install peak RSS - IMPORT's + 64 (MB, >= 0)",
            p["IMPORT DATABASE"].rss_mb + 64 - p["snapshot install"].rss_mb, 0, "", text);
    }
    for (auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    return 0;
}
