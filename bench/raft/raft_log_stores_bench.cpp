// The single-group Raft log stores against this disk's floors, measured in the same run:
// 4 KiB write + fdatasync, and one-row commits into an encrypted DuckDB file. Then batches of
// 1, 16 and 256 entries per flush in both stores, and on a large segmented log (1 GiB unless
// given) a write_at near the tail, a compaction of the first half and a reopening.
//
//   raft_log_stores DIR [LOG_MIB]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "engine/crypto/openssl_encryption_util.hpp"
#include "extensions/murre/raft/single/duckdb_log_store.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

void PrintLoad(const char* when) {
    double load[3];
    if (::getloadavg(load, 3) == 3) std::printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

// Writes of `bytes` each followed by fdatasync: per second.
double WriteSyncRate(const std::string& path, std::size_t bytes, int count) {
    // Starts from an empty file that grows with each write, so every fdatasync has to make the new
    // size durable along with the data.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::exit(1);
    std::string block(bytes, 'w');
    const auto began = Clock::now();
    for (int i = 0; i < count; i++) {
        // A short write counts as a failure and ends the program with status 1, since a rate over
        // fewer bytes would set a false floor.
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::exit(1);
        ::fdatasync(fd);
    }
    // Taken before the file is closed and removed, so neither is part of the rate.
    const double rate = count / Seconds(Clock::now() - began);
    ::close(fd);
    std::filesystem::remove(path);
    return rate;
}

// Each INSERT runs outside a transaction and so commits by itself; setting up the database and
// table comes before the clock. The file stays behind for main to remove with the directory
// "commit-floor".
double CommitRate(const std::string& dir, int count) {
    std::filesystem::create_directories(dir);
    duckdb::DBConfig config;
    config.options.use_temporary_directory = false;
    config.options.maximum_threads = 1;  // as the store runs it
    duckdb::DuckDB db(nullptr, &config);
    duckdb::InstallOpenSSLEncryptionUtil(*db.instance);
    duckdb::Connection con(db);
    con.Query("ATTACH '" + dir + "/floor.duckdb' AS f (ENCRYPTION_KEY 'bench-key', ENCRYPTION_CIPHER 'GCM')");
    con.Query("CREATE TABLE f.t(i UBIGINT, p BLOB)");
    const auto began = Clock::now();
    for (int i = 0; i < count; i++) con.Query("INSERT INTO f.t VALUES (" + std::to_string(i) + ", 'payload')");
    return count / Seconds(Clock::now() - began);
}

// Batches per second of `batch` entries of `size` bytes, each batch ended as the server does.
double BatchRate(nuraft::log_store& log, int batch, std::size_t size, int batches) {
    const std::string payload(size, 'e');
    const auto began = Clock::now();
    for (int b = 0; b < batches; b++) {
        // Has to be read before the appends move it on, because end_of_append_batch wants the
        // batch's first index together with its length.
        const auto first = log.next_slot();
        for (int i = 0; i < batch; i++) {
            // A new entry for every append, made inside the timed span, so building entries counts
            // towards the rate of both stores.
            auto e = duckdb::MurreMakeRaftLogEntry(1, payload);
            log.append(e);
        }
        log.end_of_append_batch(first, static_cast<std::uint64_t>(batch));
    }
    return batches / Seconds(Clock::now() - began);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: raft_log_stores DIR [LOG_MIB]\n");
        return 2;
    }
    const std::string dir = argv[1];
    // Text that is not a number gives 0 here, not the default.
    const std::uint64_t log_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    std::filesystem::create_directories(dir);
    auto fs = duckdb::FileSystem::CreateLocal();
    PrintLoad("at start");

    const double sync_floor = WriteSyncRate(dir + "/floor.bin", 4096, 1000);
    // 1 MiB is the payload of the largest shape, 256 entries of 4096 bytes, whose rate is compared
    // with this one.
    const double mib_floor = WriteSyncRate(dir + "/floor.bin", 1 << 20, 100);
    const double commit_floor = CommitRate(dir + "/commit-floor", 1000);
    std::printf(
        "floor: 4 KiB write + fdatasync %.0f/s; 1 MiB write + fdatasync %.1f/s; encrypted DuckDB one-row "
        "commit %.0f/s\n",
        sync_floor, mib_floor, commit_floor);

    struct Shape {
        int batch;
        std::size_t size;
        int batches;
    };
    const Shape shapes[] = {{1, 256, 500},  {16, 256, 300},  {256, 256, 100},
                            {1, 4096, 500}, {16, 4096, 300}, {256, 4096, 100}};
    // Runs on through both loops, so the directories are seg-0 to seg-5 and then duck-6 to
    // duck-11.
    int n = 0;
    for (const auto& s : shapes) {
        duckdb::MurreDurableSegmentedLogStore log(*fs, dir + "/seg-" + std::to_string(n++), 67108864);
        const double rate = BatchRate(log, s.batch, s.size, s.batches);
        std::printf("segmented %3d x %4zu B: %8.0f batches/s = %.2f x sync floor", s.batch, s.size, rate,
                    rate / sync_floor);
        if (s.batch == 256 && s.size == 4096) std::printf(", %.2f x the 1 MiB write+sync rate", rate / mib_floor);
        std::printf("\n");
    }
    for (const auto& s : shapes) {
        duckdb::MurreDuckDBLogStore log(*fs, dir + "/duck-" + std::to_string(n++), "bench-key");
        // Half as many batches as the segmented store gets; the result is a rate, so the two can
        // still be compared.
        const double rate = BatchRate(log, s.batch, s.size, s.batches / 2);
        std::printf("duckdb    %3d x %4zu B: %8.0f batches/s = %.2f x commit floor\n", s.batch, s.size, rate,
                    rate / commit_floor);
    }
    PrintLoad("after the batches");

    // A large log: write_at near the tail, compaction of the first half, reopening.
    const auto big = dir + "/big";
    // 256 payloads of 4 KiB make 1 MiB, so the default of 1024 gives 262144 entries.
    const std::uint64_t entries = log_mib * 256;  // 4 KiB payloads
    {
        duckdb::MurreDurableSegmentedLogStore log(*fs, big, 67108864);
        // Called for its effect, one batch of 256 at a time; the returned rate is not used.
        for (std::uint64_t i = 0; i < entries; i += 256) BatchRate(log, 256, 4096, 1);
        auto e = duckdb::MurreMakeRaftLogEntry(2, std::string(4096, 'w'));
        auto began = Clock::now();
        // Aims at the tenth entry from the end. In NuRaft write_at also drops what follows the
        // index, so the nine entries after it go too.
        log.write_at(log.next_slot() - 10, e);
        const double write_at_ms = 1000 * Seconds(Clock::now() - began);
        began = Clock::now();
        // With a first index of 1 and 262144 entries this compacts up to index 131073.
        log.compact(log.start_index() + entries / 2);
        const double compact_ms = 1000 * Seconds(Clock::now() - began);
        std::printf("%llu MiB log: write_at near the tail %.1f ms, compact of the first half %.1f ms\n",
                    static_cast<unsigned long long>(log_mib), write_at_ms, compact_ms);
    }
    // What rewriting the whole log would cost: the same bytes written and synced.
    const double rewrite_s = 1.0 / WriteSyncRate(dir + "/rewrite.bin", log_mib << 20, 1);
    std::printf("rewriting the whole %llu MiB log instead: %.0f ms\n", static_cast<unsigned long long>(log_mib),
                1000 * rewrite_s);
    // Counts what is on disk after the compaction, so the s/GiB figure refers to the files
    // actually reopened and not to log_mib.
    std::uint64_t bytes = 0;
    auto began = Clock::now();
    {
        std::vector<char> buffer(1 << 20);
        for (const auto& f : std::filesystem::directory_iterator(big)) {
            const int fd = ::open(f.path().c_str(), O_RDONLY);
            ssize_t r;
            while ((r = ::read(fd, buffer.data(), buffer.size())) > 0) bytes += static_cast<std::uint64_t>(r);
            ::close(fd);
        }
    }
    const double raw_s = Seconds(Clock::now() - began);
    began = Clock::now();
    {
        duckdb::MurreDurableSegmentedLogStore log(*fs, big, 67108864);
        // An empty range means the reopened log holds no entries, and its time would say nothing;
        // the program then returns 1 and leaves its directories in place.
        if (log.next_slot() <= log.start_index()) return 1;
    }
    // The block has ended by now, so closing the store is included as well as opening it.
    const double open_s = Seconds(Clock::now() - began);
    const double gib = static_cast<double>(bytes) / (1 << 30);
    // Subtracting the raw read leaves the store's own share: 3 s to open, 1 s to read and 0.5 GiB
    // give 4 s/GiB.
    std::printf("reopening %.2f GiB: %.2f s, raw read %.2f s: %.2f s/GiB above the raw read\n", gib, open_s, raw_s,
                (open_s - raw_s) / gib);
    PrintLoad("at the end");
    // Only what this run made goes.
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        const auto name = f.path().filename().string();
        // rfind with position 0 matches only at the start of the name. floor.bin and rewrite.bin
        // are not listed because WriteSyncRate removes its own file.
        if (name == "big" || name == "commit-floor" || name.rfind("seg-", 0) == 0 || name.rfind("duck-", 0) == 0)
            std::filesystem::remove_all(f.path());
    }
    return 0;
}
