/*
 * Gives a test one DuckDB connection and a few calls to fill and read it. The usual order is
 * construct, load, enrich, then rows or value, since enrichment works on what the base tables hold
 * at that moment. Errors from the schema, exec, load, rows and value are thrown as
 * std::runtime_error, which GoogleTest reports as a failure of the running test.
 */
#pragma once
// An in-memory analytics database for the enrichment tests: the ingestion schema, SQL
// fixtures inserted into the base tables, and typed reads of the derived objects.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "duckdb-ffi/database.hpp"
#include "src/ingest/orchestrator.hpp"
#include "src/ingest/schema.hpp"

namespace enrichment_test {

class Db {
   public:
    // The time zone is fixed first so that timestamps print the same on any machine; the tests
    // compare them as text. Pass false to get a database without the ingestion schema.
    explicit Db(bool with_schema = true) : db_(open()), conn_(db_.conn()) {
        exec("SET TimeZone = 'UTC'");
        if (with_schema) {
            auto r = ingest::schema::ensure_schema(conn_);
            if (!r) throw std::runtime_error(r.error().message);
        }
    }
    // conn_ refers into this object's own db_, so a copy would be left using the source's
    // connection. Deleting the copy operations also rules out moves.
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    duckdb_ffi::Connection& conn() { return conn_; }

    void exec(const std::string& sql) {
        auto r = conn_.execute(sql);
        if (!r) throw std::runtime_error(r.error().message + " in: " + sql);
    }

    // The whole file goes to exec as one text, so a fixture may hold several statements.
    void load(const std::string& fixture) {
        std::ifstream in(std::string(QM_SOURCE_DIR) + "/src/ingest/tests/fixtures/enrichment/" + fixture);
        if (!in) throw std::runtime_error("missing fixture " + fixture);
        std::stringstream text;
        text << in.rdbuf();
        exec(text.str());
    }

    void enrich() { (void)ingest::orchestrator::run_enrichment(conn_); }

    duckdb_ffi::QueryResult rows(const std::string& sql) {
        auto r = conn_.query_rows(sql);
        if (!r) throw std::runtime_error(r.error().message + " in: " + sql);
        return std::move(*r);
    }

    // Returns the first column of the first row and ignores the rest. An empty result throws, so a
    // test can't mistake it for a value.
    nlohmann::json value(const std::string& sql) {
        auto r = rows(sql);
        if (r.rows.empty() || r.rows[0].empty()) throw std::runtime_error("no value from: " + sql);
        return r.rows[0][0];
    }

   private:
    static duckdb_ffi::Database open() {
        auto db = duckdb_ffi::Database::open(":memory:");
        if (!db) throw std::runtime_error("cannot open an in-memory database");
        return std::move(*db);
    }
    // Must stay declared before conn_, which is bound to this database's connection in the
    // constructor.
    duckdb_ffi::Database db_;
    duckdb_ffi::Connection& conn_;
};

}  // namespace enrichment_test
