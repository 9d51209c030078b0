/*
 * Checks how an index path or glob pattern becomes a list of index paths, and how per-location and
 * per-index work is spread over threads. The resolve tests build a small folder tree with symlinks
 * on disk and compare exact results or error texts, and one of them installs a refusing file
 * access first to show that matches and cache opens both go through it. The threading tests then
 * cover result order, which fault is reported, the file access seen by workers, and completion
 * when the pool has no thread to give.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "common/testing/scoped.hpp"
#include "tantivy-client/src/glob.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"
#include "tantivy-client/src/multi_index/resolve.hpp"
#include "tantivy-client/src/work_pool.hpp"
#include "tantivy-client/tests/support.hpp"

using namespace tantivy_client;
using namespace tantivy_client::multi_index;
using namespace tc_test;
using qm::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// POSIX access that refuses whatever lies below one folder.
class Refusing final : public FileAccess {
   public:
    explicit Refusing(std::string fenced) : fenced_(std::move(fenced)) {}
    // Tests both the path as spelled and its canonical target, so a symlink outside the fence that
    // leads into it is refused too. A path that cannot be canonicalized is judged by its spelling
    // alone. Every other override calls this first, so no file operation reaches the disk for a
    // refused path.
    IoResult<void> check(const std::string& p) const override {
        auto real = posix_file_access()->canonicalize(p);
        if (p.starts_with(fenced_) || (real && real->starts_with(fenced_)))
            return io_fail(IoErrorKind::PermissionDenied, "refused: " + p);
        return {};
    }
    IoResult<std::unique_ptr<RandomAccessFile>> open_read(const std::string& p) const override {
        if (auto c = check(p); !c) return std::unexpected(c.error());
        return posix_file_access()->open_read(p);
    }
    IoResult<FileStatus> status(const std::string& p) const override {
        if (auto c = check(p); !c) return std::unexpected(c.error());
        return posix_file_access()->status(p);
    }
    IoResult<std::vector<DirEntry>> list_dir(const std::string& p) const override {
        if (auto c = check(p); !c) return std::unexpected(c.error());
        return posix_file_access()->list_dir(p);
    }
    IoResult<std::string> canonicalize(const std::string& p) const override {
        if (auto c = check(p); !c) return std::unexpected(c.error());
        return posix_file_access()->canonicalize(p);
    }

   private:
    std::string fenced_;
};

// Five folders hold a meta.json, and two links sit under b: `loop` leads back to the root, so a
// walk that follows links could go round forever, and `out` leads to fenced/idx, which gives one
// index two paths. `tmp` must stay declared before `root`, because `root` is initialized from it.
struct Tree {
    TempDir tmp{"resolve"};
    std::string root = tmp.path().string();
    Tree() {
        for (const char* d : {"a/x", "a-x", "b", ".hidden", "fenced/idx"}) fs::create_directories(tmp / d);
        write_file(tmp / "file.txt", bytes("x"));
        for (const char* d : {"a/x", "a-x", "b", ".hidden", "fenced/idx"})
            write_file(tmp / d / "meta.json", bytes("{}"));
        fs::create_directory_symlink(tmp.path(), tmp / "b" / "loop");
        fs::create_directory_symlink(tmp / "fenced" / "idx", tmp / "b" / "out");
    }
    // Cuts the root and the one separator after it, so each path must start with `root` and be
    // longer than it; with root "/t/r", "/t/r/a/x" becomes "a/x".
    std::vector<std::string> rel(const std::vector<std::string>& v) const {
        std::vector<std::string> out;
        for (const auto& s : v) out.push_back(s.substr(root.size() + 1));
        return out;
    }
};

// Folds success and failure into one string, so a lookup that wrongly succeeds shows up as "ok" in
// the failed comparison.
std::string err(const fts::LibResult<std::vector<std::string>>& r) {
    return r ? "ok" : r.error().to_string();
}

}  // namespace

// Wildcards here work on one path component: matching is case-sensitive, `?` takes a whole UTF-8
// character rather than a byte, and `*` also matches a leading dot.
TEST(Glob, ComponentMatching) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"*", ".hidden", true},          {"a?c", "abc", true},    {"a?c", "ac", false}, {"[a-c]x", "bx", true},
        {"[!a-c]x", "bx", false},        {"[!a-c]x", "dx", true}, {"[]]", "]", true},   {"*.bundle", "x.bundle", true},
        {"*.bundle", "x.BUNDLE", false}, {"é?", "éa", true},      {"?", "é", true},     {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
    };
    for (const auto& [p, n, want] : cases) EXPECT_EQ(glob::match_component(p, n), want) << p << " " << n;
    // Ordering goes component by component. As plain bytes '-' sorts before '/', which would put
    // "t/a-x" first; by component "a" is a prefix of "a-x", so "t/a/x" comes first.
    EXPECT_TRUE(glob::path_less("t/a/x", "t/a-x"));
    EXPECT_FALSE(glob::path_less("t/a-x", "t/a/x"));
    EXPECT_TRUE(glob::path_less("t/a", "t/a/x"));
    // Neither side is less than the other, so doubled slashes and "." components do not affect the
    // order.
    EXPECT_FALSE(glob::path_less("t//./a", "t/a"));
    EXPECT_FALSE(glob::path_less("t/a", "t//./a"));
}

TEST(Resolve, Table) {
    Tree t;
    const std::string r = t.root;
    struct Case {
        std::string pattern;
        std::vector<std::string> want;  // relative to the tree, or the error text
        bool error = false;
        bool relative = false;  // `want` relative to the tree
    };
    // The first rows come back exactly as given: s3 URLs and names ending in .bundle are not
    // looked up, even with a wildcard in them. Error positions count from the start of the whole
    // pattern: in root + "/a**" the slash is at r.size() and the first star at r.size() + 2. Where
    // two matches are the same index, the path that sorts first is kept, which is why
    // b/out/meta.json appears and fenced/idx/meta.json does not.
    const Case cases[] = {
        {"s3://lake/nothing", {"s3://lake/nothing"}},
        {"s3://", {"s3://"}},
        {".bundle", {".bundle"}},
        {r + "/*/none.bundle", {r + "/*/none.bundle"}},
        {r + "/file.txt", {r + "/file.txt"}},
        {r + "/a", {r + "/a"}},
        {r + "/missing", {"An invalid argument was passed: 'index path does not exist: '" + r + "/missing''"}, true},
        {"", {"An invalid argument was passed: 'index path does not exist: '''"}, true},
        {r + "/**/*x", {"a/x", "a-x", "fenced/idx"}, false, true},
        {r + "/*", {".hidden", "a", "a-x", "b", "fenced", "file.txt"}, false, true},
        {r + "/*/", {".hidden", "a", "a-x", "b", "fenced"}, false, true},
        {r + "/[!ab.]*", {"fenced", "file.txt"}, false, true},
        {r + "/**/meta.json",
         // b/out links to fenced/idx: one index, counted once
         {".hidden/meta.json", "a/x/meta.json", "a-x/meta.json", "b/meta.json", "b/out/meta.json"},
         false,
         true},
        {r + "/[ab]/../b", {"a/../b"}, false, true},  // one index under two spellings
        {r + "/nothing*", {"An invalid argument was passed: 'no indexes found matching '" + r + "/nothing*''"}, true},
        {r + "/[",
         {"An invalid argument was passed: 'invalid glob pattern: Pattern syntax error near position " +
          std::to_string(r.size() + 1) + ": invalid range pattern'"},
         true},
        {r + "/a**",
         {"An invalid argument was passed: 'invalid glob pattern: Pattern syntax error near position " +
          std::to_string(r.size() + 2) + ": recursive wildcards must form a single path component'"},
         true},
    };
    for (const auto& c : cases) {
        auto got = resolve_index_paths(c.pattern);
        if (c.error) {
            EXPECT_EQ(err(got), c.want[0]) << c.pattern;
            continue;
        }
        // Has to stop the test rather than just record a failure, because the next line
        // dereferences the result.
        ASSERT_TRUE(got) << c.pattern << ": " << err(got);
        EXPECT_EQ(c.relative ? t.rel(*got) : *got, c.want) << c.pattern;
    }
}

