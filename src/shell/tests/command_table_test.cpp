// The command table and the dispatcher: names, run modes, argument checks, and the answer
// of a command that is not in this build.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "src/shell/command_table.hpp"
#include "src/shell/dispatcher.hpp"
#include "src/shell/shell_commands.hpp"

namespace {

using nlohmann::json;

// Checks the table as a whole first, then single lookups. The size is asserted before anything
// else, so a table that lost or gained a command stops the test there.
TEST(CommandTable, HoldsTheFortySevenNamesWithTheirModes) {
    auto all = shell::all_commands();
    ASSERT_EQ(all.size(), 47u);
    std::set<std::string_view> names;
    int inline_count = 0;
    for (const auto& c : all) {
        names.insert(c.name);
        if (c.mode == shell::RunMode::inline_call) ++inline_count;
    }
    // The set drops duplicates, so 47 distinct names out of 47 entries means no name is listed
    // twice; the vector's size alone would not show that.
    EXPECT_EQ(names.size(), 47u);
    EXPECT_EQ(shell::find_command("retry_database_open")->mode, shell::RunMode::task);
    // Together with the loop below this pins the inline set exactly: four commands run inline and
    // these are the four, so a fifth one fails the count even though each named one still passes.
    EXPECT_EQ(inline_count, 4);
    for (auto n : {"get_data_dir", "set_window_theme", "open_data_folder", "request_database_reset"})
        EXPECT_EQ(shell::find_command(n)->mode, shell::RunMode::inline_call) << n;
    // Lookup is by exact name: a trailing space, another case, the empty string or a trailing
    // newline gives a null pointer, not the nearest command.
    for (auto n : {"query ", "Query", "", "plugin:process|exit", "get_data_dir\n"})
        EXPECT_EQ(shell::find_command(n), nullptr) << n;
}

TEST(CommandTable, ArgumentErrorsNameCommandAndKey) {
    // One call to the argument check. The error text is compared whole, so a changed word in a
    // message fails its row.
    struct Case {
        const char* command;
        json args;
        bool raw;
        const char* error;  // empty: accepted
    };
    // The rows sit on the borders of each rule. 4294967295 is the largest u32 and passes,
    // 4294967296 is one more and fails. A null for a required key reads as a missing key, while a
    // null inside params is accepted. The token rows give only one of topicId and hours, and the
    // accepted one shows that hours may be left out.
    const Case cases[] = {
        {"set_window_theme", json{{"dark", true}}, false, ""},
        {"set_window_theme", json::object(), false,
         "invalid args `dark` for command `set_window_theme`: command set_window_theme missing required key dark"},
        {"set_window_theme", json{{"dark", nullptr}}, false,
         "invalid args `dark` for command `set_window_theme`: command set_window_theme missing required key dark"},
        {"set_window_theme", json{{"dark", "true"}}, false,
         "invalid args `dark` for command `set_window_theme`: invalid type: string \"true\", expected a boolean"},
        {"set_window_theme", json::array({true}), false,
         "invalid args `dark` for command `set_window_theme`: invalid type: sequence, expected a map"},
        {"set_window_theme", json(nullptr), true,
         "invalid args `dark` for command `set_window_theme`: expected a JSON value, found a raw bytes payload"},
        {"streaming_mint_token", json{{"topicId", 4294967295u}}, false, ""},
        {"streaming_mint_token", json{{"topicId", 4294967296u}}, false,
         "invalid args `topicId` for command `streaming_mint_token`: invalid value: integer `4294967296`, "
         "expected u32"},
        {"streaming_mint_token", json{{"hours", -1}}, false,
         "invalid args `hours` for command `streaming_mint_token`: invalid value: integer `-1`, expected u32"},
        {"streaming_mint_token", json{{"hours", 1.5}}, false,
         "invalid args `hours` for command `streaming_mint_token`: invalid type: floating point `1.5`, expected u32"},
        {"query", json{{"sql", "select 1"}, {"params", json::array({"a", nullptr})}}, false, ""},
        {"query", json{{"sql", "select 1"}, {"params", json::array({1})}}, false,
         "invalid args `params` for command `query`: invalid type: integer `1`, expected a string or null"},
        {"query", json{{"sql", 5}}, false,
         "invalid args `sql` for command `query`: invalid type: integer `5`, expected a string"},
        {"save_view", json{{"id", "x"}}, false,
         "invalid args `config` for command `save_view`: command save_view missing required key config"},
        {"save_view", json{{"id", "x"}, {"config", json::array()}}, false, ""},
        {"ask_question", json{{"sessionId", "s"}, {"question", "q"}, {"engine", false}}, false,
         "invalid args `engine` for command `ask_question`: invalid type: boolean `false`, expected a string"},
        // Commands without arguments take whatever comes.
        {"get_status", json("x"), true, ""},
    };
    // Each row's command must be in the table, since the lookup result is dereferenced without a
    // check.
    for (const auto& c : cases) {
        auto r = shell::check_args(*shell::find_command(c.command), c.args, c.raw);
        // An empty text starts with the terminating zero, so the row expects success. In the other
        // branch a wrongly accepted row compares as "accepted", because error() may not be read
        // from a result that holds a value.
        if (*c.error)
            EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.command << " " << c.args.dump();
        else
            EXPECT_TRUE(r.has_value()) << c.command << " " << c.args.dump() << ": " << r.error();
    }
}

// Runs one call through a dispatcher and waits for its one reply.
commands::CommandResult call(shell::Dispatcher& d, const std::string& name, json args, bool* matched = nullptr) {
    // The future blocks without a time limit, so a matched command that never replies hangs the
    // test instead of failing it.
    std::promise<commands::CommandResult> p;
    auto f = p.get_future();
    // Atomic because a task replies from another thread. Only the first reply reaches the promise;
    // setting it a second time would throw.
    std::atomic<int> replies{0};
    bool m = d.handle_invoke({name, std::move(args), false, nullptr, [&](commands::CommandResult r) {
                                  if (replies++ == 0) p.set_value(std::move(r));
                              }});
    if (matched) *matched = m;
    // An unmatched name returns here, before the wait, with the dispatcher's own wording for it.
    if (!m) return std::unexpected(shell::Dispatcher::not_found(name));
    return f.get();
}

TEST(Dispatcher, UnknownNamesAreNotMatchedAndUnlandedOnesSayWhy) {
    shell::Dispatcher d({}, nullptr, 2);
    // Starts as true so that the first EXPECT_FALSE proves the call wrote it.
    bool matched = true;
    // The name is quoted unchanged: its own trailing space plus the one before "not" give the two
    // spaces.
    EXPECT_EQ(call(d, "query ", json::object(), &matched).error(), "Command query  not found");
    EXPECT_FALSE(matched);
    EXPECT_EQ(call(d, "Query", json::object(), &matched).error(), "Command Query not found");
    EXPECT_FALSE(matched);
    // Argument errors come before the lookup of the handler.
    EXPECT_EQ(call(d, "account_login", json{{"email", "a"}}).error(),
              "invalid args `password` for command `account_login`: command account_login missing required key "
              "password");
    // Every name of the table has its handler in this build.
    auto logout = call(d, "account_logout", json::object(), &matched);
    EXPECT_TRUE(matched);
    // Logging out may succeed or fail for another reason; only the text for a missing handler
    // fails the test.
    EXPECT_TRUE(logout || logout.error().message.find("not available in this build") == std::string::npos);
}

TEST(Dispatcher, InlineRunsOnTheCallerAndTasksOnThePool) {
    shell::Dispatcher d({}, nullptr, 2);
    // Needs no lock: the handler writes it before its reply, and the test reads it after the
    // future has delivered that reply.
    std::thread::id where;
    // Registered after the dispatcher was built, yet the calls below reach it, so handlers are
    // looked up at call time.
    commands::register_command("get_data_dir", [&](const json&, commands::Context&) -> commands::CommandResult {
        where = std::this_thread::get_id();
        return json("dir");
    });
    commands::register_command("get_status", [&](const json&, commands::Context&) -> commands::CommandResult {
        where = std::this_thread::get_id();
        return json{{"duckdb", "ready"}};
    });
    EXPECT_EQ(*call(d, "get_data_dir", json::object()), json("dir"));
    EXPECT_EQ(where, std::this_thread::get_id());
    EXPECT_EQ((*call(d, "get_status", json::object()))["duckdb"], "ready");
    // The variable still held this thread's id from the inline call, so this also fails if the
    // second handler never ran.
    EXPECT_NE(where, std::this_thread::get_id());
    // The real handlers again: later tests call them, and these two hold a local by reference.
    shell::register_shell_commands();
}

}  // namespace
