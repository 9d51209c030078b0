// replicated-apply: committed replicated entries applied to a local DuckDB file, without a cluster.
//   gen LOG [--entries N] [--seed S] [--hostile]     writes "INDEX TERM HEX" lines
//   apply DB LOG [--retention R] [--threads T] [--checkpoint-every K]
//   digest DB                                         per table rows and sha256, then digest=
//   crash-sweep DIR LOG [--stride K] [--random-kills N]
//   replicas DIR LOG --replicas 3
//   apply ... --runner                                one apply target runner, one ApplyBatch per index
//   validate DB k=v... | plan --case NAME | scenario NAME DIR
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.hpp"
#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"
#include "extensions/murre/tools/commands/murre_tool_commands.hpp"
#include "extensions/murre/tools/commands/replicated_apply_scenarios.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

// POSIX leaves this declaration to the program. Spawn reads the list to build the environment of a
// child.
extern char** environ;

namespace {

using namespace duckdb;
namespace fs = std::filesystem;

// The generator writes this group into its entries and the apply paths look up the applied index
// under it, so both sides must keep using the same name.
constexpr const char* kGroup = "g1";
constexpr const char* kCatalog = "0b7e1c2a-5d3f-4e6a-9b1c-2d3e4f5a6b7c";
constexpr const char* kTenant = "7";
constexpr const char* kCatalogGroup = "cg1";
constexpr const char* kLake = "__ducklake_metadata_lake1";
// Small enough that a 2,000-entry log prunes outcomes, so retries past it are refused.
constexpr uint64_t kDefaultRetention = 256;

// The first match wins and the next argument is its value, whatever it looks like. A name in last
// place has no value and counts as absent, so "--seed" at the end of the line leaves the default
// in force.
bool Flag(const std::vector<std::string>& args, const std::string& name, std::string& value) {
    for (size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] == name) {
            value = args[i + 1];
            return true;
        }
    }
    return false;
}

// Text that does not start with a number makes stoull throw, which Run turns into a message and
// exit code 1.
uint64_t FlagU64(const std::vector<std::string>& args, const std::string& name, uint64_t fallback) {
    std::string value;
    return Flag(args, name, value) ? std::stoull(value) : fallback;
}

bool Has(const std::vector<std::string>& args, const std::string& name) {
    for (auto& a : args) {
        if (a == name) return true;
    }
    return false;
}

// ---- the log -------------------------------------------------------------------------------

struct LogLine {
    // Neighbouring lines with the same index are applied together as one unit.
    uint64_t index = 0;
    uint64_t term = 0;
    std::string bytes;
};

// Keeps the order of the file, which matters because the apply loops group lines by comparing
// neighbours. Blank lines are skipped, and hex that does not decode stops the whole read, so no
// part of such a log is applied.
std::vector<LogLine> ReadLog(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<LogLine> lines;
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty()) continue;
        std::istringstream fields(text);
        LogLine line;
        std::string hex;
        fields >> line.index >> line.term >> hex;
        auto bytes = qm::hex::decode(hex);
        if (!bytes) throw std::runtime_error("bad hex in " + path);
        line.bytes = std::move(*bytes);
        lines.push_back(std::move(line));
    }
    return lines;
}

// The id is the primary key in the tables made with the default constraints of CreateTablePayload;
// v and n are filler that replacements and digests can see.
struct Row {
    int64_t id;
    std::string v;
    int32_t n;
};

// Builds a log in memory from a seed. Indexes, request numbers and row ids come from plain
// counters, and just the choices made through Pick depend on the seed, so the same seed and
// options give the same lines with the same standard library.
class Generator {
   public:
    explicit Generator(uint64_t seed) : rng_(seed) {}

    std::vector<LogLine> lines;

    // One entry at its own index.
    void Emit(const std::string& bytes) {
        index_++;
        lines.push_back({index_, Term(), bytes});
    }
    // Entries sharing one index.
    void EmitShared(const std::vector<std::string>& entries) {
        // The index moves once for the whole group, which is what makes lines.size() grow faster
        // than Index().
        index_++;
        for (auto& e : entries) lines.push_back({index_, Term(), e});
    }

    // The session is a parameter so that a retry can repeat the request id and payload of an
    // earlier entry while coming from another session. The catalog can be replaced in the same
    // way, as the DuckLake entries do.
    std::string Mutation(MurreReplicatedPayloadType type, const std::string& payload, const std::string& request,
                         const std::string& session = "s1", const std::string& catalog = kCatalog,
                         const std::string& catalog_group = kCatalogGroup) {
        return MurreEncodeReplicatedMutation(kGroup, catalog, kTenant, session, type, request, payload, catalog_group);
    }

    // The counter never goes back, so two entries share one of these ids only where a caller
    // stores the id and uses it again.
    std::string NextRequest() { return "req-" + std::to_string(++requests_); }

    // The three columns are fixed to match the chunks that Fill makes; a caller varies just the
    // defaults, given per column, and the table constraints.
    static std::string CreateTablePayload(const std::string& schema, const std::string& table,
                                          const std::vector<std::string>& defaults = {"", "'x'", "0"},
                                          const std::vector<std::string>& constraints = {"PRIMARY KEY (id)"}) {
        return MurreEncodeCreateTablePayload(schema, table, {"id", "v", "n"},
                                             {LogicalType::BIGINT, LogicalType::VARCHAR, LogicalType::INTEGER},
                                             defaults, {1, 0, 0}, constraints);
    }

