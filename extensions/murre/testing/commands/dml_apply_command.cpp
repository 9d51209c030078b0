// dml-apply: committed DML commands applied to local shard files, without a cluster.
//   gen LOG [--commands N] [--seed S] [--hostile]   one command a line; the shard map as LOG.map
//   apply DIR LOG [--store attached|shared] [--map FILE] [--threads T] [--checkpoint-every K]
//   digest DIR [--store S]
//   crash-sweep DIR LOG [--store S] [--stride K] [--random-kills N]
//   replicas DIR LOG --replicas 3
//   snapshot DIR export|install INDEX FILE [--store S]
//   txn --participants LIST [--fail PHASE:GROUP]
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
#include "extensions/murre/apply/cross_group_txn.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/dml_payload.hpp"
#include "extensions/murre/apply/dml/physical_stores.hpp"
#include "extensions/murre/apply/dml/shard_catalog_cache.hpp"
#include "extensions/murre/apply/dml/stable_hash.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"
#include "extensions/murre/testing/commands/murre_test_commands.hpp"
#include "extensions/murre/testing/dml/command_log.hpp"
#include "extensions/murre/wire/request_sequence_identity.hpp"

// Makes DML command logs and applies them to shard files through the same runner, then checks the
// results by hashing table contents. Logs come from a seeded generator and are written beside
// their shard maps; applying one groups its lines by log index and skips what the shard has
// already stored. The sweep and replica checks start this same binary as child processes, kill
// some of them, and compare the folders left behind with digests of an uninterrupted run. A folder
// is therefore closed here before a child opens it, and both sides must use the same outcome
// retention. The transaction command instead drives several groups inside one process, with an
// optional injected failure.
extern char** environ;

namespace {

using namespace duckdb;
namespace fs = std::filesystem;

// These identities go into the generated commands, the shard maps and the transaction entries
// alike. A log and its map file must agree on them, so after a change here both have to be
// generated again.
constexpr const char* kGroup = "g1";
constexpr const char* kTenant = "7";
constexpr const char* kCatalog = "c1";
// Used both to place a key in Command and to build the maps, so the two agree on which bucket a
// key has.
constexpr uint64_t kBuckets = 16;
// The epoch of the maps. It has to be above zero, because the generator also sends commands with
// kEpoch - 1, here 1, as the outdated case.
constexpr uint64_t kEpoch = 2;
// Must stay below kBuckets: hash % 16 gives 0 to 15, and with a larger value here
// Generator::Key(true) would loop forever.
constexpr uint64_t kFrozenBucket = 15;
// Small enough that a 2,000-command log prunes outcomes.
constexpr uint64_t kRetention = 256;

const auto& kSchema = kMurreDmlHarnessSchema;

// Returns the argument that follows the first match of the name. The loop stops one short of the
// end, so a name given last, with no value after it, counts as absent and leaves value unchanged.
bool Flag(const std::vector<std::string>& args, const std::string& name, std::string& value) {
    for (size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] == name) {
            value = args[i + 1];
            return true;
        }
    }
    return false;
}

// Text that does not start with a number makes std::stoull throw, which Run turns into an error
// message and exit code 1.
uint64_t FlagU64(const std::vector<std::string>& args, const std::string& name, uint64_t fallback) {
    std::string value;
    return Flag(args, name, value) ? std::stoull(value) : fallback;
}

std::string FlagText(const std::vector<std::string>& args, const std::string& name, const std::string& fallback) {
    std::string value;
    return Flag(args, name, value) ? value : fallback;
}

// For switches that take no value, such as --hostile. Unlike Flag it also finds a name in the last
// position.
bool Has(const std::vector<std::string>& args, const std::string& name) {
    for (auto& a : args) {
        if (a == name) return true;
    }
    return false;
}

// ---- the log -------------------------------------------------------------------------------

std::string LineOf(const MurreMultiRaftAppliedCommand& c) {
    return MurreDmlLogLine(c);
}

std::vector<MurreMultiRaftAppliedCommand> ReadLog(const std::string& path) {
    return MurreReadDmlLog(path);
}

void WriteMap(const std::string& path, const std::vector<MurreShardMap>& maps) {
    MurreWriteDmlShardMaps(path, maps);
}

std::vector<MurreShardMap> ReadMap(const std::string& path) {
    return MurreReadDmlShardMaps(path);
}

// A row of table t as the generator believes it to be stored. Its text forms go into payloads as
// they are, so the field order has to match the table's columns.
struct TRow {
    int64_t id;
    std::string name;
    int64_t n;
    // Gives for example (1, 'one', 1). The same text serves as the inserted value and later as the
    // expected old row of a delete or replace, so both uses must keep one format.
    std::string Tuple() const {
        return "(" + std::to_string(id) + ", " + MurreSqlQuoteLiteral(name) + ", " + std::to_string(n) + ")";
    }
    std::string Key() const { return "(" + std::to_string(id) + ")"; }
};

// Holds the random source and the counters behind request ids, keys, row ids and log indexes. The
// counters only grow, so a fresh name does not collide with an earlier one; repeats in the log are
// made on purpose by copying a command.
class Generator {
   public:
    // The same seed gives the same log as long as the order of draws is unchanged: one more Pick
    // anywhere shifts every later choice. The distribution's algorithm is left to the standard
    // library, so another library may give another log.
    explicit Generator(uint64_t seed) : rng_(seed) {}
    std::vector<MurreMultiRaftAppliedCommand> lines;

    // Returns a value from 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the largest
    // uint64_t.
    uint64_t Pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
    std::string NextRequest() { return "req-" + std::to_string(++requests_); }

