// Figures of the full-text storage:
//   RAM-cache hits   random 4 KiB reads on 8 threads over a cached 1 GiB bundle, against
//                    pread of the same file from the page cache;
//   cold S3          64 MiB in 16 scattered runs from the scripted S3 server (20 ms per
//                    request, 100 MB/s per connection), against curl on the same ranges;
//   open             the requests one opening costs, and a second process reading the
//                    members from the disk cache.
// Usage: fulltext_storage_bench [ram|s3|open]...  (all three without arguments)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/s3/testing/s3_fake.hpp"
#include "common/testing/scoped.hpp"
#include "tantivy-client/src/bundle.hpp"
#include "tantivy-client/src/multi_index/open_bundle.hpp"
#include "tantivy-client/src/ram_cache.hpp"
#include "tantivy-client/src/s3_source.hpp"

using namespace tantivy_client;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

const char* verdict(bool ok) {
    return ok ? "aim met" : "AIM MISSED";
}

s3_source::S3Config settings(const std::string& endpoint) {
    return {"bench", "bench", std::nullopt, "us-east-1", endpoint, std::string("path"), false};
}

// Puts the same random reads through pread and then through the RAM cache, and passes when the
// cache reaches half of pread's throughput. Both sides are warmed first, so neither figure
// includes disk reads as long as the page cache holds the file.
bool ram_bench() {
    constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
    // Each run moves 8 x 200,000 x 4,096 bytes, about 6.55 GB, so a run of one second prints as
    // 6.55 GB/s.
    constexpr int kThreads = 8, kReads = 200000;
    qm::testing::TempDir dir("ftbench");
    const fs::path file = dir / "big.bundle";
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The file size must stay a multiple of this 8 MiB chunk: 128 whole writes make exactly 1
        // GiB. A short write aborts, because a smaller file would make later reads come up short.
        std::vector<char> chunk(std::size_t{8} << 20);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
        for (std::uint64_t w = 0; w < kSize; w += chunk.size())
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
        ::close(fd);
    }
    int fd = ::open(file.c_str(), O_RDONLY);
    // Runs read_one on all threads at once and gives decimal GB/s. Starting and joining the
    // threads falls inside the measured time for both sides alike.
    auto run = [&](auto read_one) {
        std::vector<std::thread> threads;
        auto t0 = Clock::now();
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Seeding by thread number makes the pread run and the cache run visit the same
                // offsets in each thread, so the two differ only in the read path.
                std::mt19937_64 rng(t + 1);
                // The offsets are multiples of 4,096 from 0 to 1 GiB - 4,096, so a read never
                // crosses the end of the file.
                for (int i = 0; i < kReads; ++i) read_one((rng() % (kSize / 4096)) * 4096);
            });
        for (auto& th : threads) th.join();
        return double(kThreads) * kReads * 4096 / seconds_since(t0) / 1e9;
    };
    // Warm the page cache, then measure pread.
    std::vector<char> warm(std::size_t{4} << 20);
    // The result is dropped on purpose; the negation before the void cast quiets the unused-result
    // warning of pread. A failed warm-up read would show again in the measured run, which aborts
    // on any short read.
    for (std::uint64_t off = 0; off < kSize; off += warm.size()) (void)!::pread(fd, warm.data(), warm.size(), off);
    double pread_gbs = run([&](std::uint64_t off) {
        char buf[4096];
        if (::pread(fd, buf, sizeof buf, static_cast<off_t>(off)) != 4096) std::abort();
    });

    auto local = posix_file_access()->open_read(file.string());
    auto inner = std::make_shared<LocalFileSource>(std::move(*local), kSize);
    auto cache =
        std::make_shared<ram_cache::ByteRangeCache>(ram_cache::RamCacheConfig{kSize + (64 << 20), 4 << 20, 50, 0});
    ram_cache::CachingByteSource src(inner, "bench://big", cache);
    // Fills the cache in steps of 4 MiB, the same figure as the second cache setting. The first
    // setting lies 64 MiB above the file size, leaving headroom beyond the whole file.
    for (std::uint64_t off = 0; off < kSize; off += 4 << 20)
        if (!src.read_range(off, off + (4 << 20))) std::abort();
    // Taken after the fill, so that the printed hits and misses are the difference that the
    // measured run alone adds.
    auto before = cache->stats();
    double cache_gbs = run([&](std::uint64_t off) {
        if (src.read_range(off, off + 4096)->size() != 4096) std::abort();
    });
    auto after = cache->stats();
    ::close(fd);
    // At 12 GB/s from the cache and 20 GB/s from pread the ratio is 0.6, printed as 60% and enough
    // to pass.
    const double ratio = cache_gbs / pread_gbs;
    std::printf("RAM-cache hits: %d threads x %d random 4 KiB reads over 1 GiB\n", kThreads, kReads);
    std::printf("  pread, page cache   %6.2f GB/s\n", pread_gbs);
    std::printf("  RAM block cache     %6.2f GB/s  (%.0f%% of pread; hits %llu, misses %llu)\n", cache_gbs, ratio * 100,
                static_cast<unsigned long long>(after.hits - before.hits),
                static_cast<unsigned long long>(after.misses - before.misses));
    std::printf("  %s (at least 50%% of pread)\n", verdict(ratio >= 0.5));
    return ratio >= 0.5;
}

