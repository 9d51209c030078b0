/*
 * Presents one raft group's part of a shared log engine as a log store, passing the group id along
 * with each engine call. The constructor registers the group before any other call can use it.
 * Appended entries become durable through a flush that is tried twice; the end of an append batch
 * and the applying of a pack stop the process if both tries fail, whereas an explicit flush,
 * compaction and snapshot installation report false. The free functions at the end check that an
 * applied entry is still held, and drive a lock pause for tests.
 */
#include "extensions/murre/raft/log/group_log_store.hpp"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <stdexcept>

#include "common/json_strict.hpp"
#include "extensions/murre/raft/log/core_multiraft_log_engine.hpp"
#include "extensions/murre/raft/types/crc32.hpp"
#include "extensions/murre/raft/types/pack_codec.hpp"

namespace duckdb {
namespace {

// A DuckDB error tells what failed as a JSON object; an operator reads "<type> Error: <message>".
std::string CauseOf(const std::exception& e) {
    // Text that is not a JSON object, or lacks either string field, is returned unchanged. An
    // exception_type of "IO" with the message "disk full" becomes "IO Error: disk full".
    const auto parsed = qm::json::try_parse(e.what());
    if (parsed && parsed->is_object()) {
        const auto type = parsed->find("exception_type");
        const auto message = parsed->find("exception_message");
        if (type != parsed->end() && message != parsed->end() && type->is_string() && message->is_string())
            return type->get<std::string>() + " Error: " + message->get<std::string>();
    }
    return e.what();
}

}  // namespace

// The arguments are moved into the members first, so the checks read the members. Both checks come
// before registration, so an empty id or a null engine never reaches the engine.
MurreMultiRaftGroupLogStore::MurreMultiRaftGroupLogStore(std::string group_id,
                                                         std::shared_ptr<MurreMultiRaftLogEngine> engine)
    : group_id_(std::move(group_id)), engine_(std::move(engine)) {
    if (group_id_.empty()) throw std::invalid_argument("multi-raft log_store group_id is required");
    if (!engine_) throw std::invalid_argument("multi-raft log_store engine is required");
    engine_->RegisterGroup(group_id_);
}

// Does not return, so a caller cannot carry on after a write that failed. An empty cause leaves
// out the first line, and a null callback name is printed as "unknown callback".
void MurreMultiRaftGroupLogStore::FailStopCallbackFailure(const char* callback_name, const std::string& cause) const {
    // The cause (a full disk names the file and "No space left on device") comes first, so
    // that the operator learns what to mend.
    if (!cause.empty())
        std::fprintf(stderr, "multi-raft log-store %s for group %s failed: %s\n",
                     callback_name ? callback_name : "unknown callback", group_id_.c_str(), cause.c_str());
    std::fprintf(stderr, "fatal multi-raft log-store callback failure for group %s in %s; stopping process\n",
                 group_id_.c_str(), callback_name ? callback_name : "unknown callback");
    // _exit does not flush stdio buffers, so the messages have to be pushed out first. It also
    // skips destructors and exit handlers, so no cleanup code runs on a log in an unknown state.
    std::fflush(stderr);
    _exit(88);
}

std::uint64_t MurreMultiRaftGroupLogStore::next_slot() const {
    return engine_->NextSlot(group_id_);
}
std::uint64_t MurreMultiRaftGroupLogStore::start_index() const {
    return engine_->StartIndex(group_id_);
}

// The next slot is one past the last entry: with start 1 and next 3 the entry at 2 is returned.
// When next equals start the log is empty, and subtracting one would point before its start.
nuraft::ptr<nuraft::log_entry> MurreMultiRaftGroupLogStore::last_entry() const {
    const auto next = engine_->NextSlot(group_id_);
    if (next > engine_->StartIndex(group_id_)) {
        if (auto entry = engine_->EntryAt(group_id_, next - 1)) return entry;
    }
    // An empty log, or a last entry the engine cannot supply, yields a placeholder of term 0 with
    // no buffer, so the caller gets an object rather than null.
    return std::make_shared<nuraft::log_entry>(0, nullptr, nuraft::log_val_type::app_log, 0, false, 0, false);
}

// Returns the index the engine gave the entry, and does not flush. Durability is asked for
// separately, at the end of the batch or by an explicit flush.
std::uint64_t MurreMultiRaftGroupLogStore::append(nuraft::ptr<nuraft::log_entry>& entry) {
    return engine_->Append(group_id_, entry);
}

void MurreMultiRaftGroupLogStore::write_at(std::uint64_t index, nuraft::ptr<nuraft::log_entry>& entry) {
    engine_->WriteAt(group_id_, index, entry);
}

// Both a false result and an exception count as a failed attempt, and no exception derived from a
// flush failure leaves this method. The cause is written only when both attempts fail, and may be
// null. Two different failures read "A (retried: B)", while the same failure twice is told once.
bool MurreMultiRaftGroupLogStore::FlushWithRetry(std::string* cause) {
    std::string failures;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string failure;
        try {
            if (engine_->Flush(group_id_).first) return true;
            failure = "the log engine did not make the entries durable";
        } catch (const std::exception& e) {
            failure = CauseOf(e);
        } catch (...) {
            failure = "unknown error";
        }
        // The first failure is the cause; a retry that failed otherwise is told after it.
        if (failures.empty())
            failures = failure;
        else if (failure != failures)
            failures += " (retried: " + failure + ")";
    }
    if (cause) *cause = failures;
    return false;
}

