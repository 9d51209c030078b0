// conns DB: several connections to one database, driven by "NAME: SQL" lines on standard
// input. Each NAME has its own connection, opened on first use; "NAME: .close" closes it.
// "NAME: .async SQL" runs SQL on NAME's connection in the background while later lines go on;
// "NAME: .wait" waits for it (.close and the end of input wait too).
// Every result row prints as "NAME|" followed by its values separated by "|" (quoted as in
// CSV when needed); a failure prints "NAME! message".
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "duckdb.hpp"
#include "src/harness/harness.hpp"

namespace {

std::string field(const duckdb::Value& v) {
    if (v.IsNull()) return "";
    auto s = v.ToString();
    if (s.find_first_of("|\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

std::string one_line(std::string s) {
    for (auto& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

std::mutex output_lock;

void run(const std::string& name, duckdb::Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    std::lock_guard<std::mutex> guard(output_lock);
    if (result->HasError()) {
        std::printf("%s! %s\n", name.c_str(), one_line(result->GetError()).c_str());
        return;
    }
    for (duckdb::idx_t row = 0; row < result->RowCount(); ++row) {
        std::string line = name;
        for (duckdb::idx_t col = 0; col < result->ColumnCount(); ++col) line += "|" + field(result->GetValue(col, row));
        std::printf("%s\n", line.c_str());
    }
    std::fflush(stdout);
}

struct NamedConnection {
    std::unique_ptr<duckdb::Connection> con;
    std::thread background;
    void wait() {
        if (background.joinable()) background.join();
    }
    ~NamedConnection() { wait(); }
};

int conns_cmd(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    std::unique_ptr<duckdb::DuckDB> db;
    try {
        db = std::make_unique<duckdb::DuckDB>(args[0] == ":memory:" ? nullptr : args[0].c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cannot open %s: %s\n", args[0].c_str(), duckdb::ErrorData(e).Message().c_str());
        return 1;
    }
    std::map<std::string, NamedConnection> connections;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            std::fprintf(stderr, "expected NAME: SQL, got: %s\n", line.c_str());
            return 2;
        }
        auto name = line.substr(0, colon);
        auto sql = line.substr(colon + 1);
        sql.erase(0, sql.find_first_not_of(' '));
        if (sql == ".close") {
            connections.erase(name);
            continue;
        }
        auto& named = connections[name];
        named.wait();
        if (sql == ".wait") continue;
        if (!named.con) named.con = std::make_unique<duckdb::Connection>(*db);
        static const std::string async = ".async ";
        if (sql.compare(0, async.size(), async) == 0) {
            named.background = std::thread(run, name, std::ref(*named.con), sql.substr(async.size()));
            continue;
        }
        run(name, *named.con, sql);
    }
    connections.clear();
    return 0;
}

}  // namespace

namespace harness {

void register_conns_command() {
    register_command("conns", "DB  (NAME: SQL lines on standard input)", conns_cmd);
}

}  // namespace harness
