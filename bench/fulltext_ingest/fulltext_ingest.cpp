// Ingest, merge and size of the full-text core against Lucene++ on the same generated documents,
// and COPY (FORMAT tantivy) against the library alone. Every measurement runs in a child process
// of its own so that its peak memory is its own.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/fulltext_ingest/arrow_batches.hpp"
#include "bench/fulltext_ingest/docs_table.hpp"
#include "bench/fulltext_ingest/lucene_peer.hpp"
#include "duckdb.hpp"

using namespace fulltext_bench;
namespace fs = std::filesystem;

namespace {

// Given both to the library's writer and to the COPY statement, so that the two run with the same
// arena setting.
constexpr std::uint64_t kArena = 200'000'000;

struct Run {
    double ms = 0;
    double rss_mb = 0;         // peak resident memory of the child
    double rss_growth_mb = 0;  // peak less the resident memory when the timed work began
    bool ok = false;
    double cpu_ms = 0;  // user and system time of the timed work, all threads
};

// Counts the threads of this process together, so the figure can exceed the elapsed time. in_child
// takes the difference of two calls.
double cpu_ms_now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// The resident high-water mark, in KiB; a forked child starts with its parent's.
long peak_kb() {
    // Returns 0 if the file cannot be opened or has no such line.
    FILE* f = std::fopen("/proc/self/status", "r");
    long kb = 0;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    if (f) std::fclose(f);
    return kb;
}

// Sets the high-water mark to what is resident now.
void reset_peak() {
    // If the file cannot be opened, the mark silently keeps the peak of the preparation, and the
    // growth in_child reports then includes it.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

long rss_kb_now() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    // The condition itself does the reading, so the body is empty; a failed read leaves resident
    // at 0.
    if (f && std::fscanf(f, "%ld %ld", &pages, &resident) == 2) {
    }
    if (f) std::fclose(f);
    // The kernel counts in pages: with pages of 4,096 bytes, 1,000 resident pages are 4,000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `prepare` then the timed `work` in a child; the child reports its figures through a pipe.
Run in_child(const std::function<void()>& prepare, const std::function<bool()>& work) {
    std::fflush(stdout);  // the child must not repeat what the parent printed
    int p[2];
    // A default Run has ok false, so the caller sees a failure.
    if (pipe(p) != 0) return {};
    // The child works on a copy of the parent's memory. What prepare and work store in captured
    // variables never reaches the parent; results come back as files on disk or through the Run in
    // the pipe.
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        // Runs before the peak is reset and the clocks start, so its time and its passing
        // allocations stay out of the timed figures. What it leaves resident counts in rss_mb but
        // not in the growth.
        prepare();
        reset_peak();
        long before = rss_kb_now();
        double cpu0 = cpu_ms_now();
        auto t0 = std::chrono::steady_clock::now();
        bool ok = work();
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        long peak = peak_kb();
        // Converts KiB to MiB: a peak of 716,800 KiB over 512,000 before gives 700 and a growth of
        // 200.
        Run r{ms, peak / 1024.0, (peak - before) / 1024.0, ok, cpu_ms_now() - cpu0};
        if (write(p[1], &r, sizeof r) != sizeof r) _exit(2);
        // Leaves without running destructors or flushing stdio, so work that prints must flush
        // stdout itself.
        _exit(0);
    }
    // The parent must drop its own write end: otherwise the read below would wait forever for a
    // child that died without reporting.
    close(p[1]);
    Run r;
    // A short read means that the child ended before reporting, and the run counts as failed.
    if (read(p[0], &r, sizeof r) != sizeof r) r.ok = false;
    close(p[0]);
    int status = 0;
    // Reaps the child; success is judged by the Run and not by the exit status.
    waitpid(pid, &status, 0);
    return r;
}

// Sums file lengths rather than allocated blocks. A folder that does not exist gives 0, because
// the error code ends the loop at once.
std::uint64_t folder_bytes(const fs::path& p) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) n += it->file_size(ec);
    return n;
}

// The string is static because callers receive a bare pointer into it.
const char* config() {
    static std::string c = "{\"text_fields\":[\"body\"],\"arena_bytes\":" + std::to_string(kArena) +
                           ",\"commit_threshold_docs\":0,\"commit_threshold_secs\":0}";
    return c.c_str();
}

