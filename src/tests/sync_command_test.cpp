// The `sync_data` command: a real pass through the worker, reported as progress events.
#include "src/commands/sync.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/testing/shell.hpp"
#include "src/tests/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The list has no lock: the tests look at it only after sync_data has returned.
class CollectingApp : public app::AppHandle {
   public:
    void emit(std::string_view event, const json& payload) override {
        EXPECT_EQ(event, "sync-progress");
        events.push_back(payload);
    }
    std::vector<json> events;
};

// One scripted answer to the one sync request.
db::DbSender answering(std::optional<qm::Result<std::uint64_t>> reply, std::thread& t) {
    auto [tx, rx] = qm::channel<db::DbRequest>(4);
    t = std::thread([reply, rx = std::move(rx)]() mutable {
        // recv gives nothing once the last sender is gone, and that ends the thread. A test must
        // therefore destroy the returned sender before it joins `t`, or the join never returns.
        while (auto req = rx.recv()) {
            // Without a scripted reply the request is destroyed at the end of this pass together
            // with its reply sender, so the caller sees a closed channel instead of waiting for
            // ever.
            if (auto* s = std::get_if<db::Sync>(&*req); s && reply) s->reply.send(*reply);
        }
    });
    return std::move(tx);
}

TEST(SyncData, ReportsTheRecordsOfThePass) {
    CollectingApp app;
    std::thread t;
    {
        db::DbSender tx = answering(qm::Result<std::uint64_t>(12), t);
        auto r = commands::sync::sync_data(tx, &app);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, json({{"ok", true}, {"records", 12}}));
    }
    t.join();
    ASSERT_EQ(app.events.size(), 2u);
    EXPECT_EQ(app.events[0], json({{"stage", "starting"}}));
    EXPECT_EQ(app.events[1], json({{"stage", "complete"}, {"records", 12}}));
}

TEST(SyncData, FailuresAreNotReportedAsSuccess) {
    // Three ways to fail: the worker answers with an error, takes the request but never answers,
    // or is gone before the request is sent. Each has its own text, and the event must carry the
    // same text as the returned error.
    struct Case {
        std::optional<qm::Result<std::uint64_t>> reply;
        bool closed;
        std::string error;
    } cases[] = {
        {qm::Result<std::uint64_t>(qm::fail("Failed to ensure ingestion tables: boom")), false,
         "Failed to ensure ingestion tables: boom"},
        {std::nullopt, false, "DB channel recv error: channel closed"},
        {std::nullopt, true, "DB channel send error: channel closed"},
    };
    for (const auto& c : cases) {
        CollectingApp app;
        std::thread t;
        commands::CommandResult r;
        {
            db::DbSender tx;
            if (c.closed) {
                auto [closed_tx, rx] = qm::channel<db::DbRequest>(1);
                // With its receiver closed, the channel refuses the send itself, which an
                // answering thread could not show.
                rx.close();
                tx = closed_tx;
                // An empty thread, so that the join below is valid in this case too.
                t = std::thread([] {});
            } else {
                tx = answering(c.reply, t);
            }
            r = commands::sync::sync_data(tx, &app);
        }
        t.join();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.error);
        ASSERT_EQ(app.events.size(), 2u);
        EXPECT_EQ(app.events[1], json({{"stage", "sync_error"}, {"error", c.error}}));
    }
}

TEST(SyncData, HarnessInvokeRunsARealPass) {
    qm_test::DesktopSandbox box;
    fs::copy(fs::path(QM_SOURCE_DIR) / "src/ingest/tests/fixtures/claude", box.home() / ".claude",
             fs::copy_options::recursive);
    fs::path err = box.root() / "stderr.txt";
    // The settings apply to this one command. Standard error goes to a file, so that standard
    // output holds just the JSON answer parsed below.
    std::string cmd = "HOME=" + box.home().string() + " QUILLMARSH_DATA_DIR=" + box.data().string() +
                      " QUILLMARSH_LOG=quillmarsh_desktop::ingest=info " + std::string(QM_BUILD_DIR) +
                      "/qm-harness invoke sync_data 2>" + err.string();
    auto run = qm::testing::run_shell(cmd);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(json::parse(run.out), json({{"ok", true}, {"records", 0}}));  // the bootstrap loaded it all
    std::ifstream in(err);
    std::string log(std::istreambuf_iterator<char>(in), {});
    std::size_t passes = 0;
    for (auto pos = log.find("Sync complete"); pos != std::string::npos; pos = log.find("Sync complete", pos + 1))
        ++passes;
    EXPECT_EQ(passes, 2u) << log;  // the bootstrap's and the command's
    EXPECT_NE(log.find(R"(EVENT sync-progress {"stage":"starting"})"), std::string::npos) << log;
    // nlohmann::json keeps object keys sorted, so "records" is printed before "stage" whatever the
    // order they were set in.
    EXPECT_NE(log.find(R"(EVENT sync-progress {"records":0,"stage":"complete"})"), std::string::npos) << log;
}

}  // namespace
