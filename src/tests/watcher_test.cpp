// The sync triggers on real folders, against a stand-in database worker.
#include "src/watcher.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/testing/peer.hpp"
#include "common/testing/scoped.hpp"

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/logging.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Events arrive on a watcher thread while the test waits on its own, so the list is read and
// written under the lock and handed out as a copy.
class RecordingApp : public app::AppHandle {
   public:
    void emit(std::string_view event, const json& payload) override {
        std::lock_guard lk(mu_);
        EXPECT_EQ(event, "sync-progress");
        events_.push_back(payload);
        cv_.notify_all();
    }
    // Waits until `n` events arrived (or the time is up) and returns all of them.
    std::vector<json> wait_for(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        // The predicate is tested before the first wait, so events that are already there return
        // at once, and a limit of 0 ms is a plain look at the list. The count runs from the start
        // of the test: after two events, waiting for two more means asking for 4.
        cv_.wait_for(lk, limit, [&] { return events_.size() >= n; });
        return events_;
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<json> events_;
};

// Answers sync requests with a scripted reply and counts them.
class FakeWorker {
   public:
    // With `drop` the request is counted but not answered: it dies with its reply sender, and the
    // watcher finds the reply channel closed.
    enum class Mode { records, error, drop };
    explicit FakeWorker(Mode mode = Mode::records, std::uint64_t records = 7) {
        auto [tx, rx] = qm::channel<db::DbRequest>(db::kChannelCapacity);
        tx_ = std::move(tx);
        thread_ = std::thread([this, mode, records, rx = std::move(rx)]() mutable {
            while (auto req = rx.recv()) {
                auto* sync = std::get_if<db::Sync>(&*req);
                if (!sync) continue;
                // Counted before the reply goes out, so a test that has seen the reported outcome
                // of a sync reads a count that includes it.
                ++syncs_;
                if (mode == Mode::records) sync->reply.send(records);
                if (mode == Mode::error) sync->reply.send(qm::fail("disk on fire"));
            }
        });
    }
    ~FakeWorker() {
        // Drops just the worker's own sender. The loop ends when the copies given out by sender()
        // are gone as well, so the threads that hold them must end before the worker is destroyed,
        // or the join hangs.
        tx_.reset();
        thread_.join();
    }
    db::DbSender sender() const { return tx_; }
    int syncs() const { return syncs_; }

   private:
    db::DbSender tx_;
    std::atomic<int> syncs_{0};
    std::thread thread_;
};

using TempFolder = qm::testing::TempDir;

void append(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::app) << text;
}

// A temporary folder watched by a file-watcher thread that the test stops, with a stand-in
// worker behind it.
// A short gathering window keeps the tests quick; what matters is the burst inside it.
constexpr auto kWindow = 400ms;

// Members are destroyed from the last to the first: the watcher thread ends while the folder, the
// app and the worker still exist, and its copy of the sender goes before the worker joins its own
// thread.
class WatchedFolder {
   public:
    explicit WatchedFolder(FakeWorker::Mode mode = FakeWorker::Mode::records,
                           std::function<void(const fs::path&)> prepare = {})
        : worker(mode) {
        if (prepare) prepare(dir.path());
        watcher::WatchOptions options;
        options.gather_window = kWindow;
        // Copies of a Completion share one state: the watcher completes the copy in the options
        // and the constructor sees it in started_.
        options.started = started_;
        thread_ = std::jthread([this, tx = worker.sender(), options](std::stop_token stop) {
            watcher::file_watcher_main(app, dir.path().string(), tx, stop, options);
        });
        // Without this wait a test could change files before the watch is in place.
        EXPECT_TRUE(started_.wait_for(10s));
    }

    TempFolder dir;
    std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
    FakeWorker worker;
    qm::log::Capture log{"info"};

   private:
    qm::Completion<> started_;
    std::jthread thread_;  // last: stopped and joined first
};

TEST(FileWatcher, BurstOfAppendsGivesOneSync) {
    auto prepare = [](const fs::path& d) {
        fs::create_directories(d / "projects/p");
        append(d / "projects/p/s.jsonl", "{}\n");
    };
    WatchedFolder w(FakeWorker::Mode::records, prepare);
    fs::path file = w.dir.path() / "projects/p/s.jsonl";
    // Ten appends to one file within a 400 ms window: the list names the file once and the worker
    // is asked once.
    for (int i = 0; i < 10; ++i) append(file, "{\"n\":" + std::to_string(i) + "}\n");
    w.app->wait_for(2, 5s);
    // Nothing else may follow: a change the first window missed would open a second one, whose
    // sync starts a window's length after it.
    auto events = w.app->wait_for(3, 2 * kWindow);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], json({{"stage", "sync_started"}, {"files", {file.string()}}}));
    EXPECT_EQ(events[1], json({{"stage", "sync_complete"}, {"records", 7}}));
    EXPECT_EQ(w.worker.syncs(), 1);
}

