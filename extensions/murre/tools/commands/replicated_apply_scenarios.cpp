// replicated-apply validate, plan and scenario: the apply target runner, validation before
// proposal and the control records on real files, as key=value lines.
#include "extensions/murre/tools/commands/replicated_apply_scenarios.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "common/hex.hpp"
#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/local_file_system.hpp"
#include "extensions/murre/apply/replicated/automatic_transaction_batch.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/membership_intent.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_preproposal.hpp"
#include "extensions/murre/apply/request_ledger_sql.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace replicated_apply {
namespace {

using namespace duckdb;
namespace fs = std::filesystem;
using T = MurreReplicatedPayloadType;

// The payload helpers below share this group, catalog and tenant. DecodeChecks departs from them
// in one field at a time, for example group g2 or tenant 8, so that a command and the entry
// encoded inside it disagree in exactly one place.
constexpr const char* kGroup = "g1";
constexpr const char* kCatalog = "0b7e1c2a-5d3f-4e6a-9b1c-2d3e4f5a6b7c";
constexpr const char* kTenant = "7";

// Turns the result of a call into one printable word or text: ok when nothing was thrown,
// otherwise the message without DuckDB's exception type in front. Only types derived from
// std::exception are caught; anything else passes through to the caller.
std::string Message(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return ErrorData(e).RawMessage();
    }
    return "ok";
}

// Builds an append payload for main.t with one row per id, the text column derived from the id:
// Rows({7}) holds the single row (7, 'v7'). The column types must stay the same as those in
// CreateT. The chunk has DuckDB's default capacity, so one call can carry at most one standard
// vector of ids.
std::string Rows(const std::vector<int64_t>& ids) {
    DataChunk chunk;
    chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BIGINT, LogicalType::VARCHAR});
    for (idx_t r = 0; r < ids.size(); r++) {
        chunk.SetValue(0, r, Value::BIGINT(ids[r]));
        chunk.SetValue(1, r, Value("v" + std::to_string(ids[r])));
    }
    // SetValue does not change the chunk's size, so without this the encoder would see zero rows.
    chunk.SetCardinality(ids.size());
    return MurreEncodeAppendChunkPayload("main", "t", chunk);
}

std::string Mutation(T type, const std::string& payload, const std::string& request,
                     const std::string& catalog_group = "") {
    return MurreEncodeReplicatedMutation(kGroup, kCatalog, kTenant, "s1", type, request, payload, catalog_group);
}

// The lists run parallel to the columns id and v, so a column added here needs an entry in each of
// them and a matching column in Rows. The primary key on id means that appends to one node must
// use distinct ids.
std::string CreateT() {
    return MurreEncodeCreateTablePayload("main", "t", {"id", "v"}, {LogicalType::BIGINT, LogicalType::VARCHAR},
                                         {"", ""}, {1, 0}, {"PRIMARY KEY (id)"});
}

// One replica for a scenario: a database file and the apply runner opened on it. Two Nodes fed the
// same bytes at the same indexes stand for a leader and a follower.
struct Node {
    explicit Node(const std::string& path, const std::string& catalog_group = "",
                  std::shared_ptr<MurreMembershipLifecycleFence> fence = nullptr, const std::string& root = "")
        : db(path), filesystem(std::make_unique<LocalFileSystem>()) {
        // An empty root passes no filesystem at all, which is the state SnapshotBounds asks for
        // with its bare node. The group name is handed over only together with a fence, so nodes
        // without one are created with an empty name there.
        runner = MurreCreateReplicatedEntryApplyTargetRunner(*db.instance, root.empty() ? nullptr : filesystem.get(),
                                                             root, "", nullptr, fence, fence ? kGroup : "", nullptr);
        runner->Open({kGroup, catalog_group, "", path});
    }
    // One command at its own index; the outcome's name, "ok" when not refused.
    std::string ApplyAt(const std::string& bytes, uint64_t index) {
        // The batch is a named vector because the outcome is read back from its element after
        // ApplyBatch returns. The term is 1 for every command sent this way; callers choose the
        // index and must keep it rising themselves.
        std::vector<MurreMultiRaftAppliedCommand> commands = {CommandFor(bytes, index, 1)};
        runner->ApplyBatch(commands);
        return MurreMultiRaftApplyOutcomeName(commands[0].outcome);
    }
    // Runs a query that yields one number on the runner's own connection, under the apply lock, so
    // it cannot interleave with an apply. A failed query throws instead of reading as zero. It
    // needs an open runner, so callers count before they call Close.
    uint64_t Count(const std::string& sql) {
        uint64_t value = 0;
        runner->WithApplyLock([&](Connection& c) {
            auto r = c.Query(sql);
            if (r->HasError()) throw std::runtime_error(r->GetError());
            value = r->GetValue(0, 0).GetValue<uint64_t>();
        });
        return value;
    }
    // Declaration order matters: the runner is created from this database instance and a raw
    // pointer to the filesystem, and members are destroyed in reverse order, so the runner's
    // reference is released before both.
    DuckDB db;
    std::unique_ptr<FileSystem> filesystem;
    std::shared_ptr<MurreReplicatedEntryApplyTargetRunner> runner;
};

