#include "tantivy-client/fts/segment_writer.hpp"

#include <algorithm>
#include <bit>
#include <thread>

#include "tantivy-client/fts/bitpack.hpp"
#include "tantivy-client/fts/fieldnorm.hpp"
#include "tantivy-client/fts/segment_format.hpp"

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

std::int64_t truncate_to(std::int64_t v, std::int64_t unit) {
    return v / unit * unit;  // toward zero
}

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

bool any_valid(const ColumnView& c, std::int64_t n) {
    if (!c.validity) return n > 0;
    for (std::int64_t r = 0; r < n; ++r)
        if (!c.is_null(r)) return true;
    return false;
}

}  // namespace

std::int64_t date_nanos_value(const ColumnView& c, std::int64_t row) {
    // Outside about 1677-2262 the product wraps; such dates have no defined value.
    auto mul = [](std::int64_t v, std::int64_t f) {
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

LibResult<std::unique_ptr<ColumnarSegmentWriter>> ColumnarSegmentWriter::create(
    std::uint64_t memory_budget, std::shared_ptr<const Schema> schema, const TokenizerRegistry& tokenizers,
    const TokenizerRegistry& fast_tokenizers, std::uint32_t store_block_size) {
    std::uint32_t capacity = 0;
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
    w->tables_.resize(fields.size());
    w->postings_.resize(fields.size());
    {
        // The budget's capacity shared by the indexed fields; each table grows from there.
        std::uint32_t indexed = 0;
        for (const auto& f : fields) indexed += f.is_indexed() ? 1 : 0;
        auto each = std::max<std::uint32_t>(1024, std::bit_floor(capacity / std::max(indexed, 1u)));
        for (std::size_t f = 0; f < fields.size(); ++f)
            if (fields[f].is_indexed()) w->tables_[f] = std::make_unique<TermTable>(each);
    }
    w->norms_.resize(fields.size());
    w->total_tokens_.assign(fields.size(), 0);
    w->fast_.resize(fields.size());
    for (const auto& f : fields) {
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
    w->term_buf_.assign(kTermFieldBytes, '\0');
    return w;
}

std::uint32_t ColumnarSegmentWriter::term_id(std::uint32_t field, std::string_view key, std::uint32_t hash) {
    auto& postings = postings_[field];
    const auto id = tables_[field]->intern(key, hash);
    if (id == postings.size()) pool_.start(postings.emplace_back().chain);
    return id;
}

void ColumnarSegmentWriter::add_posting(std::uint32_t field, std::uint32_t id, std::uint32_t doc,
                                        std::uint32_t position) {
    const auto record = records_[field];
    auto& p = postings_[field][id];
    if (p.last_doc != doc) {
        p.last_doc = doc;
        pool_.push(p.chain, doc);
        if (record != IndexRecord::Basic) p.freq_at = pool_.push(p.chain, 0);
    }
    if (record != IndexRecord::Basic) ++pool_.at(p.freq_at);
    if (record == IndexRecord::WithFreqsAndPositions) pool_.push(p.chain, position);
}

void ColumnarSegmentWriter::subscribe(std::uint32_t field, std::uint32_t doc, std::uint32_t position) {
    auto key = std::string_view(term_buf_).substr(kTermFieldBytes);
    add_posting(field, term_id(field, key, TermTable::hash(key)), doc, position);
}

void ColumnarSegmentWriter::subscribe_tokens(std::uint32_t field, std::uint32_t doc) {
    // Each stage asks for the next stage's memory for all tokens first: lookups of rare terms
    // miss the caches, and overlapped misses cost about one.
    const auto n = tokens_.size();
    const TermTable& table = *tables_[field];
    token_hashes_.resize(n);
    token_ids_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        token_hashes_[k] = TermTable::hash(tokens_[k].text);
        table.prefetch(token_hashes_[k]);
    }
    for (std::size_t k = 0; k < n; ++k) {
        token_ids_[k] = term_id(field, tokens_[k].text, token_hashes_[k]);
        __builtin_prefetch(&postings_[field][token_ids_[k]]);
    }
    const auto& postings = postings_[field];
    for (std::size_t k = 0; k < n; ++k) pool_.prefetch(postings[token_ids_[k]].chain);
    for (std::size_t k = 0; k < n; ++k) add_posting(field, token_ids_[k], doc, tokens_[k].position);
}

void ColumnarSegmentWriter::record_norm(std::uint32_t field, std::uint32_t doc, std::uint32_t tokens) {
    auto& n = norms_[field];
    if (n.size() <= doc) n.resize(doc + 1, 0);
    n[doc] = fieldnorm_code(tokens);
}

void ColumnarSegmentWriter::check_types(const RecordBatchView& batch,
                                        const std::vector<ColumnMapping>& mappings) const {
    for (const auto& m : mappings) {
        const auto& f = schema_->fields[m.field];
        const auto& c = batch.columns[m.column_index];
        bool read = f.is_indexed() || f.fast || f.stored || m.kind == ColumnKind::Json;
        if (!read) continue;
        bool rows = any_valid(c, batch.num_rows);
        switch (m.kind) {
            case ColumnKind::DateNanos:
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
                if (c.type != ArrowType::Utf8) throw ColumnTypeError("StringIndexed column must be StringArray");
                break;
            case ColumnKind::TextTokenized:
                if (c.type != ArrowType::Utf8) throw ColumnTypeError("TextTokenized column must be StringArray");
                break;
            case ColumnKind::Json:
                if (c.type != ArrowType::Utf8) throw ColumnTypeError("JSON column must be StringArray");
                break;
        }
    }
}

LibResult<void> ColumnarSegmentWriter::check_batch(const RecordBatchView& batch,
                                                   const std::vector<ColumnMapping>& mappings) const {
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

void ColumnarSegmentWriter::index_json_value(std::uint32_t field, std::uint32_t doc, std::string& path,
                                             const JsonValue& v,
                                             std::unordered_map<std::string, std::uint32_t>& positions) {
    auto put_term = [&](char type, const std::string& value) {
        term_buf_.resize(kTermFieldBytes);
        term_buf_ += path;
        term_buf_.push_back('\0');
        term_buf_.push_back(type);
        term_buf_ += value;
    };
    auto be = [](std::uint64_t x) {
        std::string s(8, '\0');
        for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(x >> (56 - 8 * i));
        return s;
    };
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            auto& pos = positions[path];
            if constexpr (std::is_same_v<T, std::string>) {
                tokenizers_[field]->tokenize(x, tokens_);
                std::vector<Token> toks = tokens_;  // index_json_value may re-enter the tokenizer
                std::uint32_t base = pos;
                for (const auto& t : toks) {
                    put_term('s', t.text);
                    subscribe(field, doc, base + t.position);
                    pos = base + t.position + 1;
                }
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                put_term('u', be(x));
                subscribe(field, doc, pos++);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                put_term('i', be(i64_to_sortable(x)));
                subscribe(field, doc, pos++);
            } else if constexpr (std::is_same_v<T, double>) {
                put_term('f', be(f64_to_sortable(x)));
                subscribe(field, doc, pos++);
            } else if constexpr (std::is_same_v<T, bool>) {
                put_term('o', be(x ? 1 : 0));
                subscribe(field, doc, pos++);
            } else if constexpr (std::is_same_v<T, JsonArray>) {
                for (const auto& e : x) index_json_value(field, doc, path, e, positions);
            } else if constexpr (std::is_same_v<T, JsonObject>) {
                bool expand = schema_->fields[field].expand_dots;
                for (const auto& [k, e] : x) {
                    auto keep = path.size();
                    if (!path.empty()) path.push_back('\x01');
                    for (char ch : k) path.push_back(expand && ch == '.' ? '\x01' : ch);
                    index_json_value(field, doc, path, e, positions);
                    path.resize(keep);
                }
            }
        },
        v.v);
}

void ColumnarSegmentWriter::index_json(std::uint32_t field, std::uint32_t doc, const JsonObject& object) {
    term_buf_.resize(kTermFieldBytes);
    for (int i = 0; i < 4; ++i) term_buf_[static_cast<std::size_t>(i)] = static_cast<char>(field >> (24 - 8 * i));
    std::string path;
    std::unordered_map<std::string, std::uint32_t> positions;
    index_json_value(field, doc, path, JsonValue{object}, positions);
}

LibResult<void> ColumnarSegmentWriter::write_batch(const RecordBatchView& batch,
                                                   const std::vector<ColumnMapping>& mappings) {
    const std::int64_t n = batch.num_rows;
    if (n == 0) return {};
    if (auto ok = check_batch(batch, mappings); !ok) return ok;
    const auto B = num_docs_;
    const auto& fields = schema_->fields;
    auto set_prefix = [&](std::uint32_t field) {
        term_buf_.resize(kTermFieldBytes);
        for (int i = 0; i < 4; ++i) term_buf_[static_cast<std::size_t>(i)] = static_cast<char>(field >> (24 - 8 * i));
    };
    auto put_be = [&](std::uint64_t v) {
        for (int i = 7; i >= 0; --i) term_buf_.push_back(static_cast<char>(v >> (8 * i)));
    };

    // 1. Postings and field norms.
    for (const auto& m : mappings) {
        const auto& f = fields[m.field];
        if (m.kind == ColumnKind::Json || !f.is_indexed()) continue;
        const auto& c = batch.columns[m.column_index];
        bool norms = f.has_fieldnorms();
        for (std::int64_t r = 0; r < n; ++r) {
            if (c.is_null(r)) continue;
            auto doc = B + static_cast<std::uint32_t>(r);
            std::uint32_t tokens = 1;
            set_prefix(m.field);
            switch (m.kind) {
                case ColumnKind::DateNanos:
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
                    term_buf_ += c.text(r);
                    break;
                case ColumnKind::TextTokenized:
                case ColumnKind::Json:
                    break;
            }
            if (m.kind == ColumnKind::TextTokenized) {
                tokenizers_[m.field]->tokenize(c.text(r), tokens_);
                tokens = static_cast<std::uint32_t>(tokens_.size());
                subscribe_tokens(m.field, doc);
            } else {
                subscribe(m.field, doc, 0);
            }
            total_tokens_[m.field] += tokens;
            if (norms) record_norm(m.field, doc, tokens);
        }
    }

    // 2. Fast columns.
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
                        ft->tokenize(text, tokens_);
                        for (const auto& t : tokens_) {
                            col.docs.push_back(doc);
                            fast_bytes_ += t.text.size() + 36;
                            col.texts.push_back(t.text);
                        }
                    } else {
                        col.docs.push_back(doc);
                        fast_bytes_ += text.size() + 36;
                        col.texts.emplace_back(text);
                    }
                    continue;
                }
                case ColumnKind::Json:
                    continue;
            }
            col.docs.push_back(doc);
            col.values.push_back(v);
            fast_bytes_ += 12;
        }
    }

    // 3. JSON columns: the first column feeding a field gives its stored values.
    std::vector<std::vector<std::optional<JsonObject>>> json_rows(fields.size());
    std::vector<bool> json_held(fields.size(), false);
    for (const auto& m : mappings) {
        if (m.kind != ColumnKind::Json) continue;
        const auto& f = fields[m.field];
        const auto& c = batch.columns[m.column_index];
        std::vector<std::optional<JsonObject>> rows(static_cast<std::size_t>(n));
        for (std::int64_t r = 0; r < n; ++r)
            if (!c.is_null(r)) rows[static_cast<std::size_t>(r)] = parse_json_cell(c.text(r));
        for (std::int64_t r = 0; r < n; ++r) {
            const auto& o = rows[static_cast<std::size_t>(r)];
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
        if (!json_held[m.field]) {
            json_held[m.field] = true;
            json_rows[m.field] = std::move(rows);
        }
    }

    // 4. Stored documents, one record per row.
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
    for (std::int64_t r = 0; r < n; ++r) {
        Bytes& b = store_->begin_record();
        std::size_t count = stored_cols.size();
        if (any_nulls)
            for (const auto& s : stored_cols)
                if (s.m->kind != ColumnKind::Json && s.c->is_null(r)) --count;
        put_varint(b, count);
        for (const auto& s : stored_cols) {
            const auto& c = *s.c;
            auto field = s.m->field;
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
    num_docs_ += static_cast<std::uint32_t>(n);
    return {};
}

std::size_t ColumnarSegmentWriter::mem_usage() const {
    constexpr std::size_t kPage = 1 << 20;
    std::size_t slots = 0, arenas = 0;
    for (std::size_t f = 0; f < tables_.size(); ++f) {
        arenas += postings_[f].capacity() * sizeof(TermPostings);
        if (!tables_[f]) continue;
        slots += tables_[f]->slot_bytes();
        arenas += tables_[f]->arena_bytes();
    }
    std::size_t pages = (arenas + kPage - 1) / kPage;
    std::size_t norms = 0;
    for (const auto& v : norms_) norms += v.capacity();
    return slots + pool_.bytes() + pages * kPage + norms + fast_bytes_ + store_->mem_usage();
}

LibResult<void> ColumnarSegmentWriter::finish(const Directory& dir, const std::string& segment_id) {
    const auto& fields = schema_->fields;
    // Fast columns are written on a worker thread while the postings are written here.
    Bytes fast;
    std::jthread fast_worker([&] {
        std::vector<std::uint32_t> fast_fields;
        for (std::size_t f = 0; f < fields.size(); ++f)
            if (fields[f].fast) fast_fields.push_back(static_cast<std::uint32_t>(f));
        put_varint(fast, fast_fields.size());
        for (auto f : fast_fields) write_fast_column(fast, f, fast_[f], num_docs_);
    });
    SegmentFiles files;
    TermDictionaryWriter dict;
    std::vector<std::uint32_t> docs, freqs, positions, data;
    // Terms in byte order: by field (its number leads every term), then JSON path, then value.
    // Each table holds one field's terms; their first eight bytes settle most comparisons.
    struct Key {
        std::uint64_t head;
        std::uint32_t id;
    };
    std::vector<Key> keys;
    for (std::uint32_t field = 0; field < tables_.size(); ++field) {
        const TermTable* table = tables_[field].get();
        if (!table) continue;
        keys.resize(table->size());
        for (std::uint32_t i = 0; i < keys.size(); ++i) {
            auto t = table->term(i);
            std::uint64_t head = 0;
            for (std::size_t k = 0; k < 8; ++k)
                head = (head << 8) | (k < t.size() ? static_cast<std::uint8_t>(t[k]) : 0);
            keys[i] = {head, i};
        }
        std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
            if (a.head != b.head) return a.head < b.head;
            return table->term(a.id) < table->term(b.id);
        });
        const auto record = records_[field];
        std::string term(kTermFieldBytes, '\0');
        for (int i = 0; i < 4; ++i) term[static_cast<std::size_t>(i)] = static_cast<char>(field >> (24 - 8 * i));
        for (const auto& key : keys) {
            data.clear();
            pool_.for_each(postings_[field][key.id].chain, [&](std::uint32_t v) { data.push_back(v); });
            docs.clear();
            freqs.clear();
            positions.clear();
            for (std::size_t i = 0; i < data.size();) {
                docs.push_back(data[i++]);
                if (record == IndexRecord::Basic) continue;
                auto f = data[i++];
                freqs.push_back(f);
                if (record == IndexRecord::WithFreqsAndPositions) {
                    positions.insert(positions.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
                                     data.begin() + static_cast<std::ptrdiff_t>(i + f));
                    i += f;
                }
            }
            term.resize(kTermFieldBytes);
            term += table->term(key.id);
            dict.add(term, append_postings(files.idx, files.pos, record, docs, freqs, positions));
        }
    }
    files.term = dict.finish();
    files.fieldnorm = encode_fieldnorms(*schema_, total_tokens_, norms_, num_docs_);
    fast_worker.join();
    files.fast = std::move(fast);
    files.store = store_->finish();
    return write_segment_files(dir, segment_id, files);
}

}  // namespace tantivy_client::fts
