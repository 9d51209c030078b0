/*
 * Checks how listings from the server become DuckDB rows. The first test feeds single JSON values
 * to QuillmarshTimestampValue; the others run SQL against a peer whose answers come from a JSON
 * file. ListingPeer owns both the file and the peer, and a test changes what the server says by
 * rewriting the file between queries, without a restart. The SQL calls need a session, so those
 * tests first check the refusal and then sign in.
 */
#include "extensions/quillmarsh/server_listings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "duckdb.hpp"
#include "extensions/quillmarsh/tests/quillmarsh_peer.hpp"

namespace {

using namespace duckdb;
using qm_test::QuillmarshPeer;

TEST(ServerListings, TimestampConversions) {
    struct Case {
        const char* member;    // JSON text of the member's value; null: missing
        const char* expected;  // null: NULL
    };
    // Accepted texts become UTC: 03:04:05 at +02:00 is 01:04:05. Text that is not a time, a
    // number, a JSON null and an absent member give NULL and not an exception.
    const std::vector<Case> cases = {
        {R"("2026-01-02 03:04:05")", "2026-01-02 03:04:05"},
        {R"("2026-01-02T03:04:05Z")", "2026-01-02 03:04:05"},
        {R"("2026-01-02T03:04:05+02:00")", "2026-01-02 01:04:05"},
        {R"("")", nullptr},
        {R"("yesterday")", nullptr},
        {R"("2026-13-45")", nullptr},
        {"12", nullptr},
        {"null", nullptr},
        {nullptr, nullptr},
    };
    for (auto& c : cases) {
        auto object = c.member ? nlohmann::ordered_json::parse(std::string("{\"t\":") + c.member + "}")
                               : nlohmann::ordered_json::object();
        auto value = QuillmarshTimestampValue(object, "t");
        // Checked for the NULLs too, since a NULL of another type would still pass the IsNull
        // check below.
        EXPECT_EQ(value.type(), LogicalType::TIMESTAMP);
        if (c.expected) {
            EXPECT_EQ(value.ToString(), c.expected) << c.member;
        } else {
            EXPECT_TRUE(value.IsNull()) << (c.member ? c.member : "missing");
        }
    }
}

struct ListingPeer {
    // Works on a copy in the temporary directory, named by process id, so rewriting it does not
    // touch the fixture in the source tree. The copy must be written before the peer starts with
    // its path.
    ListingPeer()
        : fixture(std::filesystem::temp_directory_path() / ("qm_listing_" + std::to_string(::getpid()) + ".json")) {
        Write(nlohmann::json::parse(std::ifstream(std::string(QM_SOURCE_DIR) +
                                                  "/extensions/quillmarsh/tests/peers/quillmarsh_server/fixtures/"
                                                  "secrets.json")));
        peer = std::make_unique<QuillmarshPeer>("tok1", "", false, std::vector<std::string>{"--secrets", fixture});
    }
    ~ListingPeer() { std::filesystem::remove(fixture); }
    // Keeps the last document in current so that a test can change parts of it. The temporary
    // stream closes within its statement, so the file is complete before the next query makes the
    // peer read it.
    void Write(const nlohmann::json& doc) {
        current = doc;
        std::ofstream(fixture) << doc.dump();
    }
    std::string fixture;
    nlohmann::json current;
    // A pointer, because the peer is built in the constructor's body, after the file has been
    // written.
    std::unique_ptr<QuillmarshPeer> peer;
};

TEST(ServerListings, DucklakesAndBucketsFromThePeer) {
    ListingPeer listing;
    auto& peer = *listing.peer;
    DuckDB db(nullptr);
    Connection conn(db);
    EXPECT_NE(conn.Query("SELECT * FROM quillmarsh_ducklakes()")->GetError().find("No endpoint configured"),
              std::string::npos);
    conn.Query("SET ca_cert_file='" + peer.Ca() + "'");
    auto signed_in = conn.Query("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')");
    ASSERT_FALSE(signed_in->HasError()) << signed_in->GetError();

    auto lakes = conn.Query("SELECT * FROM quillmarsh_ducklakes()");
    ASSERT_FALSE(lakes->HasError()) << lakes->GetError();
    ASSERT_EQ(lakes->RowCount(), 2u);  // the number element gives no row
    // GetValue takes the column first and the row second, so (1, 0) is the second column of the
    // first row.
    EXPECT_EQ(lakes->GetValue(1, 0).ToString(), "lake1");
    EXPECT_EQ(lakes->GetValue(6, 0).ToString(), "2026-01-02 01:04:05");
    EXPECT_TRUE(lakes->GetValue(2, 1).IsNull());  // a number description
    EXPECT_TRUE(lakes->GetValue(5, 1).IsNull());
    EXPECT_TRUE(lakes->GetValue(6, 1).IsNull());
    EXPECT_TRUE(lakes->GetValue(7, 1).IsNull());
    auto buckets = conn.Query("SELECT bucket_name, can_create_ducklake FROM quillmarsh_buckets()");
    ASSERT_EQ(buckets->RowCount(), 2u);
    EXPECT_EQ(buckets->GetValue(1, 0), Value::BOOLEAN(true));
    EXPECT_EQ(buckets->GetValue(1, 1), Value::BOOLEAN(false));  // "true" as a string

    struct Case {
        nlohmann::json ducklakes, buckets;
        std::string ducklakes_error, buckets_error;  // empty: no rows and no error
    };
    // Ducklakes may arrive as an array or as an object holding a catalogs array; buckets must be
    // an array. Elements that are not objects, such as 1 and "x", give no row.
    const std::vector<Case> cases = {
        {"root", "root", "Invalid ducklakes response: expected array or object",
         "Invalid buckets response: expected array"},
        {nlohmann::json::object(), nlohmann::json::object(), "'catalogs' field is missing or not an array",
         "Invalid buckets response: expected array"},
        {{{"catalogs", nlohmann::json::object()}},
         nlohmann::json::array({1, "x"}),
         "'catalogs' field is missing or not an array",
         ""},
        {{{"catalogs", nlohmann::json::array()}}, nlohmann::json::array(), "", ""},
        {nlohmann::json::array(), nullptr, "", "Invalid buckets response: empty JSON"},
    };
    for (auto& c : cases) {
        // From the second round on, current holds the previous case; this does no harm, because
        // both members are overwritten each time.
        auto doc = listing.current;
        doc["ducklakes"] = c.ducklakes;
        doc["buckets"] = c.buckets;
        listing.Write(doc);
        auto l = conn.Query("SELECT * FROM quillmarsh_ducklakes()");
        auto b = conn.Query("SELECT * FROM quillmarsh_buckets()");
        EXPECT_EQ(
            l->HasError() ? l->GetError().find(c.ducklakes_error) != std::string::npos : c.ducklakes_error.empty(),
            true)
            << c.ducklakes.dump() << ": " << l->GetError();
        EXPECT_EQ(b->HasError() ? b->GetError().find(c.buckets_error) != std::string::npos : c.buckets_error.empty(),
                  true)
            << c.buckets.dump() << ": " << b->GetError();
        if (!l->HasError()) {
            EXPECT_EQ(l->RowCount(), 0u);
        }
        if (!b->HasError()) {
            EXPECT_EQ(b->RowCount(), 0u);
        }
    }
}

TEST(ServerListings, CreateDucklakeSendsItsBodyAndRefreshesSecrets) {
    ListingPeer listing;
    auto& peer = *listing.peer;
    DuckDB db(nullptr);
    Connection conn(db);
    EXPECT_NE(conn.Query("PRAGMA quillmarsh_create_ducklake('x')")->GetError().find("No endpoint configured"),
              std::string::npos);
    conn.Query("SET ca_cert_file='" + peer.Ca() + "'");
    conn.Query("PRAGMA quillmarsh_bootstrap_session('" + peer.Url("tok1") + "')");
    struct Case {
        std::string call, body;
    };
    // The arguments are name, description and bucket. A NULL bucket is left out of the body, and a
    // fourth argument is accepted but not sent.
    const std::vector<Case> cases = {
        {"'it''s', '', 'bucket-a'", R"({"catalog_name":"it's","s3_bucket_name":"bucket-a"})"},
        {"'l2', 'About', NULL::VARCHAR, 'ignored'", R"({"catalog_name":"l2","description":"About"})"},
    };
    for (auto& c : cases) {
        auto result = conn.Query("PRAGMA quillmarsh_create_ducklake(" + c.call + ")");
        ASSERT_FALSE(result->HasError()) << result->GetError();
        EXPECT_EQ(result->GetValue(0, 0).ToString(), "Ducklake created successfully");
        // The newline right after the body pins its end, so an additional member in the request
        // would fail the test.
        EXPECT_NE(peer.Log().find("POST /secrets/ducklakes body=" + c.body + "\n"), std::string::npos) << c.call;
    }
    EXPECT_EQ(conn.Query("PRAGMA quillmarsh_create_ducklake('it''s')")->GetValue(1, 0).ToString(), "it's");
    EXPECT_NE(conn.Query("PRAGMA quillmarsh_create_ducklake('')")->GetError().find("catalog_name cannot be empty"),
              std::string::npos);
    EXPECT_TRUE(conn.Query("PRAGMA quillmarsh_create_ducklake()")->HasError());
    // Each creation refreshes the secrets (one fetch at sign-in, one per creation).
    EXPECT_EQ(peer.Count("GET /secrets body"), 4u);
}

}  // namespace