// The batch's range is ignored because the flush is asked for the group as a whole. The callback
// returns nothing, so stopping the process is how a failed flush is kept from passing as success.
void MurreMultiRaftGroupLogStore::end_of_append_batch(std::uint64_t, std::uint64_t) {
    std::string cause;
    if (!FlushWithRetry(&cause)) FailStopCallbackFailure("end_of_append_batch", cause);
}

nuraft::ptr<std::vector<nuraft::ptr<nuraft::log_entry>>> MurreMultiRaftGroupLogStore::log_entries(std::uint64_t start,
                                                                                                  std::uint64_t end) {
    return engine_->LogEntries(group_id_, start, end);
}

nuraft::ptr<nuraft::log_entry> MurreMultiRaftGroupLogStore::entry_at(std::uint64_t index) {
    return engine_->EntryAt(group_id_, index);
}

std::uint64_t MurreMultiRaftGroupLogStore::term_at(std::uint64_t index) {
    return engine_->TermAt(group_id_, index);
}

nuraft::ptr<nuraft::buffer> MurreMultiRaftGroupLogStore::pack(std::uint64_t index, std::int32_t count) {
    // The sign is tested first, because a negative count cast to unsigned would become huge. The
    // second test keeps index + count from wrapping round.
    if (count < 0 || index > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(count))
        return nullptr;
    // The end is exclusive: index 1 with count 2 asks for the range from 1 up to 3, which is
    // entries 1 and 2.
    auto entries = engine_->LogEntries(group_id_, index, index + static_cast<std::uint64_t>(count));
    // A range the engine can fill only in part gives null, so a pack never holds fewer entries
    // than were asked for.
    if (!entries || entries->size() != static_cast<std::size_t>(count)) return nullptr;
    return MurreEncodeRaftLogPack(index, *entries);
}

void MurreMultiRaftGroupLogStore::apply_pack(std::uint64_t index, nuraft::buffer& pack) {
    try {
        // The whole pack is decoded and checked before anything is written: a pack carries no
        // checksum of its own, so each record's stored CRC is checked against its payload here.
        auto entries = MurreDecodeRaftLogPack(index, pack);
        for (const auto& entry : entries) {
            // A record that carries no CRC is accepted without this check.
            if (!entry->has_crc32()) continue;
            // A record without a buffer is checked as zero bytes of payload, since it has no data
            // to point at.
            const auto crc = entry->is_buf_null()
                                 ? nuraft::crc32_ieee(nullptr, 0)
                                 : nuraft::crc32_ieee(entry->get_buf().data_begin(), entry->get_buf().size());
            if (crc != entry->get_crc32()) throw std::runtime_error("multi-raft log pack contains invalid record");
        }
        // The first record is placed at the given index and the rest must follow it without a gap.
        // For index 5 and three records, the write goes to 5 and the appends must return 6 and 7;
        // another number means the log did not continue from the first record, and the process
        // stops.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto expected = index + i;
            if (i == 0) {
                engine_->WriteAt(group_id_, index, entries[i]);
            } else if (engine_->Append(group_id_, entries[i]) != expected) {
                throw std::runtime_error("multi-raft log pack append produced non-contiguous index");
            }
        }
    } catch (const std::exception& e) {
        FailStopCallbackFailure("apply_pack", CauseOf(e));
    } catch (...) {
        FailStopCallbackFailure("apply_pack", "unknown error");
    }
    // Reached only when every record was written, because both handlers above end the process. The
    // pack is then made durable before the method returns.
    std::string cause;
    if (!FlushWithRetry(&cause)) FailStopCallbackFailure("apply_pack", cause);
}

