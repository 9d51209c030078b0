// The name rules of tenant isolation as pure functions: one table of cases per rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duckdb.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"

namespace {

using duckdb::TenantContext;

TenantContext Tenant(const std::string& id, const std::string& base = "") {
    TenantContext t;
    t.SetBasePath(base);
    t.SetTenantId(id);
    return t;
}

struct Case {
    std::string in;
    std::string want;
};

TEST(TenantNames, TenantIdValidation) {
    TenantContext t;
    EXPECT_NO_THROW(t.SetTenantId(std::string(128, 'a')));
    EXPECT_EQ(t.GetPrefix(), "__QM_u" + std::string(128, 'a') + "__");
    struct Bad {
        std::string id;
        std::string message;
    };
    const std::vector<Bad> bad = {
        {std::string(129, 'a'), "quillmarsh.tenant_id exceeds maximum length of 128 characters"},
        {"a-b", "quillmarsh.tenant_id must contain only alphanumeric characters or underscores, got 'a-b'"},
        {"a b", "got 'a b'"},
        {"caf\xc3\xa9", "got 'caf\xc3\xa9'"},
        // Length is tested before characters.
        {std::string(129, '-'), "exceeds maximum length"},
        // Ids that would share a name space with another id.
        {"acme_", "quillmarsh.tenant_id must not end in '_' or contain '__', got 'acme_'"},
        {"a__b", "must not end in '_' or contain '__'"},
        {"Acme", "quillmarsh.tenant_id must not contain upper-case letters, got 'Acme'"},
    };
    for (const auto& b : bad) {
        TenantContext fresh;
        try {
            fresh.SetTenantId(b.id);
            ADD_FAILURE() << b.id;
        } catch (const duckdb::InvalidInputException& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fresh.IsActive());
    }
    TenantContext locked = Tenant("acme");
    locked.Lock();
    EXPECT_THROW(locked.SetTenantId("beta"), duckdb::PermissionException);
    EXPECT_THROW(locked.SetTenantId(""), duckdb::PermissionException);
    EXPECT_EQ(locked.tenant_id, "acme");
}

TEST(TenantNames, PrefixStripAndMatch) {
    auto acme = Tenant("acme");
    EXPECT_EQ(acme.PrefixName("main"), "__QM_uacme__main");
    EXPECT_EQ(acme.PrefixName(""), "");
    for (const auto& c : std::vector<Case>{{"__QM_uacme__main", "main"},
                                           {"__qm_uacme__main", "main"},
                                           {"main", "main"},
                                           {"__QM_uacme__", "__QM_uacme__"},
                                           {"memory.__QM_uacme__main", "memory.main"},
                                           {"__QM_ubeta__x", "__QM_ubeta__x"}}) {
        EXPECT_EQ(acme.StripPrefix(c.in), c.want) << c.in;
    }
    // The prefix counts only at the start.
    EXPECT_TRUE(acme.HasTenantPrefix("__QM_UACME__y"));
    EXPECT_FALSE(acme.HasTenantPrefix("x__QM_uacme__y"));
    EXPECT_FALSE(acme.HasTenantPrefix("__QM_ubeta__y"));
    EXPECT_FALSE(acme.HasTenantPrefix(""));
    TenantContext none;
    EXPECT_EQ(none.StripPrefix("__QM_uacme__main"), "__QM_uacme__main");
    EXPECT_EQ(none.PrefixName("main"), "main");
}

TEST(TenantNames, TenantPrefixShape) {
    struct Shape {
        std::string name;
        bool looks;
    };
    for (const auto& s : std::vector<Shape>{{"", false},
                                            {"__QM_u", false},
                                            {"__QM_u__", false},
                                            {"__QM_UX__", true},
                                            {"x__qm_uacme__y", true},
                                            {"__qm_ua-b", false},
                                            {"__qm_ua-b__qm_uc__", true},
                                            {"__QM_uteam_a__t", true}}) {
        EXPECT_EQ(TenantContext::LooksLikeTenantPrefix(s.name), s.looks) << s.name;
    }
    EXPECT_TRUE(TenantContext::StartsWithReservedPrefix("__qm_other"));
    EXPECT_TRUE(TenantContext::StartsWithReservedPrefix("__QM_"));
    EXPECT_FALSE(TenantContext::StartsWithReservedPrefix("x__QM_"));
}

TEST(TenantNames, StripAllTenantPrefixes) {
    for (const auto& c : std::vector<Case>{{"__QM_uacme__a.__QM_ubeta__b", "a.b"},
                                           {"__QM_uacme_b", "__QM_uacme_b"},
                                           {"__qm_uacme__a", "__qm_uacme__a"},
                                           {"__QM_uteam_a__t", "__QM_uteam_a__t"},
                                           {"Table \"__QM_uacme__sales.t\" missing", "Table \"sales.t\" missing"},
                                           {"__QM_u", "__QM_u"},
                                           {"", ""}}) {
        EXPECT_EQ(TenantContext::StripAllTenantPrefixes(c.in), c.want) << c.in;
    }
}

TEST(TenantNames, SystemAndSpecialNames) {
    TenantContext any;
    for (auto name : {"shared_db_x", "SHARED_DB_sales", "metadata", "__ducklake_metadata_lake", "MetaData"}) {
        EXPECT_TRUE(any.IsSystemDatabase(name)) << name;
    }
    for (auto name : {"shared_db", "metadata2", "", "memory"}) EXPECT_FALSE(any.IsSystemDatabase(name)) << name;
    for (auto name : {"information_schema", "PG_CATALOG", "Temp", "system"}) EXPECT_TRUE(any.IsSpecialSchema(name));
    EXPECT_FALSE(any.IsSpecialSchema("main"));
    EXPECT_FALSE(any.IsSpecialSchema(""));
}

TEST(TenantNames, ChrootPath) {
    for (const auto& base : {std::string("/srv/t1"), std::string("/srv/t1/")}) {
        auto t = Tenant("acme", base);
        for (const auto& c : std::vector<Case>{{"/etc/passwd", "/srv/t1/etc/passwd"},
                                               {"data/x.csv", "/srv/t1/data/x.csv"},
                                               {"../../x", "/srv/t1/x"},
                                               {"a/./b//c/../d", "/srv/t1/a/b/d"},
                                               {"/srv/t1/x.csv", "/srv/t1/x.csv"},
                                               {"/srv/t1/../t2/x.csv", "/srv/t1/t2/x.csv"},
                                               {"", "/srv/t1/"},
                                               {"/", "/srv/t1/"},
                                               {"..", "/srv/t1/"},
                                               {"~/x", "/srv/t1/~/x"},
                                               {"file:///etc/passwd", "/srv/t1/file:/etc/passwd"},
                                               {"S3://x", "/srv/t1/S3:/x"},
                                               {"data/../../*.csv", "/srv/t1/*.csv"}}) {
            EXPECT_EQ(t.ChrootPath(c.in), c.want) << base << " " << c.in;
        }
    }
    // The base as configured is left alone; the other spelling is not the base.
    EXPECT_EQ(Tenant("acme", "/srv/t1").ChrootPath("/srv/t1"), "/srv/t1");
    EXPECT_EQ(Tenant("acme", "/srv/t1/").ChrootPath("/srv/t1"), "/srv/t1/srv/t1");
    EXPECT_EQ(Tenant("acme", "rel").ChrootPath("/x/y"), "rel/x/y");
    try {
        Tenant("acme").ChrootPath("x.db");
        ADD_FAILURE();
    } catch (const duckdb::PermissionException& e) {
        EXPECT_NE(std::string(e.what()).find("File-based database access requires quillmarsh.base_path"),
                  std::string::npos);
    }
    EXPECT_EQ(TenantContext().ChrootPath("/etc/passwd"), "/etc/passwd");
}

}  // namespace
