/*
 * Joins two in-memory engines of one process: the server engine starts listening, and the client
 * engine attaches the URI that this call returned. The certificates are made first because both
 * statements name files in their directory. The stored URI serves again in the destructor, which
 * stops the listener before that directory is deleted. A failed setup statement throws with its
 * SQL and the engine's error.
 */
#pragma once
// A Murre server and a client database that attached it as "lake", in one process over loopback
// mutual TLS, with a local database beside them for the same statements.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "duckdb.hpp"

namespace qm::bench {

class MurrePair {
   public:
    MurrePair() {
        certs = std::filesystem::temp_directory_path() / ("murre-bench-certs-" + std::to_string(::getpid()));
        auto make = std::string(QM_SOURCE_DIR) + "/extensions/murre/tests/certs/make-certs.sh " + certs.string();
        if (std::system(make.c_str()) != 0) throw std::runtime_error("could not make certificates");
        // Port 0 leaves the choice of port to the system, so the address to attach is known only
        // from the returned listen_uri.
        uri = One(server, "SELECT listen_uri FROM murre_serve('murre:localhost:0', token := 'abcd', cert_file := '" +
                              Path("n0.pem") + "', key_file := '" + Path("n0.key") + "', client_ca_file := '" +
                              Path("ca.pem") + "', require_client_cert := true)");
        Run(client, "ATTACH '" + uri + "' AS lake (TYPE murre, TOKEN 'abcd', cert_file '" + Path("n1.pem") +
                        "', key_file '" + Path("n1.key") + "', client_ca_file '" + Path("ca.pem") +
                        "', catalog_id '11111111-1111-1111-1111-111111111111', tenant_id '7')");
    }
    // Runs while the engines are still open, as members are destroyed after this body. It uses
    // Query and not Run, so an error from the stop call is dropped; a throw from a destructor
    // would end the process.
    ~MurrePair() {
        server.Query("FROM murre_stop('" + uri + "')");
        std::filesystem::remove_all(certs);
    }
    std::string Path(const std::string& name) const { return (certs / name).string(); }
    // The named parameters of murre_query for this server.
    std::string QueryOptions() const {
        return "token := 'abcd', cert_file := '" + Path("n1.pem") + "', key_file := '" + Path("n1.key") +
               "', client_ca_file := '" + Path("ca.pem") + "'";
    }
    static void Run(duckdb::Connection& con, const std::string& sql) {
        auto result = con.Query(sql);
        if (result->HasError()) throw std::runtime_error(sql + ": " + result->GetError());
    }
    // The first column of the first row as text, or an empty string when the statement returned no
    // rows.
    static std::string One(duckdb::Connection& con, const std::string& sql) {
        auto result = con.Query(sql);
        if (result->HasError()) throw std::runtime_error(sql + ": " + result->GetError());
        return result->RowCount() ? result->GetValue(0, 0).ToString() : "";
    }

    std::filesystem::path certs;
    // Each database is declared before its connection, so it is opened first and closed last. Keep
    // that order when adding members.
    duckdb::DuckDB server_db{nullptr};
    duckdb::Connection server{server_db};
    duckdb::DuckDB client_db{nullptr};
    duckdb::Connection client{client_db};
    duckdb::DuckDB local_db{nullptr};
    duckdb::Connection local{local_db};
    std::string uri;
};

}  // namespace qm::bench