    // Expects a chunk that has not been initialised. SetValue does not change the row count, so
    // without SetCardinality the chunk would be encoded as empty. The rows must fit the standard
    // vector capacity; an empty list is fine and gives a chunk with column types and no rows.
    static void Fill(DataChunk& chunk, const std::vector<Row>& rows) {
        chunk.Initialize(Allocator::DefaultAllocator(),
                         {LogicalType::BIGINT, LogicalType::VARCHAR, LogicalType::INTEGER});
        for (idx_t r = 0; r < rows.size(); r++) {
            chunk.SetValue(0, r, Value::BIGINT(rows[r].id));
            chunk.SetValue(1, r, Value(rows[r].v));
            chunk.SetValue(2, r, Value::INTEGER(rows[r].n));
        }
        chunk.SetCardinality(rows.size());
    }

    static std::string RowsPayload(const std::string& schema, const std::string& table, const std::vector<Row>& rows) {
        DataChunk chunk;
        Fill(chunk, rows);
        return MurreEncodeAppendChunkPayload(schema, table, chunk);
    }

    // The old and the new row travel in two chunks of the same shape, so row 0 of one is paired
    // with row 0 of the other.
    static std::string ReplacePayload(const std::string& schema, const std::string& table, const Row& before,
                                      const Row& after) {
        DataChunk old_chunk, new_chunk;
        Fill(old_chunk, {before});
        Fill(new_chunk, {after});
        return MurreEncodeReplaceRowsPayload(schema, table, old_chunk, new_chunk);
    }

    // Returns a value from 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest
    // 64-bit number; that is why callers test a list for being empty before they pick from it.
    uint64_t Pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

    // Ids count up from 1, so a fresh row cannot collide with an earlier one, nor with the
    // hand-written rows that use 0 or negative ids. The braces evaluate from left to right, which
    // keeps the two Pick calls in a fixed order.
    Row FreshRow() {
        auto id = ++ids_;
        return {id, "v" + std::to_string(Pick(1000)), static_cast<int32_t>(Pick(100))};
    }

    uint64_t Index() const { return index_; }

   private:
    // The term rises by one every 500 indexes: index 499 has term 1 and index 500 has term 2. Emit
    // and EmitShared advance the index first, so the term belongs to the new entry.
    uint64_t Term() const { return 1 + index_ / 500; }
    std::mt19937_64 rng_;
    uint64_t index_ = 0;
    uint64_t requests_ = 0;
    int64_t ids_ = 0;
};

// Both generators emit this at index 1, ahead of all mutations.
std::string Binding(Generator& g) {
    return MurreEncodeReplicatedCatalogScopeBinding(kGroup, kGroup, kCatalog, kTenant, g.NextRequest(), kCatalogGroup);
}

// Writes a fixed series of twelve entries that an applier has to judge for itself, with the table
// keep as the witness: its rows show in the digest whether a refused entry left a trace. The seed
// changes just the filler values of the fresh rows, and --entries has no effect here.
void GenerateHostile(Generator& g) {
    using T = MurreReplicatedPayloadType;
    g.Emit(Binding(g));
    g.Emit(g.Mutation(T::CREATE_TABLE, g.CreateTablePayload("main", "keep", {"", "", ""}, {}), g.NextRequest()));
    g.Emit(g.Mutation(T::APPEND_CHUNK, g.RowsPayload("main", "keep", {g.FreshRow(), g.FreshRow(), g.FreshRow()}),
                      g.NextRequest()));
    g.Emit(g.Mutation(T::CREATE_TABLE, g.CreateTablePayload("main", "gone", {"", "", ""}, {}), g.NextRequest()));
    g.Emit(g.Mutation(T::DROP_TABLE, MurreEncodeDropTablePayload("main", "gone"), g.NextRequest()));
    // An append validated before the DROP committed.
    g.Emit(g.Mutation(T::APPEND_CHUNK, g.RowsPayload("main", "gone", {g.FreshRow()}), g.NextRequest()));
    {
        // Built by hand because Fill makes three columns, while this append has to bring four to a
        // table that has three.
        DataChunk wide;
        wide.Initialize(Allocator::DefaultAllocator(),
                        {LogicalType::BIGINT, LogicalType::VARCHAR, LogicalType::INTEGER, LogicalType::INTEGER});
        wide.SetValue(0, 0, Value::BIGINT(99));
        wide.SetValue(1, 0, Value("w"));
        wide.SetValue(2, 0, Value::INTEGER(1));
        wide.SetValue(3, 0, Value::INTEGER(2));
        wide.SetCardinality(1);
        g.Emit(g.Mutation(T::APPEND_CHUNK, MurreEncodeAppendChunkPayload("main", "keep", wide), g.NextRequest()));
    }
    // A default of random() would give each replica its own values, so the same log would no
    // longer lead to the same rows.
    g.Emit(g.Mutation(T::CREATE_TABLE, g.CreateTablePayload("main", "r1", {"", "", "random()"}, {}), g.NextRequest()));
    // This default closes a parenthesis and brings a statement of its own. Pasted into SQL
    // unchecked it could drop keep, which would then be missing from the digest.
    g.Emit(g.Mutation(T::CREATE_TABLE, g.CreateTablePayload("main", "r2", {"", "", "0); DROP TABLE keep; --"}, {}),
                      g.NextRequest()));
    {
        // Starts from a valid payload, swaps the single byte in front of the schema name for six
        // others and keeps just eight of the bytes that follow, so the result breaks off early.
        auto payload = g.CreateTablePayload("main", "huge", {"", "", ""}, {});
        auto at = payload.find(std::string("\x04", 1) + "main");
        payload = payload.substr(0, at) + std::string("\x80\x80\x80\x80\x80\x20", 6) + payload.substr(at + 1, 8);
        g.Emit(g.Mutation(T::CREATE_TABLE, payload, g.NextRequest()));
    }
    // The id is far above what FreshRow has handed out by now, so the row to delete does not
    // exist.
    g.Emit(g.Mutation(T::DELETE_ROWS, g.RowsPayload("main", "keep", {{424242, "absent", 1}}), g.NextRequest()));
    // The explicit length of 13 keeps the zero byte and the tail in the request id; built from the
    // bare literal, the string would end after req-nul.
    g.Emit(
        g.Mutation(T::APPEND_CHUNK, g.RowsPayload("main", "keep", {g.FreshRow()}), std::string("req-nul\0-tail", 13)));
}