// Notes when the last inner read of a measured read ended.
class Stamped final : public ByteSource {
   public:
    explicit Stamped(ByteSourcePtr inner) : inner_(std::move(inner)) {}
    std::string debug() const override { return inner_->debug(); }
    // Stamps the time after the inner read returns, whether it succeeded or not. It may run on
    // several threads at once, and being const it needs the mutable stamp.
    IoResult<Bytes> read_range(std::uint64_t a, std::uint64_t b) const override {
        auto r = inner_->read_range(a, b);
        auto now = Clock::now().time_since_epoch().count();
        auto seen = last.load();
        // Raises the stamp to the latest end time without a lock. A failed exchange reloads seen,
        // so with ends at 100 and 120 the thread holding 100 stops once 120 is stored, and the
        // stamp never moves back.
        while (now > seen && !last.compare_exchange_weak(seen, now)) {
        }
        return r;
    }
    std::uint64_t len() const override { return inner_->len(); }
    // Not reset between rounds: the steady clock only goes forward, so the reads of a later round
    // overwrite the stamp of an earlier one.
    mutable std::atomic<Clock::rep> last{0};

   private:
    ByteSourcePtr inner_;
};

// Times one curl process that fetches every range to /dev/null, one after another or up to 8 at a
// time. The figure includes starting the shell and curl.
double curl_seconds(const std::string& url, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                    bool parallel) {
    std::string cmd = "curl -s --no-progress-meter";
    if (parallel) cmd += " --parallel --parallel-max 8";
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // --next begins a new transfer, which gives each range its own -r and -o options.
        if (i) cmd += " --next";
        // The pairs exclude their end but HTTP ranges include it, hence the - 1: the pair (0,
        // 4194304) becomes 0-4194303.
        cmd += " -s -r " + std::to_string(ranges[i].first) + "-" + std::to_string(ranges[i].second - 1) +
               " -o /dev/null " + url;
    }
    cmd += " 2>/dev/null";
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
    return seconds_since(t0);
}

