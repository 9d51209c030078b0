/*
 * Opens a database, starts serving it through the murre_serve table function and prints the URI,
 * URL and token it returns. It then runs each non-empty line of standard input as SQL on the same
 * connection, until input ends. The database and connection live in the function's scope, so they
 * stay open for that whole time.
 */
#include "extensions/murre/tools/murre_serve_tool.hpp"

#include <cstdio>
#include <iostream>

#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/materialized_query_result.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"

namespace duckdb {

int MurreServeTool(const std::vector<std::string>& args) {
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: murre-serve DB CERTDIR [--token T] [--keep-hooks]\n");
        return 2;
    }
    const std::string& path = args[0];
    const std::string& dir = args[1];
    // A default Value is NULL, which is what the token parameter receives when no --token is
    // given.
    Value token;
    bool keep_hooks = false;
    for (size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--keep-hooks") {
            keep_hooks = true;
        } else if (args[i] == "--token" && i + 1 < args.size()) {
            // The increment consumes the value as well. A trailing --token without one fails the
            // bound check above and is reported as an unknown option.
            token = Value(args[++i]);
        } else {
            std::fprintf(stderr, "unknown option: %s\n", args[i].c_str());
            return 2;
        }
    }
    try {
        DuckDB db(path);
        // Every database that loads the admission bridge installs its refusing hooks.
        if (!keep_hooks) murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
        Connection con(db);
        // Paths and token are bound as parameters, so quotes in them need no escaping.
        auto prepared = con.Prepare(
            "FROM murre_serve('murre:localhost:0', cert_file := $1, key_file := $2, client_ca_file := $3, "
            "require_client_cert := true, token := $4)");
        if (prepared->HasError()) {
            std::fprintf(stderr, "%s\n", prepared->GetError().c_str());
            return 1;
        }
        vector<Value> values = {Value(dir + "/n0.pem"), Value(dir + "/n0.key"), Value(dir + "/ca.pem"), token};
        // Passing false turns off streaming, so the result is materialized and the cast below
        // holds.
        auto served = prepared->Execute(values, false);
        auto& rows = served->Cast<MaterializedQueryResult>();
        if (rows.HasError()) {
            std::fprintf(stderr, "%s\n", rows.GetError().c_str());
            return 1;
        }
        std::printf("URI=%s\nURL=%s\nTOKEN=%s\n", rows.GetValue(0, 0).ToString().c_str(),
                    rows.GetValue(1, 0).ToString().c_str(), rows.GetValue(2, 0).ToString().c_str());
        // Without the flush, a parent process reading through a pipe could wait for these lines
        // while this one waits for input.
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            auto result = con.Query(line);
            // A failed statement is printed and the loop continues, so one bad line does not end
            // the serving.
            if (result->HasError()) {
                std::printf("ERROR %s\n", result->GetError().c_str());
            } else {
                std::printf("%s", result->ToString().c_str());
            }
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace duckdb