// Emits eight setup lines, then draws random kinds of entries until the log has the wanted number
// of lines. A request for fewer than eight still gives the eight. The setup comes first because
// the later entries write to the tables it creates.
void Generate(Generator& g, uint64_t entries) {
    using T = MurreReplicatedPayloadType;
    const std::vector<std::string> tables = {"t0", "t1", "t2"};
    // A model of the rows each table should hold if the fresh appends succeed. It supplies
    // existing keys for duplicates, deletes and replacements, so an entry that is meant to be
    // refused must not be added to it.
    std::map<std::string, std::vector<Row>> live;
    g.Emit(Binding(g));
    g.Emit(g.Mutation(T::CREATE_SCHEMA, MurreEncodeCreateSchemaPayload("app"), g.NextRequest()));
    for (auto& t : tables) g.Emit(g.Mutation(T::CREATE_TABLE, g.CreateTablePayload("app", t), g.NextRequest()));
    // A DuckLake metadata catalog and its bootstrap rows, twice.
    auto lake = [&](T type, const std::string& payload, const std::string& request) {
        return g.Mutation(type, payload, request, "s1", kLake);
    };
    g.Emit(lake(T::CREATE_TABLE, g.CreateTablePayload("main", "ducklake_snapshot", {"", "", ""}, {}), g.NextRequest()));
    // The same payload goes out twice under two request ids, so matching by request id cannot pair
    // the copies; they can be recognised by content alone.
    auto bootstrap = g.RowsPayload("main", "ducklake_snapshot", {{0, "boot", 0}});
    g.Emit(lake(T::APPEND_CHUNK, bootstrap, g.NextRequest()));
    g.Emit(lake(T::APPEND_CHUNK, bootstrap, g.NextRequest()));

    // Keeps the payload bytes rather than the rows, so a retry repeats them exactly. The index
    // tells how far back the first attempt lies.
    struct Sent {
        std::string request;
        std::string payload;
        T type;
        uint64_t index;
    };
    std::vector<Sent> unordered;
    std::vector<Sent> ordered;
    uint64_t jseq = 0;
    uint64_t scratch = 0;
    std::vector<std::string> dropped;
    auto fresh_rows = [&](size_t count) {
        std::vector<Row> rows;
        for (size_t i = 0; i < count; i++) rows.push_back(g.FreshRow());
        return rows;
    };
    while (g.lines.size() < entries) {
        // Counts the lines still wanted. Branches that emit several lines look at it, so the log
        // does not run past the requested size; with fewer than three left, a plain append of one
        // line is forced.
        auto left = entries - g.lines.size();
        auto& table = tables[g.Pick(tables.size())];
        auto& rows = live[table];
        // Kinds 0 to 4 make a quarter of the draws plain appends. A kind whose condition fails,
        // such as a delete from a table with no rows, matches no later branch either: nothing is
        // emitted and the loop draws again.
        auto kind = g.Pick(20);
        if (kind <= 4 || left < 3) {
            auto fresh = fresh_rows(1 + g.Pick(4));
            auto payload = g.RowsPayload("app", table, fresh);
            auto request = g.NextRequest();
            g.Emit(g.Mutation(T::APPEND_CHUNK, payload, request));
            unordered.push_back({request, payload, T::APPEND_CHUNK, g.Index()});
            rows.insert(rows.end(), fresh.begin(), fresh.end());
        } else if (kind == 5 && !rows.empty()) {
            // A key that is already there: refused by the table's primary key.
            auto dup = rows[g.Pick(rows.size())];
            // The duplicate is not added to rows, because the model must hold the key once.
            g.Emit(g.Mutation(T::APPEND_CHUNK, g.RowsPayload("app", table, {dup}), g.NextRequest()));
        } else if (kind == 6 && !rows.empty()) {
            auto at = g.Pick(rows.size());
            g.Emit(g.Mutation(T::DELETE_ROWS, g.RowsPayload("app", table, {rows[at]}), g.NextRequest()));
            rows.erase(rows.begin() + at);
        } else if (kind == 7) {
            // No generated row has the id -1, so this delete aims at a row that is not there, and
            // the model stays as it is.
            g.Emit(g.Mutation(T::DELETE_ROWS, g.RowsPayload("app", table, {{-1, "absent", 0}}), g.NextRequest()));
        } else if (kind == 8 && !rows.empty()) {
            auto at = g.Pick(rows.size());
            auto changed = rows[at];
            changed.v += "r";
            g.Emit(g.Mutation(T::REPLACE_ROWS, g.ReplacePayload("app", table, rows[at], changed), g.NextRequest()));
            rows[at] = changed;
        } else if (kind == 9) {
            g.Emit(g.Mutation(T::READ_BARRIER, "", g.NextRequest()));
        } else if (kind == 10) {
            // An explicit batch of one session.
            std::vector<std::string> children;
            // The batch has a request id of its own besides those of its children. It is drawn
            // before theirs, so its number is the lowest of the three.
            auto outer = g.NextRequest();
            for (int c = 0; c < 2; c++) {
                auto fresh = fresh_rows(1);
                children.push_back(g.Mutation(T::APPEND_CHUNK, g.RowsPayload("app", table, fresh), g.NextRequest()));
                rows.insert(rows.end(), fresh.begin(), fresh.end());
            }
            g.Emit(g.Mutation(T::TRANSACTION_BATCH, MurreEncodeTransactionBatchPayload(children), outer));
        } else if (kind == 11) {
            // An automatic batch of appends from several sessions.
            std::vector<std::string> children;
            for (int c = 0; c < 3; c++) {
                auto fresh = fresh_rows(1);
                children.push_back(g.Mutation(T::APPEND_CHUNK, g.RowsPayload("app", table, fresh), g.NextRequest(),
                                              "s" + std::to_string(2 + c)));
                rows.insert(rows.end(), fresh.begin(), fresh.end());
            }
            // Index() is still the index of the previous entry, so adding 1 names the index at
            // which this batch lands: after index 41 the id ends in 42.
            g.Emit(g.Mutation(T::TRANSACTION_BATCH, MurreEncodeTransactionBatchPayload(children),
                              std::string(MURRE_AUTO_TXN_BATCH_PREFIX) + std::to_string(g.Index() + 1), "s1"));
        } else if (kind == 12) {
            // Entries that share one log index.
            std::vector<std::string> shared;
            for (int c = 0; c < 3; c++) {
                auto fresh = fresh_rows(1);
                shared.push_back(g.Mutation(T::APPEND_CHUNK, g.RowsPayload("app", table, fresh), g.NextRequest()));
                rows.insert(rows.end(), fresh.begin(), fresh.end());
            }
            if (!rows.empty() && g.Pick(2) == 0) {
                auto dup = rows[0];
                shared.push_back(g.Mutation(T::APPEND_CHUNK, g.RowsPayload("app", table, {dup}), g.NextRequest()));
            }
            // left is at least 3 in this branch, so the cut can remove just the fourth line, the
            // duplicate. The three fresh rows already added to the model stay in the log.
            if (shared.size() > left) shared.resize(left);
            g.EmitShared(shared);
        } else if (kind == 13 && !unordered.empty()) {
            // A recent request retried from another session: the same bytes but the session.
            auto& sent = unordered[unordered.size() - 1 - g.Pick(std::min<size_t>(unordered.size(), 8))];
            // 64 indexes lie well inside the default retention of 256, so the first outcome should
            // still be on record. An older request is replaced by a read barrier, which keeps this
            // kind from turning into a test of expiry.
            if (g.Index() - sent.index < 64) {
                g.Emit(g.Mutation(sent.type, sent.payload, sent.request, "s9"));
            } else {
                g.Emit(g.Mutation(T::READ_BARRIER, "", g.NextRequest()));
            }
        } else if (kind == 14 && !unordered.empty()) {
            // The same request id with other bytes.
            auto& sent = unordered.back();
            // Takes the id of the latest plain append with a different row. The row is not added
            // to the model, since the id already belongs to other bytes.
            g.Emit(g.Mutation(T::APPEND_CHUNK, g.RowsPayload("app", table, {{-7, "other", 0}}), sent.request));
        } else if (kind == 15) {
            // Ordered requests: new ones, retries from another session, and retries past retention.
            auto pick = g.Pick(3);
            // The first draw of this kind has to create an ordered request, because the other two
            // cases need the lane to have been used.
            if (pick == 0 || ordered.empty()) {
                auto fresh = fresh_rows(1);
                auto payload = g.RowsPayload("app", table, fresh);
                auto request = "jseq:lane1:" + std::to_string(++jseq) + ":c";
                g.Emit(g.Mutation(T::APPEND_CHUNK, payload, request));
                ordered.push_back({request, payload, T::APPEND_CHUNK, g.Index()});
                rows.insert(rows.end(), fresh.begin(), fresh.end());
            } else if (pick == 1) {
                // Picks from the whole history of the lane, so the retry may be recent or far
                // older than the retention.
                auto& sent = ordered[g.Pick(ordered.size())];
                g.Emit(g.Mutation(sent.type, sent.payload, sent.request, "s8"));
            } else {
                // Below the lane's high water and never applied: refused as past its window.
                g.Emit(g.Mutation(T::APPEND_CHUNK, g.RowsPayload("app", table, {{-9, "late", 0}}),
                                  "jseq:lane1:1:late" + std::to_string(g.Index())));
            }
        } else if (kind == 16) {
            // DDL on a scratch table: keys, defaults, NOT NULL, then renames and a drop.
            auto name = "x" + std::to_string(++scratch);
            g.Emit(
                g.Mutation(T::CREATE_TABLE,
                           g.CreateTablePayload("app", name, {"", "'d'", "(1 + 2)"}, {"UNIQUE (v)", "CHECK (n >= 0)"}),
                           g.NextRequest()));
            // The full sequence takes seven lines, the CREATE among them, so it needs at least
            // seven left. With fewer, the table is created and stays. Each step names what the
            // step before it left behind, for example w2 after the rename, so their order is
            // fixed.
            if (left > 6) {
                g.Emit(g.Mutation(T::ADD_COLUMN,
                                  MurreEncodeAddColumnPayload("app", name, "w", LogicalType::INTEGER, false, "7"),
                                  g.NextRequest()));
                g.Emit(g.Mutation(T::SET_DEFAULT, MurreEncodeSetDefaultPayload("app", name, "w", true, "8"),
                                  g.NextRequest()));
                g.Emit(g.Mutation(T::RENAME_COLUMN, MurreEncodeRenameColumnPayload("app", name, "w", "w2"),
                                  g.NextRequest()));
                g.Emit(g.Mutation(T::REMOVE_COLUMN, MurreEncodeRemoveColumnPayload("app", name, "w2", true),
                                  g.NextRequest()));
                g.Emit(g.Mutation(T::RENAME_TABLE, MurreEncodeRenameTablePayload("app", name, name + "b"),
                                  g.NextRequest()));
                g.Emit(g.Mutation(T::DROP_TABLE, MurreEncodeDropTablePayload("app", name + "b"), g.NextRequest()));
                // Recorded under the new name, which is the one that the DROP removed.
                dropped.push_back(name + "b");
            }
        } else if (kind == 17 && !dropped.empty()) {
            // Into a table a committed DROP removed.
            g.Emit(
                g.Mutation(T::APPEND_CHUNK, g.RowsPayload("app", dropped.back(), {{1, "gone", 1}}), g.NextRequest()));
        } else if (kind == 18 && g.Pick(4) == 0) {
            // The chunk has no rows, so the table is to end up empty and the model is cleared with
            // it.
            g.Emit(g.Mutation(T::REPLACE_TABLE, g.RowsPayload("app", table, {}), g.NextRequest()));
            rows.clear();
        } else if (kind == 19 && !ordered.empty() && g.Index() - ordered.front().index > 2 * kDefaultRetention) {
            // The front element is not removed, so once it lies more than 512 indexes back, each
            // draw of this kind retries that same first request.
            auto& sent = ordered.front();
            g.Emit(g.Mutation(sent.type, sent.payload, sent.request, "s7"));
        }
    }
}

