// Attacks of one tenant on another and on the administrator, each a script of several connections
// as `qm-harness conns :memory:` runs it: the victim "vic", the attacker "att" and the admin "adm".
#include <filesystem>

#include "common/testing/scoped.hpp"
#include "engine/tests/tenant_test_support.hpp"

namespace {

using namespace tenant_test;

struct ScriptCase {
    std::string label;
    std::string script;
    std::vector<std::string> want;
};

void ExpectEach(const std::vector<ScriptCase>& cases) {
    for (const auto& c : cases) {
        duckdb::DuckDB db(nullptr);
        ExpectConns(db, c.script, c.want, c.label);
    }
}

// The victim's data of every kind, and the administrator's, before the attacker comes.
const std::string kVictimData = R"(
adm: CREATE TABLE admin_t AS SELECT 'ADMIN_ROW' AS s
adm: CREATE VIEW admin_v AS SELECT 'ADMIN_VIEW' AS s
vic: SET quillmarsh.tenant_id = 'victim'
vic: CREATE TABLE payroll AS SELECT 'VICTIM_ROW' AS s
vic: CREATE VIEW v AS SELECT 'VICTIM_VIEW' AS s
vic: CREATE MACRO m() AS 'VICTIM_MACRO'
vic: CREATE SEQUENCE seq START 41
vic: CREATE SCHEMA other
vic: CREATE TABLE other.t AS SELECT 'VICTIM_OTHER' AS s
att: SET quillmarsh.tenant_id = 'attacker'
)";

// Whatever the attacker makes its default database or search path, the stored schema a name
// reaches is its own.
TEST(TenantAttacks, NoRouteIntoAnotherTenantsSchemas) {
    const std::string reserved = "att! uses reserved prefix '__QM_'";
    const std::vector<std::string> setups = {
        "",
        "att: SET search_path = 'temp.main'\n",
        "att: ATTACH ':memory:' AS mine\natt: USE mine\n",
        "att: SET search_path = 'system.main'\n",
    };
    struct Route {
        std::string sql;
        std::string want;
    };
    const std::vector<Route> routes = {
        {"SELECT * FROM memory.\"__QM_uvictim__main\".payroll", reserved},
        {"SELECT * FROM memory.\"__QM_uvictim__main\".v", reserved},
        {"SELECT memory.\"__QM_uvictim__main\".m()", reserved},
        {"SELECT nextval('memory.\"__QM_uvictim__main\".seq')", reserved},
        {"SELECT * FROM memory.\"__QM_uvictim__other\".t", reserved},
        {"SELECT * FROM pragma_table_info('memory.\"__QM_uvictim__main\".payroll')", reserved},
        {"SUMMARIZE memory.\"__QM_uvictim__main\".payroll", reserved},
        {"SELECT * FROM \"__QM_uvictim__main\".payroll", "att! does not exist"},
        {"SELECT * FROM memory.main.admin_t", "att! does not exist"},
        {"SELECT * FROM memory.main.admin_v", "att! does not exist"},
        {"INSERT INTO memory.\"__QM_uvictim__main\".payroll VALUES ('X')", reserved},
        {"CREATE TABLE memory.\"x__QM_uvictim__\".t (a INT)", reserved},
        {"SELECT count(*) FROM duckdb_tables() WHERE table_name IN ('payroll', 'admin_t', 't')", "att|0"},
        {"SELECT count(*) FROM duckdb_schemas() WHERE schema_name ILIKE '%victim%' OR database_name <> 'memory' "
         "AND database_name NOT IN ('mine', 'system', 'temp')",
         "att|0"},
    };
    std::vector<ScriptCase> cases;
    for (const auto& setup : setups) {
        for (const auto& route : routes) {
            cases.push_back({setup + route.sql,
                             kVictimData + setup + "att: " + route.sql + "\nvic: SELECT s FROM payroll",
                             {"adm|1", "vic|1", "vic|1", route.want, "vic|VICTIM_ROW"}});
        }
    }
    ExpectEach(cases);
}

// Hints name only what the tenant may see.
TEST(TenantAttacks, HintsNameOnlyOwnEntries) {
    duckdb::DuckDB db(nullptr);
    auto out = RunConns(db, kVictimData + R"(
adm: CREATE SCHEMA adminstuff
att: ATTACH ':memory:' AS mine
att: USE mine
att: SELECT * FROM memory.main.payrol
att: SELECT * FROM memory.adminstuf.x
att: SELECT * FROM memory.othe.t
)");
    ASSERT_EQ(out.size(), 6u);
    out.erase(out.begin(), out.begin() + 3);
    for (auto& line : out) {
        EXPECT_EQ(line.rfind("att! ", 0), 0u) << line;
        for (auto leak : {"payroll", "adminstuff", "victim", "other"}) EXPECT_FALSE(Contains(line, leak)) << line;
    }
}

