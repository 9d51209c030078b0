#include "sessionferry/src/provision/provision.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "common/logging.hpp"
#include "common/sql_quote.hpp"
#include "sessionferry/src/records.hpp"

namespace sessionferry::provision {

namespace {

constexpr std::string_view kProvisionLog = "sessionferry::provision";

struct Conn {
    PGconn* c = nullptr;
    ~Conn() {
        if (c) PQfinish(c);
    }
};

struct Options {
    std::vector<std::pair<std::string, std::string>> kv;  // keyword -> value, set ones only
    std::string get(std::string_view key) const {
        for (auto& [k, v] : kv)
            if (k == key) return v;
        return {};
    }
};

// Error texts of libpq may echo parts of the string; the password never leaves.
std::string scrub(std::string text, const std::string& secret) {
    if (secret.empty()) return text;
    for (std::size_t pos; (pos = text.find(secret)) != std::string::npos;) text.replace(pos, secret.size(), "********");
    return text;
}

std::string trim_message(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

qm::Result<Options> parse(const std::string& conninfo) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    if (!opts) {
        std::string msg = err ? trim_message(err) : "out of memory";
        if (err) PQfreemem(err);
        // Quoted fragments are pieces of the string itself, which may hold the password.
        for (std::size_t open = 0; (open = msg.find('"', open)) != std::string::npos;) {
            auto close = msg.find('"', open + 1);
            if (close == std::string::npos) close = msg.size() - 1;
            msg.replace(open, close - open + 1, "\"…\"");
            open += 5;  // past the replacement
        }
        return qm::fail("invalid connection string", msg);
    }
    Options out;
    for (auto* o = opts; o->keyword; ++o)
        if (o->val) out.kv.emplace_back(o->keyword, o->val);
    PQconninfoFree(opts);
    return out;
}

bool loopback_host(std::string_view h) {
    if (h.empty() || h.starts_with('/') || h.starts_with('@')) return true;  // Unix socket
    if (h == "localhost" || h == "::1" || h == "[::1]") return true;
    return h.starts_with("127.");
}

bool all_loopback(const Options& o) {
    auto hosts = o.get("host"), addrs = o.get("hostaddr");
    // Without host or hostaddr libpq uses the local socket.
    auto check = [](std::string_view list) {
        while (true) {
            auto comma = list.find(',');
            if (!loopback_host(list.substr(0, comma))) return false;
            if (comma == std::string_view::npos) return true;
            list.remove_prefix(comma + 1);
        }
    };
    return check(addrs.empty() ? hosts : addrs);
}

std::string conninfo_value(std::string_view v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "'";
}

qm::Result<std::unique_ptr<Conn>> connect(const std::string& conninfo, const std::string& password) {
    auto conn = std::make_unique<Conn>();
    conn->c = PQconnectdb(conninfo.c_str());
    if (!conn->c) return qm::fail("PGWire connect failed: out of memory");
    if (PQstatus(conn->c) != CONNECTION_OK) return qm::fail(scrub(trim_message(PQerrorMessage(conn->c)), password));
    return conn;
}

// Runs one statement through the simple-query protocol; its rows are ignored.
qm::Result<void> execute(Conn& conn, const std::string& sql, const std::string& password) {
    PGresult* res = PQexec(conn.c, sql.c_str());
    auto status = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    std::string err;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY)
        err = trim_message(res ? PQresultErrorMessage(res) : PQerrorMessage(conn.c));
    if (res) PQclear(res);
    if (PQstatus(conn.c) == CONNECTION_BAD)
        qm::log::error(kProvisionLog,
                       "PGWire connection error: " + scrub(trim_message(PQerrorMessage(conn.c)), password));
    if (err.empty() && status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY)
        err = "unknown error";
    if (!err.empty()) return qm::fail(scrub(err, password));
    return {};
}

bool contains(const std::string& s, std::string_view needle) {
    return s.find(needle) != std::string::npos;
}

}  // namespace

qm::Result<std::string> resolve_connection_string(std::string_view arg) {
    if (!arg.starts_with("env:")) return std::string(arg);
    std::string name(arg.substr(4));
    const char* v = std::getenv(name.c_str());
    if (!v || !*v) return qm::fail("environment variable " + name + " is not set");
    return std::string(v);
}

