// Writers on one index from several connections and several processes at once: every
// statement's documents land, none is lost to another writer's commit.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/testing/scoped.hpp"
#include "common/testing/shell.hpp"
#include "duckdb.hpp"

namespace {

TEST(TantivyCatalogConcurrency, ConnectionsAndProcessesInsertIntoOneIndex) {
    qm::testing::TempDir dir{"tantivy-catalog-conc"};
    const std::string index = (dir.path() / "i").string();
    duckdb::DuckDB db(nullptr);
    duckdb::Connection setup(db);
    auto r = setup.Query("COPY (SELECT range AS id, 'doc ' || range AS body FROM range(10)) TO '" + index +
                         "' (FORMAT tantivy, text_fields 'body')");
    ASSERT_FALSE(r->HasError()) << r->GetError();
    const std::string attach = "ATTACH '" + index + "' AS docs (TYPE tantivy)";
    r = setup.Query(attach);
    ASSERT_FALSE(r->HasError()) << r->GetError();

    const std::string insert = "INSERT INTO docs.main.main (id, body) SELECT range, 'w ' || range FROM range(1000)";
    std::vector<std::string> errors(6);
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&, i] {
            duckdb::Connection con(db);
            auto q = con.Query(insert);
            if (q->HasError()) errors[i] = q->GetError();
        });
    }
    for (int i = 4; i < 6; ++i) {
        workers.emplace_back([&, i] {
            auto run = qm::testing::run_shell(std::string(QM_DUCKDB_CLI) + " -c " + qm::testing::shell_quote(attach) +
                                              " -c " + qm::testing::shell_quote(insert) + " 2>&1");
            if (run.status != 0) errors[i] = run.out;
        });
    }
    for (auto& w : workers) w.join();
    for (auto& e : errors) EXPECT_EQ(e, "");
    r = setup.Query("SELECT count(*) FROM docs.main.main");
    ASSERT_FALSE(r->HasError()) << r->GetError();
    EXPECT_EQ(r->GetValue(0, 0).ToString(), "6010");
}

}  // namespace