// ---- apply ---------------------------------------------------------------------------------

const MurreMultiRaftApplyOutcome kOutcomes[] = {
    MurreMultiRaftApplyOutcome::ok,
    MurreMultiRaftApplyOutcome::precondition_failed,
    MurreMultiRaftApplyOutcome::retry_window_expired,
    MurreMultiRaftApplyOutcome::request_identity_conflict,
    MurreMultiRaftApplyOutcome::apply_outcome_unknown,
    MurreMultiRaftApplyOutcome::bootstrap_duplicate,
};

// applied and skipped count entries, not indexes, and applied includes entries whose outcome was a
// refusal. The outcome names are set to 0 beforehand, so outcomes that do not occur are still
// reported.
struct ApplyReport {
    uint64_t applied = 0;
    uint64_t skipped = 0;
    std::map<std::string, uint64_t> outcomes;
    uint64_t applied_index = 0;
};

// Applies the log from the stored applied index on; `after_index` runs after each applied index.
ApplyReport ApplyLog(Connection& connection, const std::vector<LogLine>& log, uint64_t checkpoint_every,
                     const std::function<void(uint64_t)>& after_index = nullptr) {
    ApplyReport report;
    for (auto outcome : kOutcomes) report.outcomes[MurreMultiRaftApplyOutcomeName(outcome)] = 0;
    // Read once before the loop. It is what makes a second run over the same file resume: indexes
    // up to this one are counted as skipped, and work starts at the next.
    auto stored = MurreReadReplicatedAppliedIndex(connection, kGroup);
    uint64_t since_checkpoint = 0;
    for (size_t i = 0; i < log.size();) {
        size_t end = i;
        std::vector<MurreReplicatedEntry> entries;
        while (end < log.size() && log[end].index == log[i].index) {
            // Decoding comes before the test against stored, so bytes that cannot be decoded stop
            // the run even at an index that has been applied already.
            entries.push_back(MurreDecodeReplicatedEntry(log[end].bytes));
            end++;
        }
        auto index = log[i].index;
        auto term = log[i].term;
        if (index <= stored) {
            report.skipped += entries.size();
        } else {
            std::vector<MurreReplicatedApplyResult> results;
            // A lone entry goes through the single-entry call and a group through the plural one,
            // so a log with shared indexes exercises both. The group is handed over whole because
            // its entries have one index between them.
            if (entries.size() == 1) {
                results.push_back(
                    MurreApplyReplicatedEntryAtIndexWithOutcome(connection, entries[0], index, term, nullptr));
            } else {
                results = MurreApplyReplicatedEntriesAtIndexWithOutcomes(connection, entries, index, term, nullptr);
            }
            for (auto& r : results) report.outcomes[MurreMultiRaftApplyOutcomeName(r.outcome)]++;
            report.applied += entries.size();
            // Counts applied indexes, not entries. With 7, a checkpoint follows the 7th, the 14th
            // and so on; 0 turns this off, and skipped indexes do not count.
            if (checkpoint_every && ++since_checkpoint >= checkpoint_every) {
                since_checkpoint = 0;
                connection.Query("CHECKPOINT");
            }
            if (after_index) after_index(index);
        }
        i = end;
    }
    report.applied_index = MurreReadReplicatedAppliedIndex(connection, kGroup);
    return report;
}

