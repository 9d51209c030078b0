#include <gtest/gtest.h>

#include <string>

#include "duckdb-ffi/connection.hpp"

namespace {

class QueryRows : public ::testing::Test {
   protected:
    void SetUp() override {
        handle_ = duckdb_cpp_create_connection_with_path_cpp_api(":memory:");
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override { duckdb_cpp_destroy_connection_cpp_api(handle_); }

    std::string rows(const std::string& sql) {
        duckdb_ffi::Connection con(handle_);
        auto result = con.query_rows(sql);
        if (!result) return "error: " + result.error().message;
        return result->serialize();
    }

    CppApiProcessorData* handle_ = nullptr;
};

TEST_F(QueryRows, MixedRow) {
    EXPECT_EQ(
        rows("SELECT 9007199254740993::BIGINT a, 9007199254740992::BIGINT b, TIMESTAMPTZ '2024-01-02 "
             "03:04:05.678+00' t, {'b':1,'a':2} s, 100000000000000000000::DECIMAL(38,2) d"),
        R"({"columns":["a","b","t","s","d"],"rows":[["9007199254740993",9007199254740992,"2024-01-02 03:04:05Z",{"a":2,"b":1},"100000000000000000000.00"]]})");
}

}  // namespace
