// A child process appends, flushes, compacts and rewrites on the segmented store and reports
// what it was told is durable; it is killed with SIGKILL at 20 random moments, and every
// reopening must hold each entry it reported.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "extensions/murre/raft/single/segmented_log_store.hpp"
#include "extensions/murre/raft/single/tests/store_test_support.hpp"

namespace murre_test {
namespace {

using duckdb::MurreDurableSegmentedLogStore;

// Runs until killed (at most a few seconds), one report line per durable change:
// "durable I P", "cut I", "start S".
[[noreturn]] void Churn(const std::string& dir, int run, int out) {
    auto fs = LocalFs();
    FILE* report = ::fdopen(out, "w");
    std::setvbuf(report, nullptr, _IOLBF, 0);
    MurreDurableSegmentedLogStore log(*fs, dir, 360);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (int op = 1; std::chrono::steady_clock::now() < until; op++) {
        const auto text = "r" + std::to_string(run) + "o" + std::to_string(op) + std::string(op % 200, 'x');
        auto e = Entry(text);
        if (op % 17 == 0 && log.next_slot() - log.start_index() > 2) {
            const auto index = log.next_slot() - 2;
            std::fprintf(report, "cut %llu\n", static_cast<unsigned long long>(index));
            log.write_at(index, e);
            std::fprintf(report, "durable %llu %s\n", static_cast<unsigned long long>(index), text.c_str());
        } else if (op % 29 == 0) {
            const auto last = log.start_index() + 3;
            log.compact(last);
            std::fprintf(report, "start %llu\n", static_cast<unsigned long long>(log.start_index()));
        } else {
            const auto index = log.append(e);
            if (op % 3 == 0) {
                log.end_of_append_batch(index, 1);
                // Everything appended so far is durable; report the newest, the rest was reported
                // as it was appended below.
            }
            std::fprintf(report, "%s %llu %s\n", op % 3 == 0 ? "durable" : "appended",
                         static_cast<unsigned long long>(index), text.c_str());
        }
    }
    ::_exit(0);
}

TEST(ProcessKill, EveryReopeningHoldsWhatTheChildReportedDurable) {
    TempDir tmp{"raft-kill"};
    const auto dir = (tmp / "log").string();
    std::mt19937 random(58);
    std::map<std::uint64_t, std::string> durable, appended;
    std::uint64_t start = 1;
    int checked = 0;
    for (int run = 0; run < 20; run++) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            Churn(dir, run, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 80));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        FILE* in = ::fdopen(pipe_fds[0], "r");
        char line[512];
        while (std::fgets(line, sizeof(line), in)) {
            std::istringstream words(line);
            std::string kind, text;
            unsigned long long index = 0;
            words >> kind >> index >> text;
            if (kind == "cut") {
                durable.erase(durable.lower_bound(index), durable.end());
                appended.erase(appended.lower_bound(index), appended.end());
            } else if (kind == "start") {
                start = index;
                durable.erase(durable.begin(), durable.lower_bound(start));
            } else if (kind == "appended") {
                appended[index] = text;
            } else if (kind == "durable") {
                // A flush makes every entry appended before it durable too.
                for (auto it = appended.begin(); it != appended.end() && it->first < index;)
                    durable.insert(*it), it = appended.erase(it);
                appended.erase(index);
                durable[index] = text;
            }
        }
        std::fclose(in);
        auto fs = LocalFs();
        testing::internal::CaptureStderr();
        std::unique_ptr<MurreDurableSegmentedLogStore> log;
        const auto error = ErrorOf([&] { log = std::make_unique<MurreDurableSegmentedLogStore>(*fs, dir, 360); });
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(error, "") << "run " << run;
        EXPECT_GE(log->start_index(), start) << "run " << run;
        start = log->start_index();
        for (auto it = durable.begin(); it != durable.end();) {
            if (it->first < start) {
                it = durable.erase(it);
                continue;
            }
            EXPECT_EQ(Text(log->entry_at(it->first)), it->second) << "run " << run << " index " << it->first;
            checked++;
            ++it;
        }
        // What survived unreported is the log from now on.
        durable.clear();
        appended.clear();
        for (auto i = log->start_index(); i < log->next_slot(); i++) durable[i] = Text(log->entry_at(i));
    }
    std::printf("process kills: 20 runs, %d reported entries checked\n", checked);
    EXPECT_GT(checked, 20);
}

}  // namespace
}  // namespace murre_test