TEST(FileWatcher, FloodOfFilesKeepsABoundedListAndStillSyncsOnce) {
    TempFolder dir;
    FakeWorker worker;
    auto app = std::make_shared<RecordingApp>();
    watcher::WatchOptions options;
    options.gather_window = kWindow;
    // Twenty files change but the list stops at 3. The limit shortens the reported list and does
    // not hold back the sync.
    options.max_changed_paths = 3;
    qm::Completion<> started = options.started;
    std::jthread t([&, tx = worker.sender()](std::stop_token stop) {
        watcher::file_watcher_main(app, dir.path().string(), tx, stop, options);
    });
    ASSERT_TRUE(started.wait_for(10s));
    for (int i = 0; i < 20; ++i) append(dir.path() / ("s" + std::to_string(i) + ".jsonl"), "{}\n");
    auto events = app->wait_for(2, 5s);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["files"].size(), 3u);
    EXPECT_EQ(events[1], json({{"stage", "sync_complete"}, {"records", 7}}));
    EXPECT_EQ(worker.syncs(), 1);
}

TEST(FileWatcher, OtherFilesTriggerNothing) {
    WatchedFolder w;
    // A wrong extension, the right one in capitals, and a dot file: std::filesystem takes ".jsonl"
    // as a stem with no extension.
    for (const char* name : {"notes.md", "a.JSONL", ".jsonl"}) append(w.dir.path() / name, "x\n");
    // A change that counted would start a sync a window's length after it.
    EXPECT_TRUE(w.app->wait_for(1, 2 * kWindow).empty());
    EXPECT_EQ(w.worker.syncs(), 0);
}

TEST(FileWatcher, FolderCreatedLaterIsWatched) {
    WatchedFolder w;
    // Written at once: a new folder's files are looked for when its watch is added.
    fs::create_directories(w.dir.path() / "projects/new/deeper");
    fs::path file = w.dir.path() / "projects/new/deeper/s.jsonl";
    append(file, "{}\n");
    auto events = w.app->wait_for(2, 5s);
    // At least one, because just the first report is of interest: it must name the file although
    // its folders were not there when the watch began.
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0]["files"], json::array({file.string()}));
}

TEST(FileWatcher, ReplyOutcomes) {
    // An error answer is reported after the start, giving 2 events. A dropped reply ends in the
    // log alone, so the start remains the sole event.
    struct Case {
        FakeWorker::Mode mode;
        std::size_t events;
        const char* log;
    } cases[] = {{FakeWorker::Mode::error, 2, "Incremental sync failed"},
                 {FakeWorker::Mode::drop, 1, "Sync reply channel error"}};
    for (const auto& c : cases) {
        WatchedFolder w(c.mode);
        append(w.dir.path() / "s.jsonl", "{}\n");
        w.app->wait_for(c.events, 5s);
        EXPECT_TRUE(qm::testing::eventually([&] { return w.log.contains(c.log); }));
        // The log line is the last the watcher does for a reply.
        auto events = w.app->wait_for(c.events + 1, 0ms);
        ASSERT_EQ(events.size(), c.events);
        if (c.mode == FakeWorker::Mode::error) {
            EXPECT_EQ(events[1], json({{"stage", "sync_error"}, {"error", "disk on fire"}}));
        }
    }
}

// An agent that has never run has no folder yet: the watcher waits for it, syncs the logs it
// holds when it appears, and then watches it.
TEST(FileWatcher, AFolderMadeLaterIsSyncedAndWatched) {
    TempFolder home;
    const fs::path folder = home.path() / ".claude";
    auto app = std::make_shared<RecordingApp>();
    FakeWorker worker;
    watcher::WatchOptions options;
    options.gather_window = kWindow;
    options.appear_poll = 50ms;
    qm::Completion<> started = options.started;
    qm::log::Capture log("info");
    std::jthread thread([&, tx = worker.sender(), options](std::stop_token stop) {
        watcher::file_watcher_main(app, folder.string(), tx, stop, options);
    });
    ASSERT_TRUE(qm::testing::eventually([&] { return log.contains("waiting for the folder to appear"); }));
    EXPECT_EQ(worker.syncs(), 0);
    fs::create_directories(folder / "projects/p");
    append(folder / "projects/p/first.jsonl", "{}\n");
    // Completed only once the folder has appeared and is watched, so second.jsonl below is a
    // change the watch itself must catch.
    ASSERT_TRUE(started.wait_for(10s));
    auto events = app->wait_for(2, 5s);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["files"], json::array({(folder / "projects/p/first.jsonl").string()}));
    append(folder / "projects/p/second.jsonl", "{}\n");
    events = app->wait_for(4, 5s);
    // Two events for each of the two syncs: first.jsonl gave 0 and 1, second.jsonl 2 and 3.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[2]["files"], json::array({(folder / "projects/p/second.jsonl").string()}));
    EXPECT_EQ(worker.syncs(), 2);
}