// Only an exception leads to a second attempt; a false from the engine is handed back at once.
// After two exceptions the result is false and the cause is dropped, so the process keeps running.
bool MurreMultiRaftGroupLogStore::compact(std::uint64_t last_log_index) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            return engine_->CompactThrough(group_id_, last_log_index);
        } catch (...) {
        }
    }
    return false;
}

// Passes no place for the cause and leaves the reaction to the caller, unlike the batch and pack
// paths, which stop the process.
bool MurreMultiRaftGroupLogStore::flush() {
    return FlushWithRetry();
}

std::uint64_t MurreMultiRaftGroupLogStore::last_durable_index() {
    return engine_->DurableIndex(group_id_);
}

// Retries as compaction does: once after an exception, and not after a plain false.
bool MurreMultiRaftGroupLogStore::install_snapshot_through(std::uint64_t index) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            return engine_->InstallSnapshotThrough(group_id_, index);
        } catch (...) {
        }
    }
    return false;
}

// Registers and recovers the group before asking for its bounds. With start 1, next 3 and durable
// 2, an applied index of 2 can pass, while 3 fails because it is not below next. Index 0 and an
// empty group id are refused without touching the engine.
bool MurreMultiRaftLogRetainsAppliedEntry(const std::shared_ptr<MurreMultiRaftLogEngine>& engine,
                                          const std::string& group_id, std::uint64_t applied_index) {
    if (applied_index == 0 || group_id.empty()) return false;
    engine->RegisterGroup(group_id);
    if (!engine->RecoverGroup(group_id)) return false;
    if (engine->StartIndex(group_id) > applied_index || applied_index >= engine->NextSlot(group_id) ||
        engine->DurableIndex(group_id) < applied_index)
        return false;
    // Lying within the bounds is not enough: the entry itself must also come back from the engine.
    return engine->EntryAt(group_id, applied_index) != nullptr;
}

namespace {

// The pause controls are reached through the core engine type, so a null pointer or another kind
// of engine throws instead of being ignored.
MurreCoreMultiRaftLogEngine& CoreEngine(const std::shared_ptr<MurreMultiRaftLogEngine>& engine) {
    auto* core = dynamic_cast<MurreCoreMultiRaftLogEngine*>(engine.get());
    if (!core) throw std::invalid_argument("group-lock test probe requires the core multi-raft log engine");
    return *core;
}

}  // namespace

void MurreArmMultiRaftGroupLockPauseForTesting(const std::shared_ptr<MurreMultiRaftLogEngine>& engine,
                                               const std::string& group_id) {
    CoreEngine(engine).ArmGroupLockPause(group_id);
}

// Returns the core engine's answer for a wait of at most the given number of milliseconds.
bool MurreWaitForMultiRaftGroupLockPauseForTesting(const std::shared_ptr<MurreMultiRaftLogEngine>& engine,
                                                   std::uint64_t timeout_ms) {
    return CoreEngine(engine).WaitForGroupLockPause(std::chrono::milliseconds(timeout_ms));
}

void MurreReleaseMultiRaftGroupLockPauseForTesting(const std::shared_ptr<MurreMultiRaftLogEngine>& engine) {
    CoreEngine(engine).ReleaseGroupLockPause();
}

}  // namespace duckdb
