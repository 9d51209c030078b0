/*
 * Turns the grouping forms of ALTER TABLE into a replicated change of a table's group map. The
 * parse step splits the text into tokens and fills MurreGroupingParseData; the plan step passes
 * its fields as parameters to a table function, whose bind rebuilds the same data. ExecScan then
 * prepares the grouping in the registry, proposes it through the catalog's server, and publishes
 * it locally after the answer yields an applied index. That order matters: a failed proposal
 * throws before anything is published.
 */
#include "extensions/murre/functions/grouping_ddl.hpp"

#include <cctype>
#include <charconv>
#include <optional>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_context.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

namespace duckdb {

unique_ptr<ParserExtensionParseData> MurreGroupingParseData::Copy() const {
    return make_uniq<MurreGroupingParseData>(*this);
}

string MurreGroupingParseData::ToString() const {
    return "murre-grouping-ddl(" + table + ")";
}

namespace murre {
namespace {

bool Is(const std::string& token, const char* keyword) {
    return StringUtil::CIEquals(token, keyword);
}

// strtoll's reading: leading white space and one sign, digits, anything after them ignored.
std::optional<int64_t> ReadCount(const std::string& token) {
    size_t at = 0;
    while (at < token.size() && std::isspace(static_cast<unsigned char>(token[at]))) ++at;
    // Works on pointers because from_chars needs them; it takes neither white space nor a plus
    // sign, so both are skipped by hand.
    auto begin = token.data() + at;
    auto end = token.data() + token.size();
    bool negative = false;
    if (begin != end && (*begin == '+' || *begin == '-')) negative = *begin++ == '-';
    // Without a digit here there is no number: an empty text, a lone sign and "abc" give nothing,
    // while "4x" goes on and reads as 4.
    if (begin == end || !std::isdigit(static_cast<unsigned char>(*begin))) return std::nullopt;
    uint64_t magnitude = 0;
    auto [stop, error] = std::from_chars(begin, end, magnitude);
    if (error != std::errc()) return std::nullopt;
    if (negative) {
        // The negative range reaches one further than the positive. For "-9223372036854775808" the
        // magnitude is INT64_MAX + 1, and the unsigned 0 - magnitude wraps to the bit pattern of
        // INT64_MIN without signed overflow.
        if (magnitude > uint64_t(INT64_MAX) + 1) return std::nullopt;
        return static_cast<int64_t>(0 - magnitude);
    }
    if (magnitude > uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(magnitude);
}

// Builds a SQL string literal by doubling inner quotes: O'Neil becomes 'O''Neil'. Texts put into
// the statement of ExecScan go through here.
std::string Quote(const std::string& text) {
    return "'" + StringUtil::Replace(text, "'", "''") + "'";
}

std::string QuoteOrNull(const std::string& text) {
    return text.empty() ? "NULL" : Quote(text);
}

// The text returned to the user, taken from the prepared grouping and not from the statement, so
// it shows the resulting group count and epoch. Key id with 4 groups at epoch 2 gives
// "shard_by:id:groups=4:epoch=2".
std::string StatusText(MurreGroupingKind kind, const MurreSqlTableGrouping& grouping) {
    switch (kind) {
        case MurreGroupingKind::NAMED_GROUP:
            return "set_group:" + grouping.group_name;
        case MurreGroupingKind::DEFAULT_GROUP:
            return "set_group:default";
        case MurreGroupingKind::SHARD_BY:
            return "shard_by:" + grouping.shard_key + ":groups=" + std::to_string(grouping.initial_groups) +
                   ":epoch=" + std::to_string(grouping.shard_epoch);
        case MurreGroupingKind::SET_GROUPS:
            return "set_groups:" + std::to_string(grouping.initial_groups) +
                   ":epoch=" + std::to_string(grouping.shard_epoch);
    }
    return "";
}

struct ExecData : public TableFunctionData {
    MurreGroupingParseData statement;
};

struct ExecState : public GlobalTableFunctionState {
    // Set after the grouping is published; it keeps later scan calls from proposing it again.
    bool done = false;
};

// Reverses MurreGroupingDdlPlan: the parameters arrive in the order kind, table, group name, shard
// key, count, and a NULL text becomes an empty string again. Both places must change together.
unique_ptr<FunctionData> ExecBind(ClientContext&, TableFunctionBindInput& input, vector<LogicalType>& types,
                                  vector<string>& names) {
    names = {"status"};
    types = {LogicalType::VARCHAR};
    auto data = make_uniq<ExecData>();
    auto& in = input.inputs;
    auto text = [&](idx_t i) { return in[i].IsNull() ? std::string() : StringValue::Get(in[i]); };
    // The number is not checked here; one outside the enum matches no case in Prepare, which
    // throws.
    data->statement.kind = static_cast<MurreGroupingKind>(in[0].GetValue<int32_t>());
    data->statement.table = text(1);
    data->statement.group_name = text(2);
    data->statement.shard_key = text(3);
    data->statement.count = in[4].IsNull() ? 0 : in[4].GetValue<int64_t>();
    return data;
}

unique_ptr<GlobalTableFunctionState> ExecInit(ClientContext&, TableFunctionInitInput&) {
    return make_uniq<ExecState>();
}

// catalog and table name of "catalog.schema.table" or "catalog.table"; an empty part between
// two dots counts, a trailing dot adds none.
bool SplitQualified(const std::string& text, std::string& catalog, std::string& table) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        auto dot = text.find('.', start);
        if (dot == std::string::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    // A catalog and a table are both needed: "lake.orders" passes, while "orders" and "lake."
    // leave one part and are refused.
    if (parts.size() < 2 || parts[0].empty()) return false;
    catalog = parts[0];
    // The schema stays in the table name: "lake.main.orders" gives catalog "lake" and table
    // "main.orders", but "lake.orders" gives just "orders".
    table = parts.size() >= 3 ? parts[1] + "." + parts[2] : parts[1];
    return true;
}

MurreSqlTableGrouping Prepare(const MurreGroupingParseData& s, const std::string& tenant, const std::string& catalog,
                              const std::string& table) {
    auto& registry = MurreMultiRaftSqlGroupRegistry::Instance();
    // Zero, negative and missing counts become 1 group. ExecScan has already refused counts above
    // 4294967295, so the cast loses nothing.
    auto groups = static_cast<uint32_t>(s.count < 2 ? 1 : s.count);
    switch (s.kind) {
        case MurreGroupingKind::NAMED_GROUP:
            return registry.PrepareNamedGroup(tenant, catalog, table, s.group_name);
        case MurreGroupingKind::SHARD_BY:
            return registry.PrepareHashSharded(tenant, catalog, table, s.shard_key, groups);
        case MurreGroupingKind::DEFAULT_GROUP:
            return registry.PrepareDefault(tenant, catalog, table);
        case MurreGroupingKind::SET_GROUPS:
            return registry.PrepareGroups(tenant, catalog, table, groups);
    }
    throw InvalidInputException("unknown grouping statement kind %d", static_cast<int>(s.kind));
}

// Carries out the statement in the first call and returns one status row. The checks on count,
// feature and table name run before the registry or the server is involved.
void ExecScan(ClientContext& context, TableFunctionInput& input, DataChunk& output) {
    auto& state = input.global_state->Cast<ExecState>();
    // DuckDB calls the scan until it returns an empty chunk; this second call leaves the output
    // empty and so ends it.
    if (state.done) return;
    auto& s = input.bind_data->Cast<ExecData>().statement;
    const std::string label = GroupingDdlLabel(s.kind);
    // The registry keeps group counts in 32 bits: a larger count is refused, not wrapped.
    if (s.count > int64_t(UINT32_MAX)) throw InvalidInputException("%s group count must be at most 4294967295", label);
    MurreRequireMultiShardSqlEnabled(label);
    std::string catalog_name, table;
    if (!SplitQualified(s.table, catalog_name, table)) {
        throw InvalidInputException("%s requires a catalog-qualified table (catalog.schema.table): %s", label, s.table);
    }
    auto& catalog = MurreCatalog::GetMurreCatalog(context, Value(catalog_name));
    // Uses the catalog's replicated tenant and catalog ids, not the local name typed in the
    // statement. The proposal below sends the same ids.
    auto grouping = Prepare(s, catalog.ReplicatedTenantId(), catalog.ReplicatedCatalogId(), table);
    auto status = StatusText(s.kind, grouping);
    auto request_id = catalog.NextTypedMutationRequestId("sql_group_map");
    // The proposal is itself a SQL call run through the catalog. Texts are quoted, an empty group
    // name or shard key is sent as NULL, and mode, group count and epoch go as plain numbers.
    auto sql = "SELECT murre_raft_propose_sql_group_map(" + Quote(request_id) + ", " +
               Quote(catalog.ReplicatedTenantId()) + ", " + Quote(catalog.ReplicatedCatalogId()) + ", " + Quote(table) +
               ", " + std::to_string(static_cast<int>(grouping.mode)) + ", " + QuoteOrNull(grouping.group_name) + ", " +
               QuoteOrNull(grouping.shard_key) + ", " + std::to_string(grouping.initial_groups) + ", " +
               std::to_string(grouping.shard_epoch) + ")";
    auto answer = MurreFirstText(catalog.ExecuteCommandInternal(context, sql).get());
    uint64_t applied = 0;
    // An answer counts as success only if an applied index can be read from it. Otherwise the
    // throw skips the publish and leaves done false.
    if (!MurreTryParseSqlGroupCommitResult(answer, applied)) {
        throw InvalidInputException(
            "%s could not replicate the group map to the cluster with an applied index (%s); the grouping is not "
            "durable. Ensure the connection targets the cluster leader and the live runtime can accept catalog "
            "group metadata.",
            label, answer.empty() ? "no result" : answer);
    }
    // Comes after the commit so that the local registry does not show a grouping the cluster has
    // not accepted; the applied index goes with the record.
    MurreMultiRaftSqlGroupRegistry::Instance().PublishCommittedRecord(grouping, applied);
    state.done = true;
    output.SetValue(0, 0, Value(status));
    output.SetCardinality(1);
}

}  // namespace

// Splits on white space and semicolons, and makes parentheses and commas tokens of their own.
// "ALTER TABLE c.s.t SHARD BY (id) GROUPS 4;" gives ten tokens, with id at index 6, GROUPS at 8
// and 4 at 9, the positions MurreGroupingDdlParse relies on.
std::vector<std::string> GroupingDdlTokens(const std::string& query) {
    std::vector<std::string> tokens;
    std::string current;
    bool quoted = false;
    auto flush = [&] {
        // Drops empty runs, so repeated separators add no tokens.
        if (!current.empty()) tokens.push_back(std::move(current));
        current.clear();
    };
    for (char c : query) {
        if (quoted) {
            if (c == '\'') {
                // Pushed even when empty, unlike in flush: '' yields an empty token, which lets
                // the parser report an empty group name.
                tokens.push_back(std::move(current));
                current.clear();
                quoted = false;
            } else {
                // Inside quotes, spaces, commas, parentheses and semicolons are ordinary
                // characters of the token.
                current += c;
            }
        } else if (c == '\'') {
            flush();
            quoted = true;
        } else if (c == '(' || c == ')' || c == ',') {
            flush();
            tokens.emplace_back(1, c);
        } else if (c == ';' || std::isspace(static_cast<unsigned char>(c))) {
            flush();
        } else {
            current += c;
        }
    }
    flush();
    return tokens;
}

const char* GroupingDdlLabel(MurreGroupingKind kind) {
    switch (kind) {
        case MurreGroupingKind::NAMED_GROUP:
            return "ALTER TABLE SET GROUP";
        case MurreGroupingKind::DEFAULT_GROUP:
            return "ALTER TABLE SET GROUP DEFAULT";
        case MurreGroupingKind::SHARD_BY:
            return "ALTER TABLE SHARD BY";
        case MurreGroupingKind::SET_GROUPS:
            return "ALTER TABLE SET GROUPS";
    }
    return "ALTER TABLE";
}

TableFunction GroupingDdlExecFunction() {
    return TableFunction(
        "murre_grouping_ddl_exec",
        {LogicalType::INTEGER, LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::BIGINT},
        ExecScan, ExecBind, ExecInit);
}

}  // namespace murre

// Has three outcomes: parse data for a recognised form, an error text for a recognised form with
// bad operands, and an empty result for other statements, which leaves DuckDB to report its own
// syntax error.
ParserExtensionParseResult MurreGroupingDdlParse(ParserExtensionInfo*, const string& query) {
    auto tokens = murre::GroupingDdlTokens(query);
    auto n = tokens.size();
    if (n < 4 || !murre::Is(tokens[0], "ALTER") || !murre::Is(tokens[1], "TABLE")) {
        return ParserExtensionParseResult();
    }
    auto data = make_uniq<MurreGroupingParseData>();
    data->table = tokens[2];
    auto error = [](const char* message) { return ParserExtensionParseResult(std::string(message)); };
    // Whole tokens are compared, so GROUP does not match GROUPS. The length test needs just five
    // tokens, so that a missing name gets its own message below.
    if (n >= 5 && murre::Is(tokens[3], "SET") && murre::Is(tokens[4], "GROUP")) {
        if (n < 6) return error("ALTER TABLE ... SET GROUP requires a group name or DEFAULT");
        if (murre::Is(tokens[5], "DEFAULT")) {
            data->kind = MurreGroupingKind::DEFAULT_GROUP;
        } else {
            if (tokens[5].empty()) return error("ALTER TABLE ... SET GROUP requires a non-empty group name");
            data->kind = MurreGroupingKind::NAMED_GROUP;
            data->group_name = tokens[5];
        }
    } else if (n >= 5 && murre::Is(tokens[3], "SET") && murre::Is(tokens[4], "GROUPS")) {
        if (n < 6) return error("ALTER TABLE ... SET GROUPS requires a count");
        auto count = murre::ReadCount(tokens[5]);
        if (!count) return error("ALTER TABLE ... SET GROUPS count must be an integer");
        data->kind = MurreGroupingKind::SET_GROUPS;
        data->count = *count;
    } else if (n >= 5 && murre::Is(tokens[3], "SHARD") && murre::Is(tokens[4], "BY")) {
        // Exactly one column fits: for "(a, b)" token 7 is the comma, not the closing parenthesis,
        // and the statement is refused.
        if (n < 8 || tokens[5] != "(" || tokens[7] != ")") return error("ALTER TABLE ... SHARD BY requires (column)");
        data->kind = MurreGroupingKind::SHARD_BY;
        data->shard_key = tokens[6];
        // The group count when the optional GROUPS part is left out.
        data->count = 1;
        if (n >= 9 && murre::Is(tokens[8], "GROUPS")) {
            if (n < 10) return error("ALTER TABLE ... SHARD BY ... GROUPS requires a count");
            auto count = murre::ReadCount(tokens[9]);
            if (!count) return error("ALTER TABLE ... GROUPS count must be an integer");
            data->count = *count;
        }
    } else {
        return ParserExtensionParseResult();
    }
    return ParserExtensionParseResult(std::move(data));
}

// Hands the parsed fields to the exec function as values, in the order ExecBind reads them. The
// cast relies on the parse data having come from MurreGroupingDdlParse.
ParserExtensionPlanResult MurreGroupingDdlPlan(ParserExtensionInfo*, ClientContext&,
                                               unique_ptr<ParserExtensionParseData> parse_data) {
    auto& s = static_cast<MurreGroupingParseData&>(*parse_data);
    auto text_or_null = [](const std::string& text) {
        // A typed NULL stands for a field the statement did not set; ExecBind turns it back into
        // an empty string.
        return text.empty() ? Value(LogicalType::VARCHAR) : Value(text);
    };
    ParserExtensionPlanResult result;
    result.function = murre::GroupingDdlExecFunction();
    result.parameters = {Value::INTEGER(static_cast<int32_t>(s.kind)), Value(s.table), text_or_null(s.group_name),
                         text_or_null(s.shard_key), Value::BIGINT(s.count)};
    // Lets the statement run even when the current transaction has been invalidated.
    result.requires_valid_transaction = false;
    result.return_type = StatementReturnType::QUERY_RESULT;
    return result;
}

}  // namespace duckdb
