/*
 * Builds one segment in memory from Arrow record batches and then writes its files. write_batch
 * checks a batch, enters its terms into hash shards kept per field, gathers norms and fast values
 * and encodes the stored records; finish sorts the terms, encodes the postings and writes
 * everything out. Row r of a batch becomes document num_docs_ + r, and num_docs_ moves on only at
 * the end of the batch. Large batches without JSON run as parallel tasks that rely on touching
 * separate state. The order is create, then write_batch as often as needed, then finish once,
 * since finish gives up the store, the norms and the shards.
 */
#include "tantivy-client/fts/segment_writer.hpp"

#include <algorithm>
#include <atomic>
#include <bit>

#include "tantivy-client/fts/bitpack.hpp"
#include "tantivy-client/fts/fieldnorm.hpp"
#include "tantivy-client/fts/segment_format.hpp"
#include "tantivy-client/src/work_pool.hpp"

namespace tantivy_client::fts {

namespace {

bool is_timestamp(ArrowType t) {
    return t == ArrowType::TimestampSecond || t == ArrowType::TimestampMillisecond ||
           t == ArrowType::TimestampMicrosecond || t == ArrowType::TimestampNanosecond;
}
bool is_unsigned(ArrowType t) {
    return t == ArrowType::UInt8 || t == ArrowType::UInt16 || t == ArrowType::UInt32 || t == ArrowType::UInt64;
}
bool is_signed(ArrowType t) {
    return t == ArrowType::Int8 || t == ArrowType::Int16 || t == ArrowType::Int32 || t == ArrowType::Int64;
}
bool is_float(ArrowType t) {
    return t == ArrowType::Float32 || t == ArrowType::Float64;
}

// Times before the epoch move forward: with a unit of 1,000,000,000, -1,500,000,000 becomes
// -1,000,000,000, not -2,000,000,000.
std::int64_t truncate_to(std::int64_t v, std::int64_t unit) {
    return v / unit * unit;  // toward zero
}

// The length of one step of the precision in nanoseconds, for use as the unit of truncate_to.
std::int64_t precision_unit(DatePrecision p) {
    switch (p) {
        case DatePrecision::Seconds:
            return 1'000'000'000;
        case DatePrecision::Milliseconds:
            return 1'000'000;
        case DatePrecision::Microseconds:
            return 1'000;
        case DatePrecision::Nanoseconds:
            return 1;
    }
    return 1;
}

// Waits for the group's tasks and raises the first fault among them.
void run_all(tantivy_client::TaskGroup& tasks) {
    // All tasks must have ended before anything is thrown, because they refer to locals of the
    // caller that unwinding would destroy. The fault raised is the first by index in the group,
    // not by time.
    tasks.wait();
    for (std::size_t i = 0; i < tasks.size(); ++i)
        if (auto fault = tasks.fault(i)) std::rethrow_exception(fault);
}

// Without a validity bitmap no row is null, so one row is enough. check_types uses this to let a
// column of nulls pass under a type its field could not read.
bool any_valid(const ColumnView& c, std::int64_t n) {
    if (!c.validity) return n > 0;
    for (std::int64_t r = 0; r < n; ++r)
        if (!c.is_null(r)) return true;
    return false;
}

}  // namespace

// Brings the four timestamp units to nanoseconds. The exception for other types also serves
// check_types, which calls this reader to obtain the message.
std::int64_t date_nanos_value(const ColumnView& c, std::int64_t row) {
    // Outside about 1677-2262 the product wraps; such dates have no defined value.
    auto mul = [](std::int64_t v, std::int64_t f) {
        // Multiplied as unsigned, because overflow of a signed product is undefined behaviour
        // while the unsigned one wraps.
        return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) * static_cast<std::uint64_t>(f));
    };
    switch (c.type) {
        case ArrowType::TimestampNanosecond:
            return c.value<std::int64_t>(row);
        case ArrowType::TimestampMicrosecond:
            return mul(c.value<std::int64_t>(row), 1'000);
        case ArrowType::TimestampMillisecond:
            return mul(c.value<std::int64_t>(row), 1'000'000);
        case ArrowType::TimestampSecond:
            return mul(c.value<std::int64_t>(row), 1'000'000'000);
        default:
            throw ColumnTypeError("DateNanos field requires Timestamp(Nano/Micro/Milli/Second)Array, got " +
                                  c.type_name);
    }
}

// Widens the smaller unsigned types. Signed columns are refused rather than converted, so a
// negative number cannot turn into a huge one.
std::uint64_t u64_value(const ColumnView& c, std::int64_t row) {
    switch (c.type) {
        case ArrowType::UInt64:
            return c.value<std::uint64_t>(row);
        case ArrowType::UInt32:
            return c.value<std::uint32_t>(row);
        case ArrowType::UInt16:
            return c.value<std::uint16_t>(row);
        case ArrowType::UInt8:
            return c.value<std::uint8_t>(row);
        default:
            throw ColumnTypeError("U64 field requires UInt8/16/32/64Array, got " + c.type_name);
    }
}

// Narrow values keep their sign when widened; unsigned columns are refused, even those whose
// values would fit.
std::int64_t i64_value(const ColumnView& c, std::int64_t row) {
    switch (c.type) {
        case ArrowType::Int64:
            return c.value<std::int64_t>(row);
        case ArrowType::Int32:
            return c.value<std::int32_t>(row);
        case ArrowType::Int16:
            return c.value<std::int16_t>(row);
        case ArrowType::Int8:
            return c.value<std::int8_t>(row);
        default:
            throw ColumnTypeError("I64 field requires Int8/16/32/64Array, got " + c.type_name);
    }
}

// A Float32 converts to double exactly, so nothing is rounded here.
double f64_value(const ColumnView& c, std::int64_t row) {
    switch (c.type) {
        case ArrowType::Float64:
            return c.value<double>(row);
        case ArrowType::Float32:
            return static_cast<double>(c.value<float>(row));
        default:
            throw ColumnTypeError("F64 field requires Float32/64Array, got " + c.type_name);
    }
}

// Fails on a budget that is too small or a tokenizer that is not registered. The vectors filled
// here, such as tokenizers_, records_, shards_ and fast_, are all indexed by field number.
// Tokenizers are held as bare pointers, so they have to outlive the writer.
LibResult<std::unique_ptr<ColumnarSegmentWriter>> ColumnarSegmentWriter::create(
    std::uint64_t memory_budget, std::shared_ptr<const Schema> schema, const TokenizerRegistry& tokenizers,
    const TokenizerRegistry& fast_tokenizers, std::uint32_t store_block_size) {
    std::uint32_t capacity = 0;
    // Picks the largest power of two from 1,024 to 524,288 whose eightfold stays below a third of
    // the budget. A budget of 15,000,000 leaves 5,000,000, and 8 * 524,288 = 4,194,304 fits;
    // budgets under 24,579 fit nothing and are refused.
    for (int k = 19; k >= 10; --k)
        if ((8ULL << k) < memory_budget / 3) {
            capacity = 1u << k;
            break;
        }
    if (capacity == 0)
        return invalid_argument("per thread memory budget (=" + std::to_string(memory_budget) +
                                ") is too small. Raise the memory budget or lower the number of threads.");
    std::unique_ptr<ColumnarSegmentWriter> w(new ColumnarSegmentWriter());
    w->schema_ = std::move(schema);
    const auto& fields = w->schema_->fields;
    for (const auto& f : fields) {
        // Fields that are not tokenized take "default" as well, to keep the vector in step with
        // the field numbers. A schema with such a field therefore needs that name in the registry.
        std::string name = (f.text_indexing && (f.type == FieldType::Text || f.type == FieldType::Json))
                               ? f.text_indexing->tokenizer
                               : "default";
        const Tokenizer* t = tokenizers.get(name);
        if (!t)
            return std::unexpected(LibError{LibError::Kind::Schema, "Error getting tokenizer for field: " + f.name});
        w->tokenizers_.push_back(t);
    }
    for (const auto& f : fields) w->records_.push_back(f.record());
    w->table_capacity_ = capacity;
    w->shards_.resize(fields.size());
    {
        // The budget's capacity shared by the indexed fields' shards; each table grows from there.
        std::uint32_t indexed = 0;
        for (const auto& f : fields) indexed += f.is_indexed() ? 1 : 0;
        // With a capacity of 524,288 and four indexed fields, each field has 131,072 to divide
        // among its shards. The share is rounded down to a power of two and never drops below
        // 1,024, so many fields together can exceed the capacity.
        auto each = std::max<std::uint32_t>(1024, std::bit_floor(capacity / std::max(indexed, 1u) / kShards));
        // Fields that are not indexed keep an empty list of shards, which the loops of mem_usage
        // and finish pass over.
        for (std::size_t f = 0; f < fields.size(); ++f)
            if (fields[f].is_indexed())
                for (unsigned k = 0; k < kShards; ++k) w->shards_[f].emplace_back(each);
    }
    w->norms_.resize(fields.size());
    w->total_tokens_.assign(fields.size(), 0);
    w->fast_.resize(fields.size());
    for (const auto& f : fields) {
        // Null means that a text goes into the fast column whole; otherwise fast_columns adds one
        // value per token.
        const Tokenizer* ft = nullptr;
        if (f.fast && f.fast_tokenizer && (f.type == FieldType::Text || f.type == FieldType::Json)) {
            ft = fast_tokenizers.get(*f.fast_tokenizer);
            if (!ft) return invalid_argument("Tokenizer \"" + *f.fast_tokenizer + "\" not found");
        }
        w->fast_tokenizers_.push_back(ft);
        auto& col = w->fast_[w->fast_tokenizers_.size() - 1];
        col.kind = f.type == FieldType::Text   ? FastColumn::Kind::Text
                   : f.type == FieldType::Json ? FastColumn::Kind::JsonPresence
                                               : FastColumn::Kind::Number;
    }
    w->store_ = std::make_unique<DocStoreWriter>(store_block_size);
    w->scratch_.term.assign(kTermFieldBytes, '\0');
    return w;
}

// Ids are handed out densely from 0, so an id equal to the number of postings entries marks a new
// term. Its entry and chain are made at once, which keeps table and postings in step.
std::uint32_t ColumnarSegmentWriter::term_id(TermShard& shard, std::string_view key, std::uint32_t hash) {
    const auto id = shard.table.intern(key, hash);
    if (id == shard.postings.size()) shard.pool.start(shard.postings.emplace_back().chain);
    return id;
}

// The chain of a term is a flat list of numbers. Positions 2 and 5 in document 7 give 7, 2, 2, 5:
// the document, its count, then the positions. Without positions it is 7, 2, and with Basic just
// 7. encode_run reads this layout back, so the two must change together.
void ColumnarSegmentWriter::add_posting(TermShard& shard, IndexRecord record, std::uint32_t id, std::uint32_t doc,
                                        std::uint32_t position) {
    auto& pool = shard.pool;
    auto& p = shard.postings[id];
    // Only the latest document is remembered, so occurrences share one record when they arrive
    // directly after each other.
    if (p.last_doc != doc) {
        p.last_doc = doc;
        pool.push(p.chain, doc);
        // The count starts at 0 and its place is remembered, because it is raised in place while
        // positions are appended behind it.
        if (record != IndexRecord::Basic) p.freq_at = pool.push(p.chain, 0);
    }
    if (record != IndexRecord::Basic) ++pool.at(p.freq_at);
    if (record == IndexRecord::WithFreqsAndPositions) pool.push(p.chain, position);
}

// The field prefix is cut off before hashing, since the shards already belong to one field; finish
// puts it back. The hash picks the shard, so a term lives in exactly one of them.
void ColumnarSegmentWriter::subscribe(Scratch& s, std::uint32_t field, std::uint32_t doc, std::uint32_t position) {
    auto key = std::string_view(s.term).substr(kTermFieldBytes);
    auto hash = TermTable::hash(key);
    auto& shard = shards_[field][shard_of(hash)];
    add_posting(shard, records_[field], term_id(shard, key, hash), doc, position);
}

// Works in passes over the whole group, each fetching the memory that the next one reads. The ids
// array belongs to the caller and carries the term ids between the passes; it needs room for n
// entries.
void ColumnarSegmentWriter::subscribe_many(std::uint32_t field, std::size_t n, const std::string_view* keys,
                                           const std::uint32_t* hashes, const std::uint32_t* docs,
                                           const std::uint32_t* positions, std::uint32_t* ids) {
    // Lookups of rare terms miss the caches, and overlapped misses cost about one.
    auto& shards = shards_[field];
    const auto record = records_[field];
    for (std::size_t k = 0; k < n; ++k) shards[shard_of(hashes[k])].table.prefetch(hashes[k]);
    // Has to run in full before the chains are prefetched, because a new term gets its postings
    // entry and chain here.
    for (std::size_t k = 0; k < n; ++k) {
        auto& shard = shards[shard_of(hashes[k])];
        ids[k] = term_id(shard, keys[k], hashes[k]);
        __builtin_prefetch(&shard.postings[ids[k]]);
    }
    for (std::size_t k = 0; k < n; ++k) {
        auto& shard = shards[shard_of(hashes[k])];
        shard.pool.prefetch(shard.postings[ids[k]].chain);
    }
    // Postings are added in input order, so a term that occurs twice in the group keeps the order
    // of its positions.
    for (std::size_t k = 0; k < n; ++k) add_posting(shards[shard_of(hashes[k])], record, ids[k], docs[k], positions[k]);
}

void ColumnarSegmentWriter::record_norm(std::uint32_t field, std::uint32_t doc, std::uint32_t tokens) {
    auto& n = norms_[field];
    // Documents skipped since the last call, such as null rows, get 0: with three norms present,
    // recording document 5 grows the list to six and leaves 3 and 4 at 0.
    if (n.size() <= doc) n.resize(doc + 1, 0);
    n[doc] = fieldnorm_code(tokens);
}

// Reports a mismatch by exception, which check_batch turns into a result. Numeric and date columns
// of the wrong type pass if all their rows are null, as their values are never read; Boolean,
// string and JSON columns must match even then.
void ColumnarSegmentWriter::check_types(const RecordBatchView& batch,
                                        const std::vector<ColumnMapping>& mappings) const {
    for (const auto& m : mappings) {
        const auto& f = schema_->fields[m.field];
        const auto& c = batch.columns[m.column_index];
        // JSON columns count as read whatever the field's options are, because json_columns parses
        // them in any case.
        bool read = f.is_indexed() || f.fast || f.stored || m.kind == ColumnKind::Json;
        if (!read) continue;
        bool rows = any_valid(c, batch.num_rows);
        switch (m.kind) {
            case ColumnKind::DateNanos:
                // The reader is called for its exception alone. The type is already known to be
                // wrong, so it throws before touching row 0, which may itself be null.
                if (!is_timestamp(c.type) && rows) date_nanos_value(c, 0);
                break;
            case ColumnKind::U64:
                if (!is_unsigned(c.type) && rows) u64_value(c, 0);
                break;
            case ColumnKind::I64:
                if (!is_signed(c.type) && rows) i64_value(c, 0);
                break;
            case ColumnKind::F64:
                if (!is_float(c.type) && rows) f64_value(c, 0);
                break;
            case ColumnKind::Bool:
                if (c.type != ArrowType::Boolean) throw ColumnTypeError("Bool column must be BooleanArray");
                break;
            case ColumnKind::StringIndexed:
            case ColumnKind::TextTokenized:
                // The postings and fast passes name the column's kind; a column only stored meets
                // the store's own check.
                if (c.type == ArrowType::Utf8) break;
                if (!f.is_indexed() && !f.fast) throw ColumnTypeError("String column must be StringArray");
                throw ColumnTypeError(m.kind == ColumnKind::StringIndexed ? "StringIndexed column must be StringArray"
                                                                          : "TextTokenized column must be StringArray");
            case ColumnKind::Json:
                if (c.type != ArrowType::Utf8) throw ColumnTypeError("JSON column must be StringArray");
                break;
        }
    }
}

LibResult<void> ColumnarSegmentWriter::check_batch(const RecordBatchView& batch,
                                                   const std::vector<ColumnMapping>& mappings) const {
    // The indexes have to be checked first, as check_types uses them without looking.
    for (const auto& m : mappings)
        if (m.column_index >= batch.columns.size() || m.field >= schema_->fields.size())
            return invalid_argument("column mapping " + std::to_string(m.column_index) + " -> " +
                                    std::to_string(m.field) + " is out of range");
    try {
        check_types(batch, mappings);
    } catch (const ColumnTypeError& e) {
        return invalid_argument(e.what());
    }
    return {};
}

// Walks a value depth first and enters a term for each leaf. path holds the keys so far and is
// restored before returning. positions counts per path, so the same path met again within a
// document continues its numbering. Values of a type not named below add no term.
void ColumnarSegmentWriter::index_json_value(std::uint32_t field, std::uint32_t doc, std::string& path,
                                             const JsonValue& v,
                                             std::unordered_map<std::string, std::uint32_t>& positions) {
    auto& term = scratch_.term;
    auto put_term = [&](char type, const std::string& value) {
        // The term is the field prefix, the path, a zero byte, a type letter and the value. The
        // letter keeps the number 1 and the text "1" under one path apart.
        term.resize(kTermFieldBytes);
        term += path;
        term.push_back('\0');
        term.push_back(type);
        term += value;
    };
    // Most significant byte first, so that comparing the bytes gives the same order as comparing
    // the numbers.
    auto be = [](std::uint64_t x) {
        std::string s(8, '\0');
        for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(x >> (56 - 8 * i));
        return s;
    };
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            // The reference stays good while nested calls add paths, since an unordered_map does
            // not move its elements when it grows.
            auto& pos = positions[path];
            if constexpr (std::is_same_v<T, std::string>) {
                tokenizers_[field]->tokenize(x, scratch_.tokens);
                std::vector<Token> toks = scratch_.tokens;  // index_json_value may re-enter the tokenizer
                // If the tokenizer numbers tokens from 0, the array ["a b", "c"] puts a at 0, b at
                // 1 and c at 2. A text without tokens leaves the counter where it was.
                std::uint32_t base = pos;
                for (const auto& t : toks) {
                    put_term('s', t.text);
                    subscribe(scratch_, field, doc, base + t.position);
                    pos = base + t.position + 1;
                }
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                put_term('u', be(x));
                subscribe(scratch_, field, doc, pos++);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                put_term('i', be(i64_to_sortable(x)));
                subscribe(scratch_, field, doc, pos++);
            } else if constexpr (std::is_same_v<T, double>) {
                put_term('f', be(f64_to_sortable(x)));
                subscribe(scratch_, field, doc, pos++);
            } else if constexpr (std::is_same_v<T, bool>) {
                put_term('o', be(x ? 1 : 0));
                subscribe(scratch_, field, doc, pos++);
            } else if constexpr (std::is_same_v<T, JsonArray>) {
                // Elements share the path of their array, so its index plays no part in the term.
                for (const auto& e : x) index_json_value(field, doc, path, e, positions);
            } else if constexpr (std::is_same_v<T, JsonObject>) {
                // With expand_dots the key "a.b" gives the same path as b nested inside a; without
                // it the dot stays part of the key.
                bool expand = schema_->fields[field].expand_dots;
                for (const auto& [k, e] : x) {
                    auto keep = path.size();
                    if (!path.empty()) path.push_back('\x01');
                    for (char ch : k) path.push_back(expand && ch == '.' ? '\x01' : ch);
                    index_json_value(field, doc, path, e, positions);
                    // Drops this key again, so that the next one is appended to the parent's path.
                    path.resize(keep);
                }
            }
        },
        v.v);
}

