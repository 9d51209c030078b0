// Exports of the read side: opening and warming indexes, counting, the Arrow schemas, and the
// scan and search streams over whole locations or single segments.
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "tantivy-client/src/arrow_builder/arrow_builder.hpp"
#include "tantivy-client/src/exports/ffi_guard.hpp"
#include "tantivy-client/src/filter/filter.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"
#include "tantivy-client/src/multi_index/resolve.hpp"
#include "tantivy-client/src/query/query_parser.hpp"
#include "tantivy-client/src/reader/searcher.hpp"
#include "tantivy-client/src/stream/result_stream.hpp"

namespace tantivy_client::exports {

namespace {

using Text = std::expected<std::string, std::string>;
using reader::Searcher;
using SearcherPtr = std::shared_ptr<const Searcher>;

// The library's message as it stands. Callers use it where they put their own prefix in front,
// such as "scan start: ".
std::string lib_text(const fts::LibError& e) {
    return e.to_string();
}

// The same error passed through ClientError first, so that the text takes that type's display
// form. Which of the two forms a call uses is part of the message its caller sees.
std::string kind_text(const fts::LibError& e) {
    return error::ClientError::tantivy(e).display();
}

// Lets a lambda or helper return a failure whatever its success type is, since std::unexpected
// converts to every std::expected with a string error.
std::unexpected<std::string> failed(std::string text) {
    return std::unexpected(std::move(text));
}

// The S3 record as settings kept alive for the call.
struct Settings {
    // Empty when the record yielded no settings, which get() turns into a null pointer.
    std::optional<s3_source::S3Config> config;
    // The pointer leads into this object, so it holds only while this Settings stays alive and is
    // not moved from. Callers therefore keep the Settings in a local for the whole call.
    const s3_source::S3Config* get() const { return config ? &*config : nullptr; }
};

// Moves the parsed settings into their holder. An absent configuration is a success with an empty
// optional, not an error.
std::expected<Settings, std::string> settings_of(const TantivyS3Config* record) {
    auto c = s3_config_from_record(record);
    if (!c) return failed(c.error());
    return Settings{std::move(*c)};
}

// One path argument with the call's S3 settings.
struct Located {
    std::string path;
    Settings settings;
};

// The path is checked before the S3 record, so when both are bad the path's error is the one
// reported.
std::expected<Located, std::string> located(const char* path, const TantivyS3Config* s3) {
    auto p = read_text(path);
    if (!p) return failed(p.error());
    auto s = settings_of(s3);
    if (!s) return failed(s.error());
    return Located{std::move(*p), std::move(*s)};
}

// The path opened as one location, its failure in the kind form.
std::expected<SearcherPtr, std::string> open_one(const std::string& location, const Settings& settings) {
    // The location is passed as a list of one, without the pattern resolution that resolved()
    // does. Counting and warming call this once for each location they have resolved.
    auto searcher = Searcher::open_locations({location}, settings.get());
    if (!searcher) return failed(kind_text(searcher.error()));
    return *searcher;
}

// Turns a path or pattern into the locations it names. Callers loop over the result, so an empty
// list makes a count of 0 and a warmup that succeeds without opening anything.
std::expected<std::vector<std::string>, std::string> resolved(const std::string& pattern) {
    auto locations = multi_index::resolve_index_paths(pattern);
    if (!locations) return failed("path resolution: " + lib_text(locations.error()));
    return *locations;
}

using Projection = std::optional<std::vector<std::string>>;

// Null and an empty array differ: null gives no projection, meaning every column, while "[]" gives
// a projection that names no columns. The names are not checked against a schema here, and
// duplicates are kept in order.
std::expected<Projection, std::string> projection_of(const char* text) {
    if (!text) return Projection{};
    std::string_view s(text);
    // The bytes are checked before parsing, so that bad UTF-8 gets this message and not the JSON
    // parser's.
    if (auto why = qm::utf8::describe_error(s)) return failed("invalid UTF-8: " + *why);
    // nlohmann's parse reports bad syntax by throwing. The catch turns that into an ordinary
    // error, so callers have only the returned value to look at.
    try {
        auto j = nlohmann::json::parse(s);
        // The JSON text null is refused here as well; only a null pointer means every column. An
        // object such as {"a":1} gives "json: invalid type: object, expected a sequence".
        if (!j.is_array()) return failed("json: invalid type: " + std::string(j.type_name()) + ", expected a sequence");
        std::vector<std::string> names;
        for (const auto& n : j) {
            // The offending element is printed as JSON, so ["a",3] fails with "json: invalid type:
            // 3, expected a string". One bad element rejects the whole projection.
            if (!n.is_string()) return failed("json: invalid type: " + n.dump() + ", expected a string");
            names.push_back(n.get<std::string>());
        }
        return Projection{std::move(names)};
    } catch (const nlohmann::json::exception& e) {
        return failed(std::string("json: ") + e.what());
    }
}

std::optional<std::uint64_t> limit_of(std::int64_t limit) {
    // A negative number means no limit, but zero is a real limit: -1 gives an empty optional and 0
    // gives one that holds 0.
    if (limit < 0) return std::nullopt;
    return static_cast<std::uint64_t>(limit);
}

// A scan's stream over an opened searcher: the filter's query and its further test.
fts::LibResult<std::unique_ptr<stream::ResultStream>> scan_stream(SearcherPtr searcher, const std::string& filter_json,
                                                                  Projection projection) {
    // For a scan the row limit and the count-only flag come out of the filter text itself, which
    // is why this function takes no limit argument.
    auto d = filter::FilterDescriptor::from_json(filter_json);
    if (!d) return std::unexpected(d.error());
    // The searcher is shared with the plan builder here and moved into the stream only at the end,
    // so it must not be used after the create call.
    auto plan = filter::build_plan(searcher, *d);
    if (!plan) return std::unexpected(plan.error());
    stream::StreamOptions o;
    o.projection = std::move(projection);
    o.limit = d->limit;
    o.count_only = d->count_only;
    // The residual is the part of the filter still to be tested on each document the query yields.
    // Leaving it out would let through documents that the filter rejects.
    o.residual = std::move(plan->residual);
    return stream::ResultStream::create(std::move(searcher), plan->query, std::move(o));
}

// Builds a stream from a query text. Here the limit is an argument of the call, and no residual
// test is set because the query alone decides what matches.
fts::LibResult<std::unique_ptr<stream::ResultStream>> search_stream(SearcherPtr searcher, const std::string& query,
                                                                    Projection projection, std::int64_t limit) {
    // Parsing needs the schema of the opened index, so the searcher has to be open before the
    // query text can be judged.
    auto q = query::parse_query(query, searcher->schema());
    if (!q) return std::unexpected(q.error());
    stream::StreamOptions o;
    o.projection = std::move(projection);
    o.limit = limit_of(limit);
    o.search = true;
    return stream::ResultStream::create(std::move(searcher), *q, std::move(o));
}

// What a stream start needs once its arguments have passed. It owns its strings and settings, so
// nothing in it depends on the caller's pointers.
struct StartArgs {
    std::string path, text;
    Settings settings;
    Projection projection;
};

// The prologue every stream start shares, in its order of checks.
std::expected<StartArgs, std::string> start_args(const char* path, const char* text, const char* projection,
                                                 ArrowArrayStream* out, const TantivyS3Config* s3) {
    if (!out) return failed("out_stream is null");
    // This read serves only the order of errors: a bad path is reported ahead of a bad text.
    // located() then reads the path again, together with the S3 settings.
    auto p = read_text(path);
    if (!p) return failed(p.error());
    auto t = read_text(text);
    if (!t) return failed(t.error());
    auto a = located(path, s3);
    if (!a) return failed(a.error());
    // The projection comes last, so its errors show only when path, text and S3 settings are all
    // good.
    auto proj = projection_of(projection);
    if (!proj) return failed(proj.error());
    return StartArgs{std::move(a->path), std::move(*t), std::move(a->settings), std::move(*proj)};
}

// Starts one stream over everything the path opens. The search flag picks how text is read, as a
// query or as filter JSON, and limit matters only for a search.
std::int32_t start_whole(const char* path, const char* text, const char* projection, ArrowArrayStream* out,
                         const TantivyS3Config* s3, bool search, std::int64_t limit) {
    return guarded_status([&]() -> std::expected<void, std::string> {
        auto a = start_args(path, text, projection, out, s3);
        if (!a) return failed(a.error());
        // Opening and planning failures carry the same prefix, so the message names the operation
        // and not the step. Argument errors from start_args come without it.
        const char* prefix = search ? "search start: " : "scan start: ";
        // Uses Searcher::open with the path as given, whereas start_segment opens the path as a
        // single location.
        auto searcher = Searcher::open(a->path, a->settings.get());
        if (!searcher) return failed(prefix + lib_text(searcher.error()));
        auto st = search ? search_stream(*searcher, a->text, std::move(a->projection), limit)
                         : scan_stream(*searcher, a->text, std::move(a->projection));
        if (!st) return failed(prefix + lib_text(st.error()));
        // Done last on purpose: out is touched only when nothing can fail any more on this path,
        // so a failed start exports no stream to it. From here on the caller owns the stream and
        // must release it.
        stream::export_stream(std::move(*st), out);
        return {};
    });
}

// Like start_whole, but over one segment of one location. The stream is first built for the whole
// index and then narrowed, so a faulty query or filter is reported before a bad segment number.
std::int32_t start_segment(const char* path, std::uint64_t ord, const char* text, const char* projection,
                           ArrowArrayStream* out, const TantivyS3Config* s3, bool search, std::int64_t limit) {
    return guarded_status([&]() -> std::expected<void, std::string> {
        auto a = start_args(path, text, projection, out, s3);
        if (!a) return failed(a.error());
        auto searcher = open_one(a->path, a->settings);
        if (!searcher) return failed(searcher.error());
        fts::LibResult<std::unique_ptr<stream::ResultStream>> st;
        if (search) {
            st = search_stream(*searcher, a->text, std::move(a->projection), limit);
            if (!st) return failed("filter: " + lib_text(st.error()));
        } else {
            st = scan_stream(*searcher, a->text, std::move(a->projection));
            if (!st) return failed(kind_text(st.error()));
        }
        // The count comes from the stream itself, so the check uses the same numbering that
        // restrict_to_segment works on.
        const std::uint64_t count = (*st)->segment_count();
        // Valid numbers run from 0 to count - 1: with 3 segments, 2 passes and 3 fails, and
        // without segments every number fails. The comparison is made in 64 bits before the
        // narrowing cast below; otherwise 4294967296 would be cut down to 0 and read the wrong
        // segment.
        if (ord >= count)
            return failed(kind_text(fts::LibError::invalid_argument("segment_ord " + std::to_string(ord) +
                                                                    " out of range (index has " +
                                                                    std::to_string(count) + " segments)")));
        (*st)->restrict_to_segment(static_cast<std::uint32_t>(ord));
        stream::export_stream(std::move(*st), out);
        return {};
    });
}

// Exports the schema of a single location without building a stream. The search flag goes to the
// schema builder, and callers should use the same kind of schema as the stream they will start.
std::int32_t get_schema(const char* path, ArrowSchema* out, const TantivyS3Config* s3, bool search) {
    return guarded_status([&]() -> std::expected<void, std::string> {
        if (!out) return failed("out_schema is null");
        auto a = located(path, s3);
        if (!a) return failed(a.error());
        auto searcher = open_one(a->path, a->settings);
        if (!searcher) return failed(searcher.error());
        // The nullopt stands for no projection, so the schema covers every column, whatever
        // projection a later stream uses.
        auto schema = arrow_builder::arrow_schema((*searcher)->schema(), std::nullopt, search);
        if (!schema) return failed(kind_text(schema.error()));
        arrow_builder::export_schema(*schema, out);
        return {};
    });
}

// Counts the documents of every resolved location that pass the filter.
std::int64_t count(const char* path, const char* filter_json, const TantivyS3Config* s3) {
    // The result leaves through this captured variable, because the guarded lambda reports only
    // success or failure. It stays -1 on every early return.
    std::int64_t total = -1;
    guarded_status([&]() -> std::expected<void, std::string> {
        auto a = located(path, s3);
        if (!a) return failed(a.error());
        auto f = read_text(filter_json);
        if (!f) return failed(f.error());
        auto locations = resolved(a->path);
        if (!locations) return failed(locations.error());
        std::int64_t n = 0;
        for (const auto& loc : *locations) {
            // Each location gets its own searcher and plan, as the filter is planned against the
            // index it runs on. One location that fails to open fails the whole count.
            auto searcher = open_one(loc, a->settings);
            if (!searcher) return failed(searcher.error());
            auto plan = filter::build_plan_from_json(*searcher, *f);
            if (!plan) return failed(kind_text(plan.error()));
            for (const auto& seg : (*searcher)->segments()) {
                auto matches = query::SegmentMatches::open(*plan->query, **searcher, *seg, false);
                if (!matches) return failed(kind_text(matches.error()));
                // One buffer is reused for all batches of a segment. Adding up the batch sizes
                // relies on next() refilling it and not appending to it.
                query::Hits hits;
                for (;;) {
                    auto more = (*matches)->next(hits, stream::kBatchRows);
                    if (!more) return failed(kind_text(more.error()));
                    // A false value marks the end of the segment, and the buffer is not counted
                    // for that call.
                    if (!*more) break;
                    // Without a residual the query is the whole filter, so the batch is counted by
                    // its size and no document is looked at singly.
                    if (!plan->residual) {
                        n += static_cast<std::int64_t>(hits.docs.size());
                        continue;
                    }
                    for (auto doc : hits.docs) {
                        // The residual can fail as well as answer no, and a failure ends the count
                        // instead of treating the document as a miss. If a batch of 5 has 2
                        // documents rejected, n grows by 3.
                        auto keep = plan->residual(*seg, doc);
                        if (!keep) return failed(kind_text(keep.error()));
                        n += *keep ? 1 : 0;
                    }
                }
            }
        }
        // Set only after every location has been counted, so a failure halfway gives -1 and never
        // a partial sum.
        total = n;
        return {};
    });
    return total;
}

// Opens each resolved location in turn and lets the searcher go again. The first failure stops the
// loop, and locations after it are not opened.
std::int32_t warmup(const char* path, const TantivyS3Config* s3) {
    return guarded_status([&]() -> std::expected<void, std::string> {
        auto a = located(path, s3);
        if (!a) return failed(a.error());
        auto locations = resolved(a->path);
        if (!locations) return failed(locations.error());
        // Opening reads every segment's term dictionary and fast columns through the caches.
        for (const auto& loc : *locations)
            if (auto searcher = open_one(loc, a->settings); !searcher) return failed(searcher.error());
        return {};
    });
}

std::int64_t segment_count(const char* path, const TantivyS3Config* s3) {
    // As in count(), -1 stands until the index has been opened. Here the path is opened as one
    // location and no pattern is resolved.
    std::int64_t n = -1;
    guarded_status([&]() -> std::expected<void, std::string> {
        auto a = located(path, s3);
        if (!a) return failed(a.error());
        auto searcher = open_one(a->path, a->settings);
        if (!searcher) return failed(searcher.error());
        n = static_cast<std::int64_t>((*searcher)->segments().size());
        return {};
    });
    return n;
}

// Opens many indexes at once, one task for each path. The opened indexes are not handed back: the
// call reports only whether all of them could be opened.
std::int32_t open_batch(const char* const* paths, std::int32_t count, const TantivyS3Config* s3) {
    return guarded_status([&]() -> std::expected<void, std::string> {
        if (count < 0) return failed("path_count must be >= 0, got " + std::to_string(count));
        // Tested before the null check, so an empty batch succeeds even when the array pointer is
        // null.
        if (count == 0) return {};
        if (!paths) return failed("paths array is null");
        // All paths are read before any task starts, so an unreadable path fails the batch without
        // an index having been opened.
        std::vector<std::string> texts;
        for (std::int32_t i = 0; i < count; ++i) {
            auto t = read_text(paths[i]);
            if (!t) return failed(t.error());
            texts.push_back(std::move(*t));
        }
        auto s = settings_of(s3);
        if (!s) return failed(s.error());
        // One slot for each path, sized in advance. Each task writes only its own slot and the
        // vector never grows meanwhile, so the tasks need no lock.
        std::vector<std::optional<fts::LibResult<multi_index::OpenedIndexPtr>>> results(texts.size());
        {
            TaskGroup group;
            // The index is captured by value because the loop variable changes while tasks run.
            // Everything else is captured by reference and must outlive the group.
            for (std::size_t i = 0; i < texts.size(); ++i)
                group.spawn([&, i] { results[i].emplace(multi_index::open_index(texts[i], s->get())); });
            // No slot may be read before this returns, since the tasks may still be writing.
            group.wait();
            // Tasks are spawned in path order, so fault(i) belongs to texts[i]. A task that
            // faulted may have left its slot empty; filling it with an error keeps the dereference
            // below valid.
            for (std::size_t i = 0; i < texts.size(); ++i)
                if (group.fault(i)) results[i].emplace(fts::invalid_argument("worker thread panicked"));
        }
        // Looks at the results in path order, not in the order the tasks finished, so the message
        // is repeatable: if paths 1 and 3 both fail, path[1] is reported.
        for (std::size_t i = 0; i < texts.size(); ++i)
            if (!*results[i])
                return failed("open failed for path[" + std::to_string(i) + "] = " + texts[i] + ": " +
                              lib_text(results[i]->error()));
        return {};
    });
}

}  // namespace

}  // namespace tantivy_client::exports