// Maps a logical table in main to its physical name for the shared catalog and tenant. Only the
// schema is quoted; the table name goes in as it is, so it must be a plain identifier such as t.
std::string TableName(const std::string& logical) {
    return MurreSqlQuoteIdentifier(MurreReplicatedPhysicalSchemaNameForScope(kCatalog, kTenant, "main")) + "." +
           logical;
}

// ---- scenarios -----------------------------------------------------------------------------

int DecodeChecks(const std::string& dir) {
    auto path = dir + "/d.db";
    DuckDB db(path);
    auto runner = MurreCreateReplicatedEntryApplyTargetRunner(*db.instance);
    auto good = Mutation(T::READ_BARRIER, "", "r1", "cg1");
    auto base = CommandFor(good, 1, 1);
    std::vector<std::string> texts;
    auto attempt = [&](MurreMultiRaftAppliedCommand command) {
        texts.push_back(Message([&] { runner->Apply(command); }));
    };
    // This must come before Open, since check1 is the answer of a runner that has not been opened
    // yet.
    attempt(base);  // closed
    runner->Open({kGroup, "cg1", "", path});
    // Each variation starts again from a fresh copy of base, so changes do not add up and a
    // message can be traced to the one field that was altered.
    auto c = base;
    c.payload_type = "murre.replicated_entry.v2";
    attempt(c);
    c = base;
    c.payload.clear();
    attempt(c);
    c = base;
    c.group_id = "g2";
    attempt(c);
    c = base;
    c.shard_id = "g2";
    attempt(c);
    // Here the entry itself names g2 and CommandFor copies that to the outside, so command and
    // entry agree with each other but not with the group the runner was opened for. The two
    // attempts before it change only the outside.
    auto other = CommandFor(
        MurreEncodeReplicatedMutation("g2", kCatalog, kTenant, "s1", T::READ_BARRIER, "r1", "", "cg1"), 1, 1);
    attempt(other);
    attempt(CommandFor(Mutation(T::READ_BARRIER, "", "r1", "cg2"), 1, 1));
    c = base;
    c.request_id = "r2";
    attempt(c);
    c = base;
    c.catalog_id = "other";
    attempt(c);
    c = base;
    c.tenant_id = "8";
    attempt(c);
    c = base;
    c.tenant_id = "";
    attempt(c);
    c = base;
    c.log_index = 0;
    c.applied_index = 0;
    attempt(c);
    for (size_t i = 0; i < texts.size(); i++) std::printf("check%zu=%s\n", i + 1, texts[i].c_str());
    c = base;
    // The outer fields still come from the good command, unlike what CommandFor would build from
    // such bytes, so the payload is the only thing wrong.
    c.payload = "not an entry";
    std::printf("undecodable=%s\n", Message([&] { runner->Apply(c); }).c_str());
    auto binding =
        CommandFor(MurreEncodeReplicatedCatalogScopeBinding(kGroup, kGroup, kCatalog, kTenant, "b1", "cg9"), 2, 1);
    auto unscoped = MurreCreateReplicatedEntryApplyTargetRunner(*db.instance);
    // The second runner opens the same path, so the first is closed before it. The second is
    // opened with an empty catalog group, the condition this last line reports on.
    runner->Close();
    unscoped->Open({kGroup, "", "", path});
    std::printf("binding_without_catalog_group=%s\n", Message([&] { unscoped->Apply(binding); }).c_str());
    return 0;
}