    // Builds a command without its position in the log; Emit fills in index and term. The bucket
    // comes from hashing the key, so the key passed here should be the one the payload's rows
    // carry.
    MurreMultiRaftAppliedCommand Command(const std::string& table, const std::string& key, const std::string& request,
                                         const std::string& type, const std::string& payload) {
        MurreMultiRaftAppliedCommand c;
        c.group_id = kGroup;
        c.shard_id = kGroup;
        c.tenant_id = kTenant;
        c.catalog_id = kCatalog;
        c.table_id = table;
        c.shard_epoch = kEpoch;
        c.bucket_id = MurreStableHash64(key) % kBuckets;
        c.request_id = request;
        std::string epoch;
        uint64_t sequence = 0;
        // Only a request id that parses as a sequence identity turns into a version 2 command with
        // epoch and sequence. Others keep the default version and fields, and Generate later uses
        // a nonzero request_sequence to find ordered requests.
        if (MurreParseRequestSequenceIdentity(request, epoch, sequence)) {
            c.command_version = 2;
            c.request_epoch = epoch;
            c.request_sequence = sequence;
        }
        c.payload_type = type;
        c.payload = payload;
        return c;
    }
    // Keys whose bucket is not frozen, unless asked for.
    std::string Key(bool frozen = false) {
        // Tries k1, k2 and so on until the bucket test matches. Skipped names are used up, which
        // keeps keys unique; with 16 buckets a frozen key takes about sixteen tries on average.
        while (true) {
            auto key = "k" + std::to_string(++keys_);
            if ((MurreStableHash64(key) % kBuckets == kFrozenBucket) == frozen) return key;
        }
    }
    // Gives the whole batch one new log index, which is how ApplyLog later knows to apply the
    // lines together. The batch is taken by value, so a caller that passes a copy keeps its
    // commands without index or term. An empty batch would still use up an index.
    void Emit(std::vector<MurreMultiRaftAppliedCommand> batch) {
        index_++;
        for (auto& c : batch) {
            c.log_index = index_;
            c.applied_index = index_;
            // The term rises every 500 indexes: index 499 has term 1 and index 500 has term 2.
            c.term = 1 + index_ / 500;
            lines.push_back(std::move(c));
        }
    }
    uint64_t Index() const { return index_; }
    int64_t NextId() { return ++ids_; }
    uint64_t NextTxn() { return ++txns_; }

   private:
    std::mt19937_64 rng_;
    uint64_t index_ = 0;
    uint64_t requests_ = 0;
    uint64_t keys_ = 0;
    int64_t ids_ = 0;
    uint64_t txns_ = 0;
};

// Makes one row per id, all with the same key, request and value. An id used before therefore
// gives a repeated row id, which the generator uses for its duplicate cases.
std::string KvInsert(const std::string& key, const std::vector<std::string>& ids, const std::string& request,
                     const std::string& value) {
    MurreDmlPayload p;
    p.operation = MurreDmlOperation::INSERT;
    for (auto& id : ids) p.rows.push_back({id, key, request, value});
    return MurreEncodeDmlPayloadV1(p);
}

// An update or delete names no row id: its single row carries just the key and the request. For a
// delete the callers pass an empty value.
std::string KvPredicate(MurreDmlOperation op, const std::string& key, const std::string& request,
                        const std::string& value) {
    MurreDmlPayload p;
    p.operation = op;
    p.update_value = value;
    p.rows.push_back({"", key, request, ""});
    return MurreEncodeDmlPayloadV1(p);
}

// Each row gets its own id from the request and its position, such as req-5/row/0, so several rows
// of one request stay distinct. The values travel as SQL tuple text.
std::string FullRowInsert(const std::vector<TRow>& rows, const std::string& request) {
    MurreDmlPayload p;
    for (size_t i = 0; i < rows.size(); i++) {
        auto rid = request + "/row/" + std::to_string(i);
        p.rows.push_back({rid, std::to_string(rows[i].id), rid, rows[i].Tuple()});
    }
    return MurreEncodeDmlPayloadV1(p);
}

// The expected old row travels in update_value as a full tuple, while the row's value holds only
// its key. A tuple that differs from the stored row in any column is meant to fail the
// precondition.
std::string FullRowDelete(const TRow& expected, const std::string& request) {
    MurreDmlPayload p;
    p.update_value = MurreEncodeFullRowPreconditionUpdateValue("(id)", {expected.Tuple()});
    auto rid = request + "/row/0";
    p.rows.push_back({rid, std::to_string(expected.id), rid, expected.Key()});
    return MurreEncodeDmlPayloadV1(p);
}

// Here the first field of the row is the old key tuple, such as (5), not a row id as in an insert
// or delete. The old row is the precondition and the new tuple is the value.
std::string FullRowReplace(const TRow& before, const TRow& after, const std::string& request) {
    MurreDmlPayload p;
    p.update_value = MurreEncodeFullRowPreconditionUpdateValue("(id)", {before.Tuple()});
    p.rows.push_back({before.Key(), std::to_string(before.id), request + "/row/0", after.Tuple()});
    return MurreEncodeDmlPayloadV1(p);
}

// One map per generated table, with its buckets all on the single shard g1. The frozen bucket is
// added by hand after the build, and Key relies on it being the same one.
std::vector<MurreShardMap> HarnessMaps() {
    std::vector<MurreShardMap> maps;
    for (auto* table : {"kv", "t"}) {
        auto map = MurreBuildRoundRobinShardMap(kTenant, kCatalog, table, kEpoch, kBuckets, {{0, kGroup, kGroup}});
        map.frozen_buckets.push_back(kFrozenBucket);
        maps.push_back(std::move(map));
    }
    return maps;
}

// This group is both coordinator and participant. g2 appears in the participant list only, so the
// log holds no entries addressed to it. The inner payload is an ordinary kv insert.
std::string TxnPayload(uint8_t op, const std::string& txn, const std::string& inner) {
    MurreMultiRaftTxnEntry e;
    e.operation = op;
    e.txn_id = txn;
    e.coordinator_group_id = kGroup;
    e.participant_group_id = kGroup;
    e.participant_group_ids = {kGroup, "g2"};
    e.participant_payload_type = MURRE_DML_COMMAND_V1;
    e.participant_payload = inner;
    return MurreEncodeMultiRaftTxnEntryV1(e);
}

