/*
 * Opens a connection on a database the caller owns, makes it trust the peer, and runs statements
 * that are meant to succeed or to fail.
 */
#pragma once
// A test connection that trusts the account-server peer's certificate authority.
#include <gtest/gtest.h>

#include <string>

#include "duckdb.hpp"
#include "extensions/quillmarsh/tests/quillmarsh_peer.hpp"

namespace qm_test {

struct PeerConnection {
    PeerConnection(duckdb::DuckDB& db, const QuillmarshPeer& peer) : conn(db) {
        Ok("SET ca_cert_file='" + peer.Ca() + "'");
    }
    duckdb::unique_ptr<duckdb::MaterializedQueryResult> Ok(const std::string& sql) {
        auto result = conn.Query(sql);
        // Records a failure without ending the test, so the caller still gets the result.
        EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
        return result;
    }
    // An empty text means that the statement succeeded.
    std::string Error(const std::string& sql) {
        auto result = conn.Query(sql);
        return result->HasError() ? result->GetError() : "";
    }
    duckdb::Connection conn;
};

}  // namespace qm_test