// Every match goes through the caller's file access, links leading out included.
TEST(Resolve, FileAccessRefusals) {
    Tree t;
    // Replaces the current file access until the end of the test, so the tree must be built before
    // it.
    ScopedFileAccess scope(std::make_shared<Refusing>(t.root + "/fenced"));
    // The pattern matches loop, meta.json and out. Only `out` resolves into the fence, and that
    // one refusal fails the whole call instead of dropping the match.
    auto r = resolve_index_paths(t.root + "/b/*");
    EXPECT_EQ(err(r), "An invalid argument was passed: 'refused: " + t.root + "/b/out'");
    EXPECT_EQ(err(resolve_index_paths(t.root + "/fenced/idx")),
              "An invalid argument was passed: 'refused: " + t.root + "/fenced/idx'");
    // Folders that cannot be listed are skipped.
    auto skipped = resolve_index_paths(t.root + "/*/idx");
    // Only the fenced folder has an idx entry, and it could not be listed, so the outcome is "no
    // indexes found" and not a refusal.
    EXPECT_EQ(err(skipped), "An invalid argument was passed: 'no indexes found matching '" + t.root + "/*/idx''");
    IndexCache cache;
    auto opened = cache.open(t.root + "/b/out", nullptr);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message.find("cannot canonicalize path " + t.root + "/b/out: refused"), std::string::npos);
    // The same cache still opens an index outside the fence after the failed open.
    EXPECT_TRUE(cache.open(t.root + "/a/x", nullptr));
}

