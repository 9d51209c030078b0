/*
 * Runs the session store against real files in a throwaway folder and checks both the returned
 * values and the bytes left on disk. A typical test creates a session through the store or plants
 * raw text past it, then loads, changes, lists or deletes it. Forked children check that appends
 * from separate processes do not overwrite each other, which a single thread could not show.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/atomic_file.hpp"
#include "common/line_reader.hpp"
#include "common/testing/scoped.hpp"
#include "src/notebook/session_store.hpp"

namespace ss = session_store;
namespace fs = std::filesystem;

namespace {

struct Store : ::testing::Test {
    qm::testing::TempDir dir{"qm-sessions"};
    fs::path data() const { return dir.path(); }

    // Saves a session with no messages and the title "Session", which tests rely on as the
    // untouched title.
    ss::NotebookSession make(const std::string& id, const std::string& updated = "2026-01-01T00:00:00+00:00") {
        ss::NotebookSession s{id, "Session", "2026-01-01T00:00:00+00:00", updated, {}, std::nullopt};
        EXPECT_TRUE(ss::ensure_sessions_dir(data()));
        EXPECT_TRUE(ss::save_session(data(), s));
        return s;
    }
    // Goes past the store to plant any content. The sessions folder must exist already, since a
    // stream does not create it; the temporary closes at once.
    void write_raw(const std::string& name, const std::string& text) {
        std::ofstream(ss::sessions_dir(data()) / name, std::ios::binary) << text;
    }
    std::string read_raw(const std::string& name) {
        return *qm::io::read_regular_file(ss::sessions_dir(data()) / name);
    }
    static ss::ChatMessage msg(std::string role, std::optional<std::string> content) {
        return {"m", std::move(role), "2026-01-01T00:00:00+00:00", std::move(content), {}, {}, {}, {}};
    }
};

TEST_F(Store, TitleFromTheFirstUserMessage) {
    // One string at the 60-byte limit, which stays whole, and one past it, which becomes 60 bytes
    // and three dots.
    const std::string s60(60, 'a'), s61(61, 'b');
    // 59 ASCII bytes then a 3-byte character: byte 60 falls inside it.
    const std::string split = std::string(59, 'c') + "\xe2\x82\xac" + "tail";
    // Only the very first message can give the title: a user message after an assistant one leaves
    // "Session". The split case is cut back to byte 59 so that no character is halved.
    struct Case {
        std::vector<ss::ChatMessage> msgs;
        std::string title;
    } cases[] = {
        {{msg("user", s60)}, s60},
        {{msg("user", s61)}, std::string(60, 'b') + "..."},
        {{msg("user", split)}, std::string(59, 'c') + "..."},
        {{msg("assistant", "hello")}, "Session"},
        {{msg("user", std::nullopt)}, "Session"},
        {{msg("assistant", "x"), msg("user", "later")}, "Session"},
        {{msg("user", "first"), msg("user", "second")}, "first"},
    };
    int n = 0;
    for (auto& c : cases) {
        std::string id = "t" + std::to_string(n++);
        make(id);
        std::optional<ss::NotebookSession> last;
        for (auto& m : c.msgs) last = *ss::append_message(data(), id, m);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->title, c.title) << id;
        EXPECT_EQ(ss::load_session(data(), id)->title, c.title);
        EXPECT_EQ(last->messages.size(), c.msgs.size());
    }
    EXPECT_EQ(std::string(60, 'b').size() + 3, 63u);
}

TEST_F(Store, AppendToAMissingOrInvalidIdWritesNothing) {
    ss::ensure_sessions_dir(data());
    // "nope" is well formed but has no file. The length 3 is needed, as a string built from the
    // literal alone would stop at the zero byte and be "a".
    for (const std::string& id : std::vector<std::string>{"nope", "", ".", "..", "a/b", std::string("a\0b", 3)}) {
        auto r = ss::append_message(data(), id, msg("user", "x"));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.ends_with(" not found")) << r.error().message;
        EXPECT_FALSE(ss::load_session(data(), id));
        EXPECT_FALSE(ss::delete_session(data(), id));
    }
    // An empty folder shows that not even a lock file was left for "nope".
    EXPECT_TRUE(fs::is_empty(ss::sessions_dir(data())));
}

TEST_F(Store, FileFormRoundTripsAndOmitsAbsentKeys) {
    // Saving this puts "type" first and drops the null "result" and "claude_session_id" as well as
    // the unknown "extra" and "later_key", yet keeps the null "props" and "data" of the widget.
    const std::string text = R"({
  "id": "s1",
  "title": "T \u00e9",
  "created_at": "2026-01-01T00:00:00+00:00",
  "updated_at": "2026-01-01T00:00:00.5+00:00",
  "messages": [
    {
      "id": "m1",
      "role": "assistant",
      "ts": "2026-01-01T00:00:00+00:00",
      "blocks": [
        {
          "tool": "run_query",
          "type": "action",
          "args": {"query": "SELECT 1"},
          "result": null
        },
        {
          "type": "widget",
          "config": {"type": "KPI", "props": null, "data": null, "extra": 1}
        }
      ],
      "engine": "claude",
      "later_key": [1]
    }
  ],
  "claude_session_id": null
})";
    ss::ensure_sessions_dir(data());
    write_raw("s1.json", text);
    auto s = ss::load_session(data(), "s1");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->claude_session_id);
    ASSERT_TRUE(ss::save_session(data(), *s));
    // Compared byte for byte, so key order and indent are part of the format. updated_at stays as
    // given, since saving does not restamp it.
    EXPECT_EQ(read_raw("s1.json"), R"({
  "id": "s1",
  "title": "T é",
  "created_at": "2026-01-01T00:00:00+00:00",
  "updated_at": "2026-01-01T00:00:00.5+00:00",
  "messages": [
    {
      "id": "m1",
      "role": "assistant",
      "ts": "2026-01-01T00:00:00+00:00",
      "blocks": [
        {
          "type": "action",
          "tool": "run_query",
          "args": {
            "query": "SELECT 1"
          }
        },
        {
          "type": "widget",
          "config": {
            "type": "KPI",
            "props": null,
            "data": null
          }
        }
      ],
      "engine": "claude"
    }
  ]
})");
}

// A file that holds no session is never written over: a change to it moves it aside, byte for
// byte, and fails naming where it went.
TEST_F(Store, MalformedFilesAreKeptAsideNotOverwritten) {
    const std::string ok_msg = R"({"id":"m","role":"user","ts":"t"})";
    // Wraps messages in an otherwise valid session, so a case has one defect. extra follows the
    // array and brings its own comma.
    auto file = [&](const std::string& messages, const std::string& extra = "") {
        return R"({"id":"x","title":"t","created_at":"c","updated_at":"u","messages":[)" + messages + "]" + extra + "}";
    };
    const std::string bad[] = {
        "",
        "not json",
        file(ok_msg) + " trailing",
        file(ok_msg, R"(,"title":"again")"),
        R"({"id":"x","title":"t","created_at":"c","messages":[]})",
        file(R"({"id":"m","role":"user"})"),
        file(R"({"id":"m","role":"user","ts":"t","blocks":[{"type":"chart"}]})"),
        file(R"({"id":"m","role":"user","ts":"t","blocks":[{"content":"no type"}]})"),
        file(R"({"id":"m","role":"user","ts":"t","content":5})"),
        file(ok_msg, R"(,"claude_session_id":3)"),
        file(R"({"id":"m","role":"user","ts":"t","content":")" + std::string("\xff\xfe") + "\"}"),
    };
    ss::ensure_sessions_dir(data());
    int n = 0;
    for (const auto& text : bad) {
        std::string id = "bad" + std::to_string(n++);
        write_raw(id + ".json", text);
        EXPECT_FALSE(ss::load_session(data(), id)) << text;
        EXPECT_EQ(read_raw(id + ".json"), text);
        // Both changes of a session go the same way.
        qm::Result<void> r;
        // n was already raised above, so bad0 comes here with n at 1 and bad1 takes the append
        // with n at 2.
        if (n % 2) {
            r = ss::set_claude_session_id(data(), id, "c");
        } else if (auto appended = ss::append_message(data(), id, msg("user", "x")); !appended) {
            // The two calls have different result types, so only the error is carried over. After
            // a successful append r would stay a success and fail the check below.
            r = std::unexpected(appended.error());
        }
        ASSERT_FALSE(r) << text;
        const std::string& why = r.error().message;
        auto at = why.find("kept as ");
        ASSERT_NE(at, std::string::npos) << why;
        EXPECT_TRUE(why.starts_with("Session " + id + " is unreadable: ")) << why;
        EXPECT_FALSE(fs::exists(ss::sessions_dir(data()) / (id + ".json")));
        // 8 is the length of "kept as "; what follows must be exactly the new file name.
        EXPECT_EQ(read_raw(why.substr(at + 8)), text);
    }
    EXPECT_TRUE(ss::list_summaries(data()).empty());
    // A second file set aside in the same second takes a name of its own.
    write_raw("bad0.json", "again");
    auto r = ss::append_message(data(), "bad0", msg("user", "x"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.ends_with("-2")) << r.error().message;
}

TEST_F(Store, ListIsNewestFirstAndStable) {
    EXPECT_TRUE(ss::list_summaries(data()).empty());  // no folder
    make("a", "2026-01-01T00:00:01+00:00");
    make("b", "2026-01-01T00:00:01.5+00:00");
    make("c", "2026-01-01T00:00:02+00:00");
    make("d", "2026-01-01T00:00:01+00:00");
    // Neither another extension nor a folder ending in .json counts as a session, so the list has
    // four entries.
    write_raw("notes.txt", "x");
    fs::create_directory(ss::sessions_dir(data()) / "dir.json");
    ss::append_message(data(), "a", msg("user", "q"));  // now the newest
    auto list = ss::list_summaries(data());
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].id, "a");
    EXPECT_EQ(list[0].message_count, 1u);
    EXPECT_EQ(list[1].id, "c");
    EXPECT_EQ(list[2].id, "b");  // a fraction sorts after the same whole second
    EXPECT_EQ(list[3].id, "d");
    EXPECT_EQ(
        ss::to_json(list[3]).dump(),
        R"({"id":"d","title":"Session","created_at":"2026-01-01T00:00:00+00:00","updated_at":"2026-01-01T00:00:01+00:00","message_count":0})");
}

TEST_F(Store, DeleteRemovesTheFileAndItsLock) {
    make("s");
    ss::append_message(data(), "s", msg("user", "q"));
    // The append leaves its lock file behind, so there are two files to remove. The failed second
    // delete must not leave a new lock.
    EXPECT_TRUE(fs::exists(ss::sessions_dir(data()) / ".s.lock"));
    EXPECT_TRUE(ss::delete_session(data(), "s"));
    EXPECT_FALSE(ss::delete_session(data(), "s"));
    EXPECT_TRUE(fs::is_empty(ss::sessions_dir(data())));
}

TEST_F(Store, TwoProcessesAppendingLoseNothing) {
    make("shared");
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = ::fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            for (int i = 0; i < 200; ++i) {
                auto r = ss::append_message(data(), "shared", msg("user", std::to_string(k) + ":" + std::to_string(i)));
                // _exit skips destructors, so a child does not delete the folder its sibling is
                // still using. The exit status is how a failure reaches the parent, which cannot
                // see the child's gtest state.
                if (!r) ::_exit(1);
            }
            ::_exit(0);
        }
    }
    for (pid_t p : kids) {
        int st = 0;
        ::waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // Two children with 200 appends each give 400; if both changed the same loaded version, one
    // message would be lost.
    EXPECT_EQ(ss::load_session(data(), "shared")->messages.size(), 400u);
}

TEST(StoreTime, NowIsRfc3339WithPlusZero) {
    auto t = ss::now_rfc3339();
    EXPECT_TRUE(t.ends_with("+00:00")) << t;
    // A date such as 2026-01-01 fills positions 0 to 9, so T is at 10.
    EXPECT_EQ(t[10], 'T');
}

}  // namespace