// The group runtime's path: one runner on the group, each index's lines one ApplyBatch.
ApplyReport ApplyLogWithRunner(DuckDB& db, const std::string& path, const std::vector<LogLine>& log,
                               uint64_t& data_applied_index) {
    ApplyReport report;
    for (auto outcome : kOutcomes) report.outcomes[MurreMultiRaftApplyOutcomeName(outcome)] = 0;
    auto runner = MurreCreateReplicatedEntryApplyTargetRunner(*db.instance);
    runner->Open({kGroup, kCatalogGroup, "", path});
    // Read after Open and before the first batch, for the same resume rule as in ApplyLog.
    auto stored = runner->AppliedIndex();
    for (size_t i = 0; i < log.size();) {
        size_t end = i;
        std::vector<MurreMultiRaftAppliedCommand> commands;
        while (end < log.size() && log[end].index == log[i].index) {
            commands.push_back(replicated_apply::CommandFor(log[end].bytes, log[end].index, log[end].term));
            end++;
        }
        if (log[i].index <= stored) {
            report.skipped += commands.size();
        } else {
            // The runner writes each outcome back into its command, so the outcomes can be read
            // from the same vector afterwards.
            runner->ApplyBatch(commands);
            for (auto& c : commands) report.outcomes[MurreMultiRaftApplyOutcomeName(c.outcome)]++;
            report.applied += commands.size();
        }
        i = end;
    }
    // Both indexes are asked for while the runner is still open; Close has to stay the last call.
    report.applied_index = runner->AppliedIndex();
    data_applied_index = runner->DataAppliedIndex();
    runner->Close();
    return report;
}

