/*
 * Checks SQL by filling its placeholders with sample values, applying the SQL policy and having
 * DuckDB EXPLAIN it against an in-memory copy of the schema. The database is a single object built
 * on first use and shared by all callers, whose queries run one at a time under its mutex. A query
 * that overruns its limit is interrupted from a second thread.
 */
#include "src/query_check/query_check.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "duckdb-ffi/connection.hpp"
#include "duckdb-ffi/cpp_interrupt.h"
#include "src/ingest/orchestrator.hpp"
#include "src/ingest/schema.hpp"
#include "src/sql_policy.hpp"

namespace query_check {

namespace {

bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9');
}

std::string sample_for(std::string_view name) {
    if (name == "time_range") return "100 years";
    if (name == "bucket") return "1 day";
    if (name == "range_start") return "now() - INTERVAL '100 years'";
    if (name == "range_end") return "now()";
    if (name == "value") return "__placeholder__";
    return "";  // catalog, and the filters a widget binds
}

// The process's schema database: built once, then locked down, used under one mutex.
class SchemaDb {
   public:
    // The language runs this initialisation once even when threads arrive together. A failed build
    // is kept too: later calls get the same error and no new attempt.
    static SchemaDb& instance() {
        static SchemaDb db;
        return db;
    }

    // The query runs on the calling thread while a watchdog waits for `done` or the limit. Waiting
    // for mutex_ is not counted in `limit`, since the watchdog starts after it is taken.
    qm::Result<duckdb_ffi::QueryResult> run(std::string_view sql, std::chrono::milliseconds limit) {
        std::lock_guard lock(mutex_);
        if (!handle_) return qm::fail(open_error_);
        std::mutex m;
        std::condition_variable cv;
        bool done = false, fired = false;
        std::thread watchdog([&] {
            std::unique_lock l(m);
            // The predicate covers a query that finishes before the watchdog starts waiting: it
            // sees `done` and returns without needing the notification.
            if (!cv.wait_for(l, limit, [&] { return done; })) {
                fired = true;
                duckdb_cpp_interrupt_cpp_api(handle_);
            }
        });
        auto r = conn_.query_rows(sql);
        {
            std::lock_guard l(m);
            done = true;
        }
        cv.notify_all();
        // Joining here keeps the thread from outliving the locals it refers to, and from touching
        // handle_ once mutex_ is free for the next query.
        watchdog.join();
        // A query that finished just as the limit passed keeps its rows; only a failure after the
        // interrupt is reported as a timeout.
        if (fired && !r)
            return qm::fail(fmt::format("timed out after {:g} s", static_cast<double>(limit.count()) / 1000));
        return r;
    }

   private:
    SchemaDb() : handle_(nullptr), conn_(nullptr) {
        char* err = nullptr;
        handle_ = duckdb_cpp_create_connection_with_path_and_error_cpp_api(":memory:", &err);
        if (!handle_) {
            open_error_ = err ? err : "cannot open the schema database";
            std::free(err);
            return;
        }
        conn_ = duckdb_ffi::Connection(handle_);
        // A null handle_ marks the database as unusable, and run tests it before touching conn_.
        auto fail_with = [&](std::string e) {
            open_error_ = std::move(e);
            duckdb_cpp_destroy_connection_cpp_api(handle_);
            handle_ = nullptr;
        };
        // The order matters: the schema and enrichment are built while settings are still open,
        // and lock_configuration comes last because it refuses further SET statements, including
        // those beside it.
        if (auto r = conn_.execute("SET TimeZone = 'UTC'"); !r) {
            fail_with(r.error().message);
            return;
        }
        if (auto r = ingest::schema::ensure_schema(conn_); !r) {
            fail_with(r.error().message);
            return;
        }
        if (auto r = ingest::orchestrator::run_enrichment(conn_); !r) {
            fail_with(r.error().message);
            return;
        }
        // Model-written SQL must not read files, change settings or take the machine.
        if (auto r = conn_.execute("SET enable_external_access = false; SET threads = 1; "
                                   "SET memory_limit = '256MB'; SET lock_configuration = true");
            !r) {
            fail_with(r.error().message);
            return;
        }
    }

    std::mutex mutex_;
    CppApiProcessorData* handle_;
    duckdb_ffi::Connection conn_;
    std::string open_error_;
};

}  // namespace

std::string fill_sample_placeholders(std::string_view sql) {
    std::string out;
    out.reserve(sql.size());
    for (std::size_t i = 0; i < sql.size();) {
        // Tested before the general case, which would replace just "{catalog}" and leave ".main."
        // in the text. The 15 is the length of the whole prefix.
        if (sql.substr(i).starts_with("{catalog}.main.")) {
            i += 15;
            continue;
        }
        // A brace counts as a placeholder only when a name and a closing brace follow directly.
        // "INTERVAL '{time_range}'" becomes "INTERVAL '100 years'", while the struct literal
        // "{'a': 1}" is copied as it stands.
        if (sql[i] == '{' && i + 1 < sql.size() && is_name_start(sql[i + 1])) {
            std::size_t j = i + 1;
            while (j < sql.size() && is_name_char(sql[j])) ++j;
            if (j < sql.size() && sql[j] == '}') {
                out += sample_for(sql.substr(i + 1, j - i - 1));
                i = j + 1;
                continue;
            }
        }
        out += sql[i++];
    }
    return out;
}

qm::Result<void> explain_in_schema(std::string_view sql, std::chrono::milliseconds limit) {
    auto r = SchemaDb::instance().run("EXPLAIN " + std::string(sql), limit);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::string validate_widget_query(std::string_view sql) {
    // Filling comes first, so that the policy and EXPLAIN judge the same text.
    std::string filled = fill_sample_placeholders(sql);
    if (auto ok = sql_policy::validate_read_only_sql(filled); !ok)
        return "Query validation failed: " + ok.error().message;
    if (auto r = explain_in_schema(filled); !r) return "Query validation failed: " + r.error().message;
    return "Query is valid.";
}

// Executes the statement itself and returns its rows, without the policy check that
// validate_widget_query makes.
qm::Result<duckdb_ffi::QueryResult> query_schema_database(std::string_view sql) {
    return SchemaDb::instance().run(sql, std::chrono::minutes(1));
}

}  // namespace query_check