using namespace tantivy_client::exports;

extern "C" {

// The plain exports differ from their _s3 partners only in passing a null record, so both share
// the same checks and messages.
int32_t tantivy_open_batch(const char* const* paths, int32_t path_count) {
    return open_batch(paths, path_count, nullptr);
}
int32_t tantivy_open_batch_s3(const char* const* paths, int32_t path_count, const TantivyS3Config* s3) {
    return open_batch(paths, path_count, s3);
}
int32_t tantivy_warmup(const char* path) {
    return warmup(path, nullptr);
}
int32_t tantivy_warmup_s3(const char* path, const TantivyS3Config* s3) {
    return warmup(path, s3);
}
int64_t tantivy_segment_count(const char* path) {
    return segment_count(path, nullptr);
}
int64_t tantivy_segment_count_s3(const char* path, const TantivyS3Config* s3) {
    return segment_count(path, s3);
}
// Returns the number of matching documents summed over all resolved locations, or -1. A count of 0
// is a success.
int64_t tantivy_count(const char* path, const char* filter_json) {
    return count(path, filter_json, nullptr);
}
int64_t tantivy_count_s3(const char* path, const char* filter_json, const TantivyS3Config* s3) {
    return count(path, filter_json, s3);
}
// The false asks for the schema without the search form; tantivy_get_search_schema passes true for
// the same path.
int32_t tantivy_get_schema(const char* path, struct ArrowSchema* out_schema) {
    return get_schema(path, out_schema, nullptr, false);
}
int32_t tantivy_get_schema_s3(const char* path, struct ArrowSchema* out_schema, const TantivyS3Config* s3) {
    return get_schema(path, out_schema, s3, false);
}
int32_t tantivy_get_search_schema(const char* path, struct ArrowSchema* out_schema) {
    return get_schema(path, out_schema, nullptr, true);
}
int32_t tantivy_get_search_schema_s3(const char* path, struct ArrowSchema* out_schema, const TantivyS3Config* s3) {
    return get_schema(path, out_schema, s3, true);
}
// The -1 only fills the limit parameter, which start_whole does not use for scans. A scan's limit
// is given inside filter_json.
int32_t tantivy_scan_start(const char* path, const char* filter_json, const char* projection_json,
                           struct ArrowArrayStream* out_stream) {
    return start_whole(path, filter_json, projection_json, out_stream, nullptr, false, -1);
}
int32_t tantivy_scan_start_s3(const char* path, const char* filter_json, const char* projection_json,
                              struct ArrowArrayStream* out_stream, const TantivyS3Config* s3) {
    return start_whole(path, filter_json, projection_json, out_stream, s3, false, -1);
}
// segment_ord is a position from 0 to the segment count less one, not the hexadecimal id that
// tantivy_list_segments returns.
int32_t tantivy_scan_segment_start(const char* path, uint64_t segment_ord, const char* filter_json,
                                   const char* projection_json, struct ArrowArrayStream* out_stream) {
    return start_segment(path, segment_ord, filter_json, projection_json, out_stream, nullptr, false, -1);
}
int32_t tantivy_scan_segment_start_s3(const char* path, uint64_t segment_ord, const char* filter_json,
                                      const char* projection_json, struct ArrowArrayStream* out_stream,
                                      const TantivyS3Config* s3) {
    return start_segment(path, segment_ord, filter_json, projection_json, out_stream, s3, false, -1);
}
// Here the limit does take effect: a negative one means none, while 0 is passed on as a limit of
// zero.
int32_t tantivy_search_start(const char* path, const char* query, const char* projection_json, int64_t limit,
                             struct ArrowArrayStream* out_stream) {
    return start_whole(path, query, projection_json, out_stream, nullptr, true, limit);
}
int32_t tantivy_search_start_s3(const char* path, const char* query, const char* projection_json, int64_t limit,
                                struct ArrowArrayStream* out_stream, const TantivyS3Config* s3) {
    return start_whole(path, query, projection_json, out_stream, s3, true, limit);
}
// Checks the query before segment_ord, so a caller with both wrong sees the query's error first.
int32_t tantivy_search_segment_start(const char* path, uint64_t segment_ord, const char* query,
                                     const char* projection_json, int64_t limit, struct ArrowArrayStream* out_stream) {
    return start_segment(path, segment_ord, query, projection_json, out_stream, nullptr, true, limit);
}
int32_t tantivy_search_segment_start_s3(const char* path, uint64_t segment_ord, const char* query,
                                        const char* projection_json, int64_t limit, struct ArrowArrayStream* out_stream,
                                        const TantivyS3Config* s3) {
    return start_segment(path, segment_ord, query, projection_json, out_stream, s3, true, limit);
}

}  // extern "C"
