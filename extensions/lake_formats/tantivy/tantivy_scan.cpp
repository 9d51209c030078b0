// Table functions over full-text indexes. Scans read documents in index order, narrowed by the
// filters the index can answer; every filter the engine pushed and left to the scan is checked
// again on the rows, and the others stay in its plan. Searches rank by BM25: with a limit the
// best documents across all segments and indexes, else every match.
#include "extensions/lake_formats/tantivy/tantivy_scan.hpp"

#include <atomic>
#include <cstring>
#include <mutex>

#include "common/utf8.hpp"
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/function/table_function.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "extensions/lake_formats/tantivy/tantivy_catalog.hpp"
#include "extensions/lake_formats/tantivy/tantivy_file_access.hpp"
#include "extensions/lake_formats/tantivy/tantivy_filter_pushdown.hpp"
#include "extensions/lake_formats/tantivy/tantivy_s3_settings.hpp"
#include "tantivy-client/fts/varint.hpp"
#include "tantivy-client/src/exports/ffi_guard.hpp"
#include "tantivy-client/src/multi_index/index_cache.hpp"
#include "tantivy-client/src/query/query_parser.hpp"
#include "tantivy-client/src/reader/doc_values.hpp"
#include "tantivy-client/src/reader/searcher.hpp"

namespace duckdb {

namespace {

namespace fts = tantivy_client::fts;
namespace q = tantivy_client::query;
using tantivy_client::reader::IndexSet;
using tantivy_client::reader::Searcher;

constexpr const char* kScoreColumn = "_score";
// Documents per unit of a scan without a query, a whole number of chunks.
constexpr uint32_t kRunDocs = 32 * STANDARD_VECTOR_SIZE;

LogicalType EngineType(const fts::FieldEntry& f) {
    switch (f.type) {
        case fts::FieldType::U64:
            return LogicalType::UBIGINT;
        case fts::FieldType::I64:
            return LogicalType::BIGINT;
        case fts::FieldType::F64:
            return LogicalType::DOUBLE;
        case fts::FieldType::Bool:
            return LogicalType::BOOLEAN;
        case fts::FieldType::Date:
            return LogicalType::TIMESTAMP_NS;
        case fts::FieldType::Text:
        case fts::FieldType::Json:
            return LogicalType::VARCHAR;
    }
    return LogicalType::VARCHAR;
}

class RefusalNoting;

struct TantivyScanBindData final : public TableFunctionData {
    string location;
    vector<string> names;
    vector<LogicalType> types;
    // Opened as far as the indexes' metadata; segments are read when the scan needs them.
    std::shared_ptr<const IndexSet> indexes;
    // The file access the indexes were opened through, which notes refusals by access rules.
    std::shared_ptr<const RefusalNoting> access;
    int64_t limit = -1;
    bool search = false;
    q::QueryPtr query;      // the search's query
    q::QueryPtr narrowing;  // a scan's filters as far as the index answers them
    bool narrowing_exact = true;
    // A catalog table's columns read these fields; empty when the columns are the fields in order.
    vector<uint32_t> column_fields;
    TableCatalogEntry* table = nullptr;  // the catalog table scanned, if any
};

int64_t LimitArgument(const vector<Value>& inputs, idx_t at) {
    if (inputs.size() <= at || inputs[at].IsNull()) return -1;
    auto v = inputs[at].GetValue<int64_t>();
    if (v < 0) throw InvalidInputException("tantivy: limit must not be negative, got %lld", (long long)v);
    return v;
}

// The connection's file access, remembering whether a path was refused by its access rules, so
// that such a refusal surfaces as a permission error rather than an I/O one.
class RefusalNoting final : public tantivy_client::FileAccess {
   public:
    explicit RefusalNoting(tantivy_client::FileAccessPtr inner) : inner_(std::move(inner)) {}
    tantivy_client::IoResult<void> check(const std::string& path) const override {
        auto r = inner_->check(path);
        if (!r && r.error().kind == tantivy_client::IoErrorKind::PermissionDenied) refused_ = true;
        return r;
    }
    tantivy_client::IoResult<std::unique_ptr<tantivy_client::RandomAccessFile>> open_read(
        const std::string& p) const override {
        return inner_->open_read(p);
    }
    tantivy_client::IoResult<tantivy_client::FileStatus> status(const std::string& p) const override {
        return inner_->status(p);
    }
    tantivy_client::IoResult<std::vector<tantivy_client::DirEntry>> list_dir(const std::string& p) const override {
        return inner_->list_dir(p);
    }
    tantivy_client::IoResult<std::string> canonicalize(const std::string& p) const override {
        return inner_->canonicalize(p);
    }
    bool Refused() const { return refused_; }

