// Subcommands that talk to the engine through its C interface: engine, rows, arrow.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "duckdb-ffi/connection.hpp"
#include "duckdb-ffi/cpp_api.h"
#include "src/harness/harness.hpp"

namespace {

// Runs one query, reporting its error on standard error.
std::optional<duckdb_ffi::QueryResult> run_query(const std::string& path, const std::string& sql) {
    // The database stays open only for this call; OpenDb has already printed the reason when it
    // could not be opened.
    harness::OpenDb db(path);
    if (!db) return std::nullopt;
    auto r = db.conn().query_rows(sql);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        return std::nullopt;
    }
    // The explicit move is needed because `*r` is an lvalue and would otherwise be copied.
    return std::move(*r);
}

// One row a line, values separated by tabs; texts as they are, other values as JSON.
int engine_cmd(const std::vector<std::string>& args) {
    // Status 2 marks a wrong argument count, 1 a failed open or query, whose reason is by then on
    // standard error.
    if (args.size() != 2) return 2;
    auto r = run_query(args[0], args[1]);
    if (!r) return 1;
    for (const auto& row : r->rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) line.push_back('\t');
            // The values 7, text a and NULL print as 7, a and null; dump() on the text would add
            // quotes.
            line += row[i].is_string() ? row[i].get<std::string>() : row[i].dump();
        }
        std::printf("%s\n", line.c_str());
    }
    return 0;
}

// Prints the whole result as the single JSON text query_json returns, with no line per row.
int rows_cmd(const std::vector<std::string>& args) {
    if (args.size() != 2) return 2;
    harness::OpenDb db(args[0]);
    if (!db) return 1;
    auto r = db.conn().query_json(args[1]);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        return 1;
    }
    std::printf("%s\n", r->c_str());
    return 0;
}

// Reads Arrow's metadata block: a native-endian int32 pair count, then a length and bytes for each
// key and each value, without terminators. Null gives an empty text.
std::string metadata_text(const char* md) {
    if (!md) return "";
    std::string out;
    int32_t n;
    std::memcpy(&n, md, 4);
    const char* p = md + 4;
    for (int32_t i = 0; i < n; ++i) {
        int32_t kl, vl;
        // Copied with memcpy because a length that follows a text may be unaligned. For key a and
        // value bc, p moves 5 bytes, then 6, giving a=bc.
        std::memcpy(&kl, p, 4);
        std::string k(p + 4, kl);
        p += 4 + kl;
        std::memcpy(&vl, p, 4);
        std::string v(p + 4, vl);
        p += 4 + vl;
        if (!out.empty()) out += ",";
        out += k + "=" + v;
    }
    return out;
}

// One line per fetch: the status, the rows, and each field's format and metadata.
int arrow_cmd(const std::vector<std::string>& args) {
    if (args.size() != 2) return 2;
    harness::OpenDb db(args[0]);
    if (!db) return 1;
    char* err = nullptr;
    CppStreamingQuery* q = duckdb_cpp_start_streaming_query_cpp_api(db.conn().handle(), args[1].c_str(), &err);
    if (!q) {
        std::fprintf(stderr, "%s\n", err ? err : "Failed to start streaming query");
        std::free(err);
        return 1;
    }
    int rc = 0;
    // Status 0 asks for another fetch, -1 is a failure, and other values end the loop quietly. The
    // last fetch prints its line too.
    for (;;) {
        ArrowArray* array = nullptr;
        ArrowSchema* schema = nullptr;
        uint64_t rows = 0;
        int status = duckdb_cpp_fetch_next_chunk_cpp_api(q, &array, &schema, &rows, &err);
        std::string line = std::to_string(status) + " rows=" + std::to_string(rows);
        if (schema) {
            for (int64_t i = 0; i < schema->n_children; ++i) {
                const ArrowSchema* f = schema->children[i];
                line += std::string(" ") + (f->name ? f->name : "") + ":" + f->format;
                std::string md = metadata_text(f->metadata);
                if (!md.empty()) line += "[" + md + "]";
            }
        }
        std::printf("%s\n", line.c_str());
        // Release callbacks free what the structs point to, so they must run before the structs
        // themselves are freed. A null callback marks a struct already released.
        if (array && array->release) array->release(array);
        if (schema && schema->release) schema->release(schema);
        duckdb_cpp_free_arrow_structs(array, schema);
        if (status == -1) {
            std::fprintf(stderr, "%s\n", err ? err : "Error fetching chunk");
            std::free(err);
            rc = 1;
        }
        if (status != 0) break;
    }
    // Reached after a failed fetch too, and while `db` still holds the connection the query runs
    // on.
    duckdb_cpp_close_streaming_query_cpp_api(q);
    return rc;
}

}  // namespace

namespace harness {

void register_engine_commands() {
    register_command("engine", "DB SQL", engine_cmd);
    register_command("rows", "DB SQL", rows_cmd);
    register_command("arrow", "DB SQL", arrow_cmd);
}

}  // namespace harness