TEST(RunPerLocation, OrderThreadsAndFaults) {
    const auto caller = std::this_thread::get_id();
    std::function<fts::LibResult<std::string>(const std::string&)> on_caller =
        [&](const std::string& l) -> fts::LibResult<std::string> {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        return l;
    };
    // A single location is handled on the calling thread; the callback itself compares the thread
    // ids.
    EXPECT_EQ(*run_per_location<std::string>({"only"}, on_caller), std::vector<std::string>{"only"});

    std::atomic<int> running{0}, peak{0};
    std::function<fts::LibResult<std::string>(const std::string&)> slow =
        [&](const std::string& l) -> fts::LibResult<std::string> {
        int now = ++running;
        int p = peak.load();
        // Raises the peak without losing a concurrent update: a failed exchange reloads `p`, and
        // the loop ends once the stored peak is at least `now`.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        // Holds each call open long enough for the others to overlap it; without the pause the
        // calls could finish one by one and the peak would stay at 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --running;
        return l + "!";
    };
    EXPECT_EQ(*run_per_location<std::string>({"a", "b", "c", "d"}, slow),
              (std::vector<std::string>{"a!", "b!", "c!", "d!"}));
    EXPECT_GT(peak.load(), 1);
    // More locations than pool threads: every one runs once, and results keep location order.
    std::vector<std::string> many;
    for (int i = 0; i < 100; ++i) many.push_back(std::to_string(i));
    std::atomic<int> calls{0};
    std::function<fts::LibResult<std::string>(const std::string&)> counted =
        [&](const std::string& l) -> fts::LibResult<std::string> {
        ++calls;
        return l;
    };
    EXPECT_EQ(*run_per_location<std::string>(many, counted), many);
    EXPECT_EQ(calls.load(), 100);

    std::function<fts::LibResult<std::string>(const std::string&)> mixed =
        [](const std::string& l) -> fts::LibResult<std::string> {
        if (l == "fails") return fts::invalid_argument("cannot open " + l);
        if (l == "throws") throw std::runtime_error("boom");
        if (l == "throws-other") throw 7;
        return l;
    };
    // The reported error is that of the earliest failing location in the list, not of the one that
    // fails first in time. Swapping the order below therefore changes the message from the
    // returned error to the exception.
    EXPECT_EQ(run_per_location<std::string>({"ok", "fails", "throws"}, mixed).error().to_string(),
              "An invalid argument was passed: 'cannot open fails'");
    EXPECT_EQ(run_per_location<std::string>({"throws", "fails"}, mixed).error().to_string(),
              "Internal error: 'panic while opening tantivy bundle in parallel: boom'");
    // A thrown value that is not a std::exception has no text to pass on, so a fixed phrase stands
    // in for it.
    EXPECT_EQ(run_per_location<std::string>({"throws-other", "ok"}, mixed).error().to_string(),
              "Internal error: 'panic while opening tantivy bundle in parallel: unknown panic'");

    // Workers see the caller's file access.
    auto mine = std::make_shared<Refusing>("/nowhere");
    // The fence path plays no part here, as the callback only compares the pointer it sees with
    // this one.
    ScopedFileAccess scope(mine);
    std::function<fts::LibResult<bool>(const std::string&)> same = [&](const std::string&) -> fts::LibResult<bool> {
        return current_file_access().get() == mine.get();
    };
    auto seen = run_per_location<bool>({"1", "2", "3"}, same);
    EXPECT_EQ(*seen, (std::vector<bool>{true, true, true}));
}

// The caller never waits for a pool thread to start: with every pool thread held, and with runs
// nested inside runs on a pool smaller than the nesting, every index still runs exactly once.
TEST(ForEachIndex, FinishesWithoutFreePoolThreads) {
    WorkPool pool(2);
    std::atomic<bool> release{false};
    std::atomic<int> held{0};
    for (int i = 0; i < 2; ++i)
        pool.submit([&] {
            ++held;
            while (!release) std::this_thread::yield();
        });
    while (held < 2) std::this_thread::yield();
    // Each index writes its own element, so plain ints do without atomics, and comparing with 1
    // catches both skipped and repeated indexes.
    std::vector<int> ran(50, 0);
    for_each_index(
        ran.size(), 4, [&](std::size_t i) { ++ran[i]; }, pool);
    // Checked while both pool threads are still spinning, so the calling thread must have done all
    // 50 itself.
    EXPECT_EQ(ran, std::vector<int>(50, 1));
    // Must follow the check above; it frees the two pool threads for the nested runs.
    release = true;

    std::atomic<int> inner{0};
    // Three levels of runs share the two-thread pool. If an outer run waited for a free thread,
    // the inner ones could block each other for good; 8 * 8 * 4 = 256 calls show that all of them
    // finished.
    for_each_index(
        8, 8,
        [&](std::size_t) {
            for_each_index(
                8, 8,
                [&](std::size_t) {
                    for_each_index(
                        4, 4, [&](std::size_t) { ++inner; }, pool);
                },
                pool);
        },
        pool);
    EXPECT_EQ(inner.load(), 8 * 8 * 4);
}
