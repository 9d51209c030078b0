#pragma once
// A node database on a real file in a scratch folder, with one registry and helpers for
// statements, errors and refs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"

namespace physical_catalog_test {

using namespace duckdb;

// "ok" and the rows ("|" between values, ";" between rows), or "error " and the message.
inline std::string Sql(Connection& connection, const std::string& sql) {
    auto result = connection.Query(sql);
    if (result->HasError()) return "error " + result->GetError();
    std::string out = "ok";
    for (idx_t row = 0; row < result->RowCount(); ++row) {
        out += row ? ";" : " ";
        for (idx_t column = 0; column < result->ColumnCount(); ++column) {
            if (column) out += "|";
            out += result->GetValue(column, row).ToString();
        }
    }
    return out;
}

// The first value of a (possibly streamed) result, or "error " and the message.
inline std::string First(unique_ptr<QueryResult> result) {
    if (result->HasError()) return "error " + result->GetError();
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() == 0) return "";
    return chunk->GetValue(0, 0).ToString();
}

// The raw message of what `f` threw, empty when it threw nothing.
inline std::string Refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (std::exception& e) {
        return ErrorData(e).RawMessage();
    }
    return "";
}

inline std::string TypeOfRefusal(const std::function<void()>& f) {
    try {
        f();
    } catch (std::exception& e) {
        return Exception::ExceptionTypeToString(ErrorData(e).Type());
    }
    return "";
}

inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Flags(const MurrePhysicalCatalogStatus& s) {
    return std::string(s.attached ? "A" : "-") + (s.apply_open ? "O" : "-") + (s.detach_pending ? "P" : "-");
}

class PhysicalCatalogTest : public ::testing::Test {
   protected:
    void SetUp() override {
        auto name = std::string("qm-physical-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (auto& c : name) {
            if (c == '/') c = '_';
        }
        // One level below a private folder, so a name escaping the root cannot meet a stranger's file.
        base = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(base);
        dir = base / "node";
        std::filesystem::create_directories(dir / "catalogs");
        db = std::make_unique<DuckDB>((dir / "node.db").string());
        registry = MurrePhysicalCatalogRegistry::Create(*db->instance);
    }

    void TearDown() override {
        MurrePhysicalCatalogRegistry::InjectDetachFailuresForTesting(0);
        registry.reset();
        db.reset();
        std::filesystem::remove_all(base);
    }

    std::string Root() const { return (dir / "catalogs").string(); }

    MurreMultiRaftApplyTargetRef Ref(const std::string& group, const std::string& root = "") {
        auto& fs = FileSystem::GetFileSystem(*db->instance);
        return {group, group, MurrePhysicalCatalogRegistry::CatalogAliasForGroup(group),
                MurrePhysicalCatalogRegistry::CatalogPathForGroup(fs, root.empty() ? Root() : root, group)};
    }

    MurrePhysicalCatalogStatus Status(const std::string& group) {
        MurrePhysicalCatalogStatus s;
        EXPECT_TRUE(registry->TryStatus(group, s)) << group;
        return s;
    }

    std::filesystem::path base;
    std::filesystem::path dir;
    std::unique_ptr<DuckDB> db;
    std::shared_ptr<MurrePhysicalCatalogRegistry> registry;
};

}  // namespace physical_catalog_test
