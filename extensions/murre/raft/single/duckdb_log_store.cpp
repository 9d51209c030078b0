/*
 * Stores a raft log in a DuckDB database, with an in-memory copy of the entries that serves the
 * reads. append only touches memory and queues the row in pending_; flush, or an operation that
 * rewrites the log, puts queued rows into the table. Those operations commit to the database first
 * and change the in-memory state afterwards, so a failed transaction leaves start_, entries_ and
 * last_durable_ as they were. One mutex guards the connection and the state. An encrypted log is
 * attached as a second catalog, vlog, to an in-memory database, and a process-wide set of paths
 * keeps two stores off the same file.
 */
#include "extensions/murre/raft/single/duckdb_log_store.hpp"

#include <chrono>
#include <filesystem>
#include <set>

#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/exception/conversion_exception.hpp"
#include "duckdb/common/virtual_file_system.hpp"
#include "duckdb/main/appender.hpp"
#include "engine/crypto/openssl_encryption_util.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/raft/single/log_key.hpp"

namespace duckdb {

using nuraft::log_entry;
using nuraft::ptr;

namespace {

constexpr const char* kSingleLogKeyIdLabel = "murre-raft-log-duckdb-v1";  // 24 characters, fixed for good
constexpr const char* kSingleLogDatabaseFile = "raft-log.duckdb";

// Function-local statics are built on first use, so a store created during static initialisation
// elsewhere still finds the mutex and the set ready.
std::mutex& OpenPathsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<std::string>& OpenPaths() {
    static std::set<std::string> paths;
    return paths;
}

// Different spellings of a path, such as "a/../b" and "b", must map to one string, or the set of
// open paths would miss a second open. weakly_canonical resolves links in the part that exists and
// accepts a file not created yet; on an error the purely textual form is used.
std::string NormalizedPath(const std::string& path) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
    return ec ? std::filesystem::absolute(path).lexically_normal().string() : canonical.string();
}

// A stored index: decimal digits only, as DuckDB converts text to UBIGINT.
std::uint64_t ParseStoredIndex(const std::string& text) {
    // Rejects an empty string, signs, spaces and forms such as "1e3" before the cast. Digits too
    // large for UBIGINT pass this test and fail in the cast, which throws as well.
    bool digits = !text.empty();
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (!digits) throw ConversionException("Could not convert string '%s' to UINT64", text);
    return Value(text).DefaultCastAs(LogicalType::UBIGINT).GetValue<uint64_t>();
}

// A prepared statement of the store's; a failure to prepare or run it throws like any statement.
std::unique_ptr<PreparedStatement> PrepareOrThrow(Connection& connection, const std::string& sql) {
    auto statement = connection.Prepare(sql);
    if (!statement) throw IOException(std::string("DuckDB Raft log SQL failed: no result"));
    if (statement->HasError()) throw IOException("DuckDB Raft log SQL failed: " + statement->GetError());
    // Prepare returns DuckDB's own unique_ptr type, so ownership is handed over through the raw
    // pointer.
    return std::unique_ptr<PreparedStatement>(statement.release());
}

void RunOrThrow(PreparedStatement& statement, vector<Value> params = {}) {
    // The false asks for a materialized result: the statement has run to its end here, its errors
    // are visible in the next lines, and no open stream is left on the connection.
    auto result = statement.Execute(params, false);
    if (!result) throw IOException(std::string("DuckDB Raft log SQL failed: no result"));
    if (result->HasError()) throw IOException("DuckDB Raft log SQL failed: " + result->GetError());
}

}  // namespace

// This digest is what the metadata table keeps, so a later open can recognise a different key
// without the key itself being stored there.
std::string MurreDuckDBLogKeyId(const std::string& key) {
    return MurreLabeledSha256Digest(kSingleLogKeyIdLabel, key);
}

