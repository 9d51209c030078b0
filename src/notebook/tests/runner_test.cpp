/*
 * Runs the Claude and Codex runners against fake programs and checks what a run leaves behind: the
 * events sent, the message stored, the arguments passed and the processes still alive. A test
 * writes the fake's settings first, then starts a run, which blocks until it ends; tests that
 * cancel or overlap runs therefore start one on a second thread and wait for an event before they
 * act. A failed run is expected to end with chat-error and then a done status that carries no
 * message.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "common/line_reader.hpp"
#include "common/testing/peer.hpp"
#include "src/notebook/active_questions.hpp"
#include "src/notebook/ask.hpp"
#include "src/notebook/runners.hpp"
#include "src/notebook/tests/fake_cli.hpp"

namespace ss = session_store;
using namespace notebook_test;
using namespace std::chrono_literals;

namespace {

// The order of the members matters: sid is made by writing a session into the sandbox's data
// folder, so fakes must be built before it.
struct Runner : ::testing::Test {
    FakeClis fakes;
    Events events;
    std::string sid = fakes.new_session();
    db::DbSender no_db;                              // these replies carry no actions
    agent_runner::CodexSchemaSupport codex_support;  // the probe of this test's fake alone

    // Passes the fixture's own schema support by address, so runs within a test share one probe of
    // the CLI and other tests don't see its answer.
    agent_runner::CodexOptions codex(std::chrono::milliseconds limit = agent_runner::kCodexTimeLimit) {
        return {limit, &codex_support};
    }

    agent_runner::RunInput input(std::string question = "How much?") {
        return {&events, sid, std::move(question), "SYSTEM PROMPT"};
    }
    std::optional<ss::NotebookSession> session() { return ss::load_session(fakes.data(), sid); }
    // Further settings go in more, which starts on a line of its own; end each of them with a line
    // feed.
    std::string stream_env(const std::string& fixture_name, const std::string& more = "") {
        return "FAKE_STREAM=" + fixture(fixture_name).string() + "\n" + more;
    }
};

// The arguments expected for a prompt that fits the command line: eight, or ten when a
// conversation is resumed. The -- before the question keeps one such as "-h" from being read as an
// option.
std::vector<std::string> claude_args(std::string question, std::optional<std::string> resume = std::nullopt) {
    std::vector<std::string> a{"-p",        "--output-format",        "stream-json",
                               "--verbose", "--append-system-prompt", "SYSTEM PROMPT"};
    if (resume) a.insert(a.end(), {"--resume", *resume});
    a.insert(a.end(), {"--", std::move(question)});
    return a;
}

// Joins a message's blocks for a short comparison: the content of a text block, else the block's
// type, as in "Spend is flat.|widget|".
std::string block_texts(const Json& message) {
    std::string out;
    for (const auto& b : message["blocks"]) out += b.value("content", b.value("type", "")) + "|";
    return out;
}

TEST_F(Runner, ClaudeExampleStream) {
    fakes.set_env(stream_env("claude_example.jsonl"));
    agent_runner::run_claude(input("-h"), std::nullopt, no_db);
    EXPECT_EQ(events.names(), "status-changed:thinking reply-block reply-block status-changed:done");
    auto ev = events.list();
    // The streamed texts are sent while the CLI runs, but the final message is built from its
    // result, which is why the two differ here.
    EXPECT_EQ(ev[1].second["block"]["content"], "Looking at your costs.");
    EXPECT_EQ(ev[2].second["block"]["content"], "Here is the breakdown.");
    Json done = ev[3].second;
    EXPECT_EQ(done["session_id"], sid);
    EXPECT_EQ(done["message"]["engine"], "claude");
    EXPECT_EQ(done["message"]["role"], "assistant");
    EXPECT_EQ(block_texts(done["message"]), "Costs rose 12% this week.|widget|");
    EXPECT_EQ(fakes.argv("claude"), claude_args("-h"));
    // With an empty standard input the CLI can't sit waiting for someone to type.
    EXPECT_EQ(fakes.record("claude", "stdin"), "/dev/null");
    auto s = session();
    ASSERT_EQ(s->messages.size(), 1u);
    // The conversation's id comes from the stream and is stored so that the next question can
    // resume it.
    EXPECT_EQ(s->claude_session_id, "c0ffee00-1111-4222-8333-777788889999");
    // The done event and the session file have to hold the same message.
    EXPECT_EQ(Json(ss::to_json(s->messages[0])), done["message"]);
}

TEST_F(Runner, ClaudeResumesAndKeepsOptionsOutOfTheQuestion) {
    fakes.set_env(stream_env("claude_example.jsonl"));
    agent_runner::run_claude(input("--help"), "prev-id", no_db);
    EXPECT_EQ(fakes.argv("claude"), claude_args("--help", "prev-id"));
    EXPECT_EQ(fakes.argv("claude").size(), 10u);
}

// A stream that ends well but brings no result is still an answer, made of the texts already
// shown.
TEST_F(Runner, ClaudeWithoutResultUsesTheStreamedTexts) {
    fakes.set_env(stream_env("claude_streaming_only.jsonl"));
    agent_runner::run_claude(input(), std::nullopt, no_db);
    EXPECT_EQ(events.names(), "status-changed:thinking reply-block reply-block status-changed:done");
    EXPECT_EQ(block_texts(events.last("status-changed")["message"]), "first|second|");
    EXPECT_EQ(session()->claude_session_id, "s-stream");
}

TEST_F(Runner, ClaudeFailingWithoutResultStoresNothing) {
    // The same stream as in the test before, but with a failing exit: the texts were shown, yet
    // they are not stored as an answer.
    fakes.set_env(stream_env("claude_streaming_only.jsonl", "FAKE_EXIT=3\n"));
    agent_runner::run_claude(input(), std::nullopt, no_db);
    EXPECT_EQ(events.names(), "status-changed:thinking reply-block reply-block chat-error status-changed:done");
    EXPECT_EQ(events.last("chat-error")["message"], "Claude CLI exited with exit status: 3.");
    EXPECT_FALSE(events.last("status-changed").contains("message"));
    EXPECT_TRUE(session()->messages.empty());
}

// The CLI's own failure, by its result or its exit status, is an error and no answer: nothing is
// stored and its conversation is not kept to resume.
TEST_F(Runner, ClaudeFailureIsNoAnswer) {
    // An error result fails the run whatever the exit status, and a failing status does so even
    // when the result looks good; that result is then quoted in the message.
    struct Case {
        std::string fixture, exit, message;
    } cases[] = {
        {"claude_api_error.jsonl", "1", "Claude CLI failed: API Error: 401 invalid key"},
        {"claude_api_error.jsonl", "0", "Claude CLI failed: API Error: 401 invalid key"},
        {"claude_example.jsonl", "2", "Claude CLI exited with exit status: 2: Here you go:"},
    };
    for (const auto& c : cases) {
        Events seen;
        // Set anew for each case: the id has to survive the failed run, so the stream's own id
        // must not replace it.
        ASSERT_TRUE(ss::set_claude_session_id(fakes.data(), sid, "earlier"));
        fakes.set_env(stream_env(c.fixture, "FAKE_EXIT=" + c.exit + "\n"));
        agent_runner::run_claude({&seen, sid, "q", "SYSTEM PROMPT"}, "earlier", no_db);
        EXPECT_TRUE(seen.names().ends_with("chat-error status-changed:done")) << seen.names();
        std::string message = seen.last("chat-error")["message"];
        EXPECT_TRUE(message.starts_with(c.message)) << message;
        EXPECT_FALSE(seen.last("status-changed").contains("message"));
        EXPECT_TRUE(session()->messages.empty());
        EXPECT_EQ(session()->claude_session_id, "earlier");
    }
}

// A reply with nowhere to go is an error: the session's file gone, or holding no session (it is
// then kept aside, not written over).
TEST_F(Runner, AReplyThatCannotBeStoredIsAChatError) {
    const fs::path file = ss::session_path(fakes.data(), sid);
    const std::string whole = *qm::io::read_regular_file(file);
    // A damaged file is moved aside by the failed store, so each round makes its own state again.
    // In the missing-file rounds it may be gone already, and fs::remove then just returns false.
    for (bool truncated : {true, false}) {
        for (const char* engine : {"claude", "codex"}) {
            Events seen;
            if (truncated)
                std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, 20);
            else
                fs::remove(file);
            // Comparing with a std::string compares the text; two char pointers would compare
            // addresses.
            if (engine == std::string("claude")) {
                fakes.set_env(stream_env("claude_example.jsonl"));
                agent_runner::run_claude({&seen, sid, "q", "SYSTEM PROMPT"}, std::nullopt, no_db);
            } else {
                fakes.set_env("FAKE_STREAM=" + fixture("codex_reply.txt").string() + "\n");
                agent_runner::run_codex({&seen, sid, "q", "SYSTEM PROMPT"}, codex());
            }
            EXPECT_TRUE(seen.names().ends_with("chat-error status-changed:done")) << engine << ": " << seen.names();
            std::string message = seen.last("chat-error")["message"];
            EXPECT_TRUE(message.starts_with("Failed to store reply: Session " + sid)) << message;
            EXPECT_FALSE(seen.last("status-changed").contains("message"));
            // The failed store must not leave a new session file in place of the old one.
            EXPECT_FALSE(fs::exists(file));
            if (truncated) {
                auto at = message.find("kept as ");
                ASSERT_NE(at, std::string::npos) << message;
                // The kept file's name is the rest of the message after "kept as ", which is 8
                // characters long. Its content has to be the damaged text, byte for byte.
                EXPECT_EQ(*qm::io::read_regular_file(ss::sessions_dir(fakes.data()) / message.substr(at + 8)),
                          whole.substr(0, 20));
            } else {
                EXPECT_TRUE(message.ends_with(" not found")) << message;
            }
        }
    }
}

TEST_F(Runner, ClaudeCancelledMidStreamKillsTheGroup) {
    // The fake plays its stream and then sleeps for 60 seconds, so a run that ends within the 10
    // seconds allowed below was stopped and did not finish by itself.
    fakes.set_env(stream_env("claude_streaming_only.jsonl", "FAKE_SLEEP=60\nFAKE_LEAVE_CHILD=1\n"));
    auto run = std::async(std::launch::async, [&] { agent_runner::run_claude(input(), std::nullopt, no_db); });
    // Both blocks of the stream are in; the CLI sleeps with its child beside it.
    ASSERT_TRUE(events.wait_for("reply-block", 20s, 2));
    EXPECT_TRUE(agent_runner::cancel_active_question(sid));
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    // A run that has ended is no longer registered, so there is nothing left to cancel.
    EXPECT_FALSE(agent_runner::cancel_active_question(sid));
    EXPECT_FALSE(fakes.group_alive("claude"));
    // Cancelling is not a failure for Claude: the texts streamed so far are stored as the answer.
    EXPECT_EQ(block_texts(events.last("status-changed")["message"]), "first|second|");
    EXPECT_EQ(session()->messages.size(), 1u);
}

TEST_F(Runner, AtExitEveryQuestionIsStopped) {
    fakes.set_env("FAKE_SLEEP=60\n");
    auto run = std::async(std::launch::async, [&] { agent_runner::run_codex(input(), codex()); });
    ASSERT_TRUE(events.wait_for("status-changed"));
    // The question is registered before its CLI starts, which writes its group down first.
    ASSERT_TRUE(qm::testing::eventually([&] { return !fakes.record("codex", "pgid").empty(); }, 20s));
    // Stops runs without naming a session; the group must be gone as well as the run.
    agent_runner::cancel_all_questions();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(fakes.group_alive("codex"));
}

TEST_F(Runner, ASecondQuestionStopsTheFirst) {
    fakes.set_env(stream_env("claude_streaming_only.jsonl", "FAKE_SLEEP=60\n"));
    auto first = std::async(std::launch::async, [&] { agent_runner::run_claude(input(), std::nullopt, no_db); });
    // The settings are one file for both runs, so they change just after the first fake has begun
    // to play its stream.
    ASSERT_TRUE(events.wait_for("reply-block"));
    fakes.set_env(stream_env("claude_example.jsonl"));
    agent_runner::run_claude(input("second"), std::nullopt, no_db);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    // The stopped question keeps its streamed texts as an answer, so both runs leave a message.
    EXPECT_EQ(session()->messages.size(), 2u);
}

TEST_F(Runner, ClaudeSurvivesANoisyCli) {
    // 1 MiB on standard error, a line that is not UTF-8, and a child left holding stdout.
    fakes.set_env(
        stream_env("claude_example.jsonl", "FAKE_FLOOD_STDERR=1048576\nFAKE_BAD_LINE=1\nFAKE_LEAVE_CHILD=1\n"));
    auto start = std::chrono::steady_clock::now();
    agent_runner::run_claude(input(), std::nullopt, no_db);
    // Standard error has to be drained while the CLI runs, or a full pipe would block it. The
    // child keeps stdout open, so waiting for the end of the output could last as long as the
    // child does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(events.names(), "status-changed:thinking reply-block reply-block status-changed:done");
    EXPECT_EQ(block_texts(events.last("status-changed")["message"]), "Costs rose 12% this week.|widget|");
}

TEST_F(Runner, ClaudeSpawnFailures) {
    const std::string claude = (fakes.bin() / "claude").string();
    // The length is given with the literal because a plain C string would end at the NUL. The
    // program's arguments are C strings too, so such a question would reach the CLI cut to "a";
    // the runner refuses it instead.
    struct Case {
        std::string question, prompt, starts, ends;
    } cases[] = {
        {std::string("a\0b", 3), "p", "Failed to spawn Claude CLI: argument contains NUL", ". Looked for: " + claude},
    };
    for (auto& c : cases) {
        Events ev;
        agent_runner::run_claude({&ev, sid, c.question, c.prompt}, std::nullopt, no_db);
        EXPECT_EQ(ev.names(), "status-changed:thinking chat-error status-changed:done");
        std::string msg = ev.last("chat-error")["message"];
        EXPECT_TRUE(msg.starts_with(c.starts) && msg.ends_with(c.ends)) << msg;
    }
    // With no file to find, the message names the bare command instead of a full path.
    fakes.remove("claude");
    agent_runner::run_claude(input(), std::nullopt, no_db);
    std::string msg = events.last("chat-error")["message"];
    EXPECT_TRUE(msg.starts_with("Failed to spawn Claude CLI: ") && msg.ends_with(". Looked for: claude")) << msg;
    EXPECT_TRUE(session()->messages.empty());
}

// A hung CLI, a flood of output and a kill of the caller each end the CLI's whole group.
TEST_F(Runner, ClaudeIsBounded) {
    // The first case writes nothing and sleeps past the time limit; the second writes 1 MiB more
    // than the output limit and must be stopped for that, not for the time.
    struct Case {
        std::string env, message;
    } cases[] = {
        {"FAKE_SLEEP=60\nFAKE_LEAVE_CHILD=1\n", "Claude analysis timed out after 300s."},
        {"FAKE_FLOOD_STDOUT=" + std::to_string(agent_runner::kClaudeOutputLimit + (1 << 20)) +
             "\nFAKE_SLEEP=60\nFAKE_LEAVE_CHILD=1\n",
         "Claude CLI wrote more than 16 MiB; stopped."},
    };
    for (auto& c : cases) {
        Events ev;
        fakes.set_env(c.env);
        auto start = std::chrono::steady_clock::now();
        // A limit of 2 seconds keeps the test short. The expected message still says 300s, as its
        // wording does not follow the limit passed in.
        agent_runner::run_claude({&ev, sid, "q", "p"}, std::nullopt, no_db, {2000ms});
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        EXPECT_EQ(ev.names(), "status-changed:thinking chat-error status-changed:done") << c.message;
        EXPECT_EQ(ev.last("chat-error")["message"], c.message);
        EXPECT_FALSE(fakes.group_alive("claude")) << c.message;
    }
    EXPECT_TRUE(session()->messages.empty());
}

// A prompt past the argument limit reaches the CLI whole, on its standard input.
TEST_F(Runner, ClaudeTakesALargePromptOnStandardInput) {
    fakes.set_env(stream_env("claude_example.jsonl", "FAKE_SAVE_STDIN=1\n"));
    // 180 * 1024 is 184320 bytes, enough to make the runner leave the command line for standard
    // input.
    const std::string view(180 * 1024, 'v');
    agent_runner::run_claude({&events, sid, "How much?", view}, "prev-id", no_db);
    EXPECT_EQ(events.names(), "status-changed:thinking reply-block reply-block status-changed:done");
    // Neither the system prompt nor the question is among the arguments now, and the -- is gone
    // with them; resuming still works by argument.
    EXPECT_EQ(fakes.argv("claude"),
              (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose", "--resume", "prev-id"}));
    EXPECT_EQ(fakes.record("claude", "stdin_text"), view + "\n\nHow much?");
    EXPECT_EQ(session()->messages.size(), 1u);

    Events refused;
    // The prompt alone fills the limit, so the blank line and the question, three more bytes, push
    // the input over it.
    agent_runner::run_claude({&refused, sid, "q", std::string(agent_runner::kClaudeStdinPromptLimit, 'v')},
                             std::nullopt, no_db);
    EXPECT_EQ(refused.names(), "status-changed:thinking chat-error status-changed:done");
    EXPECT_TRUE(
        std::string(refused.last("chat-error")["message"]).starts_with("The question and the open view are too large"));
}

// A folder takes the lock file's name, so the CLI's run succeeds and the store alone fails. Both
// blocks have been shown by then, and the error follows them.
TEST_F(Runner, AFailedStoreIsReported) {
    fs::create_directory(ss::sessions_dir(fakes.data()) / ("." + sid + ".lock"));  // cannot be opened
    fakes.set_env(stream_env("claude_example.jsonl"));
    agent_runner::run_claude(input(), std::nullopt, no_db);
    EXPECT_EQ(events.names(), "status-changed:thinking reply-block reply-block chat-error status-changed:done");
    EXPECT_TRUE(std::string(events.last("chat-error")["message"]).starts_with("Failed to store reply: "));
}

TEST_F(Runner, CodexSuccess) {
    fakes.set_env("FAKE_STREAM=" + fixture("codex_reply.txt").string() + "\n");
    agent_runner::run_codex(input(), codex());
    EXPECT_EQ(events.names(), "status-changed:thinking reply-block reply-block status-changed:done");
    Json msg = events.last("status-changed")["message"];
    EXPECT_EQ(msg["engine"], "codex");
    EXPECT_EQ(block_texts(msg), "Spend is flat.|widget|");
    auto argv = fakes.argv("codex");
    // Seven arguments: the four checked below, the schema's path at index 4, --skip-git-repo-check
    // and the prompt.
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
              (std::vector<std::string>{"exec", "--sandbox", "read-only", "--output-schema"}));
    EXPECT_EQ(argv[5], "--skip-git-repo-check");
    EXPECT_EQ(argv[6], "SYSTEM PROMPT\n\nHow much?");
    fs::path schema = argv[4];
    EXPECT_EQ(schema.parent_path(), fakes.tmp());
    EXPECT_TRUE(schema.filename().string().starts_with("qmi-codex-reply-"));
    // A name made of the process id alone would be the same for two runs of one process.
    EXPECT_NE(schema.filename().string(), "qmi-codex-reply-" + std::to_string(::getpid()) + ".json");
    // The schema file can be read and written by its owner alone.
    EXPECT_EQ(fakes.record("codex", "schema_mode"), "600");
    EXPECT_EQ(fakes.record("codex", "schema_content").size() + 1, 485u);  // the reader drops the last line feed
    // The schema is a temporary file of this run and is removed when the run ends.
    EXPECT_FALSE(fs::exists(schema));
    // The CLI works in the data folder, which need not be a Git repository; hence the option that
    // skips that check.
    EXPECT_EQ(fakes.record("codex", "cwd"), fakes.data().string());
    EXPECT_EQ(fakes.record("codex", "stdin"), "/dev/null");
    EXPECT_EQ(session()->messages.size(), 1u);
}

TEST_F(Runner, CodexFailures) {
    // Longer than what is quoted: of the 1000 characters on standard error, the message keeps the
    // first 400.
    const std::string err(1000, 'E');
    struct Case {
        std::string env, message;
    } cases[] = {
        {"FAKE_EXIT=1\nFAKE_STDERR_TEXT=" + err + "\n", "Codex exited with exit status: 1: " + err.substr(0, 400)},
        {"FAKE_SLEEP=60\n", "Codex analysis timed out after 300s."},
    };
    for (auto& c : cases) {
        Events ev;
        fakes.set_env(c.env);
        agent_runner::run_codex({&ev, sid, "q", "p"}, codex(1500ms));
        EXPECT_EQ(ev.names(), "status-changed:thinking chat-error status-changed:done");
        EXPECT_EQ(ev.last("chat-error")["message"], c.message);
        EXPECT_FALSE(fakes.group_alive("codex"));
    }
    // The schema files of the failed and the timed-out run are both removed.
    EXPECT_TRUE(fs::is_empty(fakes.tmp()));
    EXPECT_TRUE(session()->messages.empty());
}

// A run whose end cannot be awaited (its exit reaped elsewhere) is a failed run, not an answer.
TEST_F(Runner, CodexRunThatCannotBeAwaitedFails) {
    fakes.set_env("FAKE_STREAM=" + fixture("codex_reply.txt").string() + "\n");
    agent_runner::run_codex(input(), codex());  // the probe of the CLI is answered before SIGCHLD is ignored
    Events ev;
    struct sigaction ignore {
    }, old{};
    // While SIGCHLD is ignored, the system reaps ended children by itself, so waiting for the CLI
    // fails with ECHILD, "No child processes".
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &old);
    agent_runner::run_codex({&ev, sid, "q", "p"}, codex());
    ::sigaction(SIGCHLD, &old, nullptr);
    // The fake has the same good reply as before, but without a known exit status no block of it
    // is sent or stored.
    EXPECT_EQ(ev.names(), "status-changed:thinking chat-error status-changed:done");
    EXPECT_EQ(ev.last("chat-error")["message"], "Codex run failed: awaiting the child's exit: No child processes");
    EXPECT_EQ(session()->messages.size(), 1u);  // the first run's only
}

TEST_F(Runner, CodexCancelledSendsOnlyDone) {
    fakes.set_env("FAKE_SLEEP=60\n");
    auto run = std::async(std::launch::async, [&] { agent_runner::run_codex(input(), codex()); });
    ASSERT_TRUE(events.wait_for("status-changed"));
    // Registered once the CLI's schema support is known, which takes a run of the CLI itself.
    ASSERT_TRUE(qm::testing::eventually([&] { return agent_runner::cancel_active_question(sid); }, 20s));
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    // There is neither an error nor a message: nothing had been written that could be kept, unlike
    // in the cancelled Claude run.
    EXPECT_EQ(events.names(), "status-changed:thinking status-changed:done");
    EXPECT_FALSE(events.last("status-changed").contains("message"));
    EXPECT_TRUE(fs::is_empty(fakes.tmp()));
}

TEST_F(Runner, CodexWithoutSchemaOptionIsNotAvailable) {
    // This help text names --sandbox but not --output-schema, so the CLI counts as unavailable
    // although it is installed.
    fakes.set_env("FAKE_CODEX_HELP='Usage: codex exec --sandbox <MODE>'\n");
    agent_runner::run_codex(input(), codex());
    EXPECT_EQ(events.names(), "status-changed:thinking chat-error status-changed:done");
    EXPECT_EQ(events.last("chat-error")["message"], "Codex CLI not available.");
    EXPECT_TRUE(fs::is_empty(fakes.tmp()));
}

TEST_F(Runner, AvailableEngines) {
    EXPECT_EQ(agent_runner::available_engines(codex_support), (std::vector<std::string>{"claude", "codex"}));
    // A fresh probe, since codex_support has already taken its answer from the first help text.
    agent_runner::CodexSchemaSupport later;
    // Here --sandbox is the option missing from the help, and that rules Codex out as well.
    fakes.set_env("FAKE_CODEX_HELP='--output-schema only'\n");
    EXPECT_EQ(agent_runner::available_engines(later), (std::vector<std::string>{"claude"}));
    fakes.set_env("");  // the first answer is kept
    EXPECT_EQ(agent_runner::available_engines(later), (std::vector<std::string>{"claude"}));
    fakes.remove("claude");
    fakes.remove("codex");
    // Claude is looked up anew on each call, so removing it shows at once.
    EXPECT_TRUE(agent_runner::available_engines(later).empty());
}

TEST_F(Runner, EngineSearchOrder) {
    // The home folder's copy wins; a folder counts, a dangling link does not.
    fs::create_directories(fakes.home() / ".local/bin/claude");
    EXPECT_EQ(agent_runner::find_claude_binary(), (fakes.home() / ".local/bin/claude").string());
    fs::create_directories(fakes.home() / ".npm-global/bin");
    // The link's target doesn't exist, so the search passes over it and goes on to the sandbox's
    // bin folder.
    fs::create_symlink(fakes.root() / "missing", fakes.home() / ".npm-global/bin/codex");
    EXPECT_EQ(agent_runner::find_codex_binary(), (fakes.bin() / "codex").string());
    // Found by `which` alone.
    agent_runner::set_agent_dirs({});
    // The fixed folders are now empty, but PATH still leads to bin, where the sandbox also links
    // the `which` program.
    EXPECT_EQ(agent_runner::find_codex_binary(), (fakes.bin() / "codex").string());
}

TEST_F(Runner, AskBothRunsClaudeThenCodex) {
    // Both fakes play this one stream; the test looks at which engine answered and in what order,
    // not at the blocks.
    fakes.set_env("FAKE_STREAM=" + fixture("claude_example.jsonl").string() + "\n");
    // The call returns after both runs, one after the other, so the second does not stop the first
    // and both answers are stored.
    agent_runner::ask(input(), std::nullopt, "both", no_db);
    auto s = session();
    ASSERT_EQ(s->messages.size(), 2u);
    EXPECT_EQ(s->messages[0].engine, "claude");
    EXPECT_EQ(s->messages[1].engine, "codex");
    Events none;
    fakes.remove("claude");
    fakes.remove("codex");
    agent_runner::ask({&none, sid, "q", "p"}, std::nullopt, "both", no_db);
    // No run is started without an engine, so the thinking status is never sent; the done status
    // still closes the question.
    EXPECT_EQ(none.names(), "chat-error status-changed:done");
    EXPECT_EQ(none.last("chat-error")["message"],
              "No AI engine available for 'both'. Install the Claude Code CLI or Codex CLI (>= exec/--output-schema "
              "support).");
}

}  // namespace
