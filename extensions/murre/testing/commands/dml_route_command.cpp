// qm-harness dml-route: live multi-group DML on one node in process.
//   sql --groups N [--multi-shard] [--fail PHASE:GROUP[:COUNT]] SQL...
//   route [--groups N] KEY...
//   commit-result TEXT
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/cluster/live/live_sql.hpp"
#include "extensions/murre/testing/commands/murre_test_commands.hpp"
#include "extensions/murre/testing/dml/route_node.hpp"

namespace {

using namespace duckdb;
namespace fs = std::filesystem;

// Parsed form of the sql subcommand. An empty fail_phase means no failure is injected, and the
// statements keep their command-line order.
struct SqlArgs {
    uint32_t groups = 3;
    bool multi_shard = false;
    std::string fail_phase, fail_group;
    // The largest value stands for no practical limit, so a --fail without COUNT fails every
    // matching step of the run.
    uint64_t fail_count = UINT64_MAX;
    std::vector<std::string> statements;
};

// Options and statements may be mixed in any order. Whatever is not a complete option becomes a
// statement, and at least one statement is required. Index 0 holds the subcommand name, so reading
// starts at 1.
bool ParseSqlArgs(const std::vector<std::string>& args, SqlArgs& out) {
    for (size_t i = 1; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "--groups" && i + 1 < args.size()) {
            char* end = nullptr;
            auto n = std::strtoul(args[++i].c_str(), &end, 10);
            // An end pointer short of the terminator means trailing text, as in 3x. An empty
            // string converts to 0 and is turned away by the zero check.
            if (!end || *end || n == 0 || n > 4096) return false;
            out.groups = static_cast<uint32_t>(n);
        } else if (a == "--multi-shard") {
            out.multi_shard = true;
        } else if (a == "--fail" && i + 1 < args.size()) {
            auto spec = args[++i];
            auto first = spec.find(':');
            if (first == std::string::npos) return false;
            out.fail_phase = spec.substr(0, first);
            auto rest = spec.substr(first + 1);
            auto second = rest.find(':');
            // With one colon, second is npos and substr takes the whole rest. PHASE:g2 gives group
            // g2 and keeps the default count, while PHASE:g2:3 gives group g2 and count 3.
            out.fail_group = rest.substr(0, second);
            if (second != std::string::npos) {
                char* end = nullptr;
                out.fail_count = std::strtoull(rest.c_str() + second + 1, &end, 10);
                if (!end || *end) return false;
            }
        } else {
            out.statements.push_back(a);
        }
    }
    return !out.statements.empty();
}

// Runs the statements in order against one in-process node in a scratch directory. A failed
// statement shows only in its printed line; the exit code does not reflect it.
int Sql(const std::vector<std::string>& args) {
    SqlArgs parsed;
    if (!ParseSqlArgs(args, parsed)) return 2;
    char scratch[] = "/tmp/dml-route-XXXXXX";
    // mkdtemp overwrites the X characters in place, so scratch must be a writable array, and from
    // here on it holds the real path.
    if (!mkdtemp(scratch)) return 1;
    int status = 0;
    {
        // The inner block destroys the node before its directory is removed below.
        MurreDmlRouteNodeOptions options;
        options.groups = parsed.groups;
        options.dir = scratch;
        options.multi_shard = parsed.multi_shard;
        MurreDmlRouteNode node(options);
        if (!parsed.fail_phase.empty()) {
            // The node's own live configuration is taken and put back with just the step hook
            // changed, so its other settings stay as they were.
            auto config = node.LiveConfig();
            // The counter and its mutex are shared, so every copy of the hook draws on the same
            // budget of failures.
            auto left = std::make_shared<uint64_t>(parsed.fail_count);
            auto mutex = std::make_shared<std::mutex>();
            config.before_txn_step = [parsed, left, mutex](const MurreMultiRaftTxnEntry& entry) {
                MurreMultiRaftTxnApplyResult result;
                result.ok = true;
                // Only a step matching both phase and group uses up the budget. With count 2 the
                // first two matching steps fail and the third passes.
                if (MurreMultiRaftTxnOperationName(entry.operation) != parsed.fail_phase ||
                    entry.participant_group_id != parsed.fail_group) {
                    return result;
                }
                std::lock_guard<std::mutex> guard(*mutex);
                if (*left == 0) return result;
                --*left;
                result.ok = false;
                result.error = "injected " + parsed.fail_phase + " failure at " + parsed.fail_group;
                return result;
            };
            node.InstallLiveConfig(config);
        }
        for (size_t i = 0; i < parsed.statements.size(); ++i) {
            auto result = MurreTryExecuteMultiRaftDml(parsed.statements[i], "dml-route-" + std::to_string(i + 1));
            std::printf("handled=%s ok=%s code=%u commands=%llu rows=%llu reason=%s\n",
                        result.handled ? "true" : "false", result.ok ? "true" : "false",
                        static_cast<unsigned>(result.code), static_cast<unsigned long long>(result.commands),
                        static_cast<unsigned long long>(result.rows), result.reason.c_str());
            std::string line = "rows";
            // Row counts of all groups are printed after each statement, which shows which groups
            // it changed.
            for (auto& group : node.Groups()) line += " " + group + "=" + std::to_string(node.RowCount(group));
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    }
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return status;
}

// Resolves keys on a freshly built shard map alone, without starting a node. Groups are named g1
// to gN, and all keys of one call share the map.
int Route(const std::vector<std::string>& args) {
    uint32_t groups = 3;
    std::vector<std::string> keys;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--groups" && i + 1 < args.size()) {
            char* end = nullptr;
            auto n = std::strtoul(args[++i].c_str(), &end, 10);
            if (!end || *end || n == 0 || n > 4096) return 2;
            groups = static_cast<uint32_t>(n);
        } else {
            keys.push_back(args[i]);
        }
    }
    if (keys.empty()) return 2;
    std::vector<MurreVirtualBucketOwner> owners;
    for (uint32_t i = 1; i <= groups; ++i) owners.push_back({0, "g" + std::to_string(i), "g" + std::to_string(i)});
    auto map = MurreBuildRoundRobinShardMap("default_tenant", "default_catalog", "t", 1, 4096, owners);
    for (auto& key : keys) {
        auto decision = MurreResolveShardKey(map, key, 1);
        std::printf("%s bucket=%llu group=%s\n", key.c_str(), static_cast<unsigned long long>(decision.bucket_id),
                    decision.raft_group_id.c_str());
    }
    return 0;
}

// Both verdicts exit with 0; the caller must read the printed word. Only a wrong argument count
// gives 2.
int CommitResult(const std::vector<std::string>& args) {
    if (args.size() != 2) return 2;
    uint64_t index = 0;
    if (MurreTryParseSqlGroupCommitResult(args[1], index)) {
        std::printf("true %llu\n", static_cast<unsigned long long>(index));
    } else {
        std::printf("false\n");
    }
    return 0;
}

int Run(const std::vector<std::string>& args) {
    if (args.empty()) return 2;
    if (args[0] == "sql") return Sql(args);
    if (args[0] == "route") return Route(args);
    if (args[0] == "commit-result") return CommitResult(args);
    return 2;
}

}  // namespace

namespace duckdb {

// The leading colons start the lookup at global scope, where the unnamed namespace holds Run.
int MurreDmlRouteCommand(const std::vector<std::string>& args) {
    return ::Run(args);
}

}  // namespace duckdb