int Visibility(const std::string& dir) {
    Node node(dir + "/v.db");
    node.ApplyAt(Mutation(T::CREATE_TABLE, CreateT(), "c1"), 1);
    // Set after the create has been applied, so that the append in the writer thread is the apply
    // that meets the hold.
    MurreSetTargetGroupPreCommitHoldForTesting(kGroup, 400);
    std::thread writer([&] { node.ApplyAt(Mutation(T::APPEND_CHUNK, Rows({1}), "a1"), 2); });
    // Waits until the hold reports itself active, so the first read falls between the writer's
    // work and its commit. The wait ends after 2000 sleeps of one millisecond, and the read then
    // happens anyway.
    for (int i = 0;
         i < 2000 && MurreTargetGroupPreCommitHoldStatusForTesting().find("active=true") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto during = node.runner->ReadVisibilitySnapshotLockFree();
    // The join comes before the second read so that it sees the finished append, and before the
    // return because the thread uses node by reference.
    writer.join();
    auto after = node.runner->ReadVisibilitySnapshotLockFree();
    std::printf("during=%llu,%llu\nafter=%llu,%llu\n", (unsigned long long)during.first,
                (unsigned long long)during.second, (unsigned long long)after.first, (unsigned long long)after.second);
    return 0;
}

// Compares a leader that recorded a refusal for request a1 with a follower that never saw one,
// after both apply the same append at index 2. The row counts show whether the append took effect,
// the digests whether the files agree in content.
int PreProposalThenCommit(const std::string& dir) {
    Node leader(dir + "/leader.db");
    Node follower(dir + "/follower.db");
    auto create = Mutation(T::CREATE_TABLE, CreateT(), "c1");
    auto append = Mutation(T::APPEND_CHUNK, Rows({1}), "a1");
    for (auto* node : {&leader, &follower}) node->ApplyAt(create, 1);
    // The old leader refused the request before proposing it; it later commits through another leader.
    leader.runner->WithApplyLock([&](Connection& c) {
        // The refusal is decoded from the very bytes applied later, so both carry the same request
        // id a1. It is written straight to the leader's database and uses up no log index.
        MurreRecordRejectedReplicatedEntry(c, MurreDecodeReplicatedEntry(append), "request timed out");
    });
    for (auto* node : {&leader, &follower}) node->ApplyAt(append, 2);
    auto sql = "SELECT count(*)::UBIGINT FROM " + TableName("t");
    auto leader_rows = leader.Count(sql);
    auto follower_rows = follower.Count(sql);
    // DigestOf opens the files itself, so both runners are closed first; the counts above had to
    // be taken while they were open.
    leader.runner->Close();
    follower.runner->Close();
    bool equal = DigestOf(dir + "/leader.db") == DigestOf(dir + "/follower.db");
    std::printf("leader_rows=%llu follower_rows=%llu equal=%s\n", (unsigned long long)leader_rows,
                (unsigned long long)follower_rows, equal ? "true" : "false");
    return 0;
}

// Runs validations on the leader in a loop while entries are applied to it. The follower gets the
// same entries and no validations, which makes it the reference: a trace left behind by a dry run
// shows up as equal=false.
int DryRunRace(const std::string& dir) {
    Node leader(dir + "/leader.db");
    Node follower(dir + "/follower.db");
    uint64_t index = 0;
    auto both = [&](const std::string& bytes) {
        index++;
        leader.ApplyAt(bytes, index);
        follower.ApplyAt(bytes, index);
    };
    both(Mutation(T::CREATE_TABLE, CreateT(), "c1"));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> dry_runs{0};
    std::thread validator([&] {
        uint64_t n = 0;
        while (!stop) {
            // Each round takes a new table name and request id, d0 with v1, then d1 with v2, so no
            // round repeats an earlier one and none touches table t or the append requests.
            auto table = MurreEncodeCreateTablePayload("main", "d" + std::to_string(n++), {"id"}, {LogicalType::BIGINT},
                                                       {""}, {0}, {});
            leader.runner->WithApplyLock([&](Connection& c) {
                MurreValidateTypedMutationPreProposal(c, kGroup, kCatalog, kTenant, "s1",
                                                      static_cast<uint32_t>(T::CREATE_TABLE), "v" + std::to_string(n),
                                                      table, "");
            });
            dry_runs++;
        }
    });
    uint64_t failures = 0;
    for (int i = 0; i < 60; i++) {
        auto bytes = Mutation(T::APPEND_CHUNK, Rows({i + 1}), "a" + std::to_string(i));
        // The create took index 1, so the sixty appends run from 2 to 61. The index is advanced
        // before the try, so a failed leader apply does not shift the follower, which still
        // receives the same bytes at the same index.
        index++;
        try {
            leader.ApplyAt(bytes, index);
        } catch (...) {
            failures++;
        }
        follower.ApplyAt(bytes, index);
    }
    stop = true;
    // The validator uses the leader's runner, so it has to be finished before that runner is
    // closed.
    validator.join();
    leader.runner->Close();
    follower.runner->Close();
    bool equal = DigestOf(dir + "/leader.db") == DigestOf(dir + "/follower.db");
    std::printf("dry_runs=%llu apply_failures=%llu equal=%s\n", (unsigned long long)dry_runs.load(),
                (unsigned long long)failures, equal ? "true" : "false");
    return 0;
}

// Follows residency changes through one group's log: one for a group that was not registered, then
// a register and a matching change, then one against a damaged count. The register at index 5
// shows whether the log still moves on after the odd outcomes.
int Residency(const std::string& dir) {
    Node node(dir + "/g.db");
    auto unregistered = node.ApplyAt(MurreEncodeReplicatedDynamicGroupResidency(kGroup, "r1", "cg-x", 1, true, 8), 1);
    node.ApplyAt(MurreEncodeReplicatedDynamicGroupRegister(kGroup, "r2", "cg-a"), 2);
    node.ApplyAt(MurreEncodeReplicatedDynamicGroupResidency(kGroup, "r3", "cg-a", 1, true, 8), 3);
    // A count that no longer matches the rows: hibernating would take it below zero.
    node.runner->WithApplyLock([&](Connection& c) {
        c.Query("UPDATE murre_internal.runtime_reconcile_revision SET resident_catalog_group_count = 0");
    });
    auto underflow = node.ApplyAt(MurreEncodeReplicatedDynamicGroupResidency(kGroup, "r4", "cg-a", 2, false, 0), 4);
    node.ApplyAt(MurreEncodeReplicatedDynamicGroupRegister(kGroup, "r5", "cg-b"), 5);
    // Both halves are needed: the applied index shows that the runner advanced past entry 4, and
    // the row for cg-b shows that entry 5 really had its effect.
    bool next = node.runner->AppliedIndex() == 5 &&
                node.Count(
                    "SELECT count(*)::UBIGINT FROM murre_internal.catalog_group_registry WHERE catalog_group = "
                    "'cg-b'") == 1;
    std::printf("unregistered=%s underflow=%s next_applied=%s\n", unregistered.c_str(), underflow.c_str(),
                next ? "true" : "false");
    return 0;
}

// Only the command and the generation vary between calls; the rest describes adding n3 next to n1.
// The node id, endpoint and raft id repeat the second peer's values, so they have to be changed
// together.
MurreMembershipIntent Intent(uint8_t command, uint64_t generation) {
    MurreMembershipIntent intent;
    intent.command = command;
    intent.generation = generation;
    intent.operation = "add";
    intent.node_id = "n3";
    intent.endpoint = "https://127.0.0.1:9103";
    intent.raft_id = 3;
    intent.desired_peers = {{"n1", "https://127.0.0.1:9101", 1, false, 1},
                            {"n3", "https://127.0.0.1:9103", 3, true, 0}};
    return intent;
}

int Membership(const std::string& dir) {
    // The same fence object is shared with the node's runner, so Load after each apply shows the
    // word as that apply left it. The word printed first is the one after Open, before any entry.
    auto fence = std::make_shared<MurreMembershipLifecycleFence>();
    Node node(dir + "/m.db", "", fence);
    std::printf("open_word=%llu\n", (unsigned long long)fence->Load());
    auto outcome = node.ApplyAt(MurreEncodeReplicatedMembershipIntent(kGroup, "m1", Intent(1, 1)), 1);
    std::printf("begin=%s word=%llu\n", outcome.c_str(), (unsigned long long)fence->Load());
    outcome = node.ApplyAt(MurreEncodeReplicatedDynamicGroupRegister(kGroup, "m2", "cg-a"), 2);
    std::printf("register_while_active=%s\n", outcome.c_str());
    outcome = node.ApplyAt(MurreEncodeReplicatedMembershipIntent(kGroup, "m3", Intent(2, 1)), 3);
    std::printf("complete=%s word=%llu\n", outcome.c_str(), (unsigned long long)fence->Load());
    // Generation 1 has been begun and completed by now, so asking for 3 leaves out 2. Printing the
    // word again shows whether this entry moved the fence.
    outcome = node.ApplyAt(MurreEncodeReplicatedMembershipIntent(kGroup, "m4", Intent(1, 3)), 4);
    std::printf("skip_generation=%s word=%llu\n", outcome.c_str(), (unsigned long long)fence->Load());
    return 0;
}

int SnapshotBounds(const std::string& dir) {
    auto root = dir + "/snapshots";
    fs::create_directories(root);
    Node bare(dir + "/bare.db");
    std::printf("no_filesystem=%s\n", Message([&] { bare.runner->PrepareSnapshot(1); }).c_str());
    bare.runner->Close();
    Node node(dir + "/s.db", "", nullptr, root);
    // The first entry is applied at index 5 rather than 1, which leaves room for bounds on either
    // side: 0 and 4 lie below the applied index and 5 is exactly at it.
    node.ApplyAt(Mutation(T::CREATE_TABLE, CreateT(), "c1"), 5);
    std::printf("prepare_zero=%s\n", Message([&] { node.runner->PrepareSnapshot(0); }).c_str());
    std::printf("prepare_below=%s\n", Message([&] { node.runner->PrepareSnapshot(4); }).c_str());
    std::printf("prepare_at=%s\n", Message([&] { node.runner->PrepareSnapshot(5); }).c_str());
    std::printf("install_below=%s\n", Message([&] { node.runner->InstallSnapshot(4, "x"); }).c_str());
    std::printf("install_at=%s\n", Message([&] { node.runner->InstallSnapshot(5, "x"); }).c_str());
    // Read after all the snapshot calls, so the last line shows whether any of them moved the
    // applied index or the visible pair.
    auto visible = node.runner->ReadVisibilitySnapshotLockFree();
    std::printf("applied_index=%llu visible=%llu,%llu\n", (unsigned long long)node.runner->AppliedIndex(),
                (unsigned long long)visible.first, (unsigned long long)visible.second);
    return 0;
}

// ---- plan cases ----------------------------------------------------------------------------

MurreAutomaticTransactionBatchInput Input(const std::string& catalog, const std::string& catalog_group = "",
                                          T type = T::APPEND_CHUNK, uint32_t abi = 0) {
    static int request = 0;
    MurreReplicatedEntry entry;
    entry.group_id = kGroup;
    entry.catalog_id = catalog;
    entry.tenant_id = kTenant;
    entry.catalog_group = catalog_group;
    entry.session_id = "s1";
    entry.payload_type = static_cast<uint32_t>(type);
    entry.request_id = "p" + std::to_string(++request);
    entry.payload = type == T::READ_BARRIER ? "" : Rows({request});
    // Zero means that the default version of the entry is kept; only the abi-below case passes
    // another.
    if (abi) entry.required_cluster_abi_version = abi;
    MurreAutomaticTransactionBatchInput input;
    input.encoded = MurreEncodeReplicatedEntry(entry);
    input.decoded = true;
    // The entry is decoded back from the encoded bytes rather than copied from the local one, so
    // the two halves of the input cannot differ.
    input.entry = MurreDecodeReplicatedEntry(input.encoded);
    return input;
}

}  // namespace