// Moves the batches into the stream, so the caller's vector is used up and each call needs freshly
// built ones. The result is true only if both the write and the commit succeed.
bool ours_index(const Corpus&, std::vector<ArrowArray>& batches, const std::string& dir) {
    ArrowSchema schema;
    make_schema(&schema);
    auto* w = tantivy_hot_writer_create(dir.c_str(), &schema, config());
    // Released before the writer is checked, so the failure path does not leak the schema.
    schema.release(&schema);
    if (!w) {
        std::fprintf(stderr, "create: %s\n", tantivy_last_error());
        return false;
    }
    auto stream = prebuilt_stream(std::move(batches));
    bool ok = tantivy_hot_writer_write(w, &stream) >= 0;
    // A failed write skips the commit, and the error text is read before destroy, so nothing
    // destroy does can replace it.
    ok = ok && tantivy_hot_writer_commit(w, nullptr) == 0;
    if (!ok) std::fprintf(stderr, "write: %s\n", tantivy_last_error());
    tantivy_hot_writer_destroy(w);
    return ok;
}

// The memory a merge took against the sources it read.
void print_merge_memory(const Run& merge, const std::vector<std::string>& parts) {
    std::uint64_t total = 0, largest = 0;
    for (const auto& p : parts) {
        auto n = folder_bytes(p);
        total += n;
        largest = std::max(largest, n);
    }
    // The ratio turns the growth from MiB into bytes: 150 MiB over a largest source of 100 MB is
    // 157,286,400 / 100,000,000, or 1.57x.
    std::printf(
        "merge   memory: sources %.1f MB (largest %.1f MB), peak RSS %.0f MiB, +%.0f MiB during the merge: "
        "%.2fx the largest source (aim at most 2x)\n",
        total / 1e6, largest / 1e6, merge.rss_mb, merge.rss_growth_mb, merge.rss_growth_mb * 1048576.0 / static_cast<double>(largest));
}

}  // namespace