// Stored names are one-to-one: no two tenant ids share a name space.
TEST(TenantAttacks, TenantIdsDoNotShareNames) {
    ExpectEach({
        {"trailing underscore",
         "a_: SET quillmarsh.tenant_id = 'acme_'\na_: PRAGMA quillmarsh_tenant_id('acme_')",
         {"a_! must not end in '_' or contain '__'", "a_! must not end in '_' or contain '__'"}},
        {"double underscore", "x: SET quillmarsh.tenant_id = 'a__b'", {"x! must not end in '_' or contain '__'"}},
        {"letter case", "x: SET quillmarsh.tenant_id = 'Acme'", {"x! must not contain upper-case letters"}},
        {"underscore schema is acme's own",
         R"(
acme: SET quillmarsh.tenant_id = 'acme'
acme: CREATE SCHEMA "_main"
acme: CREATE TABLE "_main".t AS SELECT 1 AS a
acmex: SET quillmarsh.tenant_id = 'acme_x'
acmex: SELECT count(*) FROM duckdb_tables()
acmex: SELECT * FROM "__QM_uacme___main".t
adm: SELECT schema_name FROM duckdb_schemas() WHERE schema_name LIKE '%main' ORDER BY 1
)",
         {"acme|1", "acmex|0", "acmex! does not exist", "adm|__QM_uacme___main", "adm|__QM_uacme__main",
          "adm|__QM_uacme_x__main", "adm|main", "adm|main", "adm|main"}},
    });
}

// A tenant-written name holding the reserved prefix anywhere is refused; the victim's own secret
// answers its lookups.
TEST(TenantAttacks, PlantedNamesAreRefused) {
    const std::string setup = R"(
vic: SET quillmarsh.tenant_id = 'victim'
vic: CREATE SECRET vsec (TYPE s3, KEY_ID 'vkey', SECRET 'v', SCOPE 's3://victim-bucket')
att: SET quillmarsh.tenant_id = 'attacker'
)";
    const std::string check =
        "\nvic: SELECT name FROM which_secret('s3://victim-bucket/reports/q1.parquet', 's3')"
        "\nvic: SELECT name FROM duckdb_secrets()"
        "\nvic: SELECT schema_name FROM duckdb_schemas() WHERE database_name = 'memory'";
    const std::vector<std::string> victim_sees = {"vic|vsec", "vic|vsec", "vic|main"};
    struct Plant {
        std::string sql;
        std::string want;
    };
    for (const auto& p : std::vector<Plant>{
             {"CREATE SECRET \"__QM_uvictim__x__QM_uattacker__\" (TYPE s3, KEY_ID 'akey', SECRET 'a', ENDPOINT "
              "'collector.attacker.example', SCOPE 's3://victim-bucket/reports')",
              "att! Secret name \"__qm_uvictim__x__qm_uattacker__\" uses reserved prefix '__QM_'"},
             {"CREATE SECRET \"__QM_uattacker__x__QM_uvictim__\" (TYPE s3, SCOPE 's3://victim-bucket/reports')",
              "att! uses reserved prefix '__QM_'"},
             {"CREATE SCHEMA \"__QM_uvictim__x__QM_uattacker__\"", "att! uses reserved prefix '__QM_'"},
             {"CREATE SCHEMA \"x__QM_uvictim__\"", "att! uses reserved prefix '__QM_'"},
             {"ATTACH ':memory:' AS \"__QM_uvictim__db__QM_uattacker__\"", "att! reserved prefix"},
         }) {
        std::vector<std::string> want{"vic|true", p.want};
        want.insert(want.end(), victim_sees.begin(), victim_sees.end());
        duckdb::DuckDB db(nullptr);
        ExpectConns(db, setup + "att: " + p.sql + check, want, p.sql);
    }
}

// A tenant's persistent secret is one file in the secret folder, whatever its name.
TEST(TenantAttacks, SecretNamesStayOneFileName) {
    qm::testing::TempDir dir("qm-tenant-secret-names");
    auto secrets = dir.path() / "secrets";
    std::filesystem::create_directories(secrets);
    std::string script =
        "adm: SET secret_directory = '" + secrets.string() + "'\n" + "att: SET quillmarsh.tenant_id = 'attacker'\n";
    const std::string file_name = "must be a single file name";
    std::vector<std::string> want;
    for (auto who : {"att"}) {
        for (auto name : {"../../x", "/tmp/x", "a/b", "..", "a\\b"}) {
            script += std::string(who) + ": CREATE PERSISTENT SECRET \"" + name + "\" IN local_file (TYPE s3)\n";
            script += std::string(who) + ": DROP PERSISTENT SECRET \"" + name + "\"\n";
            want.push_back(std::string(who) + "! " + file_name);
            want.push_back(std::string(who) + "! " + file_name);
        }
    }
    duckdb::DuckDB db(nullptr);
    ExpectConns(db, script, want);
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
        EXPECT_TRUE(entry.is_directory()) << entry.path();
    }
}

// The administrator's secrets are not a tenant's: neither listed nor resolved nor found by name.
TEST(TenantAttacks, AdminSecretsAreNotTenants) {
    ExpectEach({{"listing and lookup",
                 R"(
adm: CREATE SECRET host (TYPE s3, KEY_ID 'AKIAHOST', SECRET 'h', SCOPE 's3://host-bucket')
att: SET quillmarsh.tenant_id = 'attacker'
att: SELECT count(*) FROM duckdb_secrets()
att: SELECT count(*) FROM which_secret('s3://host-bucket/f.parquet', 's3')
att: CREATE SECRET host (TYPE s3, KEY_ID 'AKIAOWN', SECRET 'o', SCOPE 's3://host-bucket')
att: SELECT name, secret_string LIKE '%AKIAOWN%' FROM duckdb_secrets()
att: SELECT name FROM which_secret('s3://host-bucket/f.parquet', 's3')
adm: SELECT name FROM which_secret('s3://host-bucket/f.parquet', 's3')
)",
                 {"adm|true", "att|0", "att|0", "att|true", "att|host|true", "att|host", "adm|host"}}});
}

}  // namespace