   private:
    tantivy_client::FileAccessPtr inner_;
    mutable std::atomic<bool> refused_{false};
};

// The indexes one statement reads, each at the commit the statement opened it at first: two
// reads of one index in a statement (a search beside a scan, a self-join) see the same documents.
class TantivyStatementPins final : public ClientContextState {
   public:
    tantivy_client::multi_index::ReadPins pins;
    void QueryEnd(ClientContext&) override { pins.clear(); }
};

tantivy_client::multi_index::ReadPins& StatementPins(ClientContext& context) {
    return context.registered_state->GetOrCreate<TantivyStatementPins>("tantivy_statement_pins")->pins;
}

// Opens the indexes into the bind data, failing with `what`.
void OpenIndexes(ClientContext& context, TantivyScanBindData& data, const char* what) {
    auto settings = BuildTantivyS3Settings(context, data.location);
    auto config = tantivy_client::exports::s3_config_from_record(settings.GetRecord());
    if (!config) throw IOException("%s failed: %s", what, config.error());
    auto access = std::make_shared<RefusalNoting>(TantivyFileAccess(context));
    tantivy_client::ScopedFileAccess scope(access);
    auto s = IndexSet::open(TantivyLocalIndexPath(context, data.location), *config ? &**config : nullptr,
                            &StatementPins(context));
    if (!s) {
        if (access->Refused()) throw PermissionException("%s failed: %s", what, s.error().to_string());
        throw IOException("%s failed: %s", what, s.error().to_string());
    }
    data.indexes = *s;
    data.access = std::move(access);
}

[[noreturn]] void ThrowScanFailure(const TantivyScanBindData& data, const tantivy_client::fts::LibError& e) {
    if (data.access && data.access->Refused())
        throw PermissionException("tantivy scan start failed: %s", e.to_string());
    throw IOException("tantivy scan start failed: %s", e.to_string());
}

// Every index with its segments open, as queries and limited scans need them.
std::shared_ptr<const Searcher> FullSearcher(const TantivyScanBindData& data) {
    tantivy_client::ScopedFileAccess scope(data.access);
    auto s = data.indexes->searcher();
    if (!s) ThrowScanFailure(data, s.error());
    return *s;
}

void BindColumns(TantivyScanBindData& data, vector<LogicalType>& types, vector<string>& names) {
    for (const auto& f : data.indexes->schema().fields) {
        data.names.push_back(f.name);
        data.types.push_back(EngineType(f));
    }
    if (data.search) {
        data.names.push_back(kScoreColumn);
        data.types.push_back(LogicalType::FLOAT);
    }
    if (data.names.empty()) throw InvalidInputException("tantivy index at '%s' has no columns", data.location);
    types = data.types;
    names = data.names;
}

unique_ptr<FunctionData> ReadBind(ClientContext& context, TableFunctionBindInput& input, vector<LogicalType>& types,
                                  vector<string>& names) {
    auto data = make_uniq<TantivyScanBindData>();
    data->location = input.inputs[0].IsNull() ? string() : input.inputs[0].ToString();
    data->limit = LimitArgument(input.inputs, 1);
    OpenIndexes(context, *data, "tantivy_get_schema");
    BindColumns(*data, types, names);
    return data;
}

unique_ptr<FunctionData> SearchBind(ClientContext& context, TableFunctionBindInput& input, vector<LogicalType>& types,
                                    vector<string>& names) {
    auto data = make_uniq<TantivyScanBindData>();
    data->location = input.inputs[0].IsNull() ? string() : input.inputs[0].ToString();
    data->location = ResolveTantivyIndexName(context, data->location);
    data->search = true;
    data->limit = LimitArgument(input.inputs, 2);
    OpenIndexes(context, *data, "tantivy_get_search_schema");
    string text = input.inputs[1].IsNull() ? string() : input.inputs[1].ToString();
    auto parsed = q::parse_query(text, data->indexes->schema());
    if (!parsed) throw InvalidInputException("tantivy scan start failed: search start: %s", parsed.error().to_string());
    data->query = *parsed;
    BindColumns(*data, types, names);
    return data;
}

void ReadPushdownComplexFilter(ClientContext&, LogicalGet& get, FunctionData* bind_p,
                               vector<unique_ptr<Expression>>& filters) {
    auto& data = bind_p->Cast<TantivyScanBindData>();
    // Filters name columns by position, which only matches the fields when nothing is remapped.
    if (!data.column_fields.empty()) return;
    // The optimizer comes back with the filters it kept in its plan; those it already pushed as
    // table filters are not offered again, so what was narrowed so far stays.
    auto n = TranslateTantivyFilters(get, data.indexes->schema(), filters);
    data.narrowing_exact &= n.exact;
    if (!n.query) return;
    if (!data.narrowing) {
        data.narrowing = n.query;
        return;
    }
    q::BooleanQuery both;
    both.clauses.emplace_back(q::Occur::Must, data.narrowing);
    both.clauses.emplace_back(q::Occur::Must, n.query);
    data.narrowing = q::make(std::move(both));
}

virtual_column_map_t VirtualColumns(ClientContext&, optional_ptr<FunctionData>) {
    virtual_column_map_t result;
    result.insert(make_pair(COLUMN_IDENTIFIER_EMPTY, TableColumn("", LogicalType::BOOLEAN)));
    return result;
}

struct TantivyScanGlobalState final : public GlobalTableFunctionState {
    // Every index opened, for queries and limited scans; a plain scan leaves it empty and opens
    // each index as it reaches one of its segments.
    std::shared_ptr<const Searcher> searcher;
    vector<column_t> column_ids;
    vector<uint32_t> fields;  // per column id a field, or UINT32_MAX for the score or empty column
    // What the threads take in turn: whole segments for a query, else runs of documents, so that
    // an index of few segments is still read by many threads.
    struct Unit {
        uint32_t segment;
        uint32_t begin, end;
    };
    vector<Unit> units;
    std::atomic<idx_t> next_unit{0};
    idx_t threads = 1;
    // A limited search: the ranked documents, emitted in order by one thread.
    bool ranked = false;
    vector<q::ScoredDoc> best;
    idx_t next_best = 0;
    std::mutex lock;
    int64_t remaining = -1;                // a limited scan's rows still to give
    optional_ptr<TableFilterSet> filters;  // the engine's filters, checked again on every chunk
    // The query's memory bound and statistics, shared by the threads matching its segments.
    std::shared_ptr<q::QueryContext> context = std::make_shared<q::QueryContext>();

