#pragma once
// The grouping forms of ALTER TABLE that DuckDB's grammar does not know:
//   ALTER TABLE c.s.t SET GROUP name | DEFAULT
//   ALTER TABLE c.s.t SHARD BY (column) [GROUPS n]
//   ALTER TABLE c.s.t SET GROUPS n
// Each plans into murre_grouping_ddl_exec, which replicates the grouping through the attached
// catalog's server and publishes it locally once the cluster committed it.
#include <cstdint>
#include <string>
#include <vector>

#include "duckdb/parser/parser_extension.hpp"

namespace duckdb {

enum class MurreGroupingKind : uint8_t { NAMED_GROUP = 0, DEFAULT_GROUP = 1, SHARD_BY = 2, SET_GROUPS = 3 };

struct MurreGroupingParseData : public ParserExtensionParseData {
    MurreGroupingKind kind = MurreGroupingKind::NAMED_GROUP;
    std::string table;
    std::string group_name;
    std::string shard_key;
    int64_t count = 0;

    unique_ptr<ParserExtensionParseData> Copy() const override;
    string ToString() const override;
};

// The parser extension's two steps, which the loader installs.
ParserExtensionParseResult MurreGroupingDdlParse(ParserExtensionInfo* info, const string& query);
ParserExtensionPlanResult MurreGroupingDdlPlan(ParserExtensionInfo* info, ClientContext& context,
                                               unique_ptr<ParserExtensionParseData> parse_data);

namespace murre {

std::vector<std::string> GroupingDdlTokens(const std::string& query);
const char* GroupingDdlLabel(MurreGroupingKind kind);
// The table function the plan step calls; not registered in the catalog.
TableFunction GroupingDdlExecFunction();

}  // namespace murre
}  // namespace duckdb