bool s3_bench() {
    // Runs of four 1 MiB blocks between single cached blocks: 16 runs over 79 MiB.
    constexpr std::uint64_t kBlock = 1 << 20, kRun = 4, kBlocks = 16 * (kRun + 1) - 1;
    qm::s3::testing::FakeOptions opt;
    opt.latency_ms = 20;
    opt.bytes_per_second = 100'000'000;
    qm::s3::testing::S3Fake fake(opt);
    std::string data(kBlock * kBlocks, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
    fake.put("lake", "cold.bundle", data);

    auto cfg = settings(fake.endpoint());
    auto s3 = s3_source::S3Source::open("lake", "cold.bundle", &cfg);
    if (!s3) {
        std::fprintf(stderr, "%s\n", s3.error().message.c_str());
        return false;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    // With 79 blocks the runs start at blocks 0, 5, 10 and so on to 75. The last one covers blocks
    // 75 to 78 and ends exactly at the end of the object.
    for (std::uint64_t b = 0; b < kBlocks; b += kRun + 1) runs.emplace_back(b * kBlock, (b + kRun) * kBlock);
    // Best of three, each with a cold cache in which every fifth block is already held.
    double ours = 1e9, fetched = 1e9, seq = 1e9, par = 1e9;
    // The source is shared by all rounds; only the cache in front of it is new each time.
    auto stamped = std::make_shared<Stamped>(*s3);
    for (int round = 0; round < 3; ++round) {
        auto cache = std::make_shared<ram_cache::ByteRangeCache>(ram_cache::RamCacheConfig{1 << 30, kBlock, 50, 0});
        ram_cache::CachingByteSource src(stamped, "s3://lake/cold.bundle", cache);
        // A one-byte read at the end of a run loads the block that separates it from the next run.
        // The last run has no block after it, which the bound on b catches, so 15 blocks are
        // loaded before the clock starts.
        for (const auto& [a, b] : runs)
            if (b < kBlock * kBlocks && !src.read_range(b, b + 1)) return false;
        auto t0 = Clock::now();
        auto all = src.read_range(0, kBlock * kBlocks);
        const double took = seconds_since(t0);
        if (took < ours) {
            ours = took;
            // Both times come from the steady clock, so the stamp minus the start is how long the
            // last fetch took to finish. It is kept together with the best total so that both
            // figures belong to the same round.
            fetched =
                std::chrono::duration<double>(Clock::duration(stamped->last.load()) - t0.time_since_epoch()).count();
        }
        // A fast time counts only if the bytes are right and the cache reports 16 parallel
        // fetches, one for each missing run.
        if (!all || std::memcmp(all->data(), data.data(), data.size()) != 0 || cache->stats().parallel_fetches != 16) {
            std::fprintf(stderr, "cold read failed\n");
            return false;
        }
        const std::string url = fake.endpoint() + "/lake/cold.bundle";
        seq = std::min(seq, curl_seconds(url, runs, false));
        par = std::min(par, curl_seconds(url, runs, true));
    }
    // Both limits must hold. By the server's settings one run takes about 0.02 + 0.042 s, so 16 in
    // sequence take about 0.99 s and two waves of 8 about 0.124 s. The limits are then about 0.198
    // s and 0.161 s, and the second decides.
    const bool ok = ours <= seq / 5 && ours <= 1.3 * par;
    std::printf(
        "cold S3 (best of 3): one read of 79 MiB with 16 missing runs of 4 MiB (64 MiB; 1 MiB blocks), 20 ms per "
        "request,"
        " 100 MB/s per connection\n");
    std::printf(
        "  RAM cache, parallel runs    %6.3f s  (all runs fetched after %.3f s; the rest is cutting blocks\n"
        "                                        and assembling the 79 MiB result)\n",
        ours, fetched);
    std::printf("  curl, sequential            %6.3f s  (ours is 1/%.1f)\n", seq, seq / ours);
    std::printf("  curl --parallel-max 8       %6.3f s  (ours is %.2fx)\n", par, ours / par);
    std::printf("  %s (at most 1/5 of sequential and 1.3x parallel)\n", verdict(ok));
    return ok;
}

// Opens the bundle and reads every member; gives false on any failure.
bool open_and_read(const std::string& endpoint) {
    auto cfg = settings(endpoint);
    auto dir = multi_index::open_bundle_source("s3://lake/open.bundle", &cfg);
    // The result can hold an error or an empty pointer, and either one counts as failure.
    if (!dir || !*dir) return false;
    for (const char* name : {"meta.json", "a.seg", "b.seg", "c.seg"}) {
        auto h = (**dir)->get_file_handle(name);
        if (!h || !(*h)->read_bytes(0, (*h)->len())) return false;
    }
    return true;
}

// Opens a bundle in this process and counts the requests, then has a second process read all
// members from the disk cache that the first one left behind. The scripted server runs in this
// process, which therefore waits for the child before it reads the counts.
bool open_bench(const char* self) {
    qm::testing::TempDir cache_root("ftbench-cache");
    // The child inherits this variable through execl, which is how both processes come to use the
    // same cache directory. The directory is a new temporary one, so the first process finds
    // nothing in it.
    qm::testing::ScopedEnv env("TANTIVY_CACHE_DIR", (cache_root / "root").string());
    qm::testing::ScopedEnv disk("TANTIVY_DISABLE_TMP_CACHE", nullptr);
    qm::s3::testing::FakeOptions opt;
    opt.latency_ms = 20;
    qm::s3::testing::S3Fake fake(opt);
    // The member names must match the lists in open_and_read and in the loop below.
    std::vector<std::pair<std::string, Bytes>> files = {{"a.seg", Bytes(1 << 20, 'a')},
                                                        {"b.seg", Bytes(2 << 20, 'b')},
                                                        {"c.seg", Bytes(3 << 20, 'c')},
                                                        {"meta.json", Bytes{'{', '}'}}};
    Bytes bundle;
    if (!bundle::write_bundle_footer(files, bundle)) return false;
    fake.put("lake", "open.bundle", std::string(bundle.begin(), bundle.end()));

    auto cfg = settings(fake.endpoint());
    auto t0 = Clock::now();
    auto dir = multi_index::open_bundle_source("s3://lake/open.bundle", &cfg);
    double open_s = seconds_since(t0);
    if (!dir || !*dir) return false;
    auto reqs = fake.requests();
    const std::uint64_t n = bundle.size();
    // Evaluated before any member handle is requested, as those add GETs. The last request must
    // cover exactly the final 65,536 bytes: an object of 6,300,000 bytes gives
    // bytes=6234464-6299999.
    const bool one_head = fake.count("HEAD") == 1 && fake.count("GET") == 1 &&
                          reqs.back().range == "bytes=" + std::to_string(n - 65536) + "-" + std::to_string(n - 1);
    for (const char* name : {"meta.json", "a.seg", "b.seg", "c.seg"})
        if (!(**dir)->get_file_handle(name)) return false;
    const auto first_gets = fake.count("GET");

    // From here on the server counts only the requests of the child.
    fake.reset_counts();
    pid_t pid = ::fork();
    // Running the program afresh leaves the child none of this process's memory, so only the disk
    // cache can spare it the member requests.
    if (pid == 0) {
        ::execl(self, self, "--second-open", fake.endpoint().c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _Exit skips destructors and buffered output that belong to
        // the parent, and 127 makes the check on the exit status fail.
        std::_Exit(127);
    }
    int status = 0;
    t0 = Clock::now();
    ::waitpid(pid, &status, 0);
    // Includes the start of the new process, not just the opening and reading.
    double second_s = seconds_since(t0);
    const bool second_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // The one GET allowed is the footer; any further one means that a member came from the server.
    const bool no_member_gets = fake.count("GET") == 1 && fake.count("HEAD") == 1;
    std::printf("open: a 6 MiB bundle of 4 members, 20 ms per request\n");
    std::printf("  opening: %.3f s, %llu HEAD and %llu GET of %s\n", open_s,
                static_cast<unsigned long long>(one_head ? 1 : 0), static_cast<unsigned long long>(one_head ? 1 : 0),
                one_head ? "the last 65,536 bytes" : "OTHER RANGES");
    std::printf("  first process, all members: %llu GETs in all (footer + one per member)\n",
                static_cast<unsigned long long>(first_gets));
    std::printf("  second process, all members from the disk cache: %.3f s, %llu HEAD, %llu GET (the footer)%s\n",
                second_s, static_cast<unsigned long long>(fake.count("HEAD")),
                static_cast<unsigned long long>(fake.count("GET")), second_ok ? "" : ", FAILED");
    const bool ok = one_head && second_ok && no_member_gets;
    std::printf("  %s (one HEAD and one 65,536-byte GET; no member GET in the second process)\n", verdict(ok));
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before the part names are read, since open_bench starts this mode itself. The exit
    // code is the child's only report to it.
    if (argc == 3 && std::string(argv[1]) == "--second-open") return open_and_read(argv[2]) ? 0 : 1;
    std::vector<std::string> parts(argv + 1, argv + argc);
    if (parts.empty()) parts = {"ram", "s3", "open"};
    bool ok = true;
    for (const auto& p : parts) {
        // &= does not short-circuit, so a missed aim in one part still lets the others run and
        // only changes the exit code.
        if (p == "ram") ok &= ram_bench();
        if (p == "s3") ok &= s3_bench();
        if (p == "open") ok &= open_bench(argv[0]);
    }
    return ok ? 0 : 1;
}