// Adds random cases until the log has exactly count lines. kv_keys and trows model what should be
// stored, so that updates, deletes and replaces hit real rows; a case expected to be refused must
// leave them as they were. sent remembers emitted commands for the retry cases.
void Generate(Generator& g, uint64_t count) {
    struct Sent {
        MurreMultiRaftAppliedCommand command;
        uint64_t index;
    };
    std::vector<Sent> sent;
    std::vector<std::string> kv_keys;
    std::vector<TRow> trows;
    uint64_t jseq = 0;
    uint64_t kv_ids = 0;
    // Builds an insert of one to three rows under a fresh key and records the key as live at once.
    // A caller whose command is not meant to take effect has to remove the key again.
    auto kv_insert = [&] {
        auto key = g.Key();
        auto request = g.NextRequest();
        std::vector<std::string> ids;
        for (uint64_t i = 0, n = 1 + g.Pick(3); i < n; i++) ids.push_back("r" + std::to_string(++kv_ids));
        kv_keys.push_back(key);
        return g.Command("kv", key, request, MURRE_DML_COMMAND_V1,
                         KvInsert(key, ids, request, "v" + std::to_string(g.Pick(100))));
    };
    while (g.lines.size() < count) {
        auto left = count - g.lines.size();
        // Twenty equally likely kinds. A kind whose extra condition fails matches no later branch
        // either, so its batch stays empty and the loop draws again.
        auto kind = g.Pick(20);
        std::vector<MurreMultiRaftAppliedCommand> batch;
        // Besides being the commonest kind, this is the fallback that fills the pools. The later
        // branches can index kv_keys and trows without a check because an empty key pool or fewer
        // than two t rows ends up here.
        if (kind <= 3 || kv_keys.empty() || trows.size() < 2) {
            batch.push_back(kv_insert());
            auto row = TRow{g.NextId(), "n" + std::to_string(g.Pick(1000)), static_cast<int64_t>(g.Pick(50))};
            auto request = g.NextRequest();
            // With one line left only the kv insert fits. The row still enters trows below, which
            // does not matter because that insert is the last line of the log.
            if (left > 1)
                batch.push_back(g.Command("t", std::to_string(row.id), request, MURRE_DML_FULLROW_V1,
                                          FullRowInsert({row}, request)));
            trows.push_back(row);
        } else if (kind == 4) {
            auto& key = kv_keys[g.Pick(kv_keys.size())];
            auto request = g.NextRequest();
            batch.push_back(
                g.Command("kv", key, request, MURRE_DML_COMMAND_V1,
                          KvPredicate(MurreDmlOperation::UPDATE, key, request, "u" + std::to_string(g.Index()))));
        } else if (kind == 5) {
            auto at = g.Pick(kv_keys.size());
            // Copied, not referenced, because the erase on the next step would leave a reference
            // pointing at another element or past the end.
            auto key = kv_keys[at];
            kv_keys.erase(kv_keys.begin() + at);
            auto request = g.NextRequest();
            batch.push_back(g.Command("kv", key, request, MURRE_DML_COMMAND_V1,
                                      KvPredicate(MurreDmlOperation::DELETE, key, request, "")));
        } else if (kind == 6) {
            auto at = g.Pick(trows.size());
            auto row = trows[at];
            trows.erase(trows.begin() + at);
            auto request = g.NextRequest();
            batch.push_back(g.Command("t", std::to_string(row.id), request, MURRE_DML_FULLROW_DELETE_V1,
                                      FullRowDelete(row, request)));
        } else if (kind == 7) {
            // The expected old row is not there: refused by its precondition.
            auto row = trows[g.Pick(trows.size())];
            // Changes only the local copy. trows keeps the true row, which should still be there
            // after the refused delete.
            row.name += "-stale";
            auto request = g.NextRequest();
            batch.push_back(g.Command("t", std::to_string(row.id), request, MURRE_DML_FULLROW_DELETE_V1,
                                      FullRowDelete(row, request)));
        } else if (kind == 8) {
            auto at = g.Pick(trows.size());
            auto after = trows[at];
            after.name += "r";
            after.n++;
            auto request = g.NextRequest();
            batch.push_back(g.Command("t", std::to_string(after.id), request, MURRE_DML_FULLROW_REPLACE_V1,
                                      FullRowReplace(trows[at], after, request)));
            // Updated only after the payload is built, since FullRowReplace needs the old row as
            // its precondition.
            trows[at] = after;
        } else if (kind == 9 && left >= 2) {
            // An insert and a replace of the same row in one entry.
            auto row = TRow{g.NextId(), "b" + std::to_string(g.Pick(1000)), 1};
            auto r1 = g.NextRequest();
            batch.push_back(g.Command("t", std::to_string(row.id), r1, MURRE_DML_FULLROW_V1, FullRowInsert({row}, r1)));
            auto after = row;
            after.n = 2;
            auto r2 = g.NextRequest();
            batch.push_back(g.Command("t", std::to_string(row.id), r2, MURRE_DML_FULLROW_REPLACE_V1,
                                      FullRowReplace(row, after, r2)));
            trows.push_back(after);
        } else if (kind == 10 && !sent.empty()) {
            // A recent request retried: the same bytes.
            auto& s = sent[sent.size() - 1 - g.Pick(std::min<size_t>(sent.size(), 8))];
            // Retries only while the original is fewer than 64 indexes old, well inside the 256
            // outcomes kept. An older pick leaves the batch empty and the loop draws again.
            if (g.Index() - s.index < 64) batch.push_back(s.command);
        } else if (kind == 11 && !sent.empty()) {
            // The same request id with other bytes.
            auto c = sent.back().command;
            c.payload = KvInsert(g.Key(), {"conflict" + std::to_string(g.Index())}, c.request_id, "other");
            c.payload_type = MURRE_DML_COMMAND_V1;
            c.table_id = "kv";
            batch.push_back(c);
        } else if (kind == 12) {
            // Ordered requests share one lane, and the counter in the id rises by one each time,
            // so they reach the log in sequence order.
            auto key = g.Key();
            auto request = "jseq:lane1:" + std::to_string(++jseq) + ":c";
            kv_keys.push_back(key);
            batch.push_back(g.Command("kv", key, request, MURRE_DML_COMMAND_V1,
                                      KvInsert(key, {"j" + std::to_string(jseq)}, request, "j")));
        } else if (kind == 13 && jseq > 1) {
            // Below the lane's high water, never applied: past its window.
            auto key = g.Key();
            auto request = "jseq:lane1:1:late" + std::to_string(g.Index());
            batch.push_back(g.Command("kv", key, request, MURRE_DML_COMMAND_V1,
                                      KvInsert(key, {"late" + std::to_string(g.Index())}, request, "late")));
        } else if (kind == 14) {
            auto c = kv_insert();
            // Takes back the key kv_insert has just recorded, so later updates and deletes do not
            // aim at a row this outdated command should not have written.
            kv_keys.pop_back();
            c.shard_epoch = kEpoch - 1;  // a router that had not seen the move
            batch.push_back(c);
        } else if (kind == 15) {
            // Asks for a key in the frozen bucket. It is not recorded in kv_keys, because the
            // insert is meant to be refused.
            auto key = g.Key(true);
            auto request = g.NextRequest();
            batch.push_back(g.Command("kv", key, request, MURRE_DML_COMMAND_V1,
                                      KvInsert(key, {"frozen" + std::to_string(g.Index())}, request, "f")));
        } else if (kind == 16 && left >= 4) {
            // A cross-group transaction of this group and g2, seen from this group's log.
            auto txn = "txn-" + std::to_string(g.NextTxn());
            auto key = g.Key();
            kv_keys.push_back(key);
            auto inner = KvInsert(key, {txn}, txn, "txn");
            bool abort = g.Pick(3) == 0;
            // One transaction in three takes the short path with two entries, the others the path
            // with four. The order in the list is the order in the log.
            std::vector<uint8_t> ops = abort ? std::vector<uint8_t>{1, 3} : std::vector<uint8_t>{1, 2, 5, 6};
            if (abort) kv_keys.pop_back();
            for (auto op : ops) {
                // Every step is emitted alone so that it gets its own log index, and its request
                // id is made unique by the operation, such as txn-1/2. These entries do not enter
                // sent, so the retry kinds cannot pick them.
                g.Emit({g.Command("kv", key, txn + "/" + std::to_string(op), MURRE_MULTIRAFT_TXN_V1,
                                  TxnPayload(op, txn, inner))});
            }
            continue;
        } else if (kind == 17 && left >= 3) {
            // A batch of three inserts, one of them a duplicate primary key.
            batch.push_back(kv_insert());
            batch.push_back(kv_insert());
            // Copies the first insert with its row ids and payload but under a new request id, so
            // it is a new request that collides on the primary key instead of a retry.
            auto dup = batch[0];
            dup.request_id = g.NextRequest();
            batch.push_back(dup);
        } else if (kind == 18 && !sent.empty() && g.Index() - sent.front().index > 2 * kRetention) {
            // An ordered request retried long after its outcome was pruned.
            for (auto& s : sent) {
                if (s.command.request_sequence != 0) {
                    batch.push_back(s.command);
                    break;
                }
            }
        }
        // Without this check an empty batch would still take a log index, leaving a gap with no
        // command.
        if (batch.empty()) continue;
        // Cuts a batch that would overshoot, so the log ends at exactly count lines. The pools may
        // then be ahead of the log, but the loop is over.
        if (batch.size() > left) batch.resize(left);
        // Passes a copy, because the commands are still needed below. The ones kept in sent have
        // no log position; the index is stored beside them, and a retry gets a new position from
        // Emit.
        g.Emit(batch);
        for (auto& c : batch) sent.push_back({c, g.Index()});
    }
}