// Wraps entry bytes the way a log would deliver them, with the outer fields copied from the entry
// so that they agree with it. Bytes that do not decode still give a command, with payload, index
// and term set and the identity fields left at their defaults.
MurreMultiRaftAppliedCommand CommandFor(const std::string& bytes, uint64_t index, uint64_t term) {
    MurreMultiRaftAppliedCommand command;
    command.payload_type = MURRE_REPLICATED_ENTRY_PAYLOAD_KIND;
    command.payload = bytes;
    command.log_index = index;
    command.term = term;
    try {
        auto entry = MurreDecodeReplicatedEntry(bytes);
        command.group_id = entry.group_id;
        command.shard_id = entry.group_id;
        command.tenant_id = entry.tenant_id;
        command.catalog_id = entry.catalog_id;
        command.request_id = entry.request_id;
        command.shard_epoch = 1;
        command.bucket_id = 0;
        // Version 2 needs both an epoch and a sequence other than zero. With just one of them the
        // command keeps its default version and neither value is copied.
        if (!entry.request_epoch.empty() && entry.request_sequence != 0) {
            command.command_version = 2;
            command.request_epoch = entry.request_epoch;
            command.request_sequence = entry.request_sequence;
        }
    } catch (const std::exception&) {
        // The runner refuses it.
    }
    return command;
}

