// A small `duckdb` command-line program over the engine library:
//   duckdb -version
//   duckdb [-csv | -list] [-noheader] [-bail] [DATABASE] [-c SQL]
// Without -c it reads SQL from standard input and runs it one statement after another.
// The first failing statement ends the run: its error goes to standard error, exit status 1.
#include <duckdb.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "duckdb/main/capi/capi_internal.hpp"

namespace {

struct Options {
    std::string database;  // empty: in memory
    std::vector<std::string> commands;
    bool csv = false;
    bool header = true;
};

std::string csv_field(const std::string& v) {
    if (v.find_first_of(",\"\n\r") == std::string::npos) return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

// The C interface's cell text covers flat types only; nested values come from the engine's result.
bool is_nested(duckdb_type t) {
    return t == DUCKDB_TYPE_STRUCT || t == DUCKDB_TYPE_LIST || t == DUCKDB_TYPE_MAP || t == DUCKDB_TYPE_ARRAY ||
           t == DUCKDB_TYPE_UNION;
}

std::string nested_text(duckdb_result& res, idx_t col, idx_t row) {
    auto* data = static_cast<duckdb::DuckDBResultData*>(res.internal_data);
    return data->result->Cast<duckdb::MaterializedQueryResult>().GetValue(col, row).ToString();
}

void print_result(duckdb_result& res, const Options& opt) {
    idx_t cols = duckdb_column_count(&res);
    if (cols == 0) return;
    const char* sep = opt.csv ? "," : "|";
    std::string out;
    auto cell = [&](std::string v) { return opt.csv ? csv_field(v) : v; };
    if (opt.header) {
        for (idx_t c = 0; c < cols; ++c) {
            if (c) out += sep;
            out += cell(duckdb_column_name(&res, c));
        }
        out += "\n";
    }
    // Values as text through the engine's own casts.
    idx_t rows = duckdb_row_count(&res);
    for (idx_t r = 0; r < rows; ++r) {
        for (idx_t c = 0; c < cols; ++c) {
            if (c) out += sep;
            if (duckdb_value_is_null(&res, c, r)) {
                out += opt.csv ? "" : "NULL";
                continue;
            }
            if (is_nested(duckdb_column_type(&res, c))) {
                out += cell(nested_text(res, c, r));
                continue;
            }
            char* v = duckdb_value_varchar(&res, c, r);
            out += cell(v ? v : "");
            duckdb_free(v);
        }
        out += "\n";
    }
    std::fputs(out.c_str(), stdout);
}

// Runs every statement of `sql` in order; false after the first failure.
bool run_sql(duckdb_connection con, const std::string& sql, const Options& opt) {
    duckdb_extracted_statements stmts = nullptr;
    idx_t n = duckdb_extract_statements(con, sql.c_str(), &stmts);
    if (n == 0) {
        const char* err = duckdb_extract_statements_error(stmts);
        bool blank = sql.find_first_not_of(" \t\r\n;") == std::string::npos;
        if (err && !blank) std::fprintf(stderr, "Error: %s\n", err);
        duckdb_destroy_extracted(&stmts);
        return blank || !err;
    }
    bool ok = true;
    for (idx_t i = 0; i < n && ok; ++i) {
        duckdb_prepared_statement prep = nullptr;
        if (duckdb_prepare_extracted_statement(con, stmts, i, &prep) != DuckDBSuccess) {
            std::fprintf(stderr, "Error: %s\n", duckdb_prepare_error(prep));
            ok = false;
        } else {
            duckdb_result res;
            if (duckdb_execute_prepared(prep, &res) != DuckDBSuccess) {
                std::fprintf(stderr, "Error: %s\n", duckdb_result_error(&res));
                ok = false;
            } else {
                print_result(res, opt);
            }
            duckdb_destroy_result(&res);
        }
        duckdb_destroy_prepare(&prep);
    }
    duckdb_destroy_extracted(&stmts);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-version" || a == "--version") {
            std::printf("%s\n", duckdb_library_version());
            return 0;
        } else if (a == "-c" || a == "-cmd") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "Error: missing argument to %s\n", a.c_str());
                return 1;
            }
            opt.commands.push_back(argv[++i]);
        } else if (a == "-csv") {
            opt.csv = true;
        } else if (a == "-list") {
            opt.csv = false;
        } else if (a == "-noheader") {
            opt.header = false;
        } else if (a == "-header") {
            opt.header = true;
        } else if (a == "-bail") {
            // Always on: the first error ends the run.
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "Error: unknown option: %s\n", a.c_str());
            return 1;
        } else if (opt.database.empty()) {
            opt.database = a;
        } else {
            opt.commands.push_back(a);  // a trailing SQL argument, as in `duckdb db.file "SELECT 1"`
        }
    }

    duckdb_database db = nullptr;
    char* open_error = nullptr;
    if (duckdb_open_ext(opt.database.empty() ? nullptr : opt.database.c_str(), &db, nullptr, &open_error) !=
        DuckDBSuccess) {
        std::fprintf(stderr, "Error: %s\n", open_error ? open_error : "could not open the database");
        duckdb_free(open_error);
        return 1;
    }
    duckdb_connection con = nullptr;
    if (duckdb_connect(db, &con) != DuckDBSuccess) {
        std::fprintf(stderr, "Error: could not connect to the database\n");
        duckdb_close(&db);
        return 1;
    }

    bool ok = true;
    if (!opt.commands.empty()) {
        for (const auto& sql : opt.commands)
            if (!(ok = run_sql(con, sql, opt))) break;
    } else {
        std::string sql((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        ok = run_sql(con, sql, opt);
    }
    std::fflush(stdout);
    duckdb_disconnect(&con);
    duckdb_close(&db);
    return ok ? 0 : 1;
}
