#include <gtest/gtest.h>

#include "common/json_strict.hpp"

TEST(JsonStrict, ParseAndTypedMembers) {
    EXPECT_FALSE(qm::json::parse("{\"a\":1} trailing"));
    EXPECT_FALSE(qm::json::parse("{\"a\":"));
    auto j = qm::json::parse(R"({"s":"x","i":5,"b":true,"n":null,"f":1.5})");
    ASSERT_TRUE(j);
    EXPECT_EQ(qm::json::opt_string(*j, "s").value(), "x");
    EXPECT_EQ(qm::json::opt_string(*j, "n").value(), std::nullopt);
    EXPECT_EQ(qm::json::opt_string(*j, "missing").value(), std::nullopt);
    auto bad = qm::json::opt_string(*j, "i");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("\"i\""), std::string::npos);
    EXPECT_EQ(qm::json::opt_int(*j, "i").value(), 5);
    EXPECT_FALSE(qm::json::opt_int(*j, "f"));
    EXPECT_EQ(qm::json::get_bool(*j, "b"), true);
    EXPECT_EQ(qm::json::get_string(*j, "i"), std::nullopt);
    EXPECT_FALSE(qm::json::req_string(*j, "missing"));
}

TEST(JsonStrict, DumpReplacesInvalidUtf8) {
    nlohmann::json j = std::string("a\xFF");
    EXPECT_EQ(qm::json::dump(j), "\"a\xEF\xBF\xBD\"");
}
