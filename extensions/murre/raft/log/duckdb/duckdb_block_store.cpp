/*
 * Keeps the log records of many Raft groups in one DuckDB file and writes them in batches. The
 * Stage calls only gather records, truncations and compactions in memory, one area per group;
 * PhysicalFlush takes that work out under the connection mutex, WriteTaken writes it in one
 * transaction, and Restage puts it back if that fails. Stores of one process on the same file
 * share one SharedFile, so a single connection and its mutex put flushes, replays and quarantine
 * writes in sequence. Replays read committed rows, so staged work does not show in them until a
 * flush succeeds. The free functions at the end build log engines over such a store and reuse them
 * per directory and key.
 */
#include "extensions/murre/raft/log/duckdb/duckdb_block_store.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "duckdb.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/appender.hpp"
#include "engine/crypto/openssl_encryption_util.hpp"
#include "extensions/murre/raft/log/core_multiraft_log_engine.hpp"
#include "extensions/murre/raft/log/group_log_store.hpp"

namespace duckdb {

namespace {

// Both the store's constructor and the existence check in
// MurreMultiRaftDuckDBLogRetainsAppliedEntry build the path from this name; if they differed, the
// check would look at a file that no store writes.
constexpr const char* kDatabaseFile = "multiraft-log.duckdb";
// Up to this many new rows a flush runs the prepared insert; above it the appender is cheaper.
constexpr std::size_t kPreparedInsertRows = 128;
// KeyIdOf passes the length as a plain 29, so label and number belong together. Another label
// gives every key a new id, and encrypted files that hold the old id would then be refused on
// open.
constexpr const char* kKeyIdLabel = "murre-multiraft-log-format-v1";  // 29 characters, fixed for good
constexpr const char* kEmptyKey = "DuckDB multi-raft encrypted log store requires a non-empty encryption key";
constexpr const char* kKeyIdMismatch = "DuckDB multi-raft log encryption key id does not match configured key";
constexpr const char* kModeMismatch =
    "DuckDB multi-raft log encryption metadata does not match configured encryption mode";

// Derives a name for a key that can be stored and compared in place of the key itself: SHA-256
// over the label followed by the key bytes. The result is "sha256:" and 64 hex digits, 71
// characters in all. An empty key gives an empty id, which stands for an unencrypted store.
std::string KeyIdOf(const std::string& key) {
    if (key.empty()) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    auto* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, kKeyIdLabel, 29);
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    static const char* hex = "0123456789abcdef";
    std::string out = "sha256:";
    // High four bits first, then the low four: a byte of 0xAF becomes "af", and 0x05 becomes "05",
    // so each byte takes two characters and the id has a fixed length.
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

// Doubles each single quote, so that the text stays one SQL literal: it's becomes 'it''s'.
// Statements put together as text depend on this for group ids, the path and the key;
// ExecutePrepared binds its values and needs no quoting.
std::string QuoteSqlLiteral(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// For statements whose rows don't matter. DuckDB reports a failed query inside the result and does
// not throw, so a caller that ignored the result would carry on as if the statement had worked.
void ExecuteChecked(Connection& connection, const std::string& sql) {
    auto result = connection.Query(sql);
    if (!result) throw IOException(std::string("DuckDB multi-raft log SQL failed: no result"));
    if (result->HasError()) throw IOException("DuckDB multi-raft log SQL failed: " + result->GetError());
}

// The caller's `failure` text goes in front of DuckDB's message, so the error tells which
// operation failed. DuckDB returns its own unique_ptr type; releasing it moves the result into a
// std::unique_ptr without a copy.
std::unique_ptr<QueryResult> QueryChecked(Connection& connection, const std::string& sql, const char* failure) {
    auto result = connection.Query(sql);
    if (!result) throw IOException(std::string(failure) + "no result");
    if (result->HasError()) throw IOException(std::string(failure) + result->GetError());
    return std::unique_ptr<QueryResult>(result.release());
}

std::unique_ptr<QueryResult> ExecutePrepared(Connection& connection, const std::string& sql, vector<Value> params,
                                             const char* failure) {
    auto statement = connection.Prepare(sql);
    if (!statement) throw IOException(std::string(failure) + "no result");
    if (statement->HasError()) throw IOException(std::string(failure) + statement->GetError());
    // The false turns off streaming, so the result is complete in memory before this returns.
    // Errors of the execution therefore show in the check below, and the statement may go out of
    // scope while the caller still reads rows.
    auto result = statement->Execute(params, false);
    if (!result) throw IOException(std::string(failure) + "no result");
    if (result->HasError()) throw IOException(std::string(failure) + result->GetError());
    return result;
}

// Guards the OpenFiles map and is held through the whole opening and closing of a file, so opens
// of different files also wait for one another. As a function-local static it is built on first
// use, whatever the order of static initialisation.
std::mutex& OpenFilesMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// One open DuckDB instance of a log file, shared by every store of the process on that file.
struct DuckDBMultiRaftSharedBlockStore::SharedFile {
    // This flag, the key id and the prefix are set before Open and stay fixed afterwards. A later
    // store on the same file is compared with the first two and refused if it differs.
    bool encrypted = false;
    std::string key_id;
    std::string prefix;  // "mlog." with a key
    std::unique_ptr<DuckDB> database;
    std::unique_ptr<Connection> connection;
    // One connection serves every store on the file, so each use of it holds this mutex, and so
    // does each use of the prepared statements and of `highest`. A transaction spans several
    // statements; without the mutex, another store's statement could land inside it.
    std::mutex connection_mutex;
    // Every physical flush runs these two; prepared once, they are not parsed and planned each time.
    unique_ptr<PreparedStatement> begin;
    unique_ptr<PreparedStatement> commit;
    // A small batch of new keys: one column list per parameter, planned once. The appender plans
    // its statement on every batch, which costs more than the rows until batches grow large.
    unique_ptr<PreparedStatement> insert_rows;

    template <class Areas>
    void InsertNewRows(const Areas& areas) {
        // One list per column, and position i of all eight lists describes one row. Each pass of
        // the loop must therefore push exactly one value to each list, nulls included if there
        // ever are some. The UNNEST calls of the statement walk the lists in step: three records
        // give eight lists of three and insert three rows.
        vector<Value> groups, indexes, terms, types, stamps, has_crcs, crcs, payloads;
        for (const auto& [id, area] : areas) {
            for (const auto& row : area->records) {
                const auto& r = row.record;
                groups.push_back(Value(row.group_id));
                indexes.push_back(Value::UBIGINT(row.log_index));
                terms.push_back(Value::UBIGINT(r.term));
                types.push_back(Value::USMALLINT(r.value_type));
                stamps.push_back(Value::UBIGINT(r.timestamp));
                has_crcs.push_back(Value::BOOLEAN(r.has_crc));
                crcs.push_back(Value::UBIGINT(r.crc));
                payloads.push_back(Value::BLOB(const_data_ptr_cast(r.payload.data()), r.payload.size()));
            }
        }
        vector<Value> params{Value::LIST(LogicalType::VARCHAR, std::move(groups)),
                             Value::LIST(LogicalType::UBIGINT, std::move(indexes)),
                             Value::LIST(LogicalType::UBIGINT, std::move(terms)),
                             Value::LIST(LogicalType::USMALLINT, std::move(types)),
                             Value::LIST(LogicalType::UBIGINT, std::move(stamps)),
                             Value::LIST(LogicalType::BOOLEAN, std::move(has_crcs)),
                             Value::LIST(LogicalType::UBIGINT, std::move(crcs)),
                             Value::LIST(LogicalType::BLOB, std::move(payloads))};
        // This is a plain INSERT, so a key already in the table breaks the primary key and fails
        // the whole statement. WriteTaken comes here only after it has found every key of the
        // flush to be new.
        auto result = insert_rows->Execute(params, false);
        if (!result) throw IOException(std::string("DuckDB multi-raft log SQL failed: no result"));
        if (result->HasError()) result->ThrowError();
    }
    // Under connection_mutex: for each group with rows in the file, an index that none of its rows
    // lies above. Loaded by one query when first needed, kept through committed flushes and
    // forgotten after a failed one. It tells when all of a flush's records are new keys, which a
    // plain insert writes at a fraction of the cost of INSERT OR REPLACE.
    bool highest_loaded = false;
    std::map<std::string, std::uint64_t> highest;

    // Groups without rows get no entry, which WriteTaken reads as "no stored index". The flag is
    // set last, so a query that throws half way leaves it false and the next flush with records
    // loads again.
    void LoadHighest() {
        highest.clear();
        auto result = QueryChecked(*connection,
                                   "SELECT group_id, max(log_index) FROM " + prefix + "multiraft_log GROUP BY group_id",
                                   "DuckDB multi-raft log SQL failed: ");
        while (auto chunk = result->Fetch()) {
            if (chunk->size() == 0) break;
            for (idx_t i = 0; i < chunk->size(); ++i) {
                auto id = chunk->GetValue(0, i);
                auto high = chunk->GetValue(1, i);
                if (!id.IsNull() && !high.IsNull()) highest[id.ToString()] = high.GetValue<uint64_t>();
            }
        }
        if (result->HasError()) throw IOException("DuckDB multi-raft log SQL failed: " + result->GetError());
        highest_loaded = true;
    }

    void ForgetHighest() {
        highest_loaded = false;
        highest.clear();
    }

    // The statements belong to the connection and the connection to the database, so they are
    // released in that order. An encrypted file is an attached database and is checkpointed and
    // detached by name first. Errors there are swallowed because an exception leaving a destructor
    // would end the process; if the checkpoint fails, the detach is skipped.
    ~SharedFile() {
        if (connection && encrypted) {
            try {
                ExecuteChecked(*connection, "CHECKPOINT mlog");
                ExecuteChecked(*connection, "DETACH mlog");
            } catch (...) {
            }
        }
        begin.reset();
        commit.reset();
        insert_rows.reset();
        connection.reset();
        database.reset();
    }

    void Run(PreparedStatement& statement) {
        auto result = statement.Execute();
        if (!result) throw IOException(std::string("DuckDB multi-raft log SQL failed: no result"));
        if (result->HasError()) throw IOException("DuckDB multi-raft log SQL failed: " + result->GetError());
    }

    // Returns `fallback` when the key has no row. Open passes the value it expects as the
    // fallback, so a new file passes its checks, while a file whose stored value differs fails
    // them.
    std::string ReadMeta(const std::string& key, const std::string& fallback) {
        auto result = ExecutePrepared(*connection, "SELECT value FROM " + prefix + "multiraft_meta WHERE key = ?",
                                      {Value(key)}, "DuckDB multi-raft log meta read failed: ");
        auto chunk = result->Fetch();
        if (!chunk || chunk->size() == 0) return fallback;
        return chunk->GetValue(0, 0).ToString();
    }

    // The appender collects the row under the column names col1 and col2 and runs the statement
    // over it. Close sends the row and throws if the statement fails. The primary key on `key`
    // makes a repeated write replace the old value.
    void WriteMeta(const std::string& key, const std::string& value) {
        QueryAppender appender(
            *connection,
            "INSERT OR REPLACE INTO " + prefix + "multiraft_meta(key, value) SELECT col1, col2 FROM appended_data",
            {LogicalType::VARCHAR, LogicalType::VARCHAR});
        appender.BeginRow();
        appender.Append(Value(key));
        appender.Append(Value(value));
        appender.EndRow();
        appender.Close();
    }

    // Order matters here: the encryption functions go in before the file is attached, the tables
    // exist before the metadata is read and before the insert is prepared, and the mode and key
    // checks precede the metadata writes. If a step throws, the constructor drops this object, its
    // destructor closes what was opened, and the map slot stays empty for another try.
    void Open(const std::string& database_path, const std::string& key) {
        DBConfig config;
        config.options.autoload_known_extensions = false;
        config.options.autoinstall_known_extensions = false;
        config.options.use_temporary_directory = false;
        // The connection runs one small statement at a time: waking worker threads for each
        // costs more than it brings.
        config.options.maximum_threads = 1;
        // Payloads are written once and read back whole: compressing a large one with zstd, and
        // unpacking it again for the commit's log write, costs more than the disk it saves.
        config.options.disabled_compression_methods.insert(CompressionType::COMPRESSION_ZSTD);
        try {
            // With a key the file is attached to an in-memory instance that encrypts through
            // OpenSSL; that instance loads no extension.
            database = std::make_unique<DuckDB>(encrypted ? nullptr : database_path.c_str(), &config);
        } catch (const std::exception& e) {
            throw IOException("DuckDB multi-raft log SQL failed: " + ErrorData(e).RawMessage());
        }
        // Has to come before the ATTACH below, which already reads and writes encrypted blocks
        // through these functions.
        if (encrypted) InstallOpenSSLEncryptionUtil(*database->instance);
        connection = std::make_unique<Connection>(*database);
        if (encrypted) {
            ExecuteChecked(*connection, "ATTACH " + QuoteSqlLiteral(database_path) + " AS mlog (ENCRYPTION_KEY " +
                                            QuoteSqlLiteral(key) + ", ENCRYPTION_CIPHER 'GCM')");
        }
        // The primary key is what INSERT OR REPLACE matches on: a second record for the same group
        // and index takes the place of the first. It is also what makes a plain insert of a
        // repeated key fail.
        ExecuteChecked(*connection, "CREATE TABLE IF NOT EXISTS " + prefix +
                                        "multiraft_log(group_id VARCHAR, log_index UBIGINT, term UBIGINT, "
                                        "value_type USMALLINT, timestamp UBIGINT, has_crc BOOLEAN, crc UBIGINT, "
                                        "payload BLOB, PRIMARY KEY (group_id, log_index))");
        ExecuteChecked(*connection,
                       "CREATE TABLE IF NOT EXISTS " + prefix +
                           "multiraft_compaction(group_id VARCHAR PRIMARY KEY, compacted_through UBIGINT)");
        ExecuteChecked(*connection, "CREATE TABLE IF NOT EXISTS " + prefix +
                                        "multiraft_quarantine(group_id VARCHAR PRIMARY KEY, kind VARCHAR, first_index "
                                        "UBIGINT, failure_count UBIGINT, reason VARCHAR)");
        ExecuteChecked(*connection, "CREATE TABLE IF NOT EXISTS " + prefix +
                                        "multiraft_meta(key VARCHAR PRIMARY KEY, value VARCHAR)");
        const std::string mode = encrypted ? "true" : "false";
        // For example, an encrypted open of a new file finds no row, gets "true" back and goes on;
        // the same open of a file that stores "false" throws.
        if (ReadMeta("encrypted", mode) != mode) throw IOException(std::string(kModeMismatch));
        // Both checks come before the first write, so a refused open leaves the file unchanged.
        if (encrypted && ReadMeta("encryption_key_id", key_id) != key_id)
            throw IOException(std::string(kKeyIdMismatch));
        WriteMeta("format_version", "1");
        WriteMeta("encrypted", mode);
        if (encrypted) {
            WriteMeta("encryption_cipher", "GCM");
            WriteMeta("encryption_key_id", key_id);
        }
        const std::string insert_rows_sql =
            "INSERT INTO " + prefix +
            "multiraft_log(group_id, log_index, term, value_type, timestamp, has_crc, crc, payload) SELECT "
            "UNNEST($1::VARCHAR[]), UNNEST($2::UBIGINT[]), UNNEST($3::UBIGINT[]), UNNEST($4::USMALLINT[]), "
            "UNNEST($5::UBIGINT[]), UNNEST($6::BOOLEAN[]), UNNEST($7::UBIGINT[]), UNNEST($8::BLOB[])";
        for (auto [statement, sql] :
             {std::pair{&begin, std::string("BEGIN TRANSACTION")}, std::pair{&commit, std::string("COMMIT")},
              std::pair{&insert_rows, insert_rows_sql}}) {
            *statement = connection->Prepare(sql);
            if (statement->get()->HasError())
                throw IOException("DuckDB multi-raft log SQL failed: " + statement->get()->GetError());
        }
    }
};

namespace {

// Weak pointers, so the map alone does not keep a file open. An entry whose stores are all gone
// stays in the map, fails to lock and is filled again by the next open. Use it only while holding
// OpenFilesMutex.
std::map<std::string, std::weak_ptr<DuckDBMultiRaftSharedBlockStore::SharedFile>>& OpenFiles() {
    static std::map<std::string, std::weak_ptr<DuckDBMultiRaftSharedBlockStore::SharedFile>> files;
    return files;
}

}  // namespace

std::string MurreMultiRaftDuckDBLogEncryptionKeyId(const std::string& key) {
    if (key.empty()) throw InvalidInputException(std::string(kEmptyKey));
    return KeyIdOf(key);
}

DuckDBMultiRaftSharedBlockStore::DuckDBMultiRaftSharedBlockStore(FileSystem& fs, const std::string& directory,
                                                                 const std::string& key)
    : directory_(directory), encrypted_(!key.empty()), encryption_key_id_(KeyIdOf(key)) {
    // The directory is made before the path is resolved, so that symbolic links in it can be
    // followed. Two spellings of one path, such as logs/../logs and logs, then give the same map
    // key and share one instance.
    fs.CreateDirectoriesRecursive(directory);
    database_path_ = fs.JoinPath(directory, kDatabaseFile);

    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(std::filesystem::absolute(database_path_), ec);
    const auto file_key =
        ec ? std::filesystem::absolute(database_path_).lexically_normal().string() : canonical.string();

    std::lock_guard files_lock(OpenFilesMutex());
    auto& slot = OpenFiles()[file_key];
    // An open file is shared only by stores with the same mode and the same key id. The comparison
    // uses what the first store set, so no SQL runs and a refused store leaves the shared instance
    // as it was.
    if (auto open = slot.lock()) {
        if (open->encrypted != encrypted_) throw IOException(std::string(kModeMismatch));
        if (open->key_id != encryption_key_id_) throw IOException(std::string(kKeyIdMismatch));
        file_ = std::move(open);
        return;
    }
    auto file = std::make_shared<SharedFile>();
    file->encrypted = encrypted_;
    file->key_id = encryption_key_id_;
    file->prefix = encrypted_ ? "mlog." : "";
    file->Open(database_path_, key);
    // The slot is set only after Open has returned, so other stores can't find an instance that is
    // half set up or failed to open.
    slot = file;
    file_ = std::move(file);
}

DuckDBMultiRaftSharedBlockStore::~DuckDBMultiRaftSharedBlockStore() {
    // The last store of a file checkpoints and closes it before another open may start.
    std::lock_guard files_lock(OpenFilesMutex());
    file_.reset();
}

// Gives the name with the "mlog." prefix when the file is attached with a key, and the bare name
// otherwise. SQL that skips this would look for the table in the in-memory instance of an
// encrypted store.
std::string DuckDBMultiRaftSharedBlockStore::Table(const char* name) const {
    return file_->prefix + name;
}

std::shared_ptr<DuckDBMultiRaftSharedBlockStore::StagedGroup> DuckDBMultiRaftSharedBlockStore::StagedGroupFor(
    const std::string& group_id) {
    {
        // The usual case, a group that already has an area, needs only the shared lock, so threads
        // staging for different groups don't block one another here. Creating an area needs the
        // exclusive lock, and the map is looked up again under it because another thread may have
        // added the group between the two locks.
        std::shared_lock lock(staged_groups_lock_);
        auto it = staged_groups_.find(group_id);
        if (it != staged_groups_.end() && it->second) return it->second;
    }
    std::unique_lock lock(staged_groups_lock_);
    auto& area = staged_groups_[group_id];
    if (!area) area = std::make_shared<StagedGroup>();
    return area;
}

// Only adds to memory: the record is durable once a PhysicalFlush that names this group has
// committed. Records keep their staging order, so for a repeated index the later one is written
// last and wins.
void DuckDBMultiRaftSharedBlockStore::StageRecord(const std::string& group_id, std::uint64_t log_index,
                                                  const multiraft::LogRecord& record) {
    auto area = StagedGroupFor(group_id);
    std::lock_guard lock(area->mutex);
    area->records.push_back({group_id, log_index, record});
}

void DuckDBMultiRaftSharedBlockStore::StageTruncateFrom(const std::string& group_id, std::uint64_t from_index) {
    auto area = StagedGroupFor(group_id);
    std::lock_guard lock(area->mutex);
    // Both steps are needed. The stored truncation deletes rows already in the file, and the erase
    // removes staged records that it covers. A flush runs truncations before inserts, so a record
    // left here would come back: with 5, 6 and 7 staged, a truncation from 6 leaves 5, and a new 6
    // staged afterwards survives.
    area->truncations.emplace_back(group_id, from_index);
    std::erase_if(area->records, [&](const multiraft::ReplayRecord& r) { return r.log_index >= from_index; });
}

void DuckDBMultiRaftSharedBlockStore::StageCompaction(const std::string& group_id, std::uint64_t compacted_through) {
    auto area = StagedGroupFor(group_id);
    std::lock_guard lock(area->mutex);
    // An area holds at most one compaction, the furthest: 5 followed by 3 stays at 5. Staged
    // records at or below the point may stay, because the flush deletes through it after its
    // inserts.
    if (area->compactions.empty()) {
        area->compactions.emplace_back(group_id, compacted_through);
    } else {
        area->compactions.front().second = std::max(area->compactions.front().second, compacted_through);
    }
}

// Removes the area from the map with whatever is staged in it. A flush that has already looked the
// area up shares ownership of it, so the object lives on until that flush is done.
void DuckDBMultiRaftSharedBlockStore::DropStagedGroup(const std::string& group_id) {
    std::unique_lock lock(staged_groups_lock_);
    staged_groups_.erase(group_id);
}

// Puts back the work a failed flush took out of an area, in front of what was staged since. A
// truncation staged since drops the taken records at or above it, as it would have, had they
// still been staged.
void DuckDBMultiRaftSharedBlockStore::Restage(StagedGroup& area, StagedGroup& taken) {
    std::lock_guard lock(area.mutex);
    // Say the failed flush took records 5, 6 and 7, and since then a truncation from 6 and a new 6
    // were staged. The taken 6 and 7 go here, and the area ends up with the old 5 and the new 6.
    for (const auto& [group, from] : area.truncations)
        std::erase_if(taken.records, [&](const multiraft::ReplayRecord& r) { return r.log_index >= from; });
    taken.records.insert(taken.records.end(), std::make_move_iterator(area.records.begin()),
                         std::make_move_iterator(area.records.end()));
    area.records = std::move(taken.records);
    // The taken truncations go in front of the newer ones. None is dropped, since the failed
    // transaction deleted nothing and the file still holds those rows.
    taken.truncations.insert(taken.truncations.end(), area.truncations.begin(), area.truncations.end());
    area.truncations = std::move(taken.truncations);
    // Keeps the rule of one compaction per area: with one on each side, the further point stays.
    if (area.compactions.empty()) {
        area.compactions = std::move(taken.compactions);
    } else if (!taken.compactions.empty()) {
        area.compactions.front().second = std::max(area.compactions.front().second, taken.compactions.front().second);
    }
}

// Groups without an area are skipped. The map lock is released before the connection mutex is
// taken, and area mutexes are held only for the swaps, so staging goes on during the write. If the
// write throws, the staged work is back in its areas when the caller sees the exception.
void DuckDBMultiRaftSharedBlockStore::PhysicalFlush(const std::vector<std::string>& group_ids) {
    if (group_ids.empty()) return;
    std::vector<std::pair<std::string, std::shared_ptr<StagedGroup>>> staged;
    {
        std::shared_lock lock(staged_groups_lock_);
        for (const auto& id : group_ids) {
            auto it = staged_groups_.find(id);
            if (it != staged_groups_.end() && it->second) staged.emplace_back(id, it->second);
        }
    }
    // A group named twice must appear once, and unique removes only neighbours, hence the sort.
    // From here on, `staged` and `areas` line up by position, which the Restage loop relies on.
    std::sort(staged.begin(), staged.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    staged.erase(
        std::unique(staged.begin(), staged.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        staged.end());

    // Taken before any work leaves an area. If the swap came first, a second flush could pick up
    // newer work of the same group and write it before the older work, or miss work that a failed
    // flush is about to put back.
    std::lock_guard connection_lock(file_->connection_mutex);
    // The flush writes what each area holds now and leaves the area empty, so that staging goes
    // on while it writes and syncs; a failed flush puts the work back.
    std::vector<std::pair<std::string, std::unique_ptr<StagedGroup>>> areas;
    areas.reserve(staged.size());
    std::size_t records = 0, truncations = 0, compactions = 0;
    for (auto& [id, area] : staged) {
        auto taken = std::make_unique<StagedGroup>();
        {
            std::lock_guard lock(area->mutex);
            taken->records.swap(area->records);
            taken->truncations.swap(area->truncations);
            taken->compactions.swap(area->compactions);
        }
        records += taken->records.size();
        truncations += taken->truncations.size();
        compactions += taken->compactions.size();
        areas.emplace_back(id, std::move(taken));
    }
    // With nothing staged there is no transaction and no disk write, and the flush counter stays
    // as it is.
    if (records + truncations + compactions == 0) return;
    try {
        WriteTaken(areas, records);
    } catch (...) {
        // WriteTaken gets the areas as const and leaves them whole, so each one can go back
        // entirely to the group it came from.
        for (std::size_t i = 0; i < areas.size(); ++i) Restage(*staged[i].second, *areas[i].second);
        throw;
    }
}

// The caller holds the connection mutex. One transaction covers all the groups: truncations, then
// records, then compactions, so either every group's work is committed or none of it is.
void DuckDBMultiRaftSharedBlockStore::WriteTaken(
    const std::vector<std::pair<std::string, std::unique_ptr<StagedGroup>>>& areas, std::size_t records) {
    auto& connection = *file_->connection;
    {
        // The test hooks act before BEGIN, so an injected failure leaves no open transaction and
        // `highest` stays valid. While a flush is held, the wait gives up the hook mutex but the
        // caller's connection mutex stays locked; staging can still go on.
        std::unique_lock hook(test_hook_mutex_);
        auto fail_if_injected = [&] {
            if (injected_flush_failures_ == 0) return;
            --injected_flush_failures_;
            throw IOException(std::string("injected DuckDB multi-raft physical flush failure"));
        };
        fail_if_injected();
        if (flush_hold_armed_) {
            flush_hold_armed_ = false;
            flush_hold_reached_ = true;
            test_hook_cv_.notify_all();
            test_hook_cv_.wait(hook, [&] { return flush_hold_released_; });
            fail_if_injected();  // injected while the flush was held
        }
    }

    // Rows of a group that the flush's truncations leave: none above `high` (none at all when unset).
    auto truncated = [](std::optional<std::uint64_t> high, const StagedGroup& area) {
        for (const auto& [group, from] : area.truncations) {
            // With 10 as the highest row, a truncation from 8 gives 7 and one from 11 changes
            // nothing. A truncation from 0 leaves no rows, and is handled apart because 0 - 1
            // would wrap to the largest unsigned value.
            if (high && from <= *high) high = from == 0 ? std::nullopt : std::optional<std::uint64_t>(from - 1);
        }
        return high;
    };
    auto stored_high = [&](const std::string& id) {
        auto it = file_->highest.find(id);
        return it == file_->highest.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    };
    // Each group's records, in staging order, above everything the file keeps of it: no key repeats.
    bool all_new = records > 0;
    // Each record is compared with the highest index before it. If the file holds up to 10 and the
    // flush truncates from 8, records 8 and 9 are new, since 8 is above 7 and 9 above 8. Records 8
    // and 8 are not, and 9 followed by 8 also counts as not new, which costs only the slower
    // INSERT OR REPLACE.
    if (records > 0) {
        if (!file_->highest_loaded) file_->LoadHighest();
        for (auto& [id, area] : areas) {
            auto high = truncated(stored_high(id), *area);
            for (const auto& row : area->records) {
                if (high && row.log_index <= *high) all_new = false;
                high = row.log_index;
            }
        }
    }

    // Stands before the try block: if BEGIN itself fails, there is no transaction to roll back.
    file_->Run(*file_->begin);
    try {
        const auto log_table = Table("multiraft_log");
        // Deletes run before the inserts because records still in an area at or above a truncation
        // were staged after it; the other way round, they would be deleted.
        for (auto& [id, area] : areas) {
            for (const auto& [group, from] : area->truncations) {
                ExecuteChecked(connection, "DELETE FROM " + log_table + " WHERE group_id = " + QuoteSqlLiteral(group) +
                                               " AND log_index >= " + std::to_string(from));
            }
        }
        if (records > 0) {
            const auto started = std::chrono::steady_clock::now();
            // 128 new rows go through the prepared insert and 129 through the appender. Three rows
            // of which one repeats a key also take the appender, because only its statement can
            // replace.
            if (all_new && records <= kPreparedInsertRows) {
                file_->InsertNewRows(areas);
            } else {
                QueryAppender appender(
                    connection,
                    (all_new ? "INSERT INTO " : "INSERT OR REPLACE INTO ") + log_table +
                        "(group_id, log_index, term, value_type, timestamp, has_crc, crc, payload) "
                        "SELECT col1, col2, col3, col4, col5, col6, col7, col8 FROM appended_data",
                    {LogicalType::VARCHAR, LogicalType::UBIGINT, LogicalType::UBIGINT, LogicalType::USMALLINT,
                     LogicalType::UBIGINT, LogicalType::BOOLEAN, LogicalType::UBIGINT, LogicalType::BLOB});
                for (auto& [id, area] : areas) {
                    for (const auto& row : area->records) {
                        const auto& r = row.record;
                        appender.BeginRow();
                        appender.Append(Value(row.group_id));
                        appender.Append<uint64_t>(row.log_index);
                        appender.Append<uint64_t>(r.term);
                        appender.Append<uint16_t>(r.value_type);
                        appender.Append<uint64_t>(r.timestamp);
                        appender.Append<bool>(r.has_crc);
                        appender.Append<uint64_t>(r.crc);
                        appender.Append(Value::BLOB(const_data_ptr_cast(r.payload.data()), r.payload.size()));
                        appender.EndRow();
                    }
                }
                // Sends the rows that are still buffered. It has to happen before the compaction
                // deletes and the COMMIT, or those rows would miss both.
                appender.Close();
            }
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                    .count();
            const auto micros = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
            // Both ways of inserting are counted here, not only the appender. The counts belong to
            // this store, while the mutex that guards them belongs to the shared file.
            ++appender_batches_;
            appender_entries_ += records;
            appender_total_micros_ += micros;
            appender_max_batch_micros_ = std::max(appender_max_batch_micros_, micros);
        }
        // Runs after the inserts, so records of this same flush at or below the point go too: with
        // 4, 5 and 6 inserted and a compaction through 5, only 6 stays. The new point is stored in
        // the same transaction, so a replay sees the deleted rows and the point change together.
        for (auto& [id, area] : areas) {
            for (const auto& [group, through] : area->compactions) {
                ExecuteChecked(connection, "DELETE FROM " + log_table + " WHERE group_id = " + QuoteSqlLiteral(group) +
                                               " AND log_index <= " + std::to_string(through));
                QueryAppender appender(connection,
                                       "INSERT OR REPLACE INTO " + Table("multiraft_compaction") +
                                           "(group_id, compacted_through) SELECT col1, col2 FROM appended_data",
                                       {LogicalType::VARCHAR, LogicalType::UBIGINT});
                appender.BeginRow();
                appender.Append(Value(group));
                appender.Append<uint64_t>(through);
                appender.EndRow();
                appender.Close();
            }
        }
        file_->Run(*file_->commit);
    } catch (...) {
        // What the file holds after a failed commit is read again by the next flush. A failed
        // COMMIT has ended the transaction already: the error told is the one that failed it.
        file_->ForgetHighest();
        connection.Query("ROLLBACK");
        throw;
    }
    // Reached only after a successful COMMIT, so failed flushes are not counted.
    ++physical_flushes_;
    if (file_->highest_loaded) {
        // Brings `highest` in line with the commit by the same truncation rule as above.
        // Compactions don't lower it: after rows up to 10 are compacted away, 10 stays as the
        // bound and 11 still counts as new. A group left without a bound loses its entry.
        for (auto& [id, area] : areas) {
            auto high = truncated(stored_high(id), *area);
            for (const auto& row : area->records) high = std::max(high.value_or(0), row.log_index);
            if (high) {
                file_->highest[id] = *high;
            } else {
                file_->highest.erase(id);
            }
        }
    }
}

// The query must select the eight log columns in the order read below, since they are taken by
// position and type. It holds the connection mutex to the end, so flushes on this file wait until
// the whole result is copied out.
std::vector<multiraft::ReplayRecord> DuckDBMultiRaftSharedBlockStore::ReplayLog(const std::string& sql,
                                                                                const char* failure) {
    std::lock_guard connection_lock(file_->connection_mutex);
    auto result = QueryChecked(*file_->connection, sql, failure);
    std::vector<multiraft::ReplayRecord> rows;
    try {
        while (auto chunk = result->Fetch()) {
            if (chunk->size() == 0) break;
            // A chunk's vectors may be stored in a compact form, such as one constant for all
            // rows. Flatten gives each row its own slot, without which indexing the data arrays by
            // row would be wrong.
            chunk->Flatten();
            auto* groups = FlatVector::GetData<string_t>(chunk->data[0]);
            auto* indexes = FlatVector::GetData<uint64_t>(chunk->data[1]);
            auto* terms = FlatVector::GetData<uint64_t>(chunk->data[2]);
            auto* types = FlatVector::GetData<uint16_t>(chunk->data[3]);
            auto* stamps = FlatVector::GetData<uint64_t>(chunk->data[4]);
            auto* has_crc = FlatVector::GetData<bool>(chunk->data[5]);
            auto* crcs = FlatVector::GetData<uint64_t>(chunk->data[6]);
            auto* payloads = FlatVector::GetData<string_t>(chunk->data[7]);
            for (idx_t i = 0; i < chunk->size(); ++i) {
                // The slot of a null holds no usable value, so each column is checked before its
                // data is read, and a default is used in its place.
                auto valid = [&](int col) { return FlatVector::Validity(chunk->data[col]).RowIsValid(i); };
                multiraft::ReplayRecord row;
                row.group_id = valid(0) ? groups[i].GetString() : std::string();
                row.log_index = valid(1) ? indexes[i] : 0;
                row.record.term = valid(2) ? terms[i] : 0;
                row.record.value_type = valid(3) ? types[i] : 1;
                row.record.timestamp = valid(4) ? stamps[i] : 0;
                row.record.has_crc = valid(5) && has_crc[i];
                // The column is 64 bits wide and the field 32, hence the cast. The strings here
                // point into the chunk, so GetString copies them before the next Fetch lets the
                // chunk go.
                row.record.crc = valid(6) ? static_cast<std::uint32_t>(crcs[i]) : 0;
                if (valid(7)) row.record.payload = payloads[i].GetString();
                rows.push_back(std::move(row));
            }
        }
    } catch (const std::exception& e) {
        throw IOException(std::string(failure) + ErrorData(e).RawMessage());
    }
    if (result->HasError()) throw IOException(std::string(failure) + result->GetError());
    return rows;
}

std::vector<multiraft::ReplayRecord> DuckDBMultiRaftSharedBlockStore::ReplayRecords() {
    // Sorted by group and then index, so each group's records come as one run in ascending order.
    return ReplayLog("SELECT group_id, log_index, term, value_type, timestamp, has_crc, crc, payload FROM " +
                         Table("multiraft_log") + " ORDER BY group_id, log_index",
                     "DuckDB multi-raft log replay failed: ");
}

std::vector<multiraft::ReplayRecord> DuckDBMultiRaftSharedBlockStore::ReplayGroupRecords(const std::string& group_id) {
    return ReplayLog("SELECT group_id, log_index, term, value_type, timestamp, has_crc, crc, payload FROM " +
                         Table("multiraft_log") + " WHERE group_id = " + QuoteSqlLiteral(group_id) +
                         " ORDER BY log_index",
                     "DuckDB multi-raft log group replay failed: ");
}

// Returns at most one row per group, since group_id is the table's primary key, in no set order.
// The points are the committed ones; a compaction still staged is not among them.
std::vector<multiraft::CompactionRow> DuckDBMultiRaftSharedBlockStore::ReplayCompactions() {
    const char* failure = "DuckDB multi-raft compaction replay failed: ";
    std::lock_guard connection_lock(file_->connection_mutex);
    auto result = QueryChecked(*file_->connection,
                               "SELECT group_id, compacted_through FROM " + Table("multiraft_compaction"), failure);
    std::vector<multiraft::CompactionRow> rows;
    while (auto chunk = result->Fetch()) {
        if (chunk->size() == 0) break;
        for (idx_t i = 0; i < chunk->size(); ++i) {
            auto id = chunk->GetValue(0, i);
            auto through = chunk->GetValue(1, i);
            rows.push_back(
                {id.IsNull() ? std::string() : id.ToString(), through.IsNull() ? 0 : through.GetValue<uint64_t>()});
        }
    }
    if (result->HasError()) throw IOException(std::string(failure) + result->GetError());
    return rows;
}

// Written at once as a statement of its own, not staged with the log, so it doesn't depend on a
// later flush of the group. It does wait for a flush already running on the file. A second record
// for the same group replaces the first.
void DuckDBMultiRaftSharedBlockStore::PersistQuarantine(const multiraft::GroupQuarantineRecord& record) {
    std::lock_guard connection_lock(file_->connection_mutex);
    ExecutePrepared(*file_->connection,
                    "INSERT OR REPLACE INTO " + Table("multiraft_quarantine") + " VALUES (?, ?, ?, ?, ?)",
                    {Value(record.group_id), Value(record.kind), Value::UBIGINT(record.first_index),
                     Value::UBIGINT(record.failure_count), Value(record.reason)},
                    "DuckDB multi-raft quarantine persist failed: ");
}

// Clearing a group that has no row deletes nothing and is not an error.
void DuckDBMultiRaftSharedBlockStore::ClearQuarantine(const std::string& group_id) {
    std::lock_guard connection_lock(file_->connection_mutex);
    ExecutePrepared(*file_->connection, "DELETE FROM " + Table("multiraft_quarantine") + " WHERE group_id = ?",
                    {Value(group_id)}, "DuckDB multi-raft quarantine clear failed: ");
}

std::vector<multiraft::GroupQuarantineRecord> DuckDBMultiRaftSharedBlockStore::ReplayQuarantines() {
    const char* failure = "DuckDB multi-raft quarantine replay failed: ";
    std::lock_guard connection_lock(file_->connection_mutex);
    auto result = QueryChecked(*file_->connection,
                               "SELECT group_id, kind, first_index, failure_count, reason FROM " +
                                   Table("multiraft_quarantine") + " ORDER BY group_id",
                               failure);
    std::vector<multiraft::GroupQuarantineRecord> rows;
    auto text = [](const Value& v) { return v.IsNull() ? std::string() : v.ToString(); };
    auto number = [](const Value& v) { return v.IsNull() ? std::uint64_t{0} : v.GetValue<uint64_t>(); };
    while (auto chunk = result->Fetch()) {
        if (chunk->size() == 0) break;
        for (idx_t i = 0; i < chunk->size(); ++i) {
            // The fields are filled in declaration order. The true has no column behind it: it is
            // set for every row read, as a row exists only for a quarantined group.
            rows.push_back({text(chunk->GetValue(0, i)), true, text(chunk->GetValue(1, i)),
                            number(chunk->GetValue(2, i)), number(chunk->GetValue(3, i)), text(chunk->GetValue(4, i))});
        }
    }
    if (result->HasError()) throw IOException(std::string(failure) + result->GetError());
    return rows;
}

// Flushes change these counters under the connection mutex, so the getters take it too. A getter
// can therefore wait as long as a running flush or replay on the same file takes.
#define MURRE_COUNTER(name, member)                               \
    std::uint64_t DuckDBMultiRaftSharedBlockStore::name() {       \
        std::lock_guard connection_lock(file_->connection_mutex); \
        return member;                                            \
    }
MURRE_COUNTER(AppenderBatches, appender_batches_)
MURRE_COUNTER(AppenderEntries, appender_entries_)
MURRE_COUNTER(AppenderTotalMicros, appender_total_micros_)
MURRE_COUNTER(AppenderMaxBatchMicros, appender_max_batch_micros_)
MURRE_COUNTER(PhysicalFlushes, physical_flushes_)
#undef MURRE_COUNTER

void DuckDBMultiRaftSharedBlockStore::ArmFlushHold() {
    // All three flags are set together, so a release left over from an earlier hold can't let the
    // next flush through. The hold is used up by the first flush that reaches WriteTaken.
    std::lock_guard lock(test_hook_mutex_);
    flush_hold_armed_ = true;
    flush_hold_reached_ = false;
    flush_hold_released_ = false;
}

// Returns false if no flush has arrived within the timeout. The flag remains set after arrival, so
// a call made later still returns true at once, until the hold is armed again.
bool DuckDBMultiRaftSharedBlockStore::WaitForFlushHold(std::chrono::milliseconds timeout) {
    std::unique_lock lock(test_hook_mutex_);
    return test_hook_cv_.wait_for(lock, timeout, [&] { return flush_hold_reached_; });
}

void DuckDBMultiRaftSharedBlockStore::ReleaseFlushHold() {
    {
        std::lock_guard lock(test_hook_mutex_);
        flush_hold_released_ = true;
    }
    // The held flush and the waiting test share this condition variable, so all waiters are woken;
    // waking one could pick the wrong one. Each checks its own flag again.
    test_hook_cv_.notify_all();
}

// Sets the number of failures still to come and does not add to it; 0 cancels what is left. A
// flush that finds nothing staged doesn't reach the hook and uses none up.
void DuckDBMultiRaftSharedBlockStore::InjectFlushFailures(std::uint64_t count) {
    std::lock_guard lock(test_hook_mutex_);
    injected_flush_failures_ = count;
}

std::size_t DuckDBMultiRaftSharedBlockStore::StagedGroupCountForTesting() {
    std::shared_lock lock(staged_groups_lock_);
    return staged_groups_.size();
}

// Tells apart a group without an area, -1, and one whose area is empty, 0, which is how a
// successful flush leaves it.
std::int64_t DuckDBMultiRaftSharedBlockStore::StagedRecordCountForTesting(const std::string& group_id) {
    std::shared_ptr<StagedGroup> area;
    {
        std::shared_lock lock(staged_groups_lock_);
        auto it = staged_groups_.find(group_id);
        if (it == staged_groups_.end() || !it->second) return -1;
        area = it->second;
    }
    std::lock_guard lock(area->mutex);
    return static_cast<std::int64_t>(area->records.size());
}

void DuckDBMultiRaftSharedBlockStore::ExecuteForTesting(const std::string& sql) {
    std::lock_guard connection_lock(file_->connection_mutex);
    // The statement may add or delete log rows without updating `highest`. It is dropped
    // beforehand, so that this holds even if the statement throws.
    file_->ForgetHighest();
    ExecuteChecked(*file_->connection, sql);
}

std::shared_ptr<multiraft::SharedBlockStore> MurreCreateDuckDBMultiRaftSharedBlockStore(FileSystem& fs,
                                                                                        const std::string& directory,
                                                                                        const std::string& key) {
    // The constructor reads an empty key as a request for an unencrypted file, so it is refused
    // here before a store is built.
    if (key.empty()) throw InvalidInputException(std::string(kEmptyKey));
    return std::make_shared<DuckDBMultiRaftSharedBlockStore>(fs, directory, key);
}

std::shared_ptr<MurreMultiRaftLogEngine> MurreCreateDuckDBMultiRaftLogEngine(FileSystem& fs,
                                                                             const std::string& directory,
                                                                             const std::string& key) {
    return MurreCreateCoreMultiRaftLogEngine(MurreCreateDuckDBMultiRaftSharedBlockStore(fs, directory, key));
}

// Callers with the same directory and key get the same engine while at least one of them holds it.
// The lock covers the creation as well, so two threads arriving together can't build two engines.
// Engines made directly by MurreCreateDuckDBMultiRaftLogEngine are not entered here.
std::shared_ptr<MurreMultiRaftLogEngine> MurreGetOrCreateDuckDBMultiRaftLogEngine(FileSystem& fs,
                                                                                  const std::string& directory,
                                                                                  const std::string& key) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::weak_ptr<MurreMultiRaftLogEngine>> registry;
    auto normal = std::filesystem::absolute(directory).lexically_normal();
    // "/data/log/" and "/data/log" must give one entry, but normalising keeps the trailing
    // separator, which shows as an empty file name. The first test leaves a bare root such as "/"
    // alone.
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    // The key's id takes the key's place, so the map holds no key. A second key for the same
    // directory gets an entry of its own and is then refused by the store's key check while the
    // file is open.
    const auto registry_key = normal.string() + "\n" + KeyIdOf(key);
    std::lock_guard lock(registry_mutex);
    auto& entry = registry[registry_key];
    if (auto engine = entry.lock()) return engine;
    auto engine = MurreCreateDuckDBMultiRaftLogEngine(fs, directory, key);
    entry = engine;
    return engine;
}

// Answers false for index 0, for a missing file and for any standard exception, a wrong key among
// them. False therefore means "not confirmed", which is not the same as knowing that the entry is
// absent.
bool MurreMultiRaftDuckDBLogRetainsAppliedEntry(FileSystem& fs, const std::string& directory, const std::string& key,
                                                const std::string& group_id, std::uint64_t applied_index) {
    if (applied_index == 0) return false;
    try {
        // Checked first because opening a store creates the directory and the file, and a mere
        // question should leave neither behind.
        if (!fs.FileExists(fs.JoinPath(directory, kDatabaseFile))) return false;
        // While an engine of this process has the file open, this store shares its instance and
        // answers from the committed rows.
        auto engine = MurreCreateDuckDBMultiRaftLogEngine(fs, directory, key);
        return MurreMultiRaftLogRetainsAppliedEntry(engine, group_id, applied_index);
    } catch (const std::exception&) {
        return false;
    }
}

bool MurreMultiRaftDuckDBLogHasDurableState(FileSystem& fs, const std::string& directory, const std::string& key,
                                            const std::string& group_id, std::uint64_t applied_index) {
    // Takes the parent directory and looks in its "shared-duckdb-log" subdirectory; apart from
    // that, the answer and its false cases are those of the function above.
    return MurreMultiRaftDuckDBLogRetainsAppliedEntry(fs, fs.JoinPath(directory, "shared-duckdb-log"), key, group_id,
                                                      applied_index);
}

}  // namespace duckdb