uint64_t MaxRssKb() {
    // On Linux ru_maxrss is in kilobytes and holds the peak of the whole process so far, including
    // the log read into memory.
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_maxrss);
}

int Apply(const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    // Set before the database is opened. Two runs are comparable only with the same retention,
    // because it decides which old outcomes are still stored.
    MurreDurableDedupRetentionOverride.store(FlagU64(args, "--retention", kDefaultRetention));
    DuckDB db(args[0]);
    Connection connection(db);
    auto threads = FlagU64(args, "--threads", 0);
    if (threads) connection.Query("SET threads = " + std::to_string(threads));
    bool runner = Has(args, "--runner");
    uint64_t data_applied_index = 0;
    // --checkpoint-every reaches ApplyLog alone; with --runner it has no effect. The extra
    // data_applied_index is filled, and printed below, for the runner alone.
    auto report = runner ? ApplyLogWithRunner(db, args[0], ReadLog(args[1]), data_applied_index)
                         : ApplyLog(connection, ReadLog(args[1]), FlagU64(args, "--checkpoint-every", 0));
    std::printf("applied=%llu skipped=%llu\n", static_cast<unsigned long long>(report.applied),
                static_cast<unsigned long long>(report.skipped));
    for (auto outcome : kOutcomes) {
        auto name = MurreMultiRaftApplyOutcomeName(outcome);
        std::printf("%s=%llu\n", name, static_cast<unsigned long long>(report.outcomes[name]));
    }
    std::printf("applied_index=%llu\nmax_rss_kb=%llu\n", static_cast<unsigned long long>(report.applied_index),
                static_cast<unsigned long long>(MaxRssKb()));
    if (runner) std::printf("data_applied_index=%llu\n", static_cast<unsigned long long>(data_applied_index));
    return 0;
}

// ---- digest --------------------------------------------------------------------------------

std::string Digest(Connection& connection, std::string* lines_out = nullptr) {
    // Reading only, then closing, would checkpoint indexes that lack the rows replayed from the log.
    MurreBindDatabaseIndexes(connection);
    // The fixed order of the tables makes the text, and so the final hash, independent of the
    // order in which they were created.
    auto tables = connection.Query(
        "SELECT schema_name, table_name FROM duckdb_tables() WHERE database_name = current_database() AND NOT "
        "temporary ORDER BY schema_name, table_name");
    if (tables->HasError()) throw std::runtime_error(tables->GetError());
    std::string lines;
    for (idx_t r = 0; r < tables->RowCount(); r++) {
        auto schema = tables->GetValue(0, r).ToString();
        auto table = tables->GetValue(1, r).ToString();
        auto qualified =
            KeywordHelper::WriteOptionallyQuoted(schema) + "." + KeywordHelper::WriteOptionallyQuoted(table);
        // Refusals recorded before proposal are the proposer's own, never replicated.
        std::string node_local = schema == "murre_internal" && table == "result_cache"
                                     ? " WHERE NOT (applied_index = 0 AND outcome_code = 'precondition_failed')"
                                     : "";
        // Each row is turned into text as a whole and the texts are sorted before hashing, so the
        // physical order of rows, which may differ with thread count or resumes, has no influence.
        // The count shows at a glance which table differs. An empty table gives rows=0
        // sha256=NULL.
        auto hash =
            connection.Query("SELECT count(*), sha256(string_agg(r::VARCHAR, chr(10) ORDER BY r::VARCHAR)) FROM " +
                             qualified + " r" + node_local);
        if (hash->HasError()) throw std::runtime_error(hash->GetError());
        lines += schema + "." + table + " rows=" + hash->GetValue(0, 0).ToString() +
                 " sha256=" + hash->GetValue(1, 0).ToString() + "\n";
    }
    if (lines_out) *lines_out = lines;
    // Hashing the collected lines gives one value that changes with a table name, a row count or
    // the content of a row. The text is quoted because names may contain quote characters.
    auto total = connection.Query("SELECT sha256(" + MurreSqlQuoteLiteral(lines) + ")");
    return total->GetValue(0, 0).ToString();
}

// Opens the file for writing, so a child that used it must have been waited for; DuckDB locks the
// file between processes. With normalize the internal tables are created if needed, which makes an
// early kill comparable with the reference at index 0.
std::string DigestOfFile(const std::string& path, bool normalize) {
    DuckDB db(path);
    Connection connection(db);
    // A kill before the first commit may leave the internal tables half made; resuming makes them.
    if (normalize) MurreEnsureReplicatedInternalTables(connection);
    return Digest(connection);
}

int DigestCommand(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    DuckDB db(args[0]);
    Connection connection(db);
    std::string lines;
    auto total = Digest(connection, &lines);
    std::printf("%sdigest=%s\n", lines.c_str(), total.c_str());
    return 0;
}

// ---- child runs ----------------------------------------------------------------------------

std::string SelfPath() {
    return fs::read_symlink("/proc/self/exe").string();
}

