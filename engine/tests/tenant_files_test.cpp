// File confinement of tenant connections under their base path, with real files and links.
#include <fstream>

#include "common/testing/scoped.hpp"
#include "engine/tests/tenant_test_support.hpp"

namespace {

using namespace tenant_test;

void Write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class TenantFiles : public ::testing::Test {
   protected:
    qm::testing::TempDir dir{"qm-tenant-files"};
    std::string base = (dir / "t1").string();
    duckdb::DuckDB db{nullptr};
    void SetUp() override {
        Write(dir / "t1/data/x.csv", "a,b\n1,2\n");
        Write(dir / "secret.txt", "outside\n");
    }
};

TEST_F(TenantFiles, PathsAreRootedAtTheBase) {
    for (const auto& b : {base, base + "/"}) {
        auto acme = TenantConnection(db, "acme", b);
        EXPECT_EQ(One(*acme, "SELECT a, filename FROM read_csv('/data/x.csv', filename = true)"), "1|/data/x.csv");
        EXPECT_EQ(One(*acme, "SELECT a FROM read_csv('data/x.csv')"), "1");
        EXPECT_EQ(One(*acme, "SELECT a FROM read_csv('../../data/./x.csv')"), "1");
        EXPECT_EQ(One(*acme, "SELECT a FROM read_csv('" + base + "/data/x.csv')"), "1");
        EXPECT_EQ(One(*acme, "SELECT count(*) FROM glob('/data/*.csv')"), "1");
        EXPECT_EQ(One(*acme, "SELECT count(*) FROM glob('data/../../*/x.csv')"), "1");
        // What glob shows must read the same file back.
        EXPECT_EQ(One(*acme, "SELECT file FROM glob('data/*.csv')"), "/data/x.csv");
        for (auto sql :
             {"SELECT * FROM read_text('../../etc/hostname')", "SELECT * FROM read_text('/etc/hostname')",
              "SELECT * FROM read_text('../secret.txt')", "SELECT * FROM read_text('file:///etc/hostname')"}) {
            // Below the base these files do not exist, so read_text finds none.
            auto r = acme->Query(sql);
            EXPECT_TRUE(r->HasError() || r->RowCount() == 0) << sql;
        }
        EXPECT_EQ(duckdb::FileSystem::GetFileSystem(*acme->context).ExpandPath("~/x.csv"), b + "/x.csv");
        EXPECT_EQ(Error(*acme, "COPY (SELECT 1 AS v) TO '/out/../written.csv'"), "");
        EXPECT_TRUE(std::filesystem::exists(dir / "t1/written.csv"));
        std::filesystem::remove(dir / "t1/written.csv");
    }
    duckdb::Connection admin(db);
    EXPECT_EQ(One(admin, "SELECT filename FROM read_csv('" + base + "/data/x.csv', filename = true)"),
              base + "/data/x.csv");
    EXPECT_EQ(One(admin, "SELECT file FROM glob('" + base + "/data/*.csv')"), base + "/data/x.csv");
}

// A link inside the base must not lead out of it.
TEST_F(TenantFiles, SymbolicLinksDoNotLeadOut) {
    std::filesystem::create_directory_symlink("/etc", dir / "t1/l");
    std::filesystem::create_symlink(dir / "secret.txt", dir / "t1/s.txt");
    std::filesystem::create_directory_symlink(dir / "t1/data", dir / "t1/inside");
    auto acme = TenantConnection(db, "acme", base);
    for (auto sql : {"SELECT * FROM read_text('l/hostname')", "SELECT * FROM read_text('/l/hostname')",
                     "SELECT * FROM read_text('s.txt')", "COPY (SELECT 1) TO 'l/x.csv'"}) {
        auto err = Error(*acme, sql);
        EXPECT_TRUE(Contains(err, "local file access for tenant connections")) << sql << ": " << err;
    }
    EXPECT_EQ(One(*acme, "SELECT a FROM read_csv('inside/x.csv')"), "1");
    // A base that is itself a link is resolved too.
    std::filesystem::create_directory_symlink(dir / "t1", dir / "link_base");
    auto via_link = TenantConnection(db, "beta", (dir / "link_base").string());
    EXPECT_EQ(One(*via_link, "SELECT a FROM read_csv('/data/x.csv')"), "1");
    EXPECT_NE(Error(*via_link, "SELECT * FROM read_text('l/hostname')"), "");
}

TEST_F(TenantFiles, NoBasePathMeansNoLocalFiles) {
    auto acme = TenantConnection(db, "acme");
    auto err = Error(*acme, "SELECT * FROM read_csv('x.csv')");
    EXPECT_TRUE(Contains(err,
                         "Cannot access file \"x.csv\" - local file access for tenant connections requires "
                         "quillmarsh.base_path to be configured"))
        << err;
    EXPECT_NE(Error(*acme, "COPY (SELECT 1) TO '/tmp/qm-escape.csv'"), "");
    EXPECT_FALSE(std::filesystem::exists("/tmp/qm-escape.csv"));
    // Remote paths are not local files: here they fail on the missing remote file system.
    EXPECT_FALSE(Contains(Error(*acme, "SELECT * FROM read_csv('s3://b/x.csv')"), "local file access"));
    EXPECT_FALSE(Contains(Error(*acme, "SELECT * FROM read_csv('https://127.0.0.1:1/x.csv')"), "local file access"));
}

}  // namespace
