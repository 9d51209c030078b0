#pragma once
// Our client on our server over mutual TLS: a served database and a client that attached it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "duckdb.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"

namespace murre_server_test {

using namespace duckdb;

// Our client on our server over mutual TLS, as two databases of a user would meet.
class EndToEnd : public ::testing::Test {
   public:
    static void SetUpTestSuite() {
        dir = std::filesystem::temp_directory_path() / ("murre-e2e-certs-" + std::to_string(getpid()));
        ASSERT_EQ(std::system((std::string(MURRE_TESTS_DIR) + "/certs/make-certs.sh " + dir.string()).c_str()), 0);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir); }
    static std::string Path(const std::string& name) { return (dir / name).string(); }
    static inline std::filesystem::path dir;

    static std::string Error(Connection& con, const std::string& sql) {
        auto result = con.Query(sql);
        return result->HasError() ? result->GetError() : "";
    }
    static std::string One(Connection& con, const std::string& sql) {
        auto result = con.Query(sql);
        if (result->HasError()) return "ERROR " + result->GetError();
        return result->RowCount() ? result->GetValue(0, 0).ToString() : "<none>";
    }
    // Serves `server` on a fresh port and attaches it to `client` as "lake"; the server's URI.
    static std::string ServeAndAttach(Connection& server, Connection& client) {
        murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
        auto uri =
            One(server, "SELECT listen_uri FROM murre_serve('murre:localhost:0', token := 'abcd', cert_file := '" +
                            Path("n0.pem") + "', key_file := '" + Path("n0.key") + "', client_ca_file := '" +
                            Path("ca.pem") + "', require_client_cert := true)");
        if (uri.find("ERROR") != std::string::npos) {
            ADD_FAILURE() << uri;
            return uri;
        }
        EXPECT_EQ(Attach(client, uri), "");
        return uri;
    }
    // Attaches the server at `uri` to `client` as "lake" with n1's certificate; the error, if any.
    static std::string Attach(Connection& client, const std::string& uri) {
        return Error(client, "ATTACH '" + uri + "' AS lake (TYPE murre, TOKEN 'abcd', cert_file '" + Path("n1.pem") +
                                 "', key_file '" + Path("n1.key") + "', client_ca_file '" + Path("ca.pem") +
                                 "', catalog_id '11111111-1111-1111-1111-111111111111', tenant_id '7')");
    }
};

}  // namespace murre_server_test