// Starts `qm-harness replicated-apply ARGS...` with EXTRA in its environment, output discarded.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    std::vector<std::string> argv_text = {SelfPath(), "replicated-apply"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_text, so that vector must not be changed from here until the
    // spawn. The null pointer at the end is how the callee finds the end of the list.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    // Drops an inherited crash setting, so a child is killed by it only when extra_env asks for
    // that. Otherwise a resumed run could die again at the same point.
    for (char** e = environ; *e; e++) {
        if (std::string(*e).rfind("MURRE_APPLY_CRASH_AT=", 0) != 0) env_text.push_back(*e);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdout is sent to /dev/null; stderr stays connected, so the error text of a failing
    // child still reaches the user.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        throw std::runtime_error("cannot start a child apply");
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The raw wait status.
int Wait(pid_t pid) {
    // A signal may interrupt waitpid before the child has ended; the loop then waits again instead
    // of taking that for a result.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Other signals do not count, so a child that dies from a segmentation fault or an abort is
// reported as a failure and not as a planned kill.
bool KilledBySigkill(int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}
bool ExitedCleanly(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// DuckDB keeps its log beside the file as .wal and replays it on opening, so one left by a killed
// run must go too. Removing a file that does not exist is no error here.
void RemoveDatabase(const std::string& path) {
    fs::remove(path);
    fs::remove(path + ".wal");
}

// Starts from 0, the key under which the reference keeps the state before the first entry, so a
// database killed that early still finds its counterpart.
uint64_t StoredAppliedIndex(const std::string& path) {
    DuckDB db(path);
    Connection connection(db);
    MurreBindDatabaseIndexes(connection);
    uint64_t index = 0;
    MurreTryReadReplicatedAppliedIndex(connection, kGroup, index);
    return index;
}

struct Reference {
    // A digest for each applied index, with 0 for the empty database that has just its internal
    // tables.
    std::map<uint64_t, std::string> prefix;  // applied index -> digest
    std::string final_digest;
};

Reference BuildReference(const std::string& path, const std::vector<LogLine>& log) {
    RemoveDatabase(path);
    // The children run without --retention and so use this default; another value here would keep
    // other outcomes and change the digests.
    MurreDurableDedupRetentionOverride.store(kDefaultRetention);
    Reference reference;
    DuckDB db(path);
    Connection connection(db);
    MurreEnsureReplicatedInternalTables(connection);
    reference.prefix[0] = Digest(connection);
    // One full digest is taken per applied index, so the cost grows with the log. The reference
    // goes through ApplyLog even when the children use --runner, so the sweep also compares the
    // two paths with each other.
    ApplyLog(connection, log, 0, [&](uint64_t index) { reference.prefix[index] = Digest(connection); });
    reference.final_digest = Digest(connection);
    return reference;
}

struct SweepTally {
    uint64_t kills = 0;
    bool atomic = true;
    bool final_equal = true;
};

// A killed database must hold exactly a prefix of the log; resumed, it must reach the end.
void CheckKilled(const std::string& db, const std::string& log_path, const Reference& reference, SweepTally& tally,
                 const std::string& label, const std::vector<std::string>& apply_flags) {
    tally.kills++;
    // Read before DigestOfFile, which may create tables. Opening the file also replays what the
    // killed process had committed, so this is the state that a restart would see.
    auto index = StoredAppliedIndex(db);
    auto expected = reference.prefix.find(index);
    auto digest = DigestOfFile(db, true);
    // A child killed after index 5 was committed and before 6 must match the reference digest
    // stored for 5. A mixture of the two fails, and so does an index that the log does not
    // contain.
    if (expected == reference.prefix.end() || expected->second != digest) {
        tally.atomic = false;
        std::fprintf(stderr, "not atomic after %s: applied index %llu\n", label.c_str(),
                     static_cast<unsigned long long>(index));
    }
    // Runs with the same flags and no crash setting, on the file as the kill left it, so it must
    // skip what is stored and apply the rest.
    std::vector<std::string> resume = {"apply", db, log_path};
    resume.insert(resume.end(), apply_flags.begin(), apply_flags.end());
    auto status = Wait(Spawn(resume, {}));
    if (!ExitedCleanly(status) || DigestOfFile(db, false) != reference.final_digest) {
        tally.final_equal = false;
        std::fprintf(stderr, "resume after %s did not reach the crash-free state\n", label.c_str());
    }
}

int CrashSweep(const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    auto dir = args[0];
    auto log_path = args[1];
    // At least 1, because a step of 0 would try the same nth forever.
    auto stride = std::max<uint64_t>(1, FlagU64(args, "--stride", 1));
    auto random_kills = FlagU64(args, "--random-kills", 0);
    std::vector<std::string> apply_flags;
    if (Has(args, "--runner")) apply_flags.push_back("--runner");
    fs::create_directories(dir);
    auto log = ReadLog(log_path);
    auto reference = BuildReference(dir + "/reference.db", log);
    SweepTally tally;
    // The names travel to the child in MURRE_APPLY_CRASH_AT as name:count. A point that the log
    // never reaches adds no kills, because its first child runs to the end.
    static const char* points[] = {"ensure",         "begin",         "dedup",      "dispatch",  "outcome",
                                   "watermark",      "applied-state", "pre-commit", "committed", "refusal-rollback",
                                   "refusal-commit", "batch-retry",   "published"};
    auto db = dir + "/killed.db";
    for (auto* point : points) {
        // Asks for a kill at the nth passage of the point, each time on an empty database, until a
        // child is no longer killed; the log then has fewer passages than nth. A stride of 3 tries
        // 1, 4, 7 and so on.
        for (uint64_t nth = 1;; nth += stride) {
            RemoveDatabase(db);
            auto spec = std::string(point) + ":" + std::to_string(nth);
            std::vector<std::string> apply = {"apply", db, log_path};
            apply.insert(apply.end(), apply_flags.begin(), apply_flags.end());
            auto status = Wait(Spawn(apply, {"MURRE_APPLY_CRASH_AT=" + spec}));
            if (!KilledBySigkill(status)) {
                // A child that was not killed should have finished the log. Any other end is a
                // failure of the apply itself, and the sweep goes on with the next point.
                if (!ExitedCleanly(status)) {
                    tally.final_equal = false;
                    std::fprintf(stderr, "apply failed under %s\n", spec.c_str());
                }
                break;
            }
            CheckKilled(db, log_path, reference, tally, spec, apply_flags);
        }
    }
    // Kills from outside at random moments of a crash-free run.
    auto started = std::chrono::steady_clock::now();
    // This run is timed to learn how long an undisturbed apply takes, so that the random delays
    // below fall within its length.
    RemoveDatabase(db);
    std::vector<std::string> plain = {"apply", db, log_path};
    plain.insert(plain.end(), apply_flags.begin(), apply_flags.end());
    Wait(Spawn(plain, {}));
    auto run_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // The fixed seed gives the same series of random numbers in each sweep, though the delays also
    // depend on the measured time.
    std::mt19937_64 rng(42);
    for (uint64_t k = 0; k < random_kills; k++) {
        RemoveDatabase(db);
        // The child may end before the signal is sent. Until Wait collects it, its process id
        // stays reserved, so the signal cannot reach an unrelated process.
        auto pid = Spawn(plain, {});
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(1, std::max<int64_t>(2, run_ms))(rng)));
        ::kill(pid, SIGKILL);
        auto status = Wait(pid);
        // A child that finished before the kill is not counted in kills; its database must then
        // already equal the final state.
        if (KilledBySigkill(status)) {
            CheckKilled(db, log_path, reference, tally, "kill -9 #" + std::to_string(k + 1), apply_flags);
        } else if (!ExitedCleanly(status) || DigestOfFile(db, false) != reference.final_digest) {
            tally.final_equal = false;
        }
    }
    RemoveDatabase(db);
    RemoveDatabase(dir + "/reference.db");
    std::printf("kills=%llu atomic=%s final_equal=%s\n", static_cast<unsigned long long>(tally.kills),
                tally.atomic ? "true" : "false", tally.final_equal ? "true" : "false");
    // Succeeds when no check failed, so the printed number of kills is needed to see that anything
    // was killed at all.
    return tally.atomic && tally.final_equal ? 0 : 1;
}

int Replicas(const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    auto dir = args[0];
    auto log_path = args[1];
    auto count = FlagU64(args, "--replicas", 3);
    fs::create_directories(dir);
    // Thread counts and checkpoint intervals are varied because neither may influence the stored
    // rows. Settings repeat after three replicas: replica 3 runs like replica 0.
    static const char* threads[] = {"1", "4", "8"};
    static const char* checkpoints[] = {"1", "7", "0"};
    std::vector<std::string> digests;
    std::mt19937_64 rng(7);
    for (uint64_t r = 0; r < count; r++) {
        auto db = dir + "/replica" + std::to_string(r) + ".db";
        RemoveDatabase(db);
        std::vector<std::string> apply = {
            "apply", db, log_path, "--threads", threads[r % 3], "--checkpoint-every", checkpoints[r % 3]};
        // With the default of three, this is replica 2, which runs with 8 threads and no requested
        // checkpoints.
        if (r == count - 1) {
            // This one is killed twice and resumed each time.
            for (int kill = 0; kill < 2; kill++) {
                // The database is not removed between the kills, so each start continues from what
                // the last one committed. The loop variable hides the system call, hence the
                // ::kill below.
                auto pid = Spawn(apply, {});
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(200 + std::uniform_int_distribution<int>(0, 800)(rng)));
                ::kill(pid, SIGKILL);
                Wait(pid);
            }
        }
        // Runs for each replica; for the one killed above it is the third start, and it has to
        // finish the log.
        if (!ExitedCleanly(Wait(Spawn(apply, {})))) {
            std::fprintf(stderr, "replica %llu failed to apply\n", static_cast<unsigned long long>(r));
            return 1;
        }
        digests.push_back(DigestOfFile(db, false));
    }
    bool equal = true;
    // Comparing with the first digest is enough, since equality carries over to the others. With
    // no replicas the result stays true and the printed digest is empty.
    for (auto& d : digests) equal = equal && d == digests[0];
    std::printf("replicas=%llu equal=%s digest=%s\n", static_cast<unsigned long long>(count), equal ? "true" : "false",
                digests.empty() ? "" : digests[0].c_str());
    return equal ? 0 : 1;
}