// Opens or creates the log in a fixed order: claim the path, open the database, create the tables,
// check the encryption metadata, load the rows, then prepare the statements used by transactions.
// A failure after the claim undoes it and rethrows. instance_fs, when given, becomes the file
// system of the DuckDB instance, while fs serves to create the directory and join the path.
MurreDuckDBLogStore::MurreDuckDBLogStore(FileSystem& fs, std::string directory, std::string key,
                                         unique_ptr<FileSystem> instance_fs)
    : directory_(std::move(directory)),
      key_(std::move(key)),
      key_id_(MurreDuckDBLogKeyId(key_)),
      encrypted_(!key_.empty()),
      prefix_(encrypted_ ? "vlog." : "") {
    fs.CreateDirectoriesRecursive(directory_);
    database_path_ = fs.JoinPath(directory_, kSingleLogDatabaseFile);
    {
        std::lock_guard lock(OpenPathsMutex());
        auto normalized = NormalizedPath(database_path_);
        // Thrown outside the try block on purpose of ownership: the path belongs to the other
        // store here, and the cleanup below would erase that store's claim.
        if (!OpenPaths().insert(normalized).second) throw IOException("Raft log is already open: %s", database_path_);
        registered_path_ = std::move(normalized);
    }
    try {
        DBConfig config;
        config.options.autoload_known_extensions = false;
        config.options.autoinstall_known_extensions = false;
        // One connection runs one small statement at a time: waking worker threads for each
        // costs more than it brings.
        config.options.maximum_threads = 1;
        if (instance_fs) config.file_system = make_uniq<VirtualFileSystem>(std::move(instance_fs));
        if (encrypted_) {
            // Spill files would lie outside the encrypted database file, so temporary files are
            // turned off in this mode.
            config.options.use_temporary_directory = false;
            database_ = std::make_unique<DuckDB>(nullptr, &config);
            // Has to precede the ATTACH, the statement that opens the encrypted file.
            InstallOpenSSLEncryptionUtil(*database_->instance);
        } else {
            database_ = std::make_unique<DuckDB>(database_path_, &config);
        }
        connection_ = std::make_unique<Connection>(*database_);
        if (encrypted_)
            ExecuteSqlOrThrow("ATTACH " + MurreSqlStringLiteral(database_path_) + " AS vlog (ENCRYPTION_KEY " +
                              MurreSqlStringLiteral(key_) + ", ENCRYPTION_CIPHER 'GCM')");
        ExecuteSqlOrThrow("CREATE TABLE IF NOT EXISTS " + Table("raft_log") +
                          "(log_index UBIGINT PRIMARY KEY, term UBIGINT, value_type USMALLINT, timestamp UBIGINT, "
                          "has_crc BOOLEAN, crc UBIGINT, payload BLOB, created_at TIMESTAMP DEFAULT "
                          "current_timestamp)");
        ExecuteSqlOrThrow("CREATE TABLE IF NOT EXISTS " + Table("raft_log_meta") +
                          "(key VARCHAR PRIMARY KEY, value VARCHAR)");
        ExecuteSqlOrThrow("CREATE TABLE IF NOT EXISTS " + Table("raft_manager_blob") +
                          "(name VARCHAR PRIMARY KEY, payload BLOB, updated_at TIMESTAMP DEFAULT current_timestamp)");
        const std::string mode = encrypted_ ? "true" : "false";
        // On a new database the row is missing and the fallback equals the configured mode, so the
        // check passes. An existing log opened in the other mode is refused.
        if (ReadMeta("encrypted", mode) != mode)
            throw IOException("DuckDB Raft log encryption metadata does not match configured encryption mode");
        // Both checks come before the first write, so a refused open leaves the metadata alone.
        if (encrypted_ && ReadMeta("encryption_key_id", key_id_) != key_id_)
            throw IOException("DuckDB Raft log encryption key id does not match configured key");
        WriteMeta("format_version", "1");
        WriteMeta("encrypted", mode);
        if (encrypted_) {
            WriteMeta("encryption_cipher", "GCM");
            WriteMeta("encryption_key_id", key_id_);
        }
        start_ = ParseStoredIndex(ReadMeta("start_index", "1"));
        // Indexes start at 1. A start of 0 would make start_ - 1 wrap in the clamp below.
        if (start_ == 0) throw IOException("DuckDB Raft log has non-contiguous index");
        last_durable_ = ParseStoredIndex(ReadMeta("last_durable_index", "0"));
        // Needs start_ already set, because the first row is checked against it.
        LoadLog();
        // Every held row is committed; a stored durable index outside the log means nothing more.
        last_durable_ = std::min(std::max(last_durable_, start_ - 1), NextSlotLocked() - 1);
        WriteMeta("start_index", std::to_string(start_));
        WriteMeta("last_durable_index", std::to_string(last_durable_));
        begin_ = PrepareOrThrow(*connection_, "BEGIN TRANSACTION");
        commit_ = PrepareOrThrow(*connection_, "COMMIT");
        // Every key the transactions write exists from here on, so they change its value in place.
        write_meta_ = PrepareOrThrow(*connection_, "UPDATE " + Table("raft_log_meta") + " SET value = ? WHERE key = ?");
    } catch (...) {
        // Statements go before the connection and the connection before the database. The path is
        // released last, so another store cannot claim it while the file is still open.
        begin_.reset();
        commit_.reset();
        write_meta_.reset();
        entries_.clear();
        connection_.reset();
        database_.reset();
        std::lock_guard lock(OpenPathsMutex());
        OpenPaths().erase(registered_path_);
        throw;
    }
}

