/*
 * Remembers in `_file_registry` how far each source was read, and plans the next read from that.
 * load_file_registry brings the table into a map by path; plan_read compares a source with its
 * entry by size, time text and head hash, in that order, and trusts the saved offset of an
 * append-only file once none of them speaks against it. After a read the row is written back by an
 * upsert, an in-place update or an append. Times are compared as text, so the caller's
 * modified_text must have the very form that the load query produces.
 */
#include "src/ingest/file_registry.hpp"

#include <chrono>

#include "src/ingest/codex_parser.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include <fmt/format.h>

#include "common/logging.hpp"
#include "duckdb-ffi/appender.hpp"
#include "src/ingest/sql_insert.hpp"
#include "src/ingest/statement_runner.hpp"

namespace ingest::orchestrator {
namespace {

constexpr std::string_view kFileRegistryTarget = "quillmarsh_desktop::ingest";

// A stored non-negative integer; anything else reads as 0.
std::uint64_t stored_count(const nlohmann::json& v) {
    // The unsigned test comes first because the library's is_number_integer is also true for
    // unsigned values, and one above the signed maximum would not survive the conversion to a
    // signed type.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // A negative value is clamped before it becomes unsigned: -5 reads as 0, not as a huge count.
    if (v.is_number_integer()) return std::max<std::int64_t>(0, v.get<std::int64_t>());
    if (v.is_string()) {
        // Large BIGINTs come back as decimal text.
        const std::string& s = v.get_ref<const std::string&>();
        std::uint64_t n = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), n);
        // The digits must fill the whole text, so "12a" and "-1" both fall through to 0, as does a
        // number too large for 64 bits.
        if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return n;
    }
    return 0;
}

// The hash is padded to 16 lower-case digits: n = 100 and hash 0xab give "100:00000000000000ab".
// plan_read formats a fresh hash the same way and compares the texts, so both formats must change
// together.
std::string fingerprint_text(std::uint64_t n, std::uint64_t hash) {
    return fmt::format("{}:{:016x}", n, hash);
}

// The stored head length and hash text, when the stored value has that shape.
std::optional<std::pair<std::uint64_t, std::string_view>> parse_fingerprint(std::string_view fp) {
    auto colon = fp.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view num = fp.substr(0, colon);
    // from_chars takes no leading plus sign, so one is dropped by hand: "+12:" still yields a
    // length of 12.
    if (!num.empty() && num.front() == '+') num.remove_prefix(1);
    std::uint64_t n = 0;
    auto r = std::from_chars(num.data(), num.data() + num.size(), n);
    if (num.empty() || r.ec != std::errc() || r.ptr != num.data() + num.size()) return std::nullopt;
    // The hash part is not checked here; a malformed one just fails to match later. It is a view
    // into `fp`, whose text must outlive the result.
    return std::pair{n, fp.substr(colon + 1)};
}

}  // namespace

// The "+00" in the query is literal text that belongs to the compared form. Rows without a textual
// path are skipped, and counts that cannot be read become 0, which for the offset means a read
// from the start.
qm::Result<FileRegistry> load_file_registry(duckdb_ffi::Connection& conn) {
    auto result = conn.query_values(
        "SELECT file_path, file_size, strftime(last_modified, '%Y-%m-%d %H:%M:%S+00'), byte_offset, head_fp FROM "
        "_file_registry");
    if (!result) return std::unexpected(result.error());
    FileRegistry registry;
    registry.reserve(result->rows.size());
    for (const auto& row : result->rows) {
        if (row.size() < 4 || !row[0].is_string()) continue;
        RegistryEntry e;
        e.file_size = stored_count(row[1]);
        if (row[2].is_string()) e.last_modified = row[2].get<std::string>();
        e.byte_offset = stored_count(row[3]);
        // An empty fingerprint is kept as absent, so plan_read leaves out the head check for that
        // entry.
        if (row.size() > 4 && row[4].is_string() && !row[4].get_ref<const std::string&>().empty())
            e.head_fp = row[4].get<std::string>();
        registry.insert_or_assign(row[0].get<std::string>(), std::move(e));
    }
    return registry;
}

