// raft-log: the shared Raft log engine over its DuckDB file, driven step by step. Entries go
// through the group log store, so a fail-stop ends the run with status 88.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"
#include "extensions/murre/raft/log/group_log_store.hpp"
#include "extensions/murre/tools/commands/murre_tool_commands.hpp"

namespace {

using duckdb::MurreMultiRaftGroupLogStore;

// std::from_chars takes no sign, no leading blank and no empty text, and it reports overflow as an
// error. Comparing `end` with the end of the text rejects leftovers such as "12x". Counts and
// sizes of the fill and check steps go through here too.
std::uint64_t ParseIndex(const std::string& text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) throw std::invalid_argument("bad index: " + text);
    return v;
}

// Two digits make one byte, so "4a6f" becomes "Jo". Empty text gives an empty string.
std::string FromHex(const std::string& hex) {
    if (hex.size() % 2 != 0) throw std::invalid_argument("hex text has an odd length");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        // The `end` check catches a pair with one good digit: "4g" parses as 4 but stops before
        // the g.
        if (ec != std::errc() || end != hex.data() + i + 2) throw std::invalid_argument("bad hex text");
        out += static_cast<char>(v);
    }
    return out;
}

// The payload `fill` writes at an index, so that `check` can verify it after a crash.
std::string FillPayload(std::uint64_t index, std::size_t size) {
    auto text = "entry-" + std::to_string(index) + "-";
    // Pads up to `size` but never cuts the prefix, so the index stays in the payload. Index 7 with
    // size 12 gives "entry-7-xxxx", while size 3 gives "entry-7-".
    text.resize(std::max(size, text.size()), 'x');
    return text;
}

// Entries are all written with term 1, as no step takes a term.
nuraft::ptr<nuraft::log_entry> TextEntry(const std::string& text) {
    return std::make_shared<nuraft::log_entry>(1, nuraft::buffer::from_string(text));
}

