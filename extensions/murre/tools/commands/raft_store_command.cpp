// raft-store: one group's segmented or DuckDB-file Raft log, driven step by step.
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>

#include "common/hex.hpp"
#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/raft/single/duckdb_log_store.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/raft/single/segmented_log_store.hpp"
#include "extensions/murre/tools/commands/murre_tool_commands.hpp"

namespace {

// The comparison with the end pointer is what refuses text such as 12x, where from_chars stops at
// the x and still reports success. A value past 64 bits comes back as an error code, and neither a
// sign nor a leading space is accepted.
std::uint64_t ParseNumber(const std::string& text, const char* what) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument(std::string("bad ") + what + ": " + text);
    return v;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: raft-store segmented DIR [segment-bytes=N] STEP... | raft-store duckdb DIR key=K STEP...\n");
    return 2;
}

// The exit code tells where a run stopped: 2 for a bad command line found before the store is
// opened, 1 for an error while opening it or running a step, 0 when all steps ran. Steps are
// parsed as they run, so with "append a bogus" the append has been made before bogus is refused.
int RaftStoreMain(const std::vector<std::string>& args) {
    if (args.size() < 2 || (args[0] != "segmented" && args[0] != "duckdb")) return Usage();
    const bool segmented = args[0] == "segmented";
    std::size_t i = 2;
    std::uint64_t segment_bytes = 67108864;
    std::string key;
    try {
        // The option is recognised only directly after DIR; anywhere later it would be read as a
        // step. 14 is the length of the prefix segment-bytes= and 4, further down, that of key=.
        if (segmented && i < args.size() && args[i].rfind("segment-bytes=", 0) == 0)
            segment_bytes = ParseNumber(args[i++].substr(14), "segment size");
        if (!segmented) {
            if (i >= args.size() || args[i].rfind("key=", 0) != 0) return Usage();
            key = args[i++].substr(4);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    // Declared before log, so it is destroyed after the store that was given a reference to it.
    auto files = duckdb::FileSystem::CreateLocal();
    std::shared_ptr<nuraft::log_store> log;
    try {
        if (segmented)
            log = std::make_shared<duckdb::MurreDurableSegmentedLogStore>(*files, args[1], segment_bytes);
        else
            log = std::make_shared<duckdb::MurreDuckDBLogStore>(*files, args[1], key);
        // Takes the operand after a step name and moves i past it. The returned reference points
        // into args, which outlives the loop.
        auto next = [&](const char* what) -> const std::string& {
            if (i >= args.size()) throw std::invalid_argument(std::string("missing ") + what);
            return args[i++];
        };
        while (i < args.size()) {
            const auto step = args[i++];
            if (step == "append") {
                auto entry = duckdb::MurreMakeRaftLogEntry(1, next("text"));
                log->append(entry);
            } else if (step == "flush") {
                log->end_of_append_batch(0, 0);
            } else if (step == "write-at") {
                // The index is read in a statement of its own because C++ does not fix the order
                // in which call arguments are evaluated, and both calls of next advance i.
                const auto index = ParseNumber(next("index"), "index");
                auto entry = duckdb::MurreMakeRaftLogEntry(1, next("text"));
                log->write_at(index, entry);
            } else if (step == "compact") {
                log->compact(ParseNumber(next("index"), "index"));
            } else if (step == "pack") {
                const auto index = ParseNumber(next("index"), "index");
                const auto count = ParseNumber(next("count"), "count");
                // pack takes a signed 32-bit count, so 2147483648 would not survive the cast
                // below.
                if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                    throw std::invalid_argument("pack count out of range");
                auto packed = log->pack(index, static_cast<std::int32_t>(count));
                if (!packed) throw std::runtime_error("no pack for that range");
                // apply-pack takes this same hex form, so a pack can be carried from one store to
                // another as text.
                std::printf("%s\n", qm::hex::encode(packed->view()).c_str());
            } else if (step == "apply-pack") {
                const auto index = ParseNumber(next("index"), "index");
                const auto bytes = qm::hex::decode(next("hex"));
                if (!bytes) throw std::invalid_argument("bad hex text");
                auto buffer = nuraft::buffer::from_string(*bytes);
                log->apply_pack(index, *buffer);
            } else if (step == "entry") {
                const auto index = ParseNumber(next("index"), "index");
                auto entry = log->entry_at(index);
                if (!entry) throw std::runtime_error("no entry at index " + std::to_string(index));
                std::printf("%llu %llu %s\n", static_cast<unsigned long long>(index),
                            static_cast<unsigned long long>(entry->get_term()),
                            duckdb::MurreLogEntryPayloadString(entry).c_str());
            } else if (step == "show") {
                std::printf("start=%llu next=%llu durable=%llu", static_cast<unsigned long long>(log->start_index()),
                            static_cast<unsigned long long>(log->next_slot()),
                            static_cast<unsigned long long>(log->last_durable_index()));
                if (segmented)
                    std::printf(" segments=%llu", static_cast<unsigned long long>(
                                                      duckdb::MurreCountDurableRaftLogSegments(*files, args[1])));
                std::printf("\n");
            } else {
                throw std::invalid_argument("unknown step: " + step);
            }
            // Flushed after each step so that a reader on a pipe sees the result before the next
            // step starts, and so that it is kept if a later step ends the process abruptly.
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        // DuckDB exceptions carry their text as JSON in what(); ErrorData unpacks it into the
        // plain message.
        std::fprintf(stderr, "%s\n", duckdb::ErrorData(e).RawMessage().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

namespace duckdb {

int MurreRaftStoreCommand(const std::vector<std::string>& args) {
    return ::RaftStoreMain(args);
}

}  // namespace duckdb