qm::Result<std::string> effective_conninfo(std::string_view connection_string) {
    std::string s(connection_string);
    auto opts = parse(s);
    if (!opts) return std::unexpected(opts.error());
    if (!opts->get("sslmode").empty()) return s;
    if (const char* env = std::getenv("PGSSLMODE"); env && *env) return s;
    if (all_loopback(*opts)) return s;
    // The password travels in this connection: never in the clear over the network.
    bool uri = s.starts_with("postgresql://") || s.starts_with("postgres://");
    if (uri) return s + (s.find('?') == std::string::npos ? "?" : "&") + "sslmode=require";
    return s + " sslmode=" + conninfo_value("require");
}

qm::Result<FullProvisionReport> provision_with_multilake(std::string_view connection_string, std::string_view multilake,
                                                         bool skip_multilake) {
    auto conninfo = effective_conninfo(connection_string);
    if (!conninfo) return std::unexpected(conninfo.error());
    std::string password;
    if (auto opts = parse(*conninfo)) password = opts->get("password");
    if (password.empty()) {
        if (const char* env = std::getenv("PGPASSWORD")) password = env;
    }
    const std::string name(multilake);

    auto conn = connect(*conninfo, password);
    if (!conn) return std::unexpected(conn.error());
    qm::log::info(kProvisionLog, "PGWire connected");
    FullProvisionReport report;

    if (!skip_multilake) {
        qm::log::info(kProvisionLog, "Creating multilake '" + name + "'...");
        auto r = execute(**conn, "PRAGMA quillmarsh_create_ducklake(" + qm::sql::literal(name) + ");", password);
        if (r) {
            report.multilake_created = name;
            qm::log::info(kProvisionLog, "Multilake '" + name + "' created");
        } else if (contains(r.error().message, "already exists") || contains(r.error().message, "duplicate")) {
            qm::log::info(kProvisionLog, "Multilake '" + name + "' already exists");
        } else {
            qm::log::warn(kProvisionLog, "Multilake creation: " + r.error().message);
        }
    }

    conn->reset();
    qm::log::info(kProvisionLog, "Reconnecting to vend credentials for new catalog...");
    conn = connect(*conninfo, password);
    if (!conn) return std::unexpected(conn.error());

    qm::log::info(kProvisionLog, "Attaching multilake...");
    if (auto r =
            execute(**conn, "ATTACH " + qm::sql::literal("ducklake:" + name) + " AS " + qm::sql::identifier(name) + ";",
                    password);
        r) {
        qm::log::info(kProvisionLog, "Multilake attached");
    } else if (contains(r.error().message, "already")) {
        qm::log::info(kProvisionLog, "Multilake already attached");
    } else {
        qm::log::warn(kProvisionLog, "Attach: " + r.error().message);
    }

    if (auto r = execute(**conn, "USE " + qm::sql::identifier(name) + ";", password); !r) {
        qm::log::error(kProvisionLog, "USE failed: " + r.error().message);
        return qm::fail("Failed to USE multilake", r.error().message);
    }
    qm::log::info(kProvisionLog, "Using " + name + ".main");

    auto& tr = report.table_report;
    for (const auto& [topic, ddl] : all_table_ddl()) {
        auto table = records::table_name(topic);
        qm::log::info(kProvisionLog, "Creating table " + table + "...");
        auto r = execute(**conn, ddl, password);
        if (r)
            tr.tables_created.push_back(table);
        else if (contains(r.error().message, "already exists"))
            tr.tables_skipped.push_back(table);
        else
            tr.errors.emplace_back(table, r.error().message);
    }
    for (const auto& [topic, ddl] : all_tantivy_ddl()) {
        auto table = records::table_name(topic);
        qm::log::info(kProvisionLog, "Enabling Tantivy FTS for " + table + "...");
        auto r = execute(**conn, ddl, password);
        if (r)
            tr.fulltext_enabled.push_back(table);
        else
            tr.errors.emplace_back(table + "_tantivy", r.error().message);
    }
    return report;
}

}  // namespace sessionferry::provision
