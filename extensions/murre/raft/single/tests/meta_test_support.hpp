#pragma once
// What the metadata state machine tests share: a group database with its data directory and
// log store, replicated entries of group g1, committing at an index, and the bytes of a
// payload-history artifact.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/raft/single/duckdb_log_store.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"
#include "extensions/murre/raft/single/tests/store_test_support.hpp"
#include "extensions/murre/raft/types/memory_log_store.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace murre_meta_test {

using namespace murre_test;
using duckdb::MurreMemoryStateMachine;

constexpr const char* kCatalog = "0b7e1c2a-5d3f-4e6a-9b1c-2d3e4f5a6b7c";

// A read barrier of `group`: decodes and applies without changing any table.
inline std::string Barrier(const std::string& request, const std::string& group = "g1") {
    return duckdb::MurreEncodeReplicatedMutation(group, kCatalog, "7", "s1",
                                                 duckdb::MurreReplicatedPayloadType::READ_BARRIER, request, "", "");
}

// Creates main.`table` (id BIGINT PRIMARY KEY, v VARCHAR) in the scope (kCatalog, "7").
inline std::string CreateTable(const std::string& request, const std::string& table, const std::string& group = "g1") {
    return duckdb::MurreEncodeReplicatedMutation(
        group, kCatalog, "7", "s1", duckdb::MurreReplicatedPayloadType::CREATE_TABLE, request,
        duckdb::MurreEncodeCreateTablePayload("main", table, {"id", "v"},
                                              {duckdb::LogicalType::BIGINT, duckdb::LogicalType::VARCHAR}, {"", ""},
                                              {1, 0}, {"PRIMARY KEY (id)"}),
        "");
}

// Parses, but every replica of this build refuses it alike.
inline std::string Unsupported(const std::string& request) {
    return duckdb::MurreBuildUnsupportedEntryForTest("g1", kCatalog, "7", request);
}

inline std::string Le(std::uint64_t value, int width) {
    std::string out;
    for (int i = 0; i < width; i++) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return out;
}

// "PNSM" bytes written field by field; `count` and the checksum may be forced.
inline std::string Artifact(std::uint64_t index, const std::vector<std::string>& payloads, std::uint16_t version = 1) {
    std::string out = "PNSM" + Le(version, 2) + Le(index, 8) + Le(payloads.size(), 4);
    for (auto& p : payloads) out += Le(p.size(), 4) + p;
    return out + Le(qm::fnv1a64(out), 8);
}

enum class LogKind { segmented, duckdb };

// One machine over a database file, a data directory and a log store in it.
struct Node {
    std::string db_path;
    std::string dir;
    std::unique_ptr<duckdb::DuckDB> database;
    duckdb::unique_ptr<duckdb::FileSystem> files = LocalFs();
    std::shared_ptr<nuraft::log_store> log;
    std::unique_ptr<MurreMemoryStateMachine> machine;

    Node(std::string db, std::string directory) : db_path(std::move(db)), dir(std::move(directory)) {
        std::filesystem::create_directories(dir);
        database = std::make_unique<duckdb::DuckDB>(db_path);
    }
    std::string LogDir() const { return dir + "/log"; }
    void OpenLog(LogKind kind, const std::string& key = "") {
        if (kind == LogKind::duckdb)
            log = std::make_shared<duckdb::MurreDuckDBLogStore>(*files, LogDir(), key);
        else
            log = std::make_shared<duckdb::MurreDurableSegmentedLogStore>(*files, LogDir(), 67108864);
    }
    // Builds the machine over the log already set (or a new one of `kind`).
    void Start(const std::string& group = "", LogKind kind = LogKind::segmented, const std::string& key = "") {
        machine.reset();
        if (!log) OpenLog(kind, key);
        machine = std::make_unique<MurreMemoryStateMachine>(*database->instance, group, files.get(), dir, log, key);
    }
    void Stop() {
        machine.reset();
        log.reset();
    }
    void Restart(const std::string& group = "", LogKind kind = LogKind::segmented, const std::string& key = "") {
        Stop();
        Start(group, kind, key);
    }
    void Append(std::uint64_t index, const std::string& payload) {
        auto entry = duckdb::MurreMakeRaftLogEntry(1, payload);
        if (index == log->next_slot())
            log->append(entry);
        else
            log->write_at(index, entry);
        log->end_of_append_batch(index, 1);
    }
    void Commit(std::uint64_t index, const std::string& payload) {
        Append(index, payload);
        auto buffer = nuraft::buffer::from_string(payload);
        machine->commit(index, *buffer);
    }
    void CommitConfig(std::uint64_t index) {
        Append(index, "");
        auto config = nuraft::cs_new<nuraft::cluster_config>(index);
        machine->commit_config(index, config);
    }
    std::string File(const std::string& name) const { return dir + "/" + name; }
};

// A memory log that keeps the snapshot blob; its saves can be made to fail.
class BlobLog : public duckdb::MurreMemoryLogStore, public duckdb::MurreRaftSnapshotBlobStore {
   public:
    int failing_saves = 0;
    std::string blob;
    void SaveSnapshotBlob(const std::string& payload) override {
        if (failing_saves > 0) {
            failing_saves--;
            throw duckdb::IOException("snapshot blob store is full");
        }
        blob = payload;
    }
    bool ReadSnapshotBlob(std::string& payload) override {
        if (blob.empty()) return false;
        payload = blob;
        return true;
    }
};

inline std::string Joined(const std::vector<std::string>& v) {
    std::string out;
    for (auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}

inline nuraft::snapshot Descriptor(std::uint64_t index, std::uint64_t size, std::uint64_t term = 1) {
    return nuraft::snapshot(index, term, nuraft::cs_new<nuraft::cluster_config>(), size,
                            nuraft::snapshot::logical_object);
}

// Captures at `index`; the failure text, or empty on success.
inline std::string Capture(MurreMemoryStateMachine& machine, std::uint64_t index, std::uint64_t term = 1) {
    auto s = Descriptor(index, 0, term);
    std::string failure = "handler not called";
    nuraft::async_result<bool>::handler_type done = [&](bool& ok, nuraft::ptr<std::exception>& err) {
        failure = ok ? "" : (err ? err->what() : "no error object");
    };
    machine.create_snapshot(s, done);
    return failure;
}

inline void Save(MurreMemoryStateMachine& machine, nuraft::snapshot& s, std::uint64_t& id, const std::string& data,
                 bool first, bool last) {
    auto buffer = nuraft::buffer::from_string(data);
    machine.save_logical_snp_obj(s, id, *buffer, first, last);
}

}  // namespace murre_meta_test