// Appends that were not flushed are dropped, so a caller that needs them must flush first. For an
// encrypted log the checkpoint and detach are best effort: a destructor must not throw, so their
// errors are swallowed. The path is given up after the database has closed.
MurreDuckDBLogStore::~MurreDuckDBLogStore() {
    if (connection_ && encrypted_) {
        try {
            ExecuteSqlOrThrow("CHECKPOINT vlog");
            ExecuteSqlOrThrow("DETACH vlog");
        } catch (...) {
        }
    }
    pending_.clear();
    entries_.clear();
    begin_.reset();
    commit_.reset();
    write_meta_.reset();
    connection_.reset();
    database_.reset();
    std::lock_guard lock(OpenPathsMutex());
    OpenPaths().erase(registered_path_);
}

void MurreDuckDBLogStore::ExecuteSqlOrThrow(const std::string& sql) {
    auto result = connection_->Query(sql);
    if (!result) throw IOException(std::string("DuckDB Raft log SQL failed: no result"));
    if (result->HasError()) throw IOException("DuckDB Raft log SQL failed: " + result->GetError());
}

// Tells a missing row from a NULL value: the first gives the fallback, the second an empty string,
// which ParseStoredIndex then refuses for an index.
std::string MurreDuckDBLogStore::ReadMeta(const std::string& key, const std::string& fallback) {
    auto statement = connection_->Prepare("SELECT value FROM " + Table("raft_log_meta") + " WHERE key = ?");
    if (!statement) throw IOException(std::string("DuckDB Raft log meta read failed: no result"));
    if (statement->HasError()) throw IOException("DuckDB Raft log meta read failed: " + statement->GetError());
    vector<Value> params{Value(key)};
    auto result = statement->Execute(params, false);
    if (!result) throw IOException(std::string("DuckDB Raft log meta read failed: no result"));
    if (result->HasError()) throw IOException("DuckDB Raft log meta read failed: " + result->GetError());
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() == 0) return fallback;
    const auto value = chunk->GetValue(0, 0);
    return value.IsNull() ? std::string() : value.ToString();
}

void MurreDuckDBLogStore::WriteMeta(const std::string& key, const std::string& value) {
    // Inside the log's transactions (every flush) a prepared update; on opening an appender row.
    if (write_meta_ && connection_->HasActiveTransaction()) {
        vector<Value> params{Value(value), Value(key)};
        auto result = write_meta_->Execute(params, false);
        if (!result) throw IOException(std::string("DuckDB Raft log SQL failed: no result"));
        if (result->HasError()) throw IOException("DuckDB Raft log SQL failed: " + result->GetError());
        auto chunk = result->Fetch();
        // DuckDB answers an UPDATE with one row holding the number of changed rows. Anything but 1
        // means the key was absent; throwing makes the surrounding transaction roll back instead
        // of committing log rows without their metadata.
        if (!chunk || chunk->size() != 1 || chunk->GetValue(0, 0).GetValue<int64_t>() != 1)
            throw IOException("DuckDB Raft log meta row is missing: %s", key);
        return;
    }
    QueryAppender appender(
        *connection_,
        "INSERT OR REPLACE INTO " + Table("raft_log_meta") + "(key, value) SELECT col1, col2 FROM appended_data",
        {LogicalType::VARCHAR, LogicalType::VARCHAR});
    appender.BeginRow();
    appender.Append(Value(key));
    appender.Append(Value(value));
    appender.EndRow();
    appender.Close();
}