// Reduces a database to one hash of its contents, for comparing replicas. Each table gives a line
// with its name, row count and row hash, and the lines are hashed together. Tables and rows are
// sorted, so physical row order does not matter. An empty table reads rows=0 sha256=NULL, since
// string_agg over no rows is null.
std::string DigestOf(const std::string& path) {
    DuckDB db(path);
    Connection connection(db);
    MurreBindDatabaseIndexes(connection);
    auto tables = connection.Query(
        "SELECT schema_name, table_name FROM duckdb_tables() WHERE database_name = current_database() AND NOT "
        "temporary ORDER BY schema_name, table_name");
    if (tables->HasError()) throw std::runtime_error(tables->GetError());
    std::string lines;
    for (idx_t r = 0; r < tables->RowCount(); r++) {
        auto schema = tables->GetValue(0, r).ToString();
        auto table = tables->GetValue(1, r).ToString();
        auto qualified = MurreSqlQuoteIdentifier(schema) + "." + MurreSqlQuoteIdentifier(table);
        std::string filter;
        if (schema == "murre_internal" && table == "result_cache") {
            // Rows with index 0 and this outcome are left out, so a node that holds such a refusal
            // on its own can still match one that does not. A refusal stored with a real log index
            // does count.
            filter = " WHERE NOT (applied_index = 0 AND outcome_code = 'precondition_failed')";
        }
        // The alias r stands for the whole row as a struct, so every column enters the hash
        // without being listed here.
        auto hash =
            connection.Query("SELECT count(*), sha256(string_agg(r::VARCHAR, chr(10) ORDER BY r::VARCHAR)) FROM " +
                             qualified + " r" + filter);
        if (hash->HasError()) throw std::runtime_error(hash->GetError());
        lines += schema + "." + table + " rows=" + hash->GetValue(0, 0).ToString() +
                 " sha256=" + hash->GetValue(1, 0).ToString() + "\n";
    }
    auto total = connection.Query("SELECT sha256(" + MurreSqlQuoteLiteral(lines) + ")");
    return total->GetValue(0, 0).ToString();
}