// A short fixed log of unusual commands, each at its own index. Ordinary inserts come first and
// last, so the final state shows both that valid work was kept and whether apply went on after the
// odd ones.
void GenerateHostile(Generator& g) {
    auto r = [&] { return g.NextRequest(); };
    std::vector<TRow> rows = {{1, "one", 1}, {2, "two", 2}};
    auto req = r();
    g.Emit({g.Command("t", "1", req, MURRE_DML_FULLROW_V1, FullRowInsert(rows, req))});
    auto key = g.Key();
    req = r();
    g.Emit({g.Command("kv", key, req, MURRE_DML_COMMAND_V1, KvInsert(key, {"a"}, req, "x"))});
    req = r();
    // Same key and row id as the command before, but a new request id, so this is a duplicate row
    // and not a retry.
    g.Emit({g.Command("kv", key, req, MURRE_DML_COMMAND_V1, KvInsert(key, {"a"}, req, "dup"))});
    {
        req = r();
        MurreDmlPayload p;
        // The value holds further SQL text where a single row tuple is expected. Built by hand
        // because FullRowInsert would only produce a well-formed tuple.
        p.rows.push_back({req + "/row/0", "3", req + "/row/0", "(1); DROP TABLE t; (2)"});
        g.Emit({g.Command("t", "3", req, MURRE_DML_FULLROW_V1, MurreEncodeDmlPayloadV1(p))});
    }
    {
        MurreDmlPayload p;
        p.operation = MurreDmlOperation::DELETE;
        auto bytes = MurreEncodeDmlPayloadV1(p);
        uint64_t claimed = 1000000;
        // Writes the claimed number over bytes 27 to 34, low byte first: 1000000 becomes 0x40,
        // 0x42, 0x0F and five zeros. The payload itself has no rows. The encoded bytes must be at
        // least 35 long, and the offset depends on the encoder's layout, so it has to change along
        // with it.
        for (int i = 0; i < 8; i++) bytes[27 + i] = static_cast<char>((claimed >> (8 * i)) & 0xFF);
        req = r();
        g.Emit({g.Command("kv", key, req, MURRE_DML_COMMAND_V1, bytes)});
    }
    req = r();
    auto nul_key = g.Key();
    g.Emit(
        {g.Command("kv", nul_key, req, MURRE_DML_COMMAND_V1, KvInsert(nul_key, {"nul"}, req, std::string("a\0b", 3)))});
    req = r();
    // These two bytes cannot occur in valid UTF-8. The length is passed explicitly, as in the
    // command above, where it keeps the text from ending at the NUL.
    std::string bad_key("\xff\xfe", 2);
    g.Emit({g.Command("kv", bad_key, req, MURRE_DML_COMMAND_V1, KvInsert(bad_key, {"bad"}, req, "x"))});
    req = r();
    g.Emit(
        {g.Command("missing", key, req, MURRE_DML_COMMAND_V1, KvPredicate(MurreDmlOperation::UPDATE, key, req, "x"))});
    req = r();
    g.Emit({g.Command("t", "4", req, MURRE_DML_FULLROW_V1, FullRowInsert({{4, "four", 4}}, req))});
}

// The log path is the first argument and the flags follow it. The map file is named after the log,
// which is where the apply and sweep commands look for it by default.
int Gen(const std::vector<std::string>& args) {
    if (args.empty()) return 2;
    Generator g(FlagU64(args, "--seed", 1));
    if (Has(args, "--hostile")) {
        GenerateHostile(g);
    } else {
        Generate(g, FlagU64(args, "--commands", 1000));
    }
    std::ofstream out(args[0], std::ios::trunc);
    for (auto& c : g.lines) out << LineOf(c) << '\n';
    // Closes the log, and so flushes it, before the map is written and the counts are printed.
    out.close();
    auto maps = HarnessMaps();
    // The table the hostile log updates has a map too; the shard has no such table.
    maps.push_back(MurreBuildRoundRobinShardMap(kTenant, kCatalog, "missing", kEpoch, kBuckets, {{0, kGroup, kGroup}}));
    WriteMap(args[0] + ".map", maps);
    std::printf("commands=%zu indexes=%llu\n", g.lines.size(), static_cast<unsigned long long>(g.Index()));
    return 0;
}

// ---- a runner on a folder -------------------------------------------------------------------

struct Node {
    std::unique_ptr<DuckDB> db;
    std::shared_ptr<MurrePhysicalApplyTarget> store;
    std::shared_ptr<MurreShardCatalogCache> cache;
    std::unique_ptr<MurreDmlApplyTargetRunner> runner;
    std::string shard_path;
    std::string catalog;  // where the shard's tables live
};

// In a shared store the shard name plays no part, since there is one file for the folder;
// otherwise each shard has its own file.
std::string ShardPath(const std::string& dir, const std::string& store, const std::string& shard) {
    return store == "shared" ? dir + "/shared.db" : dir + "/" + shard + ".db";
}