// Rebuilds entries_ from the table. SendQuery may stream the rows, so an error can surface during
// any Fetch and is checked after each one, before an empty chunk is taken as the end.
void MurreDuckDBLogStore::LoadLog() {
    auto result = connection_->SendQuery("SELECT log_index, term, value_type, timestamp, has_crc, crc, payload FROM " +
                                         Table("raft_log") + " ORDER BY log_index");
    if (!result) throw IOException(std::string("DuckDB Raft log load failed: no result"));
    if (result->HasError()) throw IOException("DuckDB Raft log load failed: " + result->GetError());
    while (true) {
        auto chunk = result->Fetch();
        if (result->HasError()) throw IOException("DuckDB Raft log load failed: " + result->GetError());
        if (!chunk || chunk->size() == 0) break;
        for (idx_t row = 0; row < chunk->size(); row++) {
            Value v[7];
            for (idx_t c = 0; c < 7; c++) {
                v[c] = chunk->GetValue(c, row);
                if (v[c].IsNull()) throw IOException("DuckDB Raft log load failed: a row holds NULL");
            }
            // NextSlotLocked grows with each entry pushed below. With start_ at 5 the rows must
            // read 5, 6, 7 and so on; a gap, or a leftover row below the start, stops the open.
            // Lookups by index - start_ depend on this.
            if (v[0].GetValue<uint64_t>() != NextSlotLocked())
                throw IOException("DuckDB Raft log has non-contiguous index");
            // StringValue::Get yields the raw bytes of the blob, whereas ToString would escape the
            // unprintable ones.
            const auto& payload = StringValue::Get(v[6]);
            entries_.push_back(log_entry::with_inline_buffer(
                v[1].GetValue<uint64_t>(), payload.data(), payload.size(),
                static_cast<nuraft::log_val_type>(v[2].GetValue<uint16_t>() & 0xFF), v[3].GetValue<uint64_t>(),
                v[4].GetValue<bool>(), static_cast<std::uint32_t>(v[5].GetValue<uint64_t>() & 0xFFFFFFFFu)));
        }
    }
}

template <class F>
void MurreDuckDBLogStore::InTransactionLocked(F&& body) {
    RunOrThrow(*begin_);
    try {
        body();
        RunOrThrow(*commit_);
    } catch (...) {
        // A failed COMMIT has already ended the transaction.
        if (connection_->HasActiveTransaction()) ExecuteSqlOrThrow("ROLLBACK");
        throw;
    }
}

// Writes the rows with one INSERT fed by an appender; created_at is not listed and takes its
// default. The caller holds mutex_ and has opened the transaction. An empty list returns early and
// is not counted as a batch.
void MurreDuckDBLogStore::AppendRowsLocked(const std::vector<Row>& rows) {
    if (rows.empty()) return;
    const auto began = std::chrono::steady_clock::now();
    QueryAppender appender(*connection_,
                           "INSERT INTO " + Table("raft_log") +
                               "(log_index, term, value_type, timestamp, has_crc, crc, payload) SELECT col1, col2, "
                               "col3, col4, col5, col6, col7 FROM appended_data",
                           {LogicalType::UBIGINT, LogicalType::UBIGINT, LogicalType::USMALLINT, LogicalType::UBIGINT,
                            LogicalType::BOOLEAN, LogicalType::UBIGINT, LogicalType::BLOB});
    for (const auto& [index, entry] : rows) {
        // An entry without a buffer is stored as an empty blob, not NULL, because LoadLog refuses
        // rows with a NULL.
        const auto payload = entry->is_buf_null() ? std::string_view() : entry->get_buf().view();
        appender.BeginRow();
        appender.Append<uint64_t>(index);
        appender.Append<uint64_t>(entry->get_term());
        appender.Append<uint16_t>(static_cast<uint16_t>(entry->get_val_type()));
        appender.Append<uint64_t>(entry->get_timestamp());
        appender.Append<bool>(entry->has_crc32());
        appender.Append<uint64_t>(entry->get_crc32());
        appender.Append(Value::BLOB(const_data_ptr_cast(payload.data()), payload.size()));
        appender.EndRow();
    }
    // Close pushes out the buffered rows and reports their errors, so the time is taken after it.
    // The counters cover batches handed to DuckDB, before the surrounding COMMIT.
    appender.Close();
    const auto micros = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began).count());
    appender_batches_++;
    appender_entries_ += rows.size();
    appender_total_micros_ += micros;
    appender_max_batch_micros_ = std::max(appender_max_batch_micros_, micros);
}

