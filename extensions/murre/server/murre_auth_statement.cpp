#include "extensions/murre/server/murre_auth_statement.hpp"

#include <algorithm>
#include <cstdio>

#include "duckdb/common/exception_format_value.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/materialized_query_result.hpp"

namespace duckdb {
namespace {

bool PlainIdentifier(const std::string& part) {
    if (part.empty() || !(StringUtil::CharacterIsAlpha(part[0]) || part[0] == '_')) return false;
    for (char c : part) {
        if (!(StringUtil::CharacterIsAlpha(c) || StringUtil::CharacterIsDigit(c) || c == '_')) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> MurreQuotedFunctionName(const std::string& name) {
    auto parts = StringUtil::Split(name, '.');
    // Split drops empty pieces, so "a..b" or ".a" must be caught by the count of dots.
    if (parts.empty() || parts.size() > 3 || std::count(name.begin(), name.end(), '.') + 1 != (long)parts.size()) {
        return std::nullopt;
    }
    std::string quoted;
    for (auto& part : parts) {
        if (!PlainIdentifier(part)) return std::nullopt;
        if (!quoted.empty()) quoted += ".";
        quoted += StringUtil::Format("%s", SQLIdentifier(part));
    }
    return quoted;
}

std::string MurreGlobalSettingText(DatabaseInstance& db, const std::string& setting) {
    Value value;
    if (!db.TryGetCurrentSetting(setting, value) || value.IsNull()) return {};
    return value.ToString();
}

Value MurreRunSettingFunction(DatabaseInstance& db, const std::string& setting, const std::vector<std::string>& args) {
    auto name = MurreGlobalSettingText(db, setting);
    auto quoted = MurreQuotedFunctionName(name);
    if (!quoted) {
        std::fprintf(stderr, "Murre: %s is not a plain function name; the request is refused\n", setting.c_str());
        return Value::BOOLEAN(false);
    }
    std::string placeholders;
    vector<Value> values;
    for (auto& arg : args) {
        placeholders += placeholders.empty() ? "?" : ", ?";
        values.emplace_back(arg);
    }
    try {
        Connection con(db);
        auto prepared = con.Prepare("SELECT " + *quoted + "(" + placeholders + ")");
        if (prepared->HasError()) return Value::BOOLEAN(false);
        auto result = prepared->Execute(values, false);
        if (result->HasError()) return Value::BOOLEAN(false);
        auto& materialized = result->Cast<MaterializedQueryResult>();
        if (materialized.RowCount() == 0 || materialized.ColumnCount() == 0) return Value::BOOLEAN(false);
        return materialized.GetValue(0, 0);
    } catch (...) {
        return Value::BOOLEAN(false);
    }
}

}  // namespace duckdb