// The first argument is the database path, the others are key=value pairs. Returns 2 for bad
// usage, 1 for a payload that is not hex or a refusal, and 0 for ok; the arguments and the hex are
// checked before the database is opened.
int Validate(const std::vector<std::string>& args) {
    if (args.empty()) return 2;
    std::map<std::string, std::string> kv;
    for (size_t i = 1; i < args.size(); i++) {
        auto eq = args[i].find('=');
        if (eq == std::string::npos) return 2;
        // The split is at the first equals sign, so request_id=a=b gives the value a=b. A key
        // given twice keeps the last value, and a key left out reads as an empty string below.
        kv[args[i].substr(0, eq)] = args[i].substr(eq + 1);
    }
    auto payload = qm::hex::decode(kv["payload"]);
    if (!payload) {
        std::printf("payload is not hex\n");
        return 1;
    }
    DuckDB db(args[0]);
    Connection connection(db);
    auto text = Message([&] {
        // The type is parsed inside the guarded call, so a type that is not a number is printed as
        // a message like any refusal and does not end the program. A missing type counts as 0.
        MurreValidateTypedMutationPreProposal(connection, kv["group"], kv["catalog"], kv["tenant"], kv["session"],
                                              static_cast<uint32_t>(std::stoul(kv["type"].empty() ? "0" : kv["type"])),
                                              kv["request_id"], *payload, kv["catalog_group"]);
    });
    std::printf("%s\n", text.c_str());
    return text == "ok" ? 0 : 1;
}