// Writes queued rows in a transaction of their own without moving last_durable_. The callers
// follow it with a second transaction that sets the durable index. If that one fails, the rows are
// stored but the index lags, and flush notices the difference and repairs it.
void MurreDuckDBLogStore::FlushPendingAppendsLocked() {
    if (pending_.empty()) return;
    InTransactionLocked([&] { AppendRowsLocked(pending_); });
    pending_.clear();
}

std::uint64_t MurreDuckDBLogStore::next_slot() const {
    std::lock_guard lock(mutex_);
    return NextSlotLocked();
}

std::uint64_t MurreDuckDBLogStore::start_index() const {
    std::lock_guard lock(mutex_);
    return start_;
}

ptr<log_entry> MurreDuckDBLogStore::last_entry() const {
    std::lock_guard lock(mutex_);
    // An empty log answers with a placeholder of term 0 and no buffer instead of a null pointer.
    if (entries_.empty()) return nuraft::cs_new<log_entry>(0, nullptr, nuraft::log_val_type::app_log);
    return entries_.back();
}

// Gives the entry the next index and makes it readable at once, but not durable. The queue shares
// the entry with entries_, so its contents are read when the rows are written, not here.
std::uint64_t MurreDuckDBLogStore::append(ptr<log_entry>& entry) {
    std::lock_guard lock(mutex_);
    const auto index = NextSlotLocked();
    entries_.push_back(entry);
    pending_.emplace_back(index, entry);
    return index;
}

// Replaces the entry at index and discards everything after it. With entries 5 to 9, write_at(7)
// leaves 5, 6 and the new 7, already durable. An index equal to the next slot acts as a durable
// append, one below the start is ignored, and one past the next slot throws.
void MurreDuckDBLogStore::write_at(std::uint64_t index, ptr<log_entry>& entry) {
    std::lock_guard lock(mutex_);
    if (index < start_) return;
    if (index > NextSlotLocked()) throw IOException("DuckDB Raft log write_at would create a non-contiguous log");
    // Queued rows must reach the table before the DELETE. Left in the queue, those at or after
    // index would be inserted by a later flush and bring back discarded entries or clash with the
    // primary key.
    FlushPendingAppendsLocked();
    InTransactionLocked([&] {
        ExecuteSqlOrThrow(StringUtil::Format("DELETE FROM %s WHERE log_index >= %llu", Table("raft_log"), index));
        AppendRowsLocked({Row(index, entry)});
        WriteMeta("last_durable_index", std::to_string(index));
    });
    entries_.resize(static_cast<std::size_t>(index - start_));
    entries_.push_back(entry);
    last_durable_ = index;
}

void MurreDuckDBLogStore::end_of_append_batch(std::uint64_t, std::uint64_t) {
    // The range is ignored: flush writes whatever is queued, so the whole log becomes durable.
    flush();
}

// Returns the half-open range from start to end: with entries 5 to 9, (5, 8) gives 5, 6 and 7, and
// (8, 8) gives an empty vector. A range reaching outside the log gives null. The vector is a new
// one, but its entries are shared with the log.
ptr<std::vector<ptr<log_entry>>> MurreDuckDBLogStore::log_entries(std::uint64_t start, std::uint64_t end) {
    std::lock_guard lock(mutex_);
    if (start > end || start < start_ || end > NextSlotLocked()) return nullptr;
    return nuraft::cs_new<std::vector<ptr<log_entry>>>(entries_.begin() + static_cast<std::ptrdiff_t>(start - start_),
                                                       entries_.begin() + static_cast<std::ptrdiff_t>(end - start_));
}