// Opens or creates a shard folder. An attached store uses an in-memory database with the shard
// file attached, while a shared store opens the file as the database itself. With no maps the
// runner gets a null cache, which suits callers that only read or handle snapshots.
Node OpenNode(const std::string& dir, const std::string& store, const std::vector<MurreShardMap>& maps,
              const std::string& shard = kGroup, bool setup = true) {
    fs::create_directories(dir);
    Node node;
    node.shard_path = ShardPath(dir, store, shard);
    if (store == "shared") {
        node.db = std::make_unique<DuckDB>(node.shard_path);
        auto shared = std::make_shared<MurreSharedCatalogApplyTarget>(*node.db->instance, "");
        node.catalog = shared->CatalogName();
        node.store = shared;
    } else {
        node.db = std::make_unique<DuckDB>(nullptr);
        node.store = std::make_shared<MurreAttachedDbApplyTarget>(*node.db->instance);
        node.catalog = MurreAttachedDbApplyTarget::AliasForShard(shard);
    }
    if (!maps.empty()) {
        node.cache = std::make_shared<MurreShardCatalogCache>();
        for (auto& m : maps) node.cache->Refresh(m);
    }
    node.runner = std::make_unique<MurreDmlApplyTargetRunner>(node.store, node.cache);
    MurreMultiRaftApplyTargetRef ref;
    ref.group_id = shard;
    ref.database_path = node.shard_path;
    node.runner->Open(ref);
    // Runs on every open that asks for it, including folders that already hold data, so the schema
    // statements must be repeatable. It comes after Open because the statements are addressed to
    // the shard by name. Snapshot work passes false to leave the shard's contents alone.
    if (setup) {
        for (auto* sql : kSchema) node.store->Apply(shard, sql);
    }
    return node;
}

// The outcomes the apply report prints, in this order. ApplyLog sets each to zero first, so one
// that did not occur still gets its line. An outcome left out here would be counted but not
// printed.
const MurreMultiRaftApplyOutcome kOutcomes[] = {
    MurreMultiRaftApplyOutcome::ok,
    MurreMultiRaftApplyOutcome::precondition_failed,
    MurreMultiRaftApplyOutcome::retry_window_expired,
    MurreMultiRaftApplyOutcome::request_identity_conflict,
    MurreMultiRaftApplyOutcome::apply_outcome_unknown,
    MurreMultiRaftApplyOutcome::bootstrap_duplicate,
};

struct ApplyReport {
    uint64_t applied = 0;
    uint64_t skipped = 0;
    std::map<std::string, uint64_t> outcomes;
    uint64_t applied_index = 0;
};

// Applies a log to an open node and resumes where the shard left off. Lines with equal log_index
// must be adjacent, as Emit writes them, and form one batch. The callback runs after each batch
// that was applied, not after skipped ones.
ApplyReport ApplyLog(Node& node, const std::vector<MurreMultiRaftAppliedCommand>& log, uint64_t checkpoint_every,
                     const std::function<void(uint64_t)>& after_index = nullptr) {
    ApplyReport report;
    for (auto outcome : kOutcomes) report.outcomes[MurreMultiRaftApplyOutcomeName(outcome)] = 0;
    // Read once before the loop; lines up to this index are skipped. With 5 stored and lines at 5,
    // 5 and 6, two are skipped and one is applied.
    auto stored = node.runner->AppliedIndex();
    uint64_t since = 0;
    for (size_t i = 0; i < log.size();) {
        size_t end = i;
        while (end < log.size() && log[end].log_index == log[i].log_index) end++;
        std::vector<MurreMultiRaftAppliedCommand> batch(log.begin() + i, log.begin() + end);
        if (batch[0].log_index <= stored) {
            report.skipped += batch.size();
        } else {
            // Writes each command's outcome into the batch, which is a copy, so the counts are
            // read from the batch and the caller's log stays unchanged.
            node.runner->ApplyBatch(batch);
            for (auto& c : batch) report.outcomes[MurreMultiRaftApplyOutcomeName(c.outcome)]++;
            report.applied += batch.size();
            // Counts batches, not commands, and only those applied in this run. Zero turns the
            // extra checkpoints off.
            if (checkpoint_every && ++since >= checkpoint_every) {
                since = 0;
                node.store->Checkpoint(kGroup);
            }
            if (after_index) after_index(batch[0].log_index);
        }
        i = end;
    }
    report.applied_index = node.runner->AppliedIndex();
    return report;
}

// The peak of the process so far, not its present use. Linux reports ru_maxrss in kilobytes, so no
// conversion is needed.
uint64_t MaxRssKb() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_maxrss);
}

int Apply(const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    // Set before the shard is opened. BuildReference uses the same value, so outcomes are pruned
    // at the same points and the digests can be compared.
    MurreDurableDedupRetentionOverride.store(kRetention);
    auto store = FlagText(args, "--store", "attached");
    auto maps = ReadMap(FlagText(args, "--map", args[1] + ".map"));
    auto node = OpenNode(args[0], store, maps);
    // Zero, the default, leaves DuckDB's own thread setting in place.
    auto threads = FlagU64(args, "--threads", 0);
    if (threads) Connection(*node.db).Query("SET threads = " + std::to_string(threads));
    auto report = ApplyLog(node, ReadLog(args[1]), FlagU64(args, "--checkpoint-every", 0));
    std::printf("applied=%llu skipped=%llu\n", static_cast<unsigned long long>(report.applied),
                static_cast<unsigned long long>(report.skipped));
    for (auto outcome : kOutcomes) {
        auto name = MurreMultiRaftApplyOutcomeName(outcome);
        std::printf("%s=%llu\n", name, static_cast<unsigned long long>(report.outcomes[name]));
    }
    std::printf("applied_index=%llu\nmax_rss_kb=%llu\n", static_cast<unsigned long long>(report.applied_index),
                static_cast<unsigned long long>(MaxRssKb()));
    return 0;
}

// ---- digest --------------------------------------------------------------------------------