TEST(PeriodicSync, ReportsOnlyPassesThatLoadedSomething) {
    // A pass that loaded 0 records is silent, one that loaded 5 is reported, and a failed one goes
    // to the log without an event.
    for (auto [mode, records] : {std::pair{FakeWorker::Mode::records, 0}, std::pair{FakeWorker::Mode::records, 5},
                                 std::pair{FakeWorker::Mode::error, 0}}) {
        auto app = std::make_shared<RecordingApp>();
        FakeWorker worker(mode, records);
        qm::log::Capture cap("info");
        qm::StopSource stop;
        // The interval is 1 second, so the first pass comes soon, and stopping straight after it
        // leaves little time for a second, which would add an event.
        std::thread t([&] { watcher::periodic_sync_main(app, 1, worker.sender(), stop.get_token()); });
        // The pass the worker has seen is answered and reported before the thread ends.
        EXPECT_TRUE(qm::testing::eventually([&] { return worker.syncs() >= 1; }, 60s));
        stop.request_stop();
        t.join();
        EXPECT_TRUE(cap.contains("periodic sync started"));
        auto events = app->wait_for(1, 0ms);
        if (records > 0) {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0], json({{"stage", "sync_complete"}, {"records", 5}}));
            EXPECT_TRUE(cap.contains("Periodic sync picked up missed changes"));
        } else {
            EXPECT_TRUE(events.empty());
        }
        if (mode == FakeWorker::Mode::error) {
            EXPECT_TRUE(cap.contains("Periodic sync failed"));
        }
    }
}

TEST(PeriodicSync, StopsWhenTheWorkerIsGone) {
    auto [tx, rx] = qm::channel<db::DbRequest>(1);
    rx.close();
    qm::log::Capture cap("info");
    // Called on the test's own thread without a stop token: that it returns at all shows that the
    // closed channel ends the loop.
    watcher::periodic_sync_main(nullptr, 1, tx);
    EXPECT_TRUE(cap.contains("periodic sync stopping: DB channel closed"));
}

TEST(SyncLauncher, ZeroIntervalDisablesThePeriodicSync) {
    TempFolder home;
    qm::Completion<> bootstrapped;
    bootstrapped.complete();
    FakeWorker worker;
    {
        qm::log::Capture cap("info");
        // Declared inside the scope, so the threads and their senders are gone before the worker's
        // destructor waits for its thread.
        auto threads =
            watcher::start_sync_threads(std::make_shared<RecordingApp>(), home.path().string(),
                                        (home.path() / "no-codex").string(), 0, worker.sender(), bootstrapped);
        EXPECT_TRUE(cap.contains("periodic sync disabled (auto_sync_interval = 0)"));
        for (int i = 0; i < 1000 && !cap.contains("file watcher started"); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(cap.contains("periodic sync started"));
        auto lines = cap.lines();
        // The Codex folder does not exist: its watcher waits for it.
        EXPECT_EQ(
            std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("file watcher started") != std::string::npos; }),
            1);
        EXPECT_TRUE(qm::testing::eventually([&] { return cap.contains("waiting for the folder to appear"); }));
        // One watcher for each folder, present or not, and no periodic thread.
        EXPECT_EQ(threads.size(), 2u);
    }
}

TEST(SyncLauncher, ShortIntervalsBecomeThirtySecondsAndCodexGetsAWatcher) {
    TempFolder home;
    fs::create_directories(home.path() / "codex");
    qm::Completion<> bootstrapped;
    bootstrapped.complete();
    FakeWorker worker;
    {
        qm::log::Capture cap("info");
        // The interval of 5 seconds is below the minimum and is raised to 30, as the logged
        // interval_secs shows.
        auto threads =
            watcher::start_sync_threads(std::make_shared<RecordingApp>(), (home.path() / "no-claude").string(),
                                        (home.path() / "codex").string(), 5, worker.sender(), bootstrapped);
        for (int i = 0; i < 1000 && !(cap.contains("periodic sync started") && cap.contains("waiting for the folder") &&
                                      cap.contains("file watcher started"));
             ++i)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(cap.contains("interval_secs=30"));
        EXPECT_TRUE(cap.contains("file watcher started"));              // the Codex folder
        EXPECT_TRUE(cap.contains("waiting for the folder to appear"));  // the missing Claude folder
    }
}