int Plan(const std::vector<std::string>& args) {
    std::string name;
    // The bound keeps args[i + 1] valid, so a trailing --case without a value is ignored. The last
    // --case wins, and with none the name stays empty and is reported as unknown.
    for (size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] == "--case") name = args[i + 1];
    }
    std::vector<MurreAutomaticTransactionBatchInput> inputs;
    uint64_t limit = UINT64_MAX;
    if (name == "three-one-two") {
        inputs = {Input(kCatalog), Input(kCatalog), Input(kCatalog), Input("other"), Input(kCatalog), Input(kCatalog)};
    } else if (name == "single-between") {
        inputs = {Input(kCatalog, "", T::READ_BARRIER), Input(kCatalog), Input(kCatalog, "", T::READ_BARRIER)};
    } else if (name == "over-limit") {
        inputs = {Input(kCatalog), Input(kCatalog)};
        // The limit is derived rather than fixed: the same inputs are planned without a limit
        // first, and one less than the size of the first resulting entry is used, so that entry
        // misses by a single byte even if the encoding changes.
        limit = MurreBuildAutomaticTransactionBatchPlan(inputs, UINT64_MAX).entries[0].size() - 1;
    } else if (name == "abi-below") {
        inputs = {Input(kCatalog), Input(kCatalog, "", T::APPEND_CHUNK, MurreReplicatedEntryClusterAbiVersion() - 1)};
    } else if (name == "catalog-groups") {
        // The same catalog in both inputs, so the catalog group is the only part of the scope that
        // differs.
        inputs = {Input(kCatalog, "cg1"), Input(kCatalog, "cg2")};
    } else if (name != "empty") {
        std::printf("unknown case %s\n", name.c_str());
        return 2;
    }
    auto plan = MurreBuildAutomaticTransactionBatchPlan(inputs, limit);
    std::printf("entries=%zu batch_count=%llu batched_entry_count=%llu\n", plan.entries.size(),
                (unsigned long long)plan.batch_count, (unsigned long long)plan.batched_entry_count);
    return 0;
}

// Takes a scenario name and a working directory. A scenario that runs to its end returns 0
// whatever it found, so the caller has to judge the printed lines. Database files already in the
// directory are opened as they are, and the scenarios number their entries from the start, so each
// run needs a fresh directory.
int Scenario(const std::vector<std::string>& args) {
    if (args.size() != 2) return 2;
    // This happens before the name is looked at, so an unknown name returns 2 but leaves the
    // directory behind.
    fs::create_directories(args[1]);
    auto& name = args[0];
    if (name == "decode-checks") return DecodeChecks(args[1]);
    if (name == "visibility") return Visibility(args[1]);
    if (name == "preproposal-then-commit") return PreProposalThenCommit(args[1]);
    if (name == "dry-run-race") return DryRunRace(args[1]);
    if (name == "residency") return Residency(args[1]);
    if (name == "membership") return Membership(args[1]);
    if (name == "snapshot-bounds") return SnapshotBounds(args[1]);
    return 2;
}

}  // namespace replicated_apply