    idx_t MaxThreads() const override { return threads; }
};

// Small dictionaries of fast text columns as engine vectors: rows then reach the engine as
// dictionary vectors naming an entry each, which its hash tables group once per entry rather
// than hashing every row. The id names the segment and field, so an entry is the same text in
// every chunk of one scan.
class FastDictionaries {
   public:
    static constexpr size_t kMaxEntries = 4096;
    // The dictionary with a NULL entry last, or null when the column's is too large.
    Vector* Get(const fts::SegmentReader& seg, uint32_t field, const std::vector<std::string>& texts, string& id) {
        if (texts.size() > kMaxEntries) return nullptr;
        for (auto& e : entries_)
            if (e.seg == &seg && e.field == field) {
                id = e.id;
                return e.vec.get();
            }
        if (entries_.size() >= 8) entries_.erase(entries_.begin());
        Entry e{&seg, field, make_uniq<Vector>(LogicalType::VARCHAR, texts.size() + 1),
                "tantivy:" + std::to_string(reinterpret_cast<uintptr_t>(&seg)) + ":" + std::to_string(field)};
        auto* out = FlatVector::GetData<string_t>(*e.vec);
        for (idx_t i = 0; i < texts.size(); ++i) {
            if (qm::utf8::is_valid(texts[i]))
                out[i] = StringVector::AddString(*e.vec, texts[i]);
            else
                FlatVector::SetNull(*e.vec, i, true);  // a word that is not UTF-8 reads as no value
        }
        FlatVector::SetNull(*e.vec, texts.size(), true);
        entries_.push_back(std::move(e));
        id = entries_.back().id;
        return entries_.back().vec.get();
    }

