/*
 * Tests session expiry, the refresh token file and request signing of RestApiSecretStorage against
 * a clock the tests move by hand. FakeClockSession opens an in-memory database, points the
 * storage's clock at fake_now and signs a connection in without a server. The tests then edit the
 * returned session state and watch the storage's answers follow. fake_now is shared and carries
 * over from test to test, so expiries are set relative to it, and the signing test, which needs a
 * known date, resets it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "duckdb.hpp"
#include "extensions/quillmarsh/rest_api_secret_storage.hpp"
#include "extensions/quillmarsh/signed_request.hpp"

namespace {

using namespace duckdb;

// In microseconds, the unit of fake_now and expires_at_us.
constexpr int64_t kMinute = 60'000'000;
int64_t fake_now = 1'900'000'000'000'000;

struct FakeClockSession {
    // Members are built in declaration order (db, conn, storage), whatever this list suggests;
    // storage is a reference found through conn's context, so it has to come last.
    FakeClockSession() : conn(db), storage(*RestApiSecretStorage::Lookup(*conn.context)) {
        storage.clock = [] { return fake_now; };
    }
    // Replaces a real sign-in: creates the session under a key made from the connection id and
    // makes that key the connection's active one. The reference reaches the stored state, so later
    // edits to it change what the storage reports.
    QuillmarshConnectionState& SignedIn(int64_t expires_at_us) {
        auto& state = storage.GetOrCreateSession("key-" + std::to_string(conn.context->GetConnectionId()));
        storage.SetActiveSessionKeyForConnection(conn.context->GetConnectionId(),
                                                 "key-" + std::to_string(conn.context->GetConnectionId()));
        state.access_token = "token";
        state.session_key = {1, 2, 3};
        state.expires_at_us = expires_at_us;
        return state;
    }
    DuckDB db{nullptr};
    Connection conn;
    RestApiSecretStorage& storage;
};

TEST(QuillmarshSessions, ValidUntilThirtyMinutesBeforeExpiry) {
    FakeClockSession s;
    auto& context = *s.conn.context;
    EXPECT_FALSE(s.storage.IsSessionTokenValid(context));
    EXPECT_EQ(s.storage.GetTokenExpiresAt(context), kNoExpiry);
    s.storage.SetBootstrapTokenHash(context, "hash");
    EXPECT_EQ(s.storage.GetBootstrapTokenHash(context), "") << "a connection without a session keeps no hash";

    // The limit itself is refused: with exactly 30 minutes left the session is not valid, with one
    // microsecond more it is.
    struct Case {
        int64_t expires_in;
        bool valid;
    } cases[] = {{30 * kMinute, false}, {30 * kMinute + 1, true}, {31 * kMinute, true}, {-kMinute, false}};
    auto& state = s.SignedIn(0);
    for (auto& c : cases) {
        state.expires_at_us = fake_now + c.expires_in;
        EXPECT_EQ(s.storage.IsSessionTokenValid(context), c.valid) << c.expires_in;
    }
    // 31 minutes minus the 2 that pass leaves 29, below the limit.
    state.expires_at_us = fake_now + 31 * kMinute;
    fake_now += 2 * kMinute;  // time passes: the session now needs a new sign-in
    EXPECT_FALSE(s.storage.IsSessionTokenValid(context));
    state.expires_at_us = kNoExpiry;
    EXPECT_FALSE(s.storage.IsSessionTokenValid(context));
    state.expires_at_us = fake_now + 60 * kMinute;
    state.session_key.clear();
    EXPECT_FALSE(s.storage.IsSessionTokenValid(context));

    // Makes the session whole again, with 60 minutes left, so the refusal after ClearSession can
    // only come from the clearing.
    state.session_key = {1};
    state.sequence = 7;
    s.storage.SetBootstrapTokenHash(context, "hash");
    EXPECT_EQ(s.storage.GetBootstrapTokenHash(context), "hash");
    s.storage.ClearSession(context);
    EXPECT_FALSE(s.storage.IsSessionTokenValid(context));
    EXPECT_EQ(s.storage.GetTokenExpiresAt(context), kNoExpiry);
    EXPECT_EQ(s.storage.GetBootstrapTokenHash(context), "");
    EXPECT_EQ(state.sequence, 0u);
}

TEST(QuillmarshSessions, RefreshTokenFileExpiresByTheStorageClock) {
    FakeClockSession s;
    // The process id keeps parallel runs apart; whatever a former run left under the same id is
    // removed first.
    auto home = std::filesystem::temp_directory_path() / ("qm_clock_home_" + std::to_string(::getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    s.conn.Query("SET home_directory='" + home.string() + "'");
    auto& state = s.SignedIn(fake_now + 24 * 60 * kMinute);
    state.refresh_token.assign(32, 7);
    state.region = "eu-test";
    state.endpoint_url = "https://127.0.0.1:1/secrets";
    s.storage.SaveRefreshToken(*s.conn.context, state, true);
    auto path = s.storage.GetRefreshTokenPath(*s.conn.context);
    ASSERT_TRUE(std::filesystem::exists(path));

    QuillmarshConnectionState fresh;
    EXPECT_TRUE(s.storage.LoadRefreshToken(path, fresh));
    EXPECT_EQ(fresh.expires_at_us, fake_now + 24 * 60 * kMinute);
    fake_now += 24 * 60 * kMinute;  // the file's expiry is now, which is no longer later than now
    QuillmarshConnectionState late;
    // The refused load also deletes the file and leaves the target without a refresh token.
    EXPECT_FALSE(s.storage.LoadRefreshToken(path, late));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(late.refresh_token.empty());
    std::filesystem::remove_all(home);
}

// Signing keeps the day's key: it must be derived afresh when the date, the region or the session
// key changes, and a request still signs as one derived from scratch.
TEST(QuillmarshSessions, KeptDaySigningKeyFollowsDateRegionAndSession) {
    FakeClockSession s;
    auto& state = s.SignedIn(kNoExpiry);
    state.access_token.assign(64, 't');
    state.region = "eu";
    state.session_key.assign(64, 1);
    // Signs once through the storage, whose day key may be kept from an earlier call, and once
    // with SignRequest from the raw inputs, reusing the sequence number the storage handed out.
    // Equal signatures mean the kept key was not stale.
    auto signed_now = [&] {
        uint64_t sequence = 0;
        auto headers = s.storage.BuildAuthenticatedHeaders("GET", "https://h/secrets?x=1", "", state, sequence);
        auto expected = SignRequest("GET", "https://h/secrets?x=1", "", static_cast<uint64_t>(fake_now / 1'000'000),
                                    sequence, state.session_key, state.access_token, state.region);
        EXPECT_EQ(headers.GetHeaderValue("X-Quillmarsh-Credential"), expected.credential);
        return std::pair{headers.GetHeaderValue("X-Quillmarsh-Signature"), expected.signature};
    };
    fake_now = 1'900'000'000'000'000;  // 2030-03-17T17:46:40Z
    // The steps add up: 17:46:40 becomes 17:51:40 on the same day, then, seven hours later,
    // 00:51:40 on 18 March. Region and session key change after that, one at a time.
    struct Step {
        const char* what;
        std::function<void()> change;
    } steps[] = {
        {"first request", [] {}},
        {"same day", [] { fake_now += 5 * kMinute; }},
        {"past midnight", [] { fake_now += 7 * 60 * kMinute; }},
        {"another region", [&] { state.region = "us"; }},
        {"another session key", [&] { state.session_key.assign(64, 2); }},
    };
    for (auto& step : steps) {
        step.change();
        auto [sent, expected] = signed_now();
        EXPECT_EQ(sent, expected) << step.what;
    }
    s.storage.ClearSession(*s.conn.context);
    uint64_t sequence = 0;
    // Clearing has to drop the kept day key along with the session; a request afterwards is
    // refused instead of being signed with it.
    EXPECT_THROW(s.storage.BuildAuthenticatedHeaders("GET", "https://h/", "", state, sequence), IOException);
    EXPECT_TRUE(state.day_signing_key.key.empty() && state.day_signing_key.session_key.empty());
}

}  // namespace