ptr<log_entry> MurreDuckDBLogStore::entry_at(std::uint64_t index) {
    std::lock_guard lock(mutex_);
    if (index < start_ || index >= NextSlotLocked()) return nullptr;
    return entries_[static_cast<std::size_t>(index - start_)];
}

std::uint64_t MurreDuckDBLogStore::term_at(std::uint64_t index) {
    std::lock_guard lock(mutex_);
    // 0 stands for an index outside the held log, including entries already compacted away.
    if (index < start_ || index >= NextSlotLocked()) return 0;
    return entries_[static_cast<std::size_t>(index - start_)]->get_term();
}

// Encodes count entries beginning at index, refusing with null a range that is not wholly held. A
// count of 0 is accepted, even at the next slot.
ptr<nuraft::buffer> MurreDuckDBLogStore::pack(std::uint64_t index, std::int32_t count) {
    std::lock_guard lock(mutex_);
    if (count < 0 || index < start_ || index + static_cast<std::uint64_t>(count) > NextSlotLocked()) return nullptr;
    const auto from = entries_.begin() + static_cast<std::ptrdiff_t>(index - start_);
    return MurreEncodeDurableRaftLogPack(index, std::vector<ptr<log_entry>>(from, from + count));
}

void MurreDuckDBLogStore::apply_pack(std::uint64_t index, nuraft::buffer& pack) {
    if (pack.size() < 4) throw IOException("DuckDB Raft log pack is truncated");
    std::lock_guard lock(mutex_);
    if (index < start_) return;
    if (index > NextSlotLocked()) throw IOException("DuckDB Raft log apply_pack would create a non-contiguous log");
    // Decoded before the first write, so a pack that makes the decoder throw leaves the table and
    // memory unchanged.
    auto decoded = MurreDecodeDurableRaftLogPack(index, pack, "DuckDB Raft log");
    FlushPendingAppendsLocked();
    std::vector<Row> rows;
    rows.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); i++) rows.emplace_back(index + i, decoded[i]);
    // The last index the pack covers: three entries at 7 give 9, and an empty pack at 7 gives 6,
    // since the log then ends just before index.
    const std::uint64_t durable = std::max<std::uint64_t>(index + decoded.size(), 1) - 1;
    InTransactionLocked([&] {
        ExecuteSqlOrThrow(StringUtil::Format("DELETE FROM %s WHERE log_index >= %llu", Table("raft_log"), index));
        AppendRowsLocked(rows);
        WriteMeta("last_durable_index", std::to_string(durable));
    });
    // Cuts memory to the entries before index, matching the DELETE, then adds the decoded ones.
    entries_.resize(static_cast<std::size_t>(index - start_));
    for (auto& entry : decoded) entries_.push_back(std::move(entry));
    last_durable_ = durable;
}

// Drops entries up to and including last_log_index. With entries 5 to 9, compact(7) makes the
// start 8 and keeps 8 and 9. compact(12) goes past the end: the log is emptied, the start becomes
// 13 and the durable index 12, so the next append gets 13. A request already covered succeeds
// without a write.
bool MurreDuckDBLogStore::compact(std::uint64_t last_log_index) {
    std::lock_guard lock(mutex_);
    if (last_log_index < start_) return true;
    // The durable index written below covers the queued rows too, so they must be in the table
    // first. It also keeps a later flush from inserting rows below the new start.
    FlushPendingAppendsLocked();
    const std::uint64_t new_start = last_log_index + 1;
    const std::uint64_t durable = std::max(NextSlotLocked(), new_start) - 1;
    InTransactionLocked([&] {
        ExecuteSqlOrThrow(StringUtil::Format("DELETE FROM %s WHERE log_index < %llu", Table("raft_log"), new_start));
        WriteMeta("start_index", std::to_string(new_start));
        WriteMeta("last_durable_index", std::to_string(durable));
    });
    if (new_start >= NextSlotLocked()) {
        entries_.clear();
    } else {
        // Uses the old start_, so it has to run before start_ is changed.
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(new_start - start_));
    }
    start_ = new_start;
    last_durable_ = durable;
    return true;
}