std::string Digest(DuckDB& db, const std::string& catalog, std::string* lines_out = nullptr) {
    Connection connection(db);
    auto tables = connection.Query(
        "SELECT schema_name, table_name FROM duckdb_tables() WHERE database_name = " + MurreSqlQuoteLiteral(catalog) +
        " AND NOT temporary ORDER BY schema_name, table_name");
    if (tables->HasError()) throw std::runtime_error(tables->GetError());
    std::string lines;
    for (idx_t r = 0; r < tables->RowCount(); r++) {
        auto schema = tables->GetValue(0, r).ToString();
        auto table = tables->GetValue(1, r).ToString();
        auto qualified = MurreSqlQuoteIdentifier(catalog) + "." + MurreSqlQuoteIdentifier(schema) + "." +
                         MurreSqlQuoteIdentifier(table);
        // Casts each whole row to text and joins the sorted rows with newlines. string_agg gives
        // NULL for an empty table, so coalesce makes its hash that of the empty text.
        auto hash = connection.Query(
            "SELECT count(*), sha256(coalesce(string_agg(r::VARCHAR, chr(10) ORDER BY "
            "r::VARCHAR), '')) FROM " +
            qualified + " r");
        if (hash->HasError()) throw std::runtime_error(hash->GetError());
        lines += schema + "." + table + " rows=" + hash->GetValue(0, 0).ToString() +
                 " sha256=" + hash->GetValue(1, 0).ToString() + "\n";
    }
    if (lines_out) *lines_out = lines;
    auto total = connection.Query("SELECT sha256(" + MurreSqlQuoteLiteral(lines) + ")");
    return total->GetValue(0, 0).ToString();
}

// Guesses the store from the files present. It answers shared only when shared.db exists without
// g1.db; a folder with both, or with neither, gets the fallback.
std::string DirStore(const std::string& dir, const std::string& fallback) {
    if (fs::exists(dir + "/shared.db") && !fs::exists(dir + "/" + std::string(kGroup) + ".db")) return "shared";
    return fallback;
}

// Opens the folder with setup, so a missing folder becomes a fresh shard with just the schema; the
// install sweep uses this to create its starting state. The node is closed on return, leaving the
// file free for a child process.
std::string DigestOfDir(const std::string& dir, const std::string& store, std::string* lines = nullptr) {
    auto node = OpenNode(dir, store, {});
    return Digest(*node.db, node.catalog, lines);
}

int DigestCommand(const std::vector<std::string>& args) {
    if (args.empty()) return 2;
    std::string lines;
    auto total = DigestOfDir(args[0], FlagText(args, "--store", DirStore(args[0], "attached")), &lines);
    std::printf("%sdigest=%s\n", lines.c_str(), total.c_str());
    return 0;
}