std::optional<std::uint64_t> head_fingerprint(const std::filesystem::path& path, std::uint64_t n) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The hash starts from the FNV-1a offset basis; with n = 0 nothing is read and this value
    // itself is returned.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    std::uint64_t got = 0;
    unsigned char buf[4096];
    while (got < n) {
        ssize_t r = ::read(fd, buf, std::min<std::uint64_t>(sizeof buf, n - got));
        // End of file and a read error both end the loop; the count check after it turns either
        // into no result unless all `n` bytes had arrived. A read that returns fewer bytes than
        // asked for merely goes round again.
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; ++i) {
            // The exclusive-or comes before the multiplication. Changing the order or the
            // constants would make the stored fingerprints mismatch and cause append-only files to
            // be read again from their start.
            hash ^= buf[i];
            hash *= 0x100000001b3ULL;
        }
        got += static_cast<std::uint64_t>(r);
    }
    ::close(fd);
    if (got < n) return std::nullopt;
    return hash;
}

std::optional<std::string> head_fingerprint_text(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size <= 0) return std::nullopt;
    // The length is stored beside the hash so that a growing file can be checked over the same
    // bytes: one first seen at 100 bytes is stored with n = 100, and at 9000 bytes its first 100
    // are still what gets hashed.
    std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), kHeadBytes);
    auto hash = head_fingerprint(path, n);
    if (!hash) return std::nullopt;
    return fingerprint_text(n, *hash);
}

// The tuple's order must match the column list in upsert_file_registry_rows. Building it reads the
// head of the file at `path`, so it costs file access and belongs near the read that it records.
std::string file_registry_values(std::string_view path, std::uint64_t file_size, std::string_view modified_text,
                                 std::uint64_t byte_offset) {
    auto fp = head_fingerprint_text(std::filesystem::path(std::string(path)));
    return fmt::format(
        "({}, {}, {}::TIMESTAMPTZ, {}, current_timestamp, {})", qm::sql::literal(path, qm::sql::Nul::drop), file_size,
        qm::sql::literal(modified_text, qm::sql::Nul::drop), byte_offset, sql_insert::sql_optional_text(fp));
}

// `values` needs at least one tuple, since an empty span would leave the statement ending at
// VALUES.
std::string upsert_file_registry_rows(std::span<const std::string> values) {
    std::string sql =
        "INSERT OR REPLACE INTO _file_registry (file_path, file_size, last_modified, byte_offset, processed_at, "
        "head_fp) VALUES ";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) sql += ", ";
        sql += values[i];
    }
    return sql;
}

NewRegistryRow new_registry_row(std::string_view path, std::uint64_t file_size, Timestamp modified,
                                std::uint64_t byte_offset) {
    return new_registry_row(path, file_size, modified, byte_offset,
                            head_fingerprint_text(std::filesystem::path(std::string(path))));
}

NewRegistryRow new_registry_row(std::string_view path, std::uint64_t file_size, Timestamp modified,
                                std::uint64_t byte_offset, std::optional<std::string> head_fp) {
    return {std::string(path), file_size, modified, byte_offset, std::move(head_fp)};
}

qm::Result<void> append_file_registry_rows(duckdb_ffi::Connection& conn, std::span<const NewRegistryRow> rows) {
    using namespace std::chrono;
    // The loop below appends its values in this order, one for each column; a missing fingerprint
    // is written as null so that the row stays complete.
    static constexpr std::string_view kColumns[] = {"file_path",   "file_size",    "last_modified",
                                                    "byte_offset", "processed_at", "head_fp"};
    auto appender = duckdb_ffi::Appender::open_direct(conn, "", "_file_registry", kColumns);
    if (!appender) return std::unexpected(appender.error());
    // One clock reading serves the whole batch, so its rows share the same processed_at.
    const std::int64_t now = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    for (const auto& row : rows) {
        // As format_modified_time: whole seconds, and the epoch for a time before it.
        const std::int64_t secs = floor<seconds>(row.modified).time_since_epoch().count();
        appender->text(row.path);
        appender->int64(static_cast<std::int64_t>(row.file_size));
        // A time 10.7 s after the epoch is floored to 10 and stored as 10,000,000 microseconds;
        // one 0.5 s before it floors to -1 and is stored as 0.
        appender->timestamp_micros(secs < 0 ? 0 : secs * 1'000'000);
        appender->int64(static_cast<std::int64_t>(row.byte_offset));
        appender->timestamp_micros(now);
        if (row.head_fp)
            appender->text(*row.head_fp);
        else
            appender->null();
        if (auto r = appender->end_row(); !r) {
            appender->discard();
            return r;
        }
    }
    // The result of the close is handed on, so that a failure that shows up only there still
    // reaches the caller.
    return appender->close();
}