// Stores the queued rows and the new durable index in one transaction, so after a crash the table
// has both or neither. If it throws, pending_ is kept and the next call tries the same rows again.
bool MurreDuckDBLogStore::flush() {
    std::lock_guard lock(mutex_);
    const auto next = NextSlotLocked();
    // An empty queue is not enough to return early: the durable index may still lag behind stored
    // rows, and then the transaction updates the metadata alone.
    if (pending_.empty() && next - 1 == last_durable_) return true;
    InTransactionLocked([&] {
        AppendRowsLocked(pending_);
        WriteMeta("last_durable_index", std::to_string(next - 1));
    });
    pending_.clear();
    last_durable_ = next - 1;
    return true;
}

std::uint64_t MurreDuckDBLogStore::last_durable_index() {
    std::lock_guard lock(mutex_);
    return last_durable_;
}

void MurreDuckDBLogStore::SaveSnapshotBlob(const std::string& payload) {
    SaveManagerBlob("raft-snapshot", payload);
}

bool MurreDuckDBLogStore::ReadSnapshotBlob(std::string& payload) {
    return ReadManagerBlob("raft-snapshot", payload);
}

// Replaces the blob of that name as a whole. No log transaction can be open here, because those
// run entirely under mutex_, so the insert commits by itself and its result is visible to the
// checkpoint.
void MurreDuckDBLogStore::SaveManagerBlob(const std::string& name, const std::string& payload) {
    std::lock_guard lock(mutex_);
    QueryAppender appender(
        *connection_,
        "INSERT OR REPLACE INTO " + Table("raft_manager_blob") + "(name, payload) SELECT col1, col2 FROM appended_data",
        {LogicalType::VARCHAR, LogicalType::BLOB});
    appender.BeginRow();
    appender.Append(Value(name));
    appender.Append(Value::BLOB(const_data_ptr_cast(payload.data()), payload.size()));
    appender.EndRow();
    appender.Close();
    // Moves the blob from the write-ahead log into the database file. The encrypted data sits in
    // the attached catalog, which has to be named; a plain CHECKPOINT would act on the in-memory
    // one.
    ExecuteSqlOrThrow(encrypted_ ? "CHECKPOINT vlog" : "CHECKPOINT");
}

// Returns false for an unknown name and leaves payload as it was. A stored NULL counts as found
// and gives an empty payload.
bool MurreDuckDBLogStore::ReadManagerBlob(const std::string& name, std::string& payload) {
    std::lock_guard lock(mutex_);
    auto statement = connection_->Prepare("SELECT payload FROM " + Table("raft_manager_blob") + " WHERE name = ?");
    if (!statement) throw IOException(std::string("DuckDB Raft manager blob read failed: no result"));
    if (statement->HasError()) throw IOException("DuckDB Raft manager blob read failed: " + statement->GetError());
    vector<Value> params{Value(name)};
    auto result = statement->Execute(params, false);
    if (!result) throw IOException(std::string("DuckDB Raft manager blob read failed: no result"));
    if (result->HasError()) throw IOException("DuckDB Raft manager blob read failed: " + result->GetError());
    auto chunk = result->Fetch();
    if (!chunk || chunk->size() == 0) return false;
    const auto value = chunk->GetValue(0, 0);
    payload = value.IsNull() ? std::string() : StringValue::Get(value);
    return true;
}

std::string MurreDuckDBLogStore::EncryptionKeyId() const {
    std::lock_guard lock(mutex_);
    return key_id_;
}

// The statistics are plain members changed under mutex_, so reading them takes it too. Each getter
// locks separately, so values from several calls may straddle a batch.
std::uint64_t MurreDuckDBLogStore::appender_batches() const {
    std::lock_guard lock(mutex_);
    return appender_batches_;
}

std::uint64_t MurreDuckDBLogStore::appender_entries() const {
    std::lock_guard lock(mutex_);
    return appender_entries_;
}

std::uint64_t MurreDuckDBLogStore::appender_total_micros() const {
    std::lock_guard lock(mutex_);
    return appender_total_micros_;
}

std::uint64_t MurreDuckDBLogStore::appender_max_batch_micros() const {
    std::lock_guard lock(mutex_);
    return appender_max_batch_micros_;
}

}  // namespace duckdb