// ---- child runs ----------------------------------------------------------------------------

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    std::vector<std::string> argv_text = {fs::read_symlink("/proc/self/exe").string(), "dml-apply"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in argv_text, so they are taken only after its last
    // insertion; growing the vector later would leave them dangling. The environment below follows
    // the same rule.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; e++) {
        // Drops an inherited crash setting, so a child crashes only when extra_env asks for it.
        // Otherwise the resume runs could be killed as well.
        if (std::string(*e).rfind("MURRE_APPLY_CRASH_AT=", 0) != 0) env_text.push_back(*e);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        throw std::runtime_error("cannot start a child apply");
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Blocks until the child ends and returns the raw status for the two tests below. A signal can
// interrupt waitpid with EINTR, in which case the call is repeated.
int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}
// Tells a planned or sent kill from any other end, such as an abort or an error exit, which the
// callers count as failures.
bool KilledBySigkill(int status) {
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}
bool ExitedCleanly(int status) {
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Errors are ignored, so a folder that does not exist yet is fine.
void RemoveDir(const std::string& dir) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// Digests of an uninterrupted run. prefix maps each applied log index to the state right after it,
// and entry 0 is the shard with only its schema.
struct Reference {
    std::map<uint64_t, std::string> prefix;
    std::string final_digest;
};

// Applies the log in this process, hashing the whole shard after every index, so the cost grows
// with both log and data. The folder stays on disk because CrashSweep later exports its snapshot
// from there.
Reference BuildReference(const std::string& dir, const std::string& store,
                         const std::vector<MurreMultiRaftAppliedCommand>& log, const std::vector<MurreShardMap>& maps) {
    RemoveDir(dir);
    MurreDurableDedupRetentionOverride.store(kRetention);
    Reference reference;
    auto node = OpenNode(dir, store, maps);
    reference.prefix[0] = Digest(*node.db, node.catalog);
    ApplyLog(node, log, 0, [&](uint64_t index) { reference.prefix[index] = Digest(*node.db, node.catalog); });
    reference.final_digest = Digest(*node.db, node.catalog);
    return reference;
}

// Both flags start true and are only ever cleared, so one failure anywhere decides the result.
struct SweepTally {
    uint64_t kills = 0;
    bool atomic = true;
    bool final_equal = true;
};

// Tests a folder whose process was killed. First, the state found must equal the reference at the
// applied index it reports: a shard at index 40 must match prefix[40], not a mix of 40 and 41.
// Then a normal run over the same log must reach the final digest.
void CheckKilled(const std::string& dir, const std::string& store, const std::string& log_path,
                 const Reference& reference, SweepTally& tally, const std::string& label) {
    tally.kills++;
    uint64_t index = 0;
    std::string digest;
    {
        // Opening the shard recovers it from whatever the kill left. The inner block closes it
        // again before the child below needs the same file.
        auto node = OpenNode(dir, store, {});
        index = node.runner->AppliedIndex();
        digest = Digest(*node.db, node.catalog);
    }
    auto expected = reference.prefix.find(index);
    if (expected == reference.prefix.end() || expected->second != digest) {
        tally.atomic = false;
        std::fprintf(stderr, "not atomic after %s: applied index %llu\n", label.c_str(),
                     static_cast<unsigned long long>(index));
    }
    auto status = Wait(Spawn({"apply", dir, log_path, "--store", store}, {}));
    if (!ExitedCleanly(status) || DigestOfDir(dir, store) != reference.final_digest) {
        tally.final_equal = false;
        std::fprintf(stderr, "resume after %s did not reach the crash-free state\n", label.c_str());
    }
}

// Kills apply at named points, then at random times, then kills snapshot installs, checking the
// folder after each. Returns 0 only if no check failed.
int CrashSweep(const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    auto dir = args[0];
    auto log_path = args[1];
    auto store = FlagText(args, "--store", "attached");
    // At least 1, because a stride of 0 would repeat the same kill forever.
    auto stride = std::max<uint64_t>(1, FlagU64(args, "--stride", 1));
    auto random_kills = FlagU64(args, "--random-kills", 0);
    fs::create_directories(dir);
    auto log = ReadLog(log_path);
    auto reference = BuildReference(dir + "/reference", store, log, ReadMap(log_path + ".map"));
    SweepTally tally;
    static const char* points[] = {"dml-begin", "dml-statement", "dml-pre-commit", "dml-committed"};
    auto killed = dir + "/killed";
    for (auto* point : points) {
        // Raises the hit count until a child is no longer killed, which means the log passes this
        // point fewer than nth times. With a stride of 3 it tries hits 1, 4, 7 and so on.
        for (uint64_t nth = 1;; nth += stride) {
            RemoveDir(killed);
            auto plan_text = std::string(point) + ":" + std::to_string(nth);
            auto status =
                Wait(Spawn({"apply", killed, log_path, "--store", store}, {"MURRE_APPLY_CRASH_AT=" + plan_text}));
            if (!KilledBySigkill(status)) {
                if (!ExitedCleanly(status)) {
                    tally.final_equal = false;
                    std::fprintf(stderr, "apply failed under %s\n", plan_text.c_str());
                }
                break;
            }
            CheckKilled(killed, store, log_path, reference, tally, plan_text);
        }
    }
    // Times one run without a kill, process start included, to know over what span the random
    // kills should be spread.
    auto started = std::chrono::steady_clock::now();
    RemoveDir(killed);
    Wait(Spawn({"apply", killed, log_path, "--store", store}, {}));
    auto run_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::mt19937_64 rng(42);
    for (uint64_t k = 0; k < random_kills; k++) {
        RemoveDir(killed);
        auto pid = Spawn({"apply", killed, log_path, "--store", store}, {});
        // Waits between 1 ms and the measured run time. The upper bound is at least 2, so the
        // range stays valid even for a run measured as 0 ms. The fixed seed repeats the delays,
        // though not the exact place where the child is hit.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(1, std::max<int64_t>(2, run_ms))(rng)));
        ::kill(pid, SIGKILL);
        auto status = Wait(pid);
        // The child may have finished before the signal came. It is then not counted as a kill,
        // but it still has to have exited cleanly with the final digest.
        if (KilledBySigkill(status)) {
            CheckKilled(killed, store, log_path, reference, tally, "kill -9 #" + std::to_string(k + 1));
        } else if (!ExitedCleanly(status) || DigestOfDir(killed, store) != reference.final_digest) {
            tally.final_equal = false;
        }
    }
    if (store == "attached") {
        // An install killed at each of its steps leaves the old shard or the new one, never neither.
        auto image = dir + "/image.snap";
        {
            // Opened without setup, so the image is exactly the state the reference run left. The
            // block closes the shard once the bytes are written.
            auto source = OpenNode(dir + "/reference", store, {}, kGroup, false);
            auto bytes = source.runner->ExportSnapshot(source.runner->AppliedIndex());
            // The temporary stream is closed at the end of this statement, so the image is
            // completely written before a child reads it.
            std::ofstream(image, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
        }
        auto at = std::to_string(log.empty() ? 0 : log.back().log_index);
        static const char* snapshot_points[] = {"snapshot-written", "snapshot-closed", "snapshot-renamed",
                                                "snapshot-opened"};
        for (auto* point : snapshot_points) {
            RemoveDir(killed);
            // The folder was just removed, so this creates a fresh shard and records its digest as
            // the old state.
            auto old_digest = DigestOfDir(killed, store);
            auto status = Wait(Spawn({"snapshot", killed, "install", at, image},
                                     {std::string("MURRE_APPLY_CRASH_AT=") + point + ":1"}));
            // Unlike in the apply sweep, a child that survives is a failure: an install must pass
            // each of these points at least once.
            if (!KilledBySigkill(status)) {
                tally.atomic = false;
                std::fprintf(stderr, "install was not killed at %s\n", point);
                continue;
            }
            tally.kills++;
            auto digest = DigestOfDir(killed, store);
            if (digest != old_digest && digest != reference.final_digest) {
                tally.atomic = false;
                std::fprintf(stderr, "install killed at %s left neither shard\n", point);
            }
            // Repeats the install over whatever the kill left behind. It must succeed and give the
            // final state whether the old or the new shard was found.
            if (!ExitedCleanly(Wait(Spawn({"snapshot", killed, "install", at, image}, {}))) ||
                DigestOfDir(killed, store) != reference.final_digest) {
                tally.final_equal = false;
                std::fprintf(stderr, "install after a kill at %s did not reach the image\n", point);
            }
        }
    }
    RemoveDir(killed);
    RemoveDir(dir + "/reference");
    std::printf("kills=%llu atomic=%s final_equal=%s\n", static_cast<unsigned long long>(tally.kills),
                tally.atomic ? "true" : "false", tally.final_equal ? "true" : "false");
    return tally.atomic && tally.final_equal ? 0 : 1;
}

// Applies one log to several folders under different conditions and requires equal digests. The
// settings repeat every three replicas: 1 thread with a checkpoint after each batch, 4 threads
// with one every 7, and 8 threads with none.
int Replicas(const std::vector<std::string>& args) {
    if (args.size() < 2) return 2;
    auto dir = args[0];
    auto log_path = args[1];
    auto count = FlagU64(args, "--replicas", 3);
    auto store = FlagText(args, "--store", "attached");
    static const char* threads[] = {"1", "4", "8"};
    static const char* checkpoints[] = {"1", "7", "0"};
    std::vector<std::string> digests;
    std::mt19937_64 rng(7);
    for (uint64_t r = 0; r < count; r++) {
        auto replica = dir + "/replica" + std::to_string(r);
        RemoveDir(replica);
        std::vector<std::string> apply = {
            "apply",           replica, log_path, "--store", store, "--threads", threads[r % 3], "--checkpoint-every",
            checkpoints[r % 3]};
        // Only the last replica is interrupted, twice, after 100 to 500 ms each. The normal run
        // below then resumes from its stored index. A child that finishes before the signal simply
        // leaves that run nothing to do.
        if (r == count - 1) {
            for (int kill = 0; kill < 2; kill++) {
                auto pid = Spawn(apply, {});
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(100 + std::uniform_int_distribution<int>(0, 400)(rng)));
                ::kill(pid, SIGKILL);
                Wait(pid);
            }
        }
        if (!ExitedCleanly(Wait(Spawn(apply, {})))) {
            std::fprintf(stderr, "replica %llu failed to apply\n", static_cast<unsigned long long>(r));
            return 1;
        }
        digests.push_back(DigestOfDir(replica, store));
    }
    bool equal = true;
    for (auto& d : digests) equal = equal && d == digests[0];
    // With zero replicas there is no first digest to print, hence the empty text; equal is then
    // true.
    std::printf("replicas=%llu equal=%s digest=%s\n", static_cast<unsigned long long>(count), equal ? "true" : "false",
                digests.empty() ? "" : digests[0].c_str());
    return equal ? 0 : 1;
}

// ---- snapshots and transactions --------------------------------------------------------------

int Snapshot(const std::vector<std::string>& args) {
    if (args.size() < 4) return 2;
    auto dir = args[0];
    auto store = FlagText(args, "--store", DirStore(dir, "attached"));
    auto index = std::stoull(args[2]);
    try {
        if (args[1] == "export") {
            auto node = OpenNode(dir, store, {}, kGroup, false);
            auto bytes = node.runner->ExportSnapshot(index);
            std::ofstream out(args[3], std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // Checks the stream after writing, so a path that cannot be opened and a failed write
            // both end here.
            if (!out) throw std::runtime_error("cannot write " + args[3]);
        } else if (args[1] == "install") {
            std::ifstream in(args[3], std::ios::binary);
            if (!in) throw std::runtime_error("cannot read " + args[3]);
            // Reads the whole image before the shard is opened, so a file that cannot be opened
            // leaves the folder untouched.
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto node = OpenNode(dir, store, {}, kGroup, false);
            node.runner->InstallSnapshot(index, bytes);
        } else {
            return 2;
        }
    } catch (const std::exception& e) {
        std::printf("%s\n", e.what());
        return 1;
    }
    std::printf("ok\n");
    return 0;
}

// Keeps empty parts between commas: a,,b gives three parts. Callers have to drop the empty ones
// themselves.
std::vector<std::string> SplitComma(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) parts.push_back(part);
    return parts;
}

// Runs one transaction over several groups, each with its own shard file attached to one in-memory
// database. The exit code says only that the run finished; whether the transaction succeeded is in
// the printed status and per-group lines.
int Txn(const std::vector<std::string>& args) {
    auto groups = SplitComma(FlagText(args, "--participants", ""));
    auto fail = FlagText(args, "--fail", "");
    std::string fail_phase, fail_group;
    if (!fail.empty()) {
        auto colon = fail.find(':');
        if (colon == std::string::npos) return 2;
        // Splits at the first colon, so the phase cannot contain one but the group may.
        fail_phase = fail.substr(0, colon);
        fail_group = fail.substr(colon + 1);
    }
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // string literal.
    char scratch[] = "/tmp/dml-txn-XXXXXX";
    if (!mkdtemp(scratch)) return 1;
    std::string dir = FlagText(args, "--dir", scratch);
    DuckDB db(nullptr);
    auto store = std::make_shared<MurreAttachedDbApplyTarget>(*db.instance);
    std::map<std::string, std::unique_ptr<MurreDmlApplyTargetRunner>> runners;
    std::map<std::string, uint64_t> next_index;
    std::vector<MurreMultiRaftTxnParticipant> participants;
    for (auto& g : groups) {
        // Skips empty and repeated names, so each group has one runner and one entry among the
        // participants.
        if (g.empty() || runners.count(g)) continue;
        auto runner = std::make_unique<MurreDmlApplyTargetRunner>(store, nullptr);
        MurreMultiRaftApplyTargetRef ref;
        ref.group_id = g;
        ref.database_path = dir + "/" + g + ".db";
        runner->Open(ref);
        for (auto* sql : kSchema) store->Apply(g, sql);
        // Starts from what the shard has stored, so a folder reused through --dir continues its
        // log instead of repeating indexes that would already be applied.
        next_index[g] = runner->AppliedIndex();
        runners[g] = std::move(runner);
        participants.push_back({g, MURRE_DML_COMMAND_V1, KvInsert("k-" + g, {"txn-" + g}, "txn-" + g, g)});
    }
    MurreMultiRaftTxnCoordinator coordinator;
    // The callback stands in for each group's replicated log: it wraps the coordinator's entry in
    // a command, gives it the group's next index and applies it directly.
    auto result = coordinator.ExecuteWithParticipants("txn-1", participants, [&](const MurreMultiRaftTxnEntry& entry) {
        MurreMultiRaftTxnApplyResult out;
        // An injected failure returns before an index is taken, so the shard does not see the
        // entry and its log has no gap.
        if (MurreMultiRaftTxnOperationName(entry.operation) == fail_phase && entry.participant_group_id == fail_group) {
            out.error = "injected " + fail_phase + " failure at " + fail_group;
            return out;
        }
        auto& g = entry.participant_group_id;
        MurreMultiRaftAppliedCommand c;
        c.group_id = g;
        c.shard_id = g;
        c.tenant_id = kTenant;
        c.catalog_id = kCatalog;
        c.table_id = "kv";
        c.request_id = entry.txn_id + "/" + MurreMultiRaftTxnOperationName(entry.operation);
        c.payload_type = MURRE_MULTIRAFT_TXN_V1;
        c.payload = MurreEncodeMultiRaftTxnEntryV1(entry);
        c.log_index = c.applied_index = ++next_index[g];
        c.term = 1;
        // Only a rejection becomes an error the coordinator can act on. Other exceptions are not
        // caught in this callback.
        try {
            runners.at(g)->Apply(c);
            out.ok = true;
        } catch (const MurreMultiRaftApplyRejected& rejected) {
            out.error = rejected.message;
        }
        return out;
    });
    std::printf("status=%u decision=%u coordinator=%s prepared=%llu published=%llu\n", result.status, result.decision,
                result.coordinator_group_id.c_str(), static_cast<unsigned long long>(result.prepared_participants),
                static_cast<unsigned long long>(result.published_participants));
    if (!result.error.empty()) std::printf("error=%s\n", result.error.c_str());
    for (auto& [g, runner] : runners) {
        auto rows = store->QueryRows(g, "SELECT outcome, applied FROM murre_internal.multiraft_txn ORDER BY txn_id");
        auto kv = store->QueryRows(g, "SELECT count(*) FROM kv");
        std::printf("%s ledger=%s applied=%s rows=%s\n", g.c_str(), rows.empty() ? "none" : rows[0][0].c_str(),
                    rows.empty() ? "false" : rows[0][1].c_str(), kv[0][0].c_str());
    }
    // Releases the runners before the scratch folder holding their shard files is removed.
    runners.clear();
    std::string kept;
    if (!Flag(args, "--dir", kept)) RemoveDir(scratch);
    return 0;
}

// Returns 2 for a missing or unknown command, as the commands do for missing arguments, and 1 for
// an exception. ErrorData turns DuckDB's encoded exception text into its plain message.
int Run(const std::vector<std::string>& args) {
    if (args.empty()) return 2;
    std::vector<std::string> rest(args.begin() + 1, args.end());
    try {
        if (args[0] == "gen") return Gen(rest);
        if (args[0] == "apply") return Apply(rest);
        if (args[0] == "digest") return DigestCommand(rest);
        if (args[0] == "crash-sweep") return CrashSweep(rest);
        if (args[0] == "replicas") return Replicas(rest);
        if (args[0] == "snapshot") return Snapshot(rest);
        if (args[0] == "txn") return Txn(rest);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dml-apply: %s\n", ErrorData(e).Message().c_str());
        return 1;
    }
    return 2;
}

}  // namespace

namespace duckdb {

int MurreDmlApplyCommand(const std::vector<std::string>& args) {
    return ::Run(args);
}

}  // namespace duckdb
