// A small `duckdb` command-line program over the engine library:
//   duckdb -version
//   duckdb [-csv | -list] [-noheader] [-bail] [DATABASE] [-c SQL]
// Without -c it reads SQL from standard input and runs each statement once its closing ";" has
// arrived, so a statement that starts a server (murre_serve) serves while the input stays open.
// A failing statement's error goes to standard error and the exit status is 1. With -c, or with
// -bail, the first failure ends the run; otherwise the statements that follow on standard input
// still run, so that a mistyped statement does not end a shell that serves or has attached.
// murre_cluster_serve makes the database a node of a Murre Raft cluster.
#include "duckdb.hpp"
#include "duckdb/parser/parser.hpp"
#include "extensions/murre/loader/node/murre_node_loader.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string database;  // empty: in memory
    std::vector<std::string> commands;
    bool csv = false;
    bool header = true;
    bool bail = false;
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

// Values as the engine's own text, nested and zoned types included.
void print_result(duckdb::MaterializedQueryResult& res, const Options& opt) {
    // Statements that return nothing (SET, CREATE, ...) print nothing.
    if (res.properties.return_type == duckdb::StatementReturnType::NOTHING) return;
    const auto cols = res.ColumnCount();
    if (cols == 0) return;
    const char* sep = opt.csv ? "," : "|";
    std::string out;
    auto cell = [&](const std::string& v) { return opt.csv ? csv_field(v) : v; };
    if (opt.header) {
        for (duckdb::idx_t c = 0; c < cols; ++c) {
            if (c) out += sep;
            out += cell(res.ColumnName(c));
        }
        out += "\n";
    }
    const auto rows = res.RowCount();
    for (duckdb::idx_t r = 0; r < rows; ++r) {
        for (duckdb::idx_t c = 0; c < cols; ++c) {
            if (c) out += sep;
            duckdb::Value v = res.GetValue(c, r);
            if (v.IsNull())
                out += opt.csv ? "" : "NULL";
            else
                out += cell(v.ToString());
        }
        out += "\n";
    }
    std::fputs(out.c_str(), stdout);
}

std::string error_text(const std::exception& ex) {
    return duckdb::ErrorData(ex).Message();
}

// Runs every statement of `sql` in order; false after the first failure. Each statement is
// handed over as its own text, so that a PRAGMA that expands to a query (get_... pragmas)
// sees what the statements before it changed.
bool run_sql(duckdb::Connection& con, const std::string& sql, const Options& opt) {
    duckdb::vector<std::string> texts;
    try {
        duckdb::Parser parser(con.context->GetParserOptions());
        parser.ParseQuery(sql);
        for (auto& statement : parser.statements) texts.push_back(statement->query);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "Error: %s\n", error_text(ex).c_str());
        return false;
    }
    for (auto& text : texts) {
        auto res = con.Query(text);
        if (res->HasError()) {
            std::fflush(stdout);  // what ran before comes first
            std::fprintf(stderr, "Error: %s\n", res->GetError().c_str());
            return false;
        }
        print_result(*res, opt);
    }
    return true;
}

// Whether `sql` ends with a ";" outside quotes and comments, after which only blanks and comments
// follow.
bool statement_complete(const std::string& sql) {
    bool ended = false;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            const size_t close = sql.find(c, i + 1);
            if (close == std::string::npos) return false;
            i = close;
            ended = false;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            const size_t close = sql.find('\n', i);
            if (close == std::string::npos) return ended;
            i = close;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            const size_t close = sql.find("*/", i + 2);
            if (close == std::string::npos) return false;
            i = close + 1;
        } else if (c == ';') {
            ended = true;
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            ended = false;
        }
    }
    return ended;
}

// Runs standard input's statements as they complete; false if any failed (at the first with -bail).
bool run_input(duckdb::Connection& con, const Options& opt) {
    std::string pending, line;
    bool ok = true;
    while (std::getline(std::cin, line)) {
        pending += line;
        pending += '\n';
        if (!statement_complete(pending)) continue;
        const bool ran = run_sql(con, pending, opt);
        std::fflush(stdout);
        if (!ran) {
            ok = false;
            if (opt.bail) return false;
        }
        pending.clear();
    }
    if (pending.find_first_not_of(" \t\r\n") == std::string::npos) return ok;
    return run_sql(con, pending, opt) && ok;
}

}  // namespace

int main(int argc, char** argv) {
    // murre_cluster_serve starts a real cluster node in this program.
    duckdb::MurreInstallNode(/*membership_probes=*/true);
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-version" || a == "--version") {
            std::printf("%s\n", duckdb::DuckDB::LibraryVersion());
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
            opt.bail = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "Error: unknown option: %s\n", a.c_str());
            return 1;
        } else if (opt.database.empty()) {
            opt.database = a;
        } else {
            opt.commands.push_back(a);  // a trailing SQL argument, as in `duckdb db.file "SELECT 1"`
        }
    }

    std::unique_ptr<duckdb::DuckDB> db;
    std::unique_ptr<duckdb::Connection> con;
    try {
        duckdb::DBConfig config;
        // Only linked extensions: nothing is fetched or loaded from a repository.
        config.options.autoinstall_known_extensions = false;
        config.options.autoload_known_extensions = false;
        db = std::make_unique<duckdb::DuckDB>(opt.database.empty() ? nullptr : opt.database.c_str(), &config);
        con = std::make_unique<duckdb::Connection>(*db);
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "Error: %s\n", error_text(ex).c_str());
        return 1;
    }

    bool ok = true;
    if (!opt.commands.empty()) {
        for (const auto& sql : opt.commands)
            if (!(ok = run_sql(*con, sql, opt))) break;
    } else {
        ok = run_input(*con, opt);
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}