int Gen(const std::vector<std::string>& args) {
    if (args.empty()) return 2;
    // Without --seed the seed is 1, so repeated calls with the same options write the same log.
    Generator g(FlagU64(args, "--seed", 1));
    if (Has(args, "--hostile")) {
        GenerateHostile(g);
    } else {
        Generate(g, FlagU64(args, "--entries", 1000));
    }
    // Opened after the entries exist in memory, so an error while generating leaves an older file
    // untouched. ReadLog expects the format written below: index, term and hex, separated by
    // spaces.
    std::ofstream out(args[0], std::ios::trunc);
    for (auto& line : g.lines) out << line.index << ' ' << line.term << ' ' << qm::hex::encode(line.bytes) << '\n';
    // The two numbers differ when several entries share an index.
    std::printf("entries=%zu indexes=%llu\n", g.lines.size(), static_cast<unsigned long long>(g.Index()));
    return 0;
}

// Exit code 2 means a wrong command line and 1 an error or a check that did not hold. Children
// started by Spawn come in here again with the word apply, so an exception in a child becomes exit
// code 1, which the parent sees through ExitedCleanly.
int Run(const std::vector<std::string>& args) {
    if (args.empty()) return 2;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
        if (args[0] == "gen") return Gen(rest);
        if (args[0] == "apply") return Apply(rest);
        if (args[0] == "digest") return DigestCommand(rest);
        if (args[0] == "crash-sweep") return CrashSweep(rest);
        if (args[0] == "replicas") return Replicas(rest);
        if (args[0] == "validate") return replicated_apply::Validate(rest);
        if (args[0] == "plan") return replicated_apply::Plan(rest);
        if (args[0] == "scenario") return replicated_apply::Scenario(rest);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "replicated-apply: %s\n", ErrorData(e).Message().c_str());
        return 1;
    }
    return 2;
}

}  // namespace

namespace duckdb {

int MurreReplicatedApplyCommand(const std::vector<std::string>& args) {
    return ::Run(args);
}

}  // namespace duckdb