std::string upsert_file_registry(std::string_view path, std::uint64_t file_size, std::string_view modified_text,
                                 std::uint64_t byte_offset) {
    const std::string row = file_registry_values(path, file_size, modified_text, byte_offset);
    return upsert_file_registry_rows(std::span(&row, 1));
}

qm::Result<void> update_file_registry(duckdb_ffi::Connection& conn, std::string_view path, std::uint64_t file_size,
                                      std::string_view modified_text, std::uint64_t byte_offset) {
    auto fp = head_fingerprint_text(std::filesystem::path(std::string(path)));
    auto updated = conn.query_rows(fmt::format(
        "UPDATE _file_registry SET file_size = {}, last_modified = {}::TIMESTAMPTZ, byte_offset = {}, processed_at = "
        "current_timestamp, head_fp = {} WHERE file_path = {}",
        file_size, qm::sql::literal(modified_text, qm::sql::Nul::drop), byte_offset, sql_insert::sql_optional_text(fp),
        qm::sql::literal(path, qm::sql::Nul::drop)));
    if (!updated) return std::unexpected(updated.error());
    // The engine answers an UPDATE with the number of rows changed. A count of 0, or no count at
    // all, means that no row has this path, and the upsert then inserts it, hashing the head anew.
    if (stored_count(updated->rows.empty() || updated->rows[0].empty() ? nlohmann::json() : updated->rows[0][0]) > 0)
        return {};
    return execute_logged(conn, upsert_file_registry(path, file_size, modified_text, byte_offset));
}

// The saved offset is 0, so an append-only source that grows later is read from its start.
qm::Result<void> record_file_registry(duckdb_ffi::Connection& conn, std::string_view path, std::uint64_t file_size,
                                      std::string_view modified_text) {
    return execute_logged(conn, upsert_file_registry(path, file_size, modified_text, 0));
}

// A fresh plan means a read from offset 0, and the checks that distrust the offset return it as it
// stands. Their order matters: the unchanged case must come before the whole-file case, or such
// sources would be replaced on every run.
ReadPlan plan_read(const SourceFile& source, const RegistryEntry* entry, std::string_view modified_text) {
    ReadPlan plan;
    if (!entry) {
        plan.is_new = true;
        return plan;
    }
    if (source.size == entry->file_size && modified_text == entry->last_modified) {
        // An unchanged rollout whose saved offset stops before its end holds an open turn; once
        // nobody writes the file any more, a read closes that turn.
        bool open_turn_went_idle = source.kind == SourceKind::CodexRollout && entry->byte_offset < source.size &&
                                   codex_parser::is_idle(source.modified, std::chrono::system_clock::now());
        if (!open_turn_went_idle) {
            plan.action = ReadPlan::Action::Skip;
            return plan;
        }
        // Only the part after the saved offset is read: with size 1000 and offset 800, the last
        // 200 bytes are enough to close the turn.
        plan.start_offset = entry->byte_offset;
        return plan;
    }
    if (!is_append_only(source.kind)) {
        plan.replace = true;
        return plan;
    }
    const std::string path = path_text(source.path);
    if (source.size < entry->byte_offset) {
        qm::log::warn(kFileRegistryTarget,
                      "Append-only source shrank below saved offset; preserving existing DuckDB rows and re-reading "
                      "current file from start",
                      {{"path", path}, {"current_size", source.size}, {"previous_offset", entry->byte_offset}});
        return plan;
    }
    // Here the offset still lies inside the file, but bytes once seen are gone: registered at 1000
    // with offset 800, a file of 900 bytes can't be the old one with more appended.
    if (source.size < entry->file_size) {
        qm::log::warn(kFileRegistryTarget,
                      "Append-only source shrank below registered size (rotated/replaced); re-reading from start",
                      {{"path", path}, {"current_size", source.size}, {"registered_size", entry->file_size}});
        return plan;
    }
    if (entry->head_fp) {
        // The head is hashed over the stored length, not the current size. An unreadable
        // fingerprint or head gives no verdict, and the saved offset stands.
        if (auto stored = parse_fingerprint(*entry->head_fp)) {
            if (auto hash = head_fingerprint(source.path, stored->first)) {
                if (fmt::format("{:016x}", *hash) != stored->second) {
                    qm::log::warn(
                        kFileRegistryTarget,
                        "Append-only source head fingerprint changed (rotated/replaced); re-reading from start",
                        {{"path", path}});
                    return plan;
                }
            }
        }
    }
    plan.start_offset = entry->byte_offset;
    return plan;
}

}  // namespace ingest::orchestrator