   private:
    struct Entry {
        const fts::SegmentReader* seg;
        uint32_t field;
        unique_ptr<Vector> vec;
        string id;
    };
    vector<Entry> entries_;
};

struct TantivyScanLocalState final : public LocalTableFunctionState {
    TantivyScanLocalState(ClientContext& context, optional_ptr<TableFilterSet> filters, const fts::Schema& schema,
                          vector<uint32_t> fields)
        : values(schema, std::move(fields)), residual(context, filters) {}
    tantivy_client::reader::DocValueReader values;
    TantivyResidualFilter residual;
    std::shared_ptr<const fts::SegmentReader> segment;
    std::unique_ptr<q::SegmentMatches> matches;  // of the query in `segment`, a chunk at a time
    q::Hits hits;
    idx_t pos = 0;
    bool have = false;
    std::vector<fts::JsonValue> row;
    FastDictionaries dictionaries;
};

unique_ptr<GlobalTableFunctionState> InitGlobal(ClientContext&, TableFunctionInitInput& input) {
    auto& data = input.bind_data->Cast<TantivyScanBindData>();
    auto g = make_uniq<TantivyScanGlobalState>();
    g->column_ids = input.column_ids;
    // Pushed filters are checked on the scan's own columns, so none may be pruned from its output.
    if (!input.projection_ids.empty() && input.projection_ids.size() != input.column_ids.size())
        throw InternalException("tantivy scan: pruned filter columns");
    g->filters = input.filters;
    auto nfields = data.indexes->schema().fields.size();
    for (auto id : input.column_ids) {
        if (!data.column_fields.empty())
            g->fields.push_back(id < data.column_fields.size() ? data.column_fields[id] : UINT32_MAX);
        else
            g->fields.push_back(id < nfields ? static_cast<uint32_t>(id) : UINT32_MAX);
    }
    const bool plain = !data.search && data.limit < 0 && !data.narrowing;
    if (!plain) g->searcher = FullSearcher(data);
    if (data.search && data.limit >= 0) {
        auto best = q::top_k(*data.query, *g->searcher, static_cast<uint64_t>(data.limit));
        if (!best) throw IOException("tantivy scan start failed: search start: %s", best.error().to_string());
        g->best = std::move(*best);
        g->ranked = true;
        return g;
    }
    if (!data.search && data.limit >= 0) {
        for (uint32_t seg = 0; seg < g->searcher->segments().size(); ++seg)
            g->units.push_back({seg, 0, g->searcher->segments()[seg]->num_docs()});
        if (!data.narrowing_exact)
            throw InvalidInputException(
                "tantivy: read_tantivy's limit cannot be combined with filters the index cannot answer exactly; use "
                "LIMIT instead");
        g->remaining = data.limit;
        return g;
    }
    const auto& slots = data.indexes->slots();
    const bool whole = data.search || data.narrowing;
    const size_t count = plain ? slots.size() : g->searcher->segments().size();
    for (uint32_t seg = 0; seg < count; ++seg) {
        const uint32_t n = plain ? slots[seg].max_doc : g->searcher->segments()[seg]->num_docs();
        if (whole) {
            g->units.push_back({seg, 0, n});
            continue;
        }
        for (uint32_t at = 0; at < n; at += std::min(n - at, kRunDocs))
            g->units.push_back({seg, at, std::min(n, at + kRunDocs)});
    }
    g->threads = std::max<idx_t>(1, g->units.size());
    return g;
}

// Fields whose whole column is filled straight from the fast column, without a value per row.
bool FastColumn(const fts::FieldEntry& f) {
    return f.type != fts::FieldType::Json && tantivy_client::reader::read_from_fast(f);
}

void FillFast(Vector& v, const fts::SegmentReader& seg, uint32_t field, const fts::FieldEntry& f, const uint32_t* docs,
              idx_t n, FastDictionaries& dictionaries) {
    D_ASSERT(n <= STANDARD_VECTOR_SIZE);
    uint64_t raw[STANDARD_VECTOR_SIZE];
    uint8_t present[STANDARD_VECTOR_SIZE];
    auto& validity = FlatVector::Validity(v);
    if (!seg.fast_first_values(field, docs, n, raw, present)) return validity.SetAllInvalid(n);
    const bool all = std::memchr(present, 0, n) == nullptr;
    auto fill = [&](auto* out, auto convert) {
        for (idx_t r = 0; r < n; ++r) out[r] = convert(raw[r]);
        for (idx_t r = 0; !all && r < n; ++r)
            if (!present[r]) validity.SetInvalid(r);
    };
    switch (f.type) {
        case fts::FieldType::U64:
            return fill(FlatVector::GetData<uint64_t>(v), [](uint64_t x) { return x; });
        case fts::FieldType::I64:
            return fill(FlatVector::GetData<int64_t>(v), [](uint64_t x) { return fts::sortable_to_i64(x); });
        case fts::FieldType::Date:
            return fill(FlatVector::GetData<timestamp_ns_t>(v),
                        [](uint64_t x) { return timestamp_ns_t(fts::sortable_to_i64(x)); });
        case fts::FieldType::F64:
            return fill(FlatVector::GetData<double>(v), [](uint64_t x) { return fts::sortable_to_f64(x); });
        case fts::FieldType::Bool:
            return fill(FlatVector::GetData<bool>(v), [](uint64_t x) { return x != 0; });
        case fts::FieldType::Text: {
            const auto& dict = *seg.fast_dictionary(field);
            string id;
            if (auto* entries = dictionaries.Get(seg, field, dict, id)) {
                SelectionVector sel(n);  // owned: the chunk keeps it after the next one is filled
                for (idx_t r = 0; r < n; ++r)
                    sel.set_index(r, present[r] && raw[r] < dict.size() ? raw[r] : dict.size());
                v.Dictionary(*entries, dict.size() + 1, sel, n);
                DictionaryVector::SetDictionaryId(v, std::move(id));
                return;
            }
            auto* out = FlatVector::GetData<string_t>(v);
            for (idx_t r = 0; r < n; ++r) {
                if (!present[r] || raw[r] >= dict.size() || !qm::utf8::is_valid(dict[raw[r]])) {
                    validity.SetInvalid(r);
                    continue;
                }
                const auto& t = dict[raw[r]];
                out[r] = StringVector::AddString(v, t.data(), t.size());
            }
            return;
        }
        case fts::FieldType::Json:
            break;
    }
}

unique_ptr<LocalTableFunctionState> InitLocal(ExecutionContext& context, TableFunctionInitInput& input,
                                              GlobalTableFunctionState* g_p) {
    auto& g = g_p->Cast<TantivyScanGlobalState>();
    const auto& schema = input.bind_data->Cast<TantivyScanBindData>().indexes->schema();
    vector<uint32_t> fields;  // those the fast columns cannot give
    for (auto f : g.fields)
        if (f != UINT32_MAX && !FastColumn(schema.fields[f])) fields.push_back(f);
    return make_uniq<TantivyScanLocalState>(context.client, g.filters, schema, std::move(fields));
}

void PutValue(Vector& v, idx_t row, const fts::FieldEntry& f, fts::JsonValue& value) {
    if (std::holds_alternative<std::monostate>(value.v)) {
        FlatVector::SetNull(v, row, true);
        return;
    }
    switch (f.type) {
        case fts::FieldType::U64:
            if (auto* x = std::get_if<uint64_t>(&value.v)) return void(FlatVector::GetData<uint64_t>(v)[row] = *x);
            break;
        case fts::FieldType::I64:
            if (auto* x = std::get_if<int64_t>(&value.v)) return void(FlatVector::GetData<int64_t>(v)[row] = *x);
            break;
        case fts::FieldType::Date:
            if (auto* x = std::get_if<int64_t>(&value.v))
                return void(FlatVector::GetData<timestamp_ns_t>(v)[row] = timestamp_ns_t(*x));
            break;
        case fts::FieldType::F64:
            if (auto* x = std::get_if<double>(&value.v)) return void(FlatVector::GetData<double>(v)[row] = *x);
            break;
        case fts::FieldType::Bool:
            if (auto* x = std::get_if<bool>(&value.v)) return void(FlatVector::GetData<bool>(v)[row] = *x);
            break;
        case fts::FieldType::Text:
            if (auto* x = std::get_if<std::string>(&value.v))
                return void(FlatVector::GetData<string_t>(v)[row] = StringVector::AddString(v, *x));
            break;
        case fts::FieldType::Json:
            if (auto* o = std::get_if<fts::JsonObject>(&value.v)) {
                // An empty object reads as NULL, as an absent one does.
                if (o->empty()) return void(FlatVector::SetNull(v, row, true));
                return void(FlatVector::GetData<string_t>(v)[row] =
                                StringVector::AddString(v, tantivy_client::reader::json_text(value)));
            }
            break;
    }
    throw IOException("tantivy scan start failed: field '%s' holds a value of another type", f.name);
}

// Fills `out` with documents of one segment, from `docs[0..n)` (scores parallel when given).
void EmitRows(const TantivyScanBindData& data, TantivyScanGlobalState& g, TantivyScanLocalState& l,
              const fts::SegmentReader& seg, const uint32_t* docs, const float* scores, idx_t n, DataChunk& out) {
    const auto& schema = data.indexes->schema();
    // Whole columns first: fast fields, the score and the empty column.
    bool slow = false;
    for (idx_t c = 0; c < g.column_ids.size(); ++c) {
        auto& vec = out.data[c];
        auto field = g.fields[c];
        if (field != UINT32_MAX) {
            if (FastColumn(schema.fields[field]))
                FillFast(vec, seg, field, schema.fields[field], docs, n, l.dictionaries);
            else
                slow = true;
        } else if (data.search && g.column_ids[c] == data.names.size() - 1) {
            auto* out_scores = FlatVector::GetData<float>(vec);
            for (idx_t r = 0; r < n; ++r) out_scores[r] = scores ? scores[r] : 0.0f;
        } else {
            FlatVector::Validity(vec).SetAllInvalid(n);
        }
    }
    for (idx_t r = 0; slow && r < n; ++r) {
        if (auto ok = l.values.read(seg, docs[r], l.row); !ok)
            throw IOException("tantivy scan start failed: %s", ok.error().to_string());
        idx_t k = 0;
        for (idx_t c = 0; c < g.column_ids.size(); ++c) {
            auto field = g.fields[c];
            if (field != UINT32_MAX && !FastColumn(schema.fields[field]))
                PutValue(out.data[c], r, schema.fields[field], l.row[k++]);
        }
    }
    out.SetCardinality(n);
}

// Fills `out` with the next documents; an empty chunk ends the scan.
void ScanDocuments(TableFunctionInput& input, DataChunk& out) {
    auto& data = input.bind_data->Cast<TantivyScanBindData>();
    auto& g = input.global_state->Cast<TantivyScanGlobalState>();
    auto& l = input.local_state->Cast<TantivyScanLocalState>();
    if (g.ranked) {
        const auto& segments = g.searcher->segments();
        std::lock_guard lk(g.lock);
        // One segment per chunk, in rank order.
        if (g.next_best >= g.best.size()) return;
        auto seg = g.best[g.next_best].segment;
        vector<uint32_t> docs;
        vector<float> scores;
        while (g.next_best < g.best.size() && g.best[g.next_best].segment == seg &&
               docs.size() < STANDARD_VECTOR_SIZE) {
            docs.push_back(g.best[g.next_best].doc);
            scores.push_back(g.best[g.next_best].score);
            ++g.next_best;
        }
        EmitRows(data, g, l, *segments[seg], docs.data(), scores.data(), docs.size(), out);
        return;
    }
    while (true) {
        if (l.have && l.pos >= l.hits.docs.size() && l.matches) {
            auto more = l.matches->next(l.hits, STANDARD_VECTOR_SIZE);
            if (!more) throw IOException("tantivy scan start failed: %s", more.error().to_string());
            l.pos = 0;
            if (*more) continue;
            l.matches.reset();
        }
        if (!l.have || l.pos >= l.hits.docs.size()) {
            auto ord = g.next_unit.fetch_add(1);
            if (ord >= g.units.size()) return;
            const auto unit = g.units[ord];
            const q::Query* query = data.search ? data.query.get() : data.narrowing.get();
            std::shared_ptr<const fts::SegmentReader> segment;
            if (g.searcher) {
                segment = g.searcher->segments()[unit.segment];
            } else {
                tantivy_client::ScopedFileAccess scope(data.access);
                auto s = data.indexes->segment(unit.segment);
                if (!s) ThrowScanFailure(data, s.error());
                segment = *s;
            }
            q::Hits hits;
            std::unique_ptr<q::SegmentMatches> matches;
            if (query) {
                auto m = q::SegmentMatches::open(*query, *g.searcher, *segment, data.search, g.context);
                if (!m) throw IOException("tantivy scan start failed: %s", m.error().to_string());
                matches = std::move(*m);
            } else {
                hits.docs.resize(unit.end - unit.begin);
                for (uint32_t d = 0; d < hits.docs.size(); ++d) hits.docs[d] = unit.begin + d;
            }
            l.matches = std::move(matches);
            l.hits = std::move(hits);
            l.segment = std::move(segment);
            l.pos = 0;
            l.have = true;
            continue;
        }
        idx_t n = std::min<idx_t>(STANDARD_VECTOR_SIZE, l.hits.docs.size() - l.pos);
        if (g.remaining >= 0) {
            n = std::min<idx_t>(n, static_cast<idx_t>(g.remaining));
            if (n == 0) return;
            g.remaining -= static_cast<int64_t>(n);
        }
        EmitRows(data, g, l, *l.segment, l.hits.docs.data() + l.pos,
                 l.hits.scores.empty() ? nullptr : l.hits.scores.data() + l.pos, n, out);
        l.pos += n;
        return;
    }
}

void Scan(ClientContext&, TableFunctionInput& input, DataChunk& out) {
    auto& l = input.local_state->Cast<TantivyScanLocalState>();
    while (true) {
        ScanDocuments(input, out);
        if (out.size() == 0 || l.residual.Empty()) return;
        l.residual.Apply(out);
        if (out.size() > 0) return;
        out.Reset();  // every row filtered out: an empty chunk would end the scan
    }
}

unique_ptr<NodeStatistics> Cardinality(ClientContext&, const FunctionData* bind_p) {
    auto& data = bind_p->Cast<TantivyScanBindData>();
    return make_uniq<NodeStatistics>(data.indexes->num_docs(), data.indexes->num_docs());
}

TableFunction MakeFunction(const string& name, vector<LogicalType> args, table_function_bind_t bind) {
    TableFunction f(name, std::move(args), Scan, bind, InitGlobal, InitLocal);
    f.projection_pushdown = true;
    f.filter_pushdown = true;
    f.filter_prune = false;
    f.cardinality = Cardinality;
    f.get_virtual_columns = VirtualColumns;
    return f;
}

}  // namespace

void TantivyIndexColumns(ClientContext& context, const string& location, vector<string>& names,
                         vector<LogicalType>& types) {
    TantivyScanBindData data;
    data.location = location;
    OpenIndexes(context, data, "tantivy_get_schema");
    for (const auto& f : data.indexes->schema().fields) {
        names.push_back(f.name);
        types.push_back(EngineType(f));
    }
}

TableFunction TantivyTableScan(ClientContext& context, TableCatalogEntry& table, const string& location,
                               unique_ptr<FunctionData>& bind_data) {
    vector<string> names;
    vector<LogicalType> types;
    for (auto& col : table.GetColumns().Physical()) {
        names.push_back(col.Name());
        types.push_back(col.Type());
    }
    auto data = make_uniq<TantivyScanBindData>();
    data->table = &table;
    data->location = location;
    OpenIndexes(context, *data, "tantivy_get_schema");
    const auto& fields = data->indexes->schema().fields;
    bool in_order = names.size() == fields.size();
    for (idx_t c = 0; c < names.size(); ++c) {
        idx_t f = 0;
        while (f < fields.size() && fields[f].name != names[c]) ++f;
        if (f == fields.size() || EngineType(fields[f]) != types[c])
            throw IOException("full-text index at '%s' changed since it was attached: field '%s'", location, names[c]);
        in_order &= f == c;
        data->column_fields.push_back(static_cast<uint32_t>(f));
    }
    if (in_order) data->column_fields.clear();
    data->names = names;
    data->types = types;
    bind_data = std::move(data);
    auto f = MakeFunction("tantivy_table_scan", {}, nullptr);
    f.pushdown_complex_filter = ReadPushdownComplexFilter;
    // A table offers rowid; the index has no row ids, so the scan fills it with NULL.
    f.get_virtual_columns = [](ClientContext& context, optional_ptr<FunctionData> bind) {
        auto result = VirtualColumns(context, bind);
        result.insert(make_pair(COLUMN_IDENTIFIER_ROW_ID, TableColumn("rowid", LogicalType::ROW_TYPE)));
        return result;
    };
    // Naming the table lets the binder offer its virtual columns.
    f.get_bind_info = [](optional_ptr<FunctionData> bind) {
        return BindInfo(*bind->Cast<TantivyScanBindData>().table);
    };
    return f;
}

void RegisterTantivyScanFunctions(ExtensionLoader& loader) {
    TableFunctionSet read("read_tantivy");
    for (auto args :
         {vector<LogicalType>{LogicalType::VARCHAR}, vector<LogicalType>{LogicalType::VARCHAR, LogicalType::BIGINT}}) {
        auto f = MakeFunction("read_tantivy", args, ReadBind);
        f.pushdown_complex_filter = ReadPushdownComplexFilter;
        read.AddFunction(f);
    }
    loader.RegisterFunction(read);
    TableFunctionSet search("tantivy_search");
    for (auto args : {vector<LogicalType>{LogicalType::VARCHAR, LogicalType::VARCHAR},
                      vector<LogicalType>{LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::BIGINT}})
        search.AddFunction(MakeFunction("tantivy_search", args, SearchBind));
    loader.RegisterFunction(search);
}

}  // namespace duckdb