// Runs the steps from left to right over one engine. The first step that throws ends the run with
// status 1, and the steps after it are not run. Wrong leading arguments give status 2.
int RaftLogMain(const std::vector<std::string>& args) {
    if (args.size() < 2 || args[1].rfind("key=", 0) != 0) {
        std::fprintf(stderr, "usage: raft-log DIR key=K STEP...\n");
        return 2;
    }
    // Declared before the engine, which is created on it, so that it is destroyed after it.
    auto files = duckdb::FileSystem::CreateLocal();
    std::shared_ptr<duckdb::MurreMultiRaftLogEngine> engine;
    try {
        engine = duckdb::MurreCreateDuckDBMultiRaftLogEngine(*files, args[0], args[1].substr(4));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", duckdb::ErrorData(e).RawMessage().c_str());
        return 1;
    }
    // Stores opened by this run, by group name. Groups registered in an earlier run over the same
    // directory must be registered again before a step can name them.
    std::map<std::string, std::unique_ptr<MurreMultiRaftGroupLogStore>> logs;
    auto log = [&](const std::string& g) -> MurreMultiRaftGroupLogStore& {
        auto it = logs.find(g);
        if (it == logs.end()) throw std::invalid_argument("group not registered in this run: " + g);
        return *it->second;
    };
    std::size_t i = 2;
    // Takes the next argument and moves on; `what` names the missing piece in the error. The
    // reference stays valid because `args` outlives the loop.
    auto next = [&](const char* what) -> const std::string& {
        if (i >= args.size()) throw std::invalid_argument(std::string("missing ") + what);
        return args[i++];
    };
    try {
        while (i < args.size()) {
            const auto step = args[i++];
            if (step == "register") {
                const auto& g = next("group");
                // Registering a name again replaces its store with a new one over the same engine.
                logs[g] = std::make_unique<MurreMultiRaftGroupLogStore>(g, engine);
            } else if (step == "append") {
                auto& l = log(next("group"));
                auto entry = TextEntry(next("text"));
                l.append(entry);
            } else if (step == "write-at") {
                auto& l = log(next("group"));
                const auto index = ParseIndex(next("index"));
                auto entry = TextEntry(next("text"));
                l.write_at(index, entry);
            } else if (step == "flush") {
                // The append and write-at steps do not end the batch themselves, so the step list
                // decides where this happens.
                log(next("group")).end_of_append_batch(0, 0);
            } else if (step == "compact" || step == "snapshot") {
                auto& l = log(next("group"));
                const auto index = ParseIndex(next("index"));
                // Both calls take an index and report failure by returning false, which is turned
                // into an exception so that the run stops.
                if (!(step == "compact" ? l.compact(index) : l.install_snapshot_through(index)))
                    throw std::runtime_error(step + " failed");
            } else if (step == "quarantine") {
                const auto& g = next("group");
                // Read in its own statement, since the order in which function arguments are
                // evaluated is not fixed and the words must be consumed as G, I, REASON. The group
                // goes straight to the engine and is not looked up in `logs`.
                const auto index = ParseIndex(next("index"));
                if (!engine->QuarantineGroupForApplyFailure(g, index, next("reason")))
                    throw std::runtime_error("quarantine was not persisted");
            } else if (step == "recover") {
                if (!engine->Recover()) throw std::runtime_error("recovery failed");
            } else if (step == "pack") {
                auto& l = log(next("group"));
                const auto index = ParseIndex(next("index"));
                const auto count = std::stoll(next("count"));
                // pack takes a signed 32-bit count. Without this check the cast could turn
                // 4294967297 into 1. Negative counts within the range are passed on.
                if (count < std::numeric_limits<std::int32_t>::min() ||
                    count > std::numeric_limits<std::int32_t>::max())
                    throw std::invalid_argument("pack count out of range");
                auto packed = l.pack(index, static_cast<std::int32_t>(count));
                if (!packed) throw std::runtime_error("no pack for that range");
                std::string hex;
                static const char* digits = "0123456789abcdef";
                // The bytes are read as unsigned, because a negative char would give a negative
                // index into `digits`.
                for (unsigned char c : packed->view()) {
                    hex += digits[c >> 4];
                    hex += digits[c & 0xF];
                }
                std::printf("%s\n", hex.c_str());
            } else if (step == "apply-pack") {
                auto& l = log(next("group"));
                const auto index = ParseIndex(next("index"));
                const auto bytes = FromHex(next("hex"));
                auto buf = nuraft::buffer::from_bytes(bytes.data(), bytes.size());
                l.apply_pack(index, *buf);
            } else if (step == "fill") {
                // N entries, each made durable and then reported as "durable I".
                auto& l = log(next("group"));
                const auto count = ParseIndex(next("count"));
                const auto size = ParseIndex(next("size"));
                for (std::uint64_t n = 0; n < count; ++n) {
                    // next_slot() is read again for each entry, so the index in the payload is the
                    // one the append is about to use. `check` relies on that.
                    auto entry = TextEntry(FillPayload(l.next_slot(), size));
                    l.append(entry);
                    l.end_of_append_batch(0, 0);
                    std::printf("durable %llu\n", static_cast<unsigned long long>(l.last_durable_index()));
                    // Flushed for each entry so that, if the process is killed, the lines about
                    // entries already made durable have left its buffer.
                    std::fflush(stdout);
                }
            } else if (step == "check") {
                // Every held entry must carry what `fill` wrote at its index.
                const auto& g = next("group");
                auto& l = log(g);
                const auto size = ParseIndex(next("size"));
                // Starts at the first entry still held, so compacted ones are not checked, and
                // next_slot() is exclusive. An empty log passes. The size must be the one given to
                // `fill`, and entries added by `append` with other text fail.
                for (auto index = l.start_index(); index < l.next_slot(); ++index) {
                    auto entry = l.entry_at(index);
                    // The order matters: a missing entry or a missing buffer is ruled out before
                    // the buffer is read.
                    if (!entry || entry->is_buf_null() || entry->get_buf().view() != FillPayload(index, size))
                        throw std::runtime_error("entry " + std::to_string(index) + " differs from what was written");
                }
                std::printf("%s intact through %llu\n", g.c_str(),
                            static_cast<unsigned long long>(l.last_durable_index()));
            } else if (step == "show") {
                const auto& g = next("group");
                auto& l = log(g);
                std::printf("%s start=%llu next=%llu durable=%llu quarantined=%s\n", g.c_str(),
                            static_cast<unsigned long long>(l.start_index()),
                            static_cast<unsigned long long>(l.next_slot()),
                            static_cast<unsigned long long>(l.last_durable_index()),
                            engine->IsGroupQuarantined(g) ? "true" : "false");
            } else {
                throw std::invalid_argument("unknown step: " + step);
            }
            // Sends out the step's output before the next step starts, since a later step may end
            // the process without returning here.
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        // DuckDB exceptions can carry structured text in what(); ErrorData extracts the plain
        // message from it.
        std::fprintf(stderr, "%s\n", duckdb::ErrorData(e).RawMessage().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

namespace duckdb {

int MurreRaftLogCommand(const std::vector<std::string>& args) {
    return ::RaftLogMain(args);
}

}  // namespace duckdb