// With no mode, runs three stages: ingest, merge and COPY. "merge" branches off before the first
// stage, and "ingest" returns after our half of it. "keep" is read as the third argument, so a
// mode must precede it, and it matters in those two modes alone: a full run removes its folder at
// the end.
int main(int argc, char** argv) {
    std::size_t docs = 1'000'000;
    if (argc > 1) docs = std::stoul(argv[1]);
    // "ingest": only our ingest, for profiling it.
    const bool ingest_only = argc > 2 && std::strcmp(argv[2], "ingest") == 0;
    // "keep": the ingested index (or the merge's sources) stays in the temporary folder.
    const bool keep = argc > 3 && std::strcmp(argv[3], "keep") == 0;
    // "merge": only our merge of four quarters, with its memory.
    const bool merge_only = argc > 2 && std::strcmp(argv[2], "merge") == 0;
    // The process id keeps the folders of concurrent runs apart.
    auto root = fs::temp_directory_path() / ("fulltext_ingest_" + std::to_string(getpid()));
    fs::create_directories(root);
    std::printf("fulltext_ingest: %zu documents (6-14 Zipf words over 20,000, u64, timestamp, tag)\n", docs);
    auto corpus = make_corpus(docs);
    LuceneDocs ldocs;

    // Stays empty in the parent: each child fills its own copy in prepare and uses it in work.
    std::vector<ArrowArray> batches;
    auto quarter = [&](int q, bool lucene_too, std::vector<std::string>& ours_parts,
                       std::vector<std::string>& lucene_parts) {
        // The last quarter takes the remainder: 10 documents split into 0-2, 2-4, 4-6 and 6-10.
        auto first = docs / 4 * q, last = q == 3 ? docs : docs / 4 * (q + 1);
        ours_parts.push_back((root / ("ours_q" + std::to_string(q))).string());
        lucene_parts.push_back((root / ("lucene_q" + std::to_string(q))).string());
        in_child([&] { batches = make_batches(corpus, first, last, 8192); },
                 [&] { return ours_index(corpus, batches, ours_parts.back()); });
        if (!lucene_too) return;
        in_child([&] { ldocs = lucene_docs(corpus); },
                 [&] {
                     lucene_index(corpus, ldocs, lucene_parts.back(), first, last);
                     return true;
                 });
    };
    if (merge_only) {
        std::vector<std::string> parts, unused;
        for (int q = 0; q < 4; ++q) quarter(q, false, parts, unused);
        // The merge child inherits the parent's memory, so the corpus is dropped first to keep it
        // out of the child's resident size.
        corpus = Corpus{};
        malloc_trim(0);  // what the merge allocates must not reuse the corpus's freed pages unseen
        std::vector<const char*> srcs;
        for (const auto& p : parts) srcs.push_back(p.c_str());
        auto out = (root / "ours_merged").string();
        auto om = in_child([] {}, [&] { return tantivy_merge_indices(srcs.data(), 4, out.c_str(), nullptr) == 0; });
        std::printf("merge   ours %.0f ms, %.1f MB merged\n", om.ms, folder_bytes(out) / 1e6);
        print_merge_memory(om, parts);
        std::error_code ec;
        if (keep)
            std::printf("sources kept in %s\n", root.c_str());
        else
            fs::remove_all(root, ec);
        return om.ok ? 0 : 1;
    }

    // 1. Ingest, one commit.
    auto ours = in_child([&] { batches = make_batches(corpus, 0, docs, 8192); },
                         [&] { return ours_index(corpus, batches, (root / "ours").string()); });
    if (ingest_only) {
        std::printf(
            "ingest  ours   %9.0f ms %10.0f docs/s  (cpu %.0f ms)  peak RSS %6.0f MB (+%.0f MB during ingest)\n",
            ours.ms, docs / (ours.ms / 1000), ours.cpu_ms, ours.rss_mb, ours.rss_growth_mb);
        std::error_code ec;
        if (keep)
            std::printf("index kept in %s\n", (root / "ours").c_str());
        else
            fs::remove_all(root, ec);
        return ours.ok ? 0 : 1;
    }
    // The conversion to Lucene++ strings happens in prepare, so the peer is not timed for it, just
    // as our batches are built beforehand.
    auto lucene = in_child([&] { ldocs = lucene_docs(corpus); },
                           [&] {
                               lucene_index(corpus, ldocs, (root / "lucene").string(), 0, docs);
                               return true;
                           });
    // For example, 1,000,000 documents in 2,500 ms are 400,000 docs/s.
    double ours_rate = docs / (ours.ms / 1000), lucene_rate = docs / (lucene.ms / 1000);
    std::printf("ingest  ours   %9.0f ms %10.0f docs/s  peak RSS %6.0f MB (+%.0f MB during ingest, arena %llu MB)\n",
                ours.ms, ours_rate, ours.rss_mb, ours.rss_growth_mb,
                static_cast<unsigned long long>(kArena / 1'000'000));
    std::printf("ingest  lucene %9.0f ms %10.0f docs/s  peak RSS %6.0f MB\n", lucene.ms, lucene_rate, lucene.rss_mb);
    std::printf("ingest  cpu    ours %.0f ms (%.0f docs/s of cpu), lucene %.0f ms\n", ours.cpu_ms,
                docs / (ours.cpu_ms / 1000), lucene.cpu_ms);
    std::printf("ingest  ratio  %.1fx (aim 10x, and at least 300,000 rows/s)\n", ours_rate / lucene_rate);
    auto ours_size = folder_bytes(root / "ours"), lucene_size = folder_bytes(root / "lucene");
    std::printf("size    ours %.1f MB, lucene %.1f MB (positions included in both)\n", ours_size / 1e6,
                lucene_size / 1e6);

    // 2. Merge 4 quarters into one segment.
    std::vector<std::string> ours_parts, lucene_parts;
    for (int q = 0; q < 4; ++q) quarter(q, true, ours_parts, lucene_parts);
    // Holds pointers into the strings of ours_parts, which must stay unchanged until the merge is
    // done.
    std::vector<const char*> srcs;
    for (const auto& p : ours_parts) srcs.push_back(p.c_str());
    auto merged_out = (root / "ours_merged").string();
    auto om = in_child([] {}, [&] { return tantivy_merge_indices(srcs.data(), 4, merged_out.c_str(), nullptr) == 0; });
    auto lm = in_child([] {},
                       [&] {
                           lucene_merge(lucene_parts, (root / "lucene_merged").string());
                           return true;
                       });
    // Lucene's time is divided by ours, so a figure above 1 means that ours is faster.
    std::printf("merge   ours %.0f ms, lucene %.0f ms: %.1fx (aim 10x)\n", om.ms, lm.ms, lm.ms / om.ms);
    print_merge_memory(om, ours_parts);

    // 3. COPY from an engine table against the library alone (the ingest above).
    auto copy = in_child(
        [] {},
        [&] {
            // The engine is opened inside the child because fork carries over just the calling
            // thread; a database opened in the parent would arrive without its worker threads.
            duckdb::DuckDB db(nullptr);
            duckdb::Connection con(db);
            fill_docs_table(con, corpus, docs);
            // The statement needs its own clock, as the time in_child takes also covers opening
            // the database and filling the table.
            auto t0 = std::chrono::steady_clock::now();
            auto r = con.Query("COPY (SELECT * FROM docs) TO '" + (root / "copy").string() +
                               "' (FORMAT tantivy, text_fields 'body', arena_bytes " + std::to_string(kArena) + ")");
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (r->HasError()) std::fprintf(stderr, "copy: %s\n", r->GetError().c_str());
            std::printf("copy    %.0f ms against the library's %.0f ms: %.2fx (aim at most 1.5x)\n", ms, ours.ms,
                        ms / ours.ms);
            // The child leaves through _exit, which would drop the buffered line.
            std::fflush(stdout);
            return !r->HasError();
        });
    (void)copy;
    std::error_code ec;
    fs::remove_all(root, ec);
    // Missing an aim does not change the exit code, which follows the two ingest runs.
    return ours.ok && lucene.ok ? 0 : 1;
}