TEST(SyncLauncher, StopBeforeTheBootstrapStartsNothing) {
    TempFolder home;
    qm::Completion<> bootstrapped;  // never complete
    FakeWorker worker;
    qm::StopSource stop;
    stop.request_stop();
    // The stop is already requested, and this is the sole way out of the wait: the bootstrap never
    // completes. Nothing is started, so a null app is enough.
    auto threads = watcher::start_sync_threads(nullptr, home.path().string(), home.path().string(), 30, worker.sender(),
                                               bootstrapped, stop.get_token());
    EXPECT_EQ(threads.size(), 0u);
}

TEST(SyncTriggers, JsonlExtension) {
    EXPECT_TRUE(watcher::is_jsonl_path("/a/b/s.jsonl"));
    // Here the last dot is not the first character, so the stem is "." and the extension ".jsonl";
    // in the next line the only dot leads the name and starts no extension.
    EXPECT_TRUE(watcher::is_jsonl_path("/a/b/..jsonl"));
    EXPECT_FALSE(watcher::is_jsonl_path("/a/b/.jsonl"));
    EXPECT_FALSE(watcher::is_jsonl_path("/a/b/a.JSONL"));
    EXPECT_FALSE(watcher::is_jsonl_path("/a/b.jsonl/notes.md"));
}

// A program run in the background with its standard error in a file, ended by its id.
class Child {
   public:
    Child(const std::vector<std::string>& argv, const fs::path& stderr_file, const std::string& env_entry) {
        std::vector<char*> args;
        // posix_spawn wants char* but does not change the strings. The pointers stay valid because
        // argv outlives the call.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // The extra entry goes in front of the inherited ones, so a lookup from the front finds it
        // first when the name is already set.
        std::vector<std::string> env_text{env_entry};
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        std::vector<char*> env;
        // Pointers are taken after the last entry is added; a growing vector would move the
        // strings.
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // posix_spawn returns an error number instead of setting errno, and it takes the program
        // as a path without searching PATH.
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() {
        // kill with 0 or a negative id would signal a whole group of processes, so a failed start
        // must not get there.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Tells that the start succeeded; it does not look whether the process still lives.
    bool running() const { return pid_ > 0; }

   private:
    pid_t pid_ = -1;
};

TEST(SyncTriggers, HarnessWatchShowsTheEvents) {
    TempFolder dir;
    // Beside the watched folder rather than in it, so the harness's own log is no change it could
    // see.
    fs::path log = dir.path() / "watch.log";
    fs::path claude = dir.path() / "claude";
    fs::create_directories(claude / "projects/p");
    // It runs until it is ended: a pass on a slow machine takes what it takes.
    Child harness({std::string(QM_BUILD_DIR) + "/qm-harness", "watch", claude.string()}, log,
                  "QUILLMARSH_LOG=quillmarsh_desktop::watcher=info");
    ASSERT_TRUE(harness.running());
    auto read_log = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto logged = [&](const char* text) { return read_log().find(text) != std::string::npos; };
    ASSERT_TRUE(qm::testing::eventually([&] { return logged("file watcher started"); }, 120s)) << read_log();
    fs::path file = claude / "projects/p/s.jsonl";
    // Ten lines with their own uuids, 50 ms apart, take about half a second. They give the 10
    // records expected below, and the single sync_started needs them all in one gathering window.
    for (int i = 0; i < 10; ++i) {
        append(file, R"({"type":"user","uuid":"u)" + std::to_string(i) +
                         R"(","timestamp":"2025-06-01T10:00:00Z","message":{"role":"user","content":"hi"}})"
                         "\n");
        std::this_thread::sleep_for(50ms);
    }
    append(claude / "notes.md", "x\n");
    EXPECT_TRUE(qm::testing::eventually([&] { return logged("sync_complete"); }, 300s));
    std::string out = read_log();
    EXPECT_NE(out.find("EVENT sync-progress {\"files\":[\"" + file.string() + "\"],\"stage\":\"sync_started\"}"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(R"(EVENT sync-progress {"records":10,"stage":"sync_complete"})"), std::string::npos) << out;
    EXPECT_EQ(out.find("sync_started"), out.rfind("sync_started")) << out;
}

}  // namespace
