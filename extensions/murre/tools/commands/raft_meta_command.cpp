// raft-meta: one group's metadata state machine over a DuckDB file, a data directory and its
// log store in DIR/log, driven step by step.
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "common/hex.hpp"
#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/raft/single/duckdb_log_store.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"
#include "extensions/murre/tools/commands/murre_tool_commands.hpp"

namespace {

// Accepts plain decimal digits that fit 64 bits and throws on everything else, with `what` naming
// the argument in the message.
std::uint64_t ParseNumber(const std::string& text, const char* what) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument(std::string("bad ") + what + ": " + text);
    return v;
}

// Settings given ahead of the steps. The copy-to step opens its second node with the same ones.
struct Options {
    std::string group;
    std::string key;
    // Chooses the log store in Open. The key reaches the log store just in the DuckDB case, but it
    // reaches the state machine in both.
    bool duckdb_log = false;
    // The size stated in the snapshots that the object and install steps build by hand. The
    // snapshot step passes 0 instead.
    std::uint64_t snapshot_size = 16777216;
};

// One machine with everything it stands on; members are destroyed in reverse order.
struct Node {
    // The field order matters: the machine uses the database, the files and the log, and the log
    // uses the files. Moving a Node keeps those links valid, because the objects stay where they
    // are on the heap.
    std::unique_ptr<duckdb::DuckDB> database;
    duckdb::unique_ptr<duckdb::FileSystem> files;
    std::shared_ptr<nuraft::log_store> log;
    std::unique_ptr<duckdb::MurreMemoryStateMachine> machine;
};

// Builds from the bottom up, since the log store needs the files and the machine needs everything
// before it. An existing directory is accepted, so the same paths can be opened again by a later
// run.
Node Open(const std::string& db_path, const std::string& dir, const Options& options) {
    Node node;
    std::filesystem::create_directories(dir);
    node.database = std::make_unique<duckdb::DuckDB>(db_path);
    node.files = duckdb::FileSystem::CreateLocal();
    const auto log_dir = (std::filesystem::path(dir) / "log").string();
    if (options.duckdb_log)
        node.log = std::make_shared<duckdb::MurreDuckDBLogStore>(*node.files, log_dir, options.key);
    else
        node.log = std::make_shared<duckdb::MurreDurableSegmentedLogStore>(*node.files, log_dir, 67108864);
    node.machine = std::make_unique<duckdb::MurreMemoryStateMachine>(*node.database->instance, options.group,
                                                                     node.files.get(), dir, node.log, options.key);
    return node;
}

void AppendAt(nuraft::log_store& log, std::uint64_t index, const std::string& payload) {
    auto entry = duckdb::MurreMakeRaftLogEntry(1, payload);
    // With next_slot() at 5, index 5 is appended, while any other index, such as 3, goes through
    // write_at.
    if (index == log.next_slot())
        log.append(entry);
    else
        log.write_at(index, entry);
    log.end_of_append_batch(index, 1);
}

void CommitAt(Node& node, std::uint64_t index, const std::string& payload) {
    // The log gets the entry before the machine commits it. The machine was given this same log,
    // so the entry is already there when commit runs.
    AppendAt(*node.log, index, payload);
    auto buffer = nuraft::buffer::from_string(payload);
    node.machine->commit(index, *buffer);
}

// The index of the next "install I" step, which the raw objects before it belong to.
std::uint64_t NextInstallIndex(const std::vector<std::string>& args, std::size_t from) {
    // Scans ahead from the current step. In "object 0 first AA object 1 last BB install 9" both
    // objects get index 9. With no install following, the result is 0.
    for (auto i = from; i + 1 < args.size(); i++)
        if (args[i] == "install") return ParseNumber(args[i + 1], "index");
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: raft-meta DB DIR [group=G] [key=K] [log=segmented|duckdb] [snapshot-size=N] STEP...\n");
    return 2;
}