void ColumnarSegmentWriter::index_json(std::uint32_t field, std::uint32_t doc, const JsonObject& object) {
    auto& term = scratch_.term;
    term.resize(kTermFieldBytes);
    // Written once per object: put_term cuts the term back to this prefix and never rewrites it.
    for (int i = 0; i < 4; ++i) term[static_cast<std::size_t>(i)] = static_cast<char>(field >> (24 - 8 * i));
    std::string path;
    // Made anew for each object, so positions start at 0 again.
    std::unordered_map<std::string, std::uint32_t> positions;
    index_json_value(field, doc, path, JsonValue{object}, positions);
}

// Gives the bytes under which a whole value is indexed. Numbers take eight bytes, most significant
// first. For tokenized text and JSON it adds nothing, because their terms are made elsewhere.
void ColumnarSegmentWriter::append_value_key(std::string& out, ColumnKind kind, const ColumnView& c, std::int64_t r) {
    auto put_be = [&](std::uint64_t v) {
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    switch (kind) {
        case ColumnKind::DateNanos:
            // Dates are indexed in whole seconds whatever the field's precision: 1,234,567,890
            // becomes 1,000,000,000. Fast columns use the field's own precision and the store
            // keeps the full value.
            put_be(i64_to_sortable(truncate_to(date_nanos_value(c, r), 1'000'000'000)));
            break;
        case ColumnKind::U64:
            put_be(u64_value(c, r));
            break;
        case ColumnKind::I64:
            put_be(i64_to_sortable(i64_value(c, r)));
            break;
        case ColumnKind::F64:
            put_be(f64_to_sortable(f64_value(c, r)));
            break;
        case ColumnKind::Bool:
            put_be(c.bit(r) ? 1 : 0);
            break;
        case ColumnKind::StringIndexed:
            out += c.text(r);
            break;
        case ColumnKind::TextTokenized:
        case ColumnKind::Json:
            break;
    }
}

// Indexes one column row by row on the calling thread. The caller supplies the scratch space, so
// several fields can be indexed at once as long as each task has its own.
void ColumnarSegmentWriter::index_column(Scratch& s, const ColumnMapping& m, const ColumnView& c, std::int64_t n,
                                         std::uint32_t B) {
    const auto& f = schema_->fields[m.field];
    const bool norms = f.has_fieldnorms();
    auto& term = s.term;
    term.resize(kTermFieldBytes);
    for (int i = 0; i < 4; ++i) term[static_cast<std::size_t>(i)] = static_cast<char>(m.field >> (24 - 8 * i));
    for (std::int64_t r = 0; r < n; ++r) {
        // A null row adds no term, token or norm, but its document number stays taken.
        if (c.is_null(r)) continue;
        auto doc = B + static_cast<std::uint32_t>(r);
        // A value that is not tokenized counts as a single token, for the norm as well as the
        // total.
        std::uint32_t tokens = 1;
        term.resize(kTermFieldBytes);
        append_value_key(term, m.kind, c, r);
        if (m.kind == ColumnKind::TextTokenized) {
            tokenizers_[m.field]->tokenize(c.text(r), s.tokens);
            tokens = static_cast<std::uint32_t>(s.tokens.size());
            thread_local std::vector<std::string_view> keys;
            thread_local std::vector<std::uint32_t> docs, positions;
            keys.resize(tokens);
            docs.assign(tokens, doc);
            positions.resize(tokens);
            s.hashes.resize(tokens);
            s.ids.resize(tokens);
            for (std::uint32_t k = 0; k < tokens; ++k) {
                // These views point into s.tokens and hold until the next tokenize call, so the
                // row has to be recorded before the loop goes on.
                keys[k] = s.tokens[k].text;
                s.hashes[k] = TermTable::hash(keys[k]);
                positions[k] = s.tokens[k].position;
            }
            subscribe_many(m.field, tokens, keys.data(), s.hashes.data(), docs.data(), positions.data(), s.ids.data());
        } else {
            subscribe(s, m.field, doc, 0);
        }
        // Tasks of different fields write different elements here, which is why no lock is needed.
        total_tokens_[m.field] += tokens;
        if (norms) record_norm(m.field, doc, tokens);
    }
}

// The first half of parallel indexing: it turns the rows from..to into hashed entries sorted by
// shard and leaves the term tables alone. The run is emptied first but keeps its memory for the
// next batch.
void ColumnarSegmentWriter::tokenize_rows(const ColumnMapping& m, const ColumnView& c, std::int64_t from,
                                          std::int64_t to, std::uint32_t B, TokenRun& run) {
    const bool norms = schema_->fields[m.field].has_fieldnorms();
    thread_local std::vector<TokenSpan> tokens;
    for (auto& e : run.entries) e.clear();
    run.bytes.clear();
    run.total_tokens = 0;
    const Tokenizer& tokenizer = *tokenizers_[m.field];
    for (std::int64_t r = from; r < to; ++r) {
        if (c.is_null(r)) continue;
        auto doc = B + static_cast<std::uint32_t>(r);
        std::size_t count = 1;
        if (m.kind == ColumnKind::TextTokenized) {
            tokenizer.tokenize_into(c.text(r), run.bytes, tokens);
            for (const auto& t : tokens) {
                // Entries keep offsets rather than views, because run.bytes goes on growing and
                // may move its storage.
                const auto hash = TermTable::hash(std::string_view(run.bytes).substr(t.at, t.len));
                run.entries[shard_of(hash)].push_back({doc, t.position, hash, t.at, t.len});
            }
            count = tokens.size();
        } else {
            const auto at = static_cast<std::uint32_t>(run.bytes.size());
            append_value_key(run.bytes, m.kind, c, r);
            const auto len = static_cast<std::uint32_t>(run.bytes.size() - at);
            const auto hash = TermTable::hash(std::string_view(run.bytes).substr(at, len));
            run.entries[shard_of(hash)].push_back({doc, 0, hash, at, len});
        }
        // Counted in the run, not in total_tokens_, as several runs of one field are active
        // together. write_batch adds them up once the tasks have ended.
        run.total_tokens += count;
        // Norms are sized for the whole batch beforehand, so runs write apart.
        if (norms) norms_[m.field][doc] = fieldnorm_code(static_cast<std::uint32_t>(count));
    }
}

// The second half: it records a single shard from all runs of a field. All the runs must be
// complete. Since one task owns the shard, its table and pool need no lock, and taking the runs in
// row order keeps documents and positions in sequence.
void ColumnarSegmentWriter::record_shard(std::uint32_t field, unsigned shard, const std::vector<TokenRun>& runs) {
    constexpr std::size_t kGroup = 16;
    std::string_view keys[kGroup];
    std::uint32_t hashes[kGroup], docs[kGroup], positions[kGroup], ids[kGroup];
    std::size_t n = 0;
    auto flush = [&] {
        subscribe_many(field, n, keys, hashes, docs, positions, ids);
        n = 0;
    };
    for (const auto& run : runs)
        for (const auto& e : run.entries[shard]) {
            // The views are good because the runs are no longer changed at this stage.
            keys[n] = std::string_view(run.bytes).substr(e.at, e.len);
            hashes[n] = e.hash;
            docs[n] = e.doc;
            positions[n] = e.position;
            if (++n == kGroup) flush();
        }
    // The last group is usually short and would be lost without this call.
    if (n) flush();
}

// Returns its memory estimate instead of adding it to fast_bytes_, as it may run as a task beside
// others. JSON columns are left to json_columns.
std::size_t ColumnarSegmentWriter::fast_columns(Scratch& s, const RecordBatchView& batch,
                                                const std::vector<ColumnMapping>& mappings, std::uint32_t B) {
    const auto& fields = schema_->fields;
    const std::int64_t n = batch.num_rows;
    std::size_t bytes = 0;
    for (const auto& m : mappings) {
        const auto& f = fields[m.field];
        if (m.kind == ColumnKind::Json || !f.fast) continue;
        const auto& c = batch.columns[m.column_index];
        auto& col = fast_[m.field];
        for (std::int64_t r = 0; r < n; ++r) {
            if (c.is_null(r)) continue;
            auto doc = B + static_cast<std::uint32_t>(r);
            std::uint64_t v = 0;
            switch (m.kind) {
                case ColumnKind::DateNanos:
                    // Cut to the field's precision: with milliseconds 1,234,567,890 becomes
                    // 1,234,000,000.
                    v = i64_to_sortable(truncate_to(date_nanos_value(c, r), precision_unit(f.date_precision)));
                    break;
                case ColumnKind::U64:
                    v = u64_value(c, r);
                    break;
                case ColumnKind::I64:
                    v = i64_to_sortable(i64_value(c, r));
                    break;
                case ColumnKind::F64:
                    v = f64_to_sortable(f64_value(c, r));
                    break;
                case ColumnKind::Bool:
                    v = c.bit(r) ? 1 : 0;
                    break;
                case ColumnKind::StringIndexed:
                case ColumnKind::TextTokenized: {
                    auto text = c.text(r);
                    if (const Tokenizer* ft = fast_tokenizers_[m.field]) {
                        ft->tokenize(text, s.tokens);
                        // Each token repeats the document number, so docs and texts stay the same
                        // length. A text without tokens leaves no entry.
                        for (const auto& t : s.tokens) {
                            col.docs.push_back(doc);
                            bytes += t.text.size() + 36;
                            col.texts.push_back(t.text);
                        }
                    } else {
                        col.docs.push_back(doc);
                        bytes += text.size() + 36;
                        col.texts.emplace_back(text);
                    }
                    // Goes on to the next row, past the numeric append below; a text belongs in
                    // texts and not in values.
                    continue;
                }
                case ColumnKind::Json:
                    continue;
            }
            col.docs.push_back(doc);
            col.values.push_back(v);
            bytes += 12;
        }
    }
    return bytes;
}

// Parses the JSON cells, indexes them and marks their presence in the fast column. Runs on the
// calling thread, as it uses the shared scratch_ and adds to fast_bytes_ directly.
void ColumnarSegmentWriter::json_columns(const RecordBatchView& batch, const std::vector<ColumnMapping>& mappings,
                                         std::uint32_t B,
                                         std::vector<std::vector<std::optional<JsonObject>>>& json_rows,
                                         std::vector<bool>& json_held) {
    const std::int64_t n = batch.num_rows;
    for (const auto& m : mappings) {
        if (m.kind != ColumnKind::Json) continue;
        const auto& f = schema_->fields[m.field];
        const auto& c = batch.columns[m.column_index];
        std::vector<std::optional<JsonObject>> rows(static_cast<std::size_t>(n));
        for (std::int64_t r = 0; r < n; ++r)
            if (!c.is_null(r)) rows[static_cast<std::size_t>(r)] = parse_json_cell(c.text(r));
        for (std::int64_t r = 0; r < n; ++r) {
            const auto& o = rows[static_cast<std::size_t>(r)];
            // A missing or empty object gets no terms and no presence mark, yet its row is still
            // kept for the store.
            if (!o || o->empty()) continue;
            auto doc = B + static_cast<std::uint32_t>(r);
            if (f.is_indexed()) index_json(m.field, doc, *o);
            if (f.fast) {
                auto& col = fast_[m.field];
                if (col.docs.empty() || col.docs.back() != doc) {
                    col.docs.push_back(doc);
                    col.values.push_back(1);
                    fast_bytes_ += 12;
                }
            }
        }
        // The first column of a field hands its parsed rows to store_rows, so they are not parsed
        // twice. This must follow the loop above, because the move empties rows.
        if (!json_held[m.field]) {
            json_held[m.field] = true;
            json_rows[m.field] = std::move(rows);
        }
    }
}

// Writes one record per row, null or not, so that the record number equals the document number.
// Needs the parsed objects of json_columns if the batch has JSON.
void ColumnarSegmentWriter::store_rows(const RecordBatchView& batch, const std::vector<ColumnMapping>& mappings,
                                       const std::vector<std::vector<std::optional<JsonObject>>>& json_rows,
                                       const std::vector<bool>& json_held) {
    const auto& fields = schema_->fields;
    struct Stored {
        const ColumnMapping* m;
        const ColumnView* c;
    };
    std::vector<Stored> stored_cols;
    bool any_nulls = false;
    for (const auto& m : mappings) {
        if (!fields[m.field].stored) continue;
        if (m.kind == ColumnKind::Json && !json_held[m.field]) continue;
        stored_cols.push_back({&m, &batch.columns[m.column_index]});
        // Merely says that a bitmap exists; without one, the counting of nulls is skipped for
        // every row.
        if (m.kind != ColumnKind::Json && stored_cols.back().c->validity) any_nulls = true;
    }
    // Only the first JSON column of a field is stored.
    {
        std::vector<bool> seen(fields.size(), false);
        std::erase_if(stored_cols, [&](const Stored& s) {
            if (s.m->kind != ColumnKind::Json) return false;
            bool dup = seen[s.m->field];
            seen[s.m->field] = true;
            return dup;
        });
    }
    for (std::int64_t r = 0; r < batch.num_rows; ++r) {
        Bytes& b = store_->begin_record();
        // The count stands before the values, so it has to be known in advance: three stored
        // columns with one null give 2. A null JSON cell still counts, as a value is written for
        // it below.
        std::size_t count = stored_cols.size();
        if (any_nulls)
            for (const auto& s : stored_cols)
                if (s.m->kind != ColumnKind::Json && s.c->is_null(r)) --count;
        put_varint(b, count);
        for (const auto& s : stored_cols) {
            const auto& c = *s.c;
            auto field = s.m->field;
            // Must skip exactly the cells taken off the count above, or the record would not match
            // its own header.
            if (s.m->kind != ColumnKind::Json && c.is_null(r)) continue;
            switch (s.m->kind) {
                case ColumnKind::DateNanos:
                    stored::date_nanos(b, field, date_nanos_value(c, r));
                    break;
                case ColumnKind::U64:
                    stored::u64(b, field, u64_value(c, r));
                    break;
                case ColumnKind::I64:
                    stored::i64(b, field, i64_value(c, r));
                    break;
                case ColumnKind::F64:
                    stored::f64(b, field, f64_value(c, r));
                    break;
                case ColumnKind::Bool:
                    stored::boolean(b, field, c.bit(r));
                    break;
                case ColumnKind::StringIndexed:
                case ColumnKind::TextTokenized:
                    stored::text(b, field, c.text(r));
                    break;
                case ColumnKind::Json: {
                    const auto& o = json_rows[field][static_cast<std::size_t>(r)];
                    stored::json(b, field, o ? &*o : nullptr);
                    break;
                }
            }
        }
        store_->end_record();
    }
}

// Adds the rows as documents num_docs_ onwards. An empty batch does nothing, and a batch refused
// by check_batch leaves the writer as it was, since the check comes before any change.
LibResult<void> ColumnarSegmentWriter::write_batch(const RecordBatchView& batch,
                                                   const std::vector<ColumnMapping>& mappings) {
    const std::int64_t n = batch.num_rows;
    if (n == 0) return {};
    if (auto ok = check_batch(batch, mappings); !ok) return ok;
    const auto B = num_docs_;
    const auto& fields = schema_->fields;
    std::vector<std::vector<std::optional<JsonObject>>> json_rows(fields.size());
    std::vector<bool> json_held(fields.size(), false);
    const bool has_json =
        std::any_of(mappings.begin(), mappings.end(), [](const auto& m) { return m.kind == ColumnKind::Json; });

    // The indexed columns of each field; fields share nothing while they are indexed.
    std::vector<std::vector<const ColumnMapping*>> by_field;
    {
        // Maps a field to its place in by_field. Mappings to the fields 2, 0, 2 give two groups:
        // both columns of field 2, then the one of field 0.
        std::vector<std::size_t> slot(fields.size(), SIZE_MAX);
        for (const auto& m : mappings) {
            if (m.kind == ColumnKind::Json || !fields[m.field].is_indexed()) continue;
            if (slot[m.field] == SIZE_MAX) {
                slot[m.field] = by_field.size();
                by_field.emplace_back();
            }
            by_field[slot[m.field]].push_back(&m);
        }
    }
    auto index_field = [&](Scratch& s, const std::vector<const ColumnMapping*>& ms) {
        for (const auto* m : ms) index_column(s, *m, batch.columns[m->column_index], n, B);
    };

    if (has_json || n < kParallelRows) {
        // 1. Postings and field norms, 2. fast columns, 3. JSON columns (the first column
        // feeding a field gives its stored values), 4. stored documents.
        for (const auto& ms : by_field) index_field(scratch_, ms);
        fast_bytes_ += fast_columns(scratch_, batch, mappings, B);
        json_columns(batch, mappings, B, json_rows, json_held);
        // Comes after json_columns, which fills json_rows and json_held.
        store_rows(batch, mappings, json_rows, json_held);
    } else {
        // Without JSON the passes touch disjoint state, so they run as tasks: a field of one
        // column has its terms taken from runs of rows and then recorded a shard a task; a
        // field of several columns is one task, and the fast columns and the store one each.
        std::vector<const ColumnMapping*> texts;
        std::vector<std::size_t> whole;  // indexes into by_field
        for (std::size_t i = 0; i < by_field.size(); ++i) {
            const auto* m = by_field[i].front();
            if (by_field[i].size() == 1)
                texts.push_back(m);
            else
                whole.push_back(i);
        }
        const auto parts = static_cast<std::int64_t>(kShards);
        runs_.resize(std::max(runs_.size(), texts.size()));
        // One scratch for each field of several columns and a last one for the fast columns, so
        // that no two tasks share term or token buffers.
        scratches_.resize(std::max(scratches_.size(), whole.size() + 1));
        std::size_t fast_bytes = 0;
        // No pass waits for another field's: the last run of a field to be tokenized records
        // the field's shards, and the store compresses its full blocks once its records are in.
        store_->hold_blocks(true);
        // For each field, the number of runs still being tokenized.
        std::vector<std::atomic<std::int64_t>> runs_left(texts.size());
        {
            tantivy_client::TaskGroup tasks;
            for (std::size_t t = 0; t < texts.size(); ++t) {
                const auto* m = texts[t];
                if (fields[m->field].has_fieldnorms()) {
                    auto& nv = norms_[m->field];
                    // Grown before the tasks start, because a resize during the runs would move
                    // the storage that others write to.
                    if (nv.size() < B + static_cast<std::size_t>(n)) nv.resize(B + static_cast<std::size_t>(n), 0);
                }
                runs_[t].resize(static_cast<std::size_t>(parts));
                runs_left[t].store(parts);
                for (std::int64_t p = 0; p < parts; ++p)
                    tasks.spawn([&, m, t, p] {
                        // Neighbouring runs share a bound, so no row is lost or taken twice. Ten
                        // rows in four parts would split at 0, 2, 5, 7 and 10.
                        tokenize_rows(*m, batch.columns[m->column_index], n * p / parts, n * (p + 1) / parts, B,
                                      runs_[t][static_cast<std::size_t>(p)]);
                        // fetch_sub gives the value before the subtraction, so 1 marks the last
                        // run. The acquire and release order lets that task see the entries
                        // written by all the others.
                        if (runs_left[t].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
                        tantivy_client::TaskGroup shards;
                        for (unsigned k = 0; k < kShards; ++k)
                            shards.spawn([&, m, t, k] { record_shard(m->field, k, runs_[t]); });
                        // Waits here because the shard tasks refer to this task's surroundings; a
                        // fault among them becomes the fault of this task and reaches the outer
                        // run_all.
                        run_all(shards);
                    });
            }
            for (std::size_t i = 0; i < whole.size(); ++i)
                tasks.spawn([&, i] { index_field(scratches_[i], by_field[whole[i]]); });
            tasks.spawn([&] { fast_bytes = fast_columns(scratches_[whole.size()], batch, mappings, B); });
            tasks.spawn([&] {
                store_rows(batch, mappings, json_rows, json_held);
                constexpr std::size_t kBlocksPerTask = 8;
                const std::size_t blocks = store_->held_blocks();
                tantivy_client::TaskGroup compress;
                // Twenty blocks make three tasks: 0 to 7, 8 to 15 and 16 to 19. The block count is
                // fixed by now, as all records of the batch are in.
                for (std::size_t b = 0; b < blocks; b += kBlocksPerTask)
                    compress.spawn([&, b] {
                        for (std::size_t i = b; i < std::min(b + kBlocksPerTask, blocks); ++i) store_->compress_held(i);
                    });
                run_all(compress);
            });
            run_all(tasks);
        }
        // Called when all compression tasks are done; after it, the store goes back to handling
        // blocks itself for small batches.
        store_->append_held();
        store_->hold_blocks(false);
        // Fields of several columns have already added their totals in index_column, so just the
        // fields indexed through runs are summed here.
        for (std::size_t t = 0; t < texts.size(); ++t)
            for (const auto& run : runs_[t]) total_tokens_[texts[t]->field] += run.total_tokens;
        fast_bytes_ += fast_bytes;
    }
    // Moved last, since all the passes number their documents from the old value.
    num_docs_ += static_cast<std::uint32_t>(n);
    return {};
}

// An estimate from capacities rather than used sizes. It reads store_, which finish gives up, so
// it may be called only before finish.
std::size_t ColumnarSegmentWriter::mem_usage() const {
    constexpr std::size_t kPage = 1 << 20;
    std::size_t slots = 0, arenas = 0, pools = 0;
    for (const auto& shards : shards_)
        for (const auto& shard : shards) {
            arenas += shard.postings.capacity() * sizeof(TermPostings) + shard.table.arena_bytes();
            pools += shard.pool.bytes();
            slots += shard.table.slot_bytes();
        }
    // The token runs of parallel batches.
    for (const auto& runs : runs_)
        for (const auto& run : runs) {
            arenas += run.bytes.capacity();
            for (const auto& e : run.entries) arenas += e.capacity() * sizeof(TokenRun::Entry);
        }
    // Rounded up to whole pages over the sum, not per shard: 2.5 MiB of arenas count as 3 MiB.
    std::size_t pages = (arenas + kPage - 1) / kPage;
    std::size_t norms = 0;
    for (const auto& v : norms_) norms += v.capacity();
    return slots + pools + pages * kPage + norms + fast_bytes_ + store_->mem_usage();
}

// Each key carries its shard as well as its id, so that it can still be traced to its table after
// the shards have been merged.
ColumnarSegmentWriter::TermKeys ColumnarSegmentWriter::sorted_terms(std::uint32_t field, unsigned shard) const {
    const TermTable& table = shards_[field][shard].table;
    TermKeys keys(table.size());
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        auto t = table.term(i);
        std::uint64_t head = 0;
        // Packs the first eight bytes with the first one highest and fills up with zeros: "ab"
        // gives 0x6162000000000000. The cast to unsigned makes the order of heads agree with that
        // of string_view.
        for (std::size_t b = 0; b < 8; ++b) head = (head << 8) | (b < t.size() ? static_cast<std::uint8_t>(t[b]) : 0);
        keys[i] = {head, i, shard};
    }
    // The first eight bytes settle most comparisons.
    std::sort(keys.begin(), keys.end(), [&](const TermKey& a, const TermKey& b) {
        // Equal heads do not mean equal terms: they may differ after eight bytes, or by zero bytes
        // at the end, so the full terms decide.
        return a.head != b.head ? a.head < b.head : table.term(a.id) < table.term(b.id);
    });
    return keys;
}

// Encodes the terms of one run into its own buffers, with offsets counted from their start; finish
// shifts them later. Shared state is only read, so runs can be encoded side by side.
void ColumnarSegmentWriter::encode_run(EncodedRun& run) const {
    const auto& shards = shards_[run.field];
    const auto record = records_[run.field];
    std::vector<std::uint32_t> docs, freqs, positions;
    run.infos.reserve(static_cast<std::size_t>(run.to - run.from));
    for (const auto* key = run.from; key != run.to; ++key) {
        const auto& shard = shards[key->shard];
        docs.clear();
        freqs.clear();
        positions.clear();
        // A record per document: the document, then with frequencies its count, then with
        // positions that many positions.
        std::uint32_t left = 0;  // positions still due for the current document
        int next = 0;            // 0 a document, 1 a count, 2 a position
        // The chain 7, 2, 2, 5 gives docs {7}, freqs {2} and positions {2, 5}. After the count,
        // left is 2 and falls to 0 with the second position, so the next number is a document
        // again.
        shard.pool.for_each(shard.postings[key->id].chain, [&](std::uint32_t v) {
            if (next == 0) {
                docs.push_back(v);
                next = record == IndexRecord::Basic ? 0 : 1;
            } else if (next == 1) {
                freqs.push_back(v);
                left = v;
                next = record == IndexRecord::WithFreqsAndPositions && left ? 2 : 0;
            } else {
                positions.push_back(v);
                next = --left ? 2 : 0;
            }
        });
        run.infos.push_back(append_postings(run.idx, run.pos, record, docs, freqs, positions));
    }
}

// Uses up the writer in four stages, dropping each structure when no later stage needs it. Write
// errors are collected and returned, while faults inside tasks are thrown by run_all.
LibResult<void> ColumnarSegmentWriter::finish(const Directory& dir, const std::string& segment_id) {
    const auto& fields = schema_->fields;
    const auto num_fields = static_cast<std::uint32_t>(shards_.size());
    runs_.clear();
    auto out = SegmentFileWriter::create(dir, segment_id);
    if (!out) return std::unexpected(out.error());
    // Each file is written as soon as its bytes are final, and what they came from goes then.
    LibResult<void> written[SegmentFileWriter::kFiles];
    auto first_failure = [&]() -> LibResult<void> {
        for (auto& w : written)
            if (!w) return w;
        return {};
    };
    // 1. The store, complete already, written while each shard's terms sort (their table's
    //    slots go then) and each fast column is packed (its values go then).
    std::vector<std::uint32_t> fast_fields;
    for (std::uint32_t f = 0; f < fields.size(); ++f)
        if (fields[f].fast) fast_fields.push_back(f);
    // Sized in advance, so that each task packs its column into a slot of its own while the file
    // order stays that of fast_fields.
    std::vector<Bytes> fast_parts(fast_fields.size() + 1);  // the column count, then the columns
    put_varint(fast_parts[0], fast_fields.size());
    std::vector<std::vector<TermKeys>> shard_keys(num_fields);
    {
        Bytes store = store_->finish();
        store_.reset();
        tantivy_client::TaskGroup tasks;
        tasks.spawn([&] {
            written[SegmentFileWriter::Store] = out->write(SegmentFileWriter::Store, {store});
            Bytes().swap(store);
        });
        for (std::size_t i = 0; i < fast_fields.size(); ++i)
            tasks.spawn([&, i] {
                auto& column = fast_[fast_fields[i]];
                write_fast_column(fast_parts[i + 1], fast_fields[i], column, num_docs_);
                // Replaced by an empty column of the same kind, which frees the values as soon as
                // they are packed.
                FastColumn spent;
                spent.kind = column.kind;
                column = std::move(spent);
            });
        for (std::uint32_t field = 0; field < num_fields; ++field) {
            shard_keys[field].resize(shards_[field].size());
            for (unsigned k = 0; k < shards_[field].size(); ++k)
                tasks.spawn([&, field, k] {
                    shard_keys[field][k] = sorted_terms(field, k);
                    // Only after sorting, and only the lookup slots: the term bytes are still
                    // needed to merge the shards and to build the dictionary.
                    shards_[field][k].table.drop_slots();
                });
        }
        run_all(tasks);
    }
    // 2. A field's sorted shards merged into its term order; meanwhile the fast columns and the
    //    field norms written.
    std::vector<TermKeys> keys(num_fields);
    {
        tantivy_client::TaskGroup tasks;
        tasks.spawn([&] {
            written[SegmentFileWriter::Fast] =
                out->write(SegmentFileWriter::Fast, FilePieces(fast_parts.begin(), fast_parts.end()));
            fast_parts.clear();
            Bytes norms = encode_fieldnorms(*schema_, total_tokens_, norms_, num_docs_);
            norms_.clear();
            written[SegmentFileWriter::Fieldnorm] = out->write(SegmentFileWriter::Fieldnorm, {norms});
        });
        for (std::uint32_t field = 0; field < num_fields; ++field)
            tasks.spawn([&, field] {
                const auto& shards = shards_[field];
                // Compares keys of different shards, so each term is looked up in its own table.
                // Two keys are never equal here, as the hash puts a term into a single shard.
                auto less = [&](const TermKey& a, const TermKey& b) {
                    return a.head != b.head ? a.head < b.head
                                            : shards[a.shard].table.term(a.id) < shards[b.shard].table.term(b.id);
                };
                auto& runs = shard_keys[field];
                // Merges neighbours in rounds: five lists become three, then two, then one. An odd
                // list at the end moves to the next round unchanged.
                while (runs.size() > 1) {
                    std::vector<TermKeys> merged;
                    for (std::size_t i = 0; i + 1 < runs.size(); i += 2) {
                        auto& m = merged.emplace_back(runs[i].size() + runs[i + 1].size());
                        std::merge(runs[i].begin(), runs[i].end(), runs[i + 1].begin(), runs[i + 1].end(), m.begin(),
                                   less);
                        // Swapping with an empty list frees the memory at once, which clear would
                        // keep.
                        TermKeys().swap(runs[i]);
                        TermKeys().swap(runs[i + 1]);
                    }
                    if (runs.size() % 2) merged.push_back(std::move(runs.back()));
                    runs = std::move(merged);
                }
                // A field that is not indexed has no lists and so gets no keys.
                if (!runs.empty()) keys[field] = std::move(runs.front());
            });
        run_all(tasks);
    }
    if (auto failed = first_failure(); !failed) return failed;
    // 3. The postings encoded in runs of about equal size, so that a field of few common terms
    //    spreads over the threads as well as one of many rare terms. The pools go once read.
    std::vector<EncodedRun> runs;
    {
        // The cost of a term is the length of its chain plus one, so that many short terms add up
        // too.
        std::uint64_t total = 0;
        for (std::uint32_t field = 0; field < num_fields; ++field)
            for (const auto& k : keys[field]) total += shards_[field][k.shard].postings[k.id].chain.words + 1;
        // Aims at about four runs per thread, but not below 65,536 words: 64,000,000 words on 8
        // threads give runs of about 2,000,000.
        const std::uint64_t target =
            std::max<std::uint64_t>(total / (4 * tantivy_client::WorkPool::global().threads()), 1 << 16);
        for (std::uint32_t field = 0; field < num_fields; ++field) {
            const auto& ks = keys[field];
            std::uint64_t words = 0;
            std::size_t from = 0;
            for (std::size_t i = 0; i < ks.size(); ++i) {
                words += shards_[field][ks[i].shard].postings[ks[i].id].chain.words + 1;
                // A run ends with the term that reaches the target, so a single long term is never
                // split. The last term of a field closes its run too, which keeps every run within
                // one field.
                if (words >= target || i + 1 == ks.size()) {
                    auto& r = runs.emplace_back();
                    r.field = field;
                    // Points into keys, which must stay unchanged until the dictionary has been
                    // built.
                    r.from = ks.data() + from;
                    r.to = ks.data() + i + 1;
                    from = i + 1;
                    words = 0;
                }
            }
        }
        tantivy_client::TaskGroup tasks;
        // Started after the list of runs is complete, because each task refers to its element and
        // growth would move it.
        for (auto& r : runs) tasks.spawn([&] { encode_run(r); });
        run_all(tasks);
    }
    for (auto& shards : shards_)
        for (auto& shard : shards) {
            // The chains now exist in encoded form, so pools and postings can go; the tables stay,
            // as the dictionary below reads the terms from them.
            shard.pool = PostingsPool{};
            decltype(shard.postings)().swap(shard.postings);
        }
    // 4. The runs written end to end in field order, which is the order the terms sort in,
    //    while the term dictionary is built.
    {
        FilePieces idx, pos;
        for (const auto& r : runs) {
            idx.emplace_back(r.idx);
            pos.emplace_back(r.pos);
        }
        tantivy_client::TaskGroup tasks;
        tasks.spawn([&] { written[SegmentFileWriter::Idx] = out->write(SegmentFileWriter::Idx, idx); });
        tasks.spawn([&] { written[SegmentFileWriter::Pos] = out->write(SegmentFileWriter::Pos, pos); });
        TermDictionaryWriter dict;
        std::string term;
        // Lengths of the runs before the current one. If the first run has 1,000 bytes of
        // postings, a term at offset 40 in the second gets 1,040.
        std::uint64_t idx_base = 0, pos_base = 0;
        for (const auto& r : runs) {
            term.assign(kTermFieldBytes, '\0');
            // The field number goes in front with its highest byte first, so field 258 starts with
            // the bytes 0, 0, 1, 2 and terms sort by field before anything else.
            for (int b = 0; b < 4; ++b) term[static_cast<std::size_t>(b)] = static_cast<char>(r.field >> (24 - 8 * b));
            const auto& shards = shards_[r.field];
            for (std::size_t k = 0; k < r.infos.size(); ++k) {
                term.resize(kTermFieldBytes);
                term += shards[r.from[k].shard].table.term(r.from[k].id);
                auto info = r.infos[k];
                info.postings_offset += idx_base;
                info.positions_offset += pos_base;
                dict.add(term, info);
            }
            idx_base += r.idx.size();
            pos_base += r.pos.size();
        }
        Bytes term_file = dict.finish();
        written[SegmentFileWriter::Term] = out->write(SegmentFileWriter::Term, {term_file});
        // The two writers use idx and pos, so they have to end before this block does.
        run_all(tasks);
    }
    runs.clear();
    keys.clear();
    shards_.clear();
    if (auto failed = first_failure(); !failed) return failed;
    // Reached only when every file has been written without error.
    return out->close_all();
}

}  // namespace tantivy_client::fts