// Options come first, then steps. Status 2 means bad usage or a bad option value, 1 means that
// opening or a step failed, and 0 means that the steps ran to the end.
int RaftMetaMain(const std::vector<std::string>& args) {
    if (args.size() < 2) return Usage();
    Options options;
    std::size_t i = 2;
    try {
        // The first argument that is not an option ends this loop and becomes the first step, so
        // options cannot follow steps. A repeated option overrides the earlier one.
        for (; i < args.size(); i++) {
            const auto& a = args[i];
            if (a.rfind("group=", 0) == 0)
                options.group = a.substr(6);
            else if (a.rfind("key=", 0) == 0)
                options.key = a.substr(4);
            else if (a == "log=duckdb" || a == "log=segmented")
                options.duckdb_log = a == "log=duckdb";
            else if (a.rfind("snapshot-size=", 0) == 0)
                options.snapshot_size = ParseNumber(a.substr(14), "snapshot size");
            else
                break;
        }
    } catch (const std::exception& e) {
        // Plain what() is enough here, since the errors come from ParseNumber and not from DuckDB.
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    Node node;
    try {
        node = Open(args[0], args[1], options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", duckdb::ErrorData(e).RawMessage().c_str());
        return 1;
    }
    auto& machine = *node.machine;
    try {
        auto next = [&](const char* what) -> const std::string& {
            if (i >= args.size()) throw std::invalid_argument(std::string("missing ") + what);
            return args[i++];
        };
        while (i < args.size()) {
            const auto step = args[i++];
            if (step == "commit") {
                const auto index = ParseNumber(next("index"), "index");
                CommitAt(node, index, next("text"));
            } else if (step == "commit-fill") {
                const auto index = ParseNumber(next("index"), "index");
                CommitAt(node, index, std::string(ParseNumber(next("size"), "size"), 'x'));
            } else if (step == "commit-hex") {
                const auto index = ParseNumber(next("index"), "index");
                const auto bytes = qm::hex::decode(next("hex"));
                if (!bytes) throw std::invalid_argument("bad hex text");
                CommitAt(node, index, *bytes);
            } else if (step == "config") {
                const auto index = ParseNumber(next("index"), "index");
                // An empty entry takes up the log slot at this index; the configuration itself
                // reaches the machine through commit_config.
                AppendAt(*node.log, index, std::string());
                auto config = nuraft::cs_new<nuraft::cluster_config>(index);
                machine.commit_config(index, config);
            } else if (step == "snapshot") {
                const auto index = ParseNumber(next("index"), "index");
                // The term is read from the log, so the index should be one the log holds.
                nuraft::snapshot s(index, node.log->term_at(index), nuraft::cs_new<nuraft::cluster_config>(), 0,
                                   nuraft::snapshot::logical_object);
                bool done = false;
                std::string failure;
                // Writes into the locals above, which are read as soon as create_snapshot returns,
                // so the handler has to run within that call. A failure is printed and does not
                // end the run.
                nuraft::async_result<bool>::handler_type handler = [&](bool& ok, nuraft::ptr<std::exception>& err) {
                    done = ok;
                    if (!ok) failure = err ? err->what() : "unknown error";
                };
                machine.create_snapshot(s, handler);
                if (done)
                    std::printf("snapshot %llu ok\n", static_cast<unsigned long long>(index));
                else
                    std::printf("snapshot %llu failed: %s\n", static_cast<unsigned long long>(index), failure.c_str());
            } else if (step == "copy-to") {
                const auto db2 = next("database");
                const auto dir2 = next("directory");
                auto snapshot = machine.last_snapshot();
                if (!snapshot) throw std::runtime_error("no snapshot to copy");
                // Lives for this step alone; its database and log are closed at the end of the
                // step.
                auto target = Open(db2, dir2, options);
                std::string bytes;
                std::uint64_t objects = 0;
                duckdb::MurreCopyLogicalSnapshot(machine, target.machine.get(), *snapshot, bytes, objects);
                // Installed after the objects have been copied. A false result is printed, not
                // raised as an error.
                const bool installed = target.machine->apply_snapshot(*snapshot);
                std::printf("objects=%llu installed=%s\n", static_cast<unsigned long long>(objects),
                            installed ? "true" : "false");
            } else if (step == "object") {
                const auto id = ParseNumber(next("object id"), "object id");
                const auto place = next("place");
                const auto bytes = qm::hex::decode(next("hex"));
                if (!bytes) throw std::invalid_argument("bad hex text");
                if (place != "first" && place != "middle" && place != "last" && place != "only")
                    throw std::invalid_argument("bad object place: " + place);
                // Index, term 1 and size are built the same way as in the install step, so the
                // objects and the install that follows describe one snapshot.
                nuraft::snapshot s(NextInstallIndex(args, i), 1, nuraft::cs_new<nuraft::cluster_config>(),
                                   options.snapshot_size, nuraft::snapshot::logical_object);
                auto data = nuraft::buffer::from_string(*bytes);
                // save_logical_snp_obj takes the id by reference and may change it. The changed
                // value is dropped, because each object step names its own id.
                std::uint64_t obj_id = id;
                // "only" sets both the first and the last flag, "middle" sets neither.
                machine.save_logical_snp_obj(s, obj_id, *data, place == "first" || place == "only",
                                             place == "last" || place == "only");
            } else if (step == "install") {
                const auto index = ParseNumber(next("index"), "index");
                nuraft::snapshot s(index, 1, nuraft::cs_new<nuraft::cluster_config>(), options.snapshot_size,
                                   nuraft::snapshot::logical_object);
                std::printf("install %llu %s\n", static_cast<unsigned long long>(index),
                            machine.apply_snapshot(s) ? "true" : "false");
            } else if (step == "show") {
                // Called before the machine's mutex is taken, so it does not run while the lock is
                // held. A snapshot value of 0 in the output means there is none.
                auto current = machine.last_snapshot();
                const std::uint64_t snapshot = current ? current->get_last_log_idx() : 0;
                // The machine's fields are read under one lock, so the printed figures belong to
                // the same moment; the snapshot index was read just before.
                std::lock_guard lock(machine.mutex);
                std::printf("applied=%llu history=%zu degraded=%llu failed_installs=%llu snapshot=%llu\n",
                            static_cast<unsigned long long>(machine.applied_index), machine.payload_history.size(),
                            static_cast<unsigned long long>(machine.degraded_count),
                            static_cast<unsigned long long>(machine.failed_install_count),
                            static_cast<unsigned long long>(snapshot));
            } else {
                throw std::invalid_argument("unknown step: " + step);
            }
            // Output of finished steps is out before the next step begins, even if that step ends
            // the process.
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", duckdb::ErrorData(e).RawMessage().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

namespace duckdb {

int MurreRaftMetaCommand(const std::vector<std::string>& args) {
    return ::RaftMetaMain(args);
}

}  // namespace duckdb
