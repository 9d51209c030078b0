// The hot-writer exports over hand-built Arrow C streams: bounded random runs of wrong and
// unsupported column types, disagreeing child lengths, nulls, invalid UTF-8, failing stream
// callbacks. Every call must return (never throw or crash), and the committed index must hold
// exactly the rows of the writes that succeeded and were not discarded.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/testing/scoped.hpp"
#include "tantivy-client/fts/folder_directory.hpp"
#include "tantivy-client/fts/index_meta.hpp"
#include "tantivy-client/fts/segment_format.hpp"
#include "tantivy-client/src/exports/tantivy.h"
#include "tantivy-client/src/file_access.hpp"

namespace {

// A schema or array node that owns what it points at.
struct SchemaNode {
    // Once fill_schema has run, `c` points into these strings. Changing one afterwards calls for
    // another fill_schema, as the test of a bad column name does.
    std::string format, name;
    // Held through pointers, so a child's `c` keeps its address while this vector grows; kid_ptrs
    // collects those addresses.
    std::vector<std::unique_ptr<SchemaNode>> kids;
    std::vector<ArrowSchema*> kid_ptrs;
    ArrowSchema c{};
};

// Derives `c` from the strings and children, children first. It can be run again after a change,
// because the pointer table is rebuilt from nothing.
void fill_schema(SchemaNode& n) {
    n.kid_ptrs.clear();
    for (auto& k : n.kids) {
        fill_schema(*k);
        n.kid_ptrs.push_back(&k->c);
    }
    n.c = ArrowSchema{};
    n.c.format = n.format.c_str();
    n.c.name = n.name.c_str();
    n.c.flags = ARROW_FLAG_NULLABLE;
    n.c.n_children = static_cast<std::int64_t>(n.kids.size());
    n.c.children = n.kid_ptrs.empty() ? nullptr : n.kid_ptrs.data();
    // Release only marks the struct as released, as the Arrow C data interface asks; the memory
    // stays with the node. export_schema replaces this callback on the root it hands out.
    n.c.release = [](ArrowSchema* s) { s->release = nullptr; };
}

// Exports a deep copy the consumer may release on its own.
void export_schema(const SchemaNode& n, ArrowSchema* out) {
    auto* copy = new SchemaNode;
    // A std::function, so that the lambda can call itself for nested children. Only formats, names
    // and children are copied, since fill_schema derives the rest.
    std::function<void(const SchemaNode&, SchemaNode&)> dup = [&](const SchemaNode& a, SchemaNode& b) {
        b.format = a.format;
        b.name = a.name;
        for (const auto& k : a.kids) {
            b.kids.push_back(std::make_unique<SchemaNode>());
            dup(*k, *b.kids.back());
        }
    };
    dup(n, *copy);
    // Runs on the copy at its final heap address, so that each pointer leads into the copy and
    // none into `n`. The struct handed out is then a shallow copy of the root, valid until its
    // release deletes the tree.
    fill_schema(*copy);
    *out = copy->c;
    out->private_data = copy;
    // One delete frees the whole tree, children included. `s` is the consumer's struct and not the
    // one inside the tree, so it can still be written after the delete.
    out->release = [](ArrowSchema* s) {
        delete static_cast<SchemaNode*>(s->private_data);
        s->release = nullptr;
    };
}

// One Arrow array together with the memory behind it. `bufs` holds the bytes, and `c` refers to
// the two pointer tables, so buffers and children must all be in place before fill_array runs.
struct ArrayNode {
    std::vector<std::vector<std::uint8_t>> bufs;
    std::vector<const void*> buf_ptrs;
    std::vector<std::unique_ptr<ArrayNode>> kids;
    std::vector<ArrowArray*> kid_ptrs;
    ArrowArray c{};
};

// Unlike fill_schema this does not descend: each child needs its own call, with its own length and
// null count. The length is taken as given and not checked against the buffers, which is what lets
// a column declare a wrong one.
void fill_array(ArrayNode& n, std::int64_t length, std::int64_t null_count) {
    n.buf_ptrs.clear();
    // An empty buffer is passed as a null pointer. For the validity bitmap that is Arrow's way of
    // saying that no row is null.
    for (auto& b : n.bufs) n.buf_ptrs.push_back(b.empty() ? nullptr : b.data());
    n.kid_ptrs.clear();
    for (auto& k : n.kids) n.kid_ptrs.push_back(&k->c);
    n.c.length = length;
    n.c.null_count = null_count;
    n.c.n_buffers = static_cast<std::int64_t>(n.bufs.size());
    n.c.buffers = n.buf_ptrs.data();
    n.c.n_children = static_cast<std::int64_t>(n.kids.size());
    n.c.children = n.kid_ptrs.empty() ? nullptr : n.kid_ptrs.data();
    n.c.release = [](ArrowArray* a) { a->release = nullptr; };  // the root owns the nodes
}

class Fuzz {
   public:
    // The same seed repeats the same choices, so the seed and step in a failure message are enough
    // to find the case again.
    explicit Fuzz(std::uint64_t seed) : rng_(seed) {}

    // `n` must be above 0. The result lies in 0 to n - 1, so chance(85) holds for the 85 values 0
    // to 84.
    std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
    bool chance(std::uint32_t percent) { return pick(100) < percent; }

    // The columns a batch declares: mostly the writer's own types, now and then another.
    SchemaNode batch_schema() {
        SchemaNode top;
        top.format = "+s";
        auto add = [&](std::string name, std::vector<const char*> formats) {
            auto k = std::make_unique<SchemaNode>();
            k->name = std::move(name);
            // The second branch draws from the whole list, the first format included. With the six
            // formats of `body`, the usual one comes up in 85 + 15 / 6 = 87.5 percent of batches.
            k->format = chance(85) ? formats[0] : formats[pick(static_cast<std::uint32_t>(formats.size()))];
            top.kids.push_back(std::move(k));
        };
        // The only column whose type never varies, since the final comparison identifies rows by
        // id.
        add("id", {"L"});
        // In Arrow's format strings, u and U are UTF-8 text with 32 and 64 bit offsets, vu is a
        // string view, L is uint64, e is a half float and d:18,3 is a decimal of 18 digits, 3 of
        // them after the point.
        add("body", {"u", "U", "vu", "L", "e", "d:18,3"});
        // The first three are timestamps in nanoseconds, microseconds and seconds without a time
        // zone; tdD is a date counted in days, l is int64.
        add("ts", {"tsn:", "tsu:", "tss:", "tdD", "l", "u"});
        auto attrs = std::make_unique<SchemaNode>();
        attrs->name = "attrs";
        attrs->format = chance(90) ? "+s" : "u";
        if (attrs->format == "+s") {
            for (const char* f : {"l", chance(90) ? "u" : "e"}) {
                auto k = std::make_unique<SchemaNode>();
                // The name follows the format, so `a` is the int64 child and `b` the other one,
                // whether string or half float. These are the names the index is created with.
                k->name = f[0] == 'l' ? "a" : "b";
                k->format = f;
                attrs->kids.push_back(std::move(k));
            }
        }
        top.kids.push_back(std::move(attrs));
        return top;
    }

    std::string text() {
        std::string s;
        auto n = pick(24);
        for (std::uint32_t i = 0; i < n; ++i) {
            // The chances are drawn one after the other: 10 percent of the bytes lie in 0x80 to
            // 0xFF, 15 percent of the remaining 90, so 13.5 percent, are spaces, and the others
            // are lower-case letters.
            if (chance(10))
                s.push_back(static_cast<char>(0x80 + pick(128)));  // often invalid UTF-8
            else if (chance(15))
                s.push_back(' ');
            else
                s.push_back(static_cast<char>('a' + pick(26)));
        }
        return s;
    }

    // Values of one column; buffers always hold `room` rows so a lying length stays in bounds.
    void column(ArrayNode& n, const SchemaNode& s, std::int64_t rows, std::int64_t room, std::uint64_t& next_id) {
        const auto& f = s.format;
        // One column in twenty declares a row fewer than its batch. Empty batches are left out, as
        // the length would become -1.
        std::int64_t length = chance(5) && rows > 0 ? rows - 1 : rows;
        // Rounded up to whole bytes, so 9 rows take 2. A set bit means that the row has a value.
        std::vector<std::uint8_t> validity(static_cast<std::size_t>((room + 7) / 8), 0xFF);
        std::int64_t nulls = 0;
        bool id = s.name == "id";
        // Ids are never null, because a row without one could not be matched when the index is
        // read back.
        if (!id && chance(30))
            for (std::int64_t r = 0; r < room; ++r)
                if (chance(20)) {
                    // Arrow counts bits from the lowest: row 10 is bit 2 of byte 1, so the mask
                    // clears 0x04 there.
                    validity[static_cast<std::size_t>(r / 8)] &= static_cast<std::uint8_t>(~(1u << (r % 8)));
                    // A null in the spare row beyond the declared length is not counted, so
                    // null_count agrees with the length.
                    if (r < length) ++nulls;
                }
        // Without a counted null the bitmap is left out altogether, even when the spare row's bit
        // was cleared.
        n.bufs.push_back(nulls ? validity : std::vector<std::uint8_t>{});
        if (f == "u" || f == "U") {
            // One entry more than there are rows: row r spans the bytes from entry r to entry r +
            // 1.
            std::vector<std::int64_t> offs{0};
            std::string data;
            for (std::int64_t r = 0; r < room; ++r) {
                data += text();
                offs.push_back(static_cast<std::int64_t>(data.size()));
            }
            std::vector<std::uint8_t> ob;
            for (auto o : offs) {
                if (f == "u") {
                    // The narrowing cannot overflow: at most 40 rows of at most 23 bytes make 920.
                    auto v = static_cast<std::int32_t>(o);
                    ob.insert(ob.end(), reinterpret_cast<std::uint8_t*>(&v), reinterpret_cast<std::uint8_t*>(&v) + 4);
                } else {
                    ob.insert(ob.end(), reinterpret_cast<std::uint8_t*>(&o), reinterpret_cast<std::uint8_t*>(&o) + 8);
                }
            }
            n.bufs.push_back(std::move(ob));
            // Keeps the buffer from being empty when every text is, since fill_array would turn an
            // empty buffer into a null pointer.
            data.push_back('\0');
            n.bufs.emplace_back(data.begin(), data.end());
        } else if (f == "+s") {
            for (const auto& k : s.kids) {
                n.kids.push_back(std::make_unique<ArrayNode>());
                // Children receive the batch's row count and not this struct's declared length,
                // and each draws its own chance of declaring one row less.
                column(*n.kids.back(), *k, rows, room, next_id);
            }
        } else if (f == "vu") {
            // A string view takes 16 bytes, and all zeros is a view of length 0, so no text lies
            // behind it.
            n.bufs.emplace_back(static_cast<std::size_t>(room * 16), 0);
        } else {
            // Sixteen bytes a row is the width of the decimal, the widest format that gets here;
            // narrower types use only the front of the buffer.
            std::vector<std::uint8_t> values(static_cast<std::size_t>(room * 16));
            for (std::int64_t r = 0; r < room; ++r) {
                // next_id is read but not advanced. The test advances it by the batch's row count
                // afterwards, so both sides number the rows alike.
                std::uint64_t v = id ? next_id + static_cast<std::uint64_t>(r) : rng_();
                std::memcpy(values.data() + r * 8, &v, 8);
            }
            if (f == "tsn:" || f == "tsu:" || f == "tss:")  // also instants far outside 1677-2262
                for (std::int64_t r = 0; r < room; ++r)
                    if (!chance(10)) {
                        // The same instant in the column's own unit: 1700000000000000 in
                        // microseconds, 1700000000 in seconds. One value in ten keeps its random
                        // 64 bits instead.
                        std::int64_t v = 1'700'000'000'000'000'000 / (f == "tsn:"   ? 1
                                                                      : f == "tsu:" ? 1000
                                                                                    : 1'000'000'000);
                        std::memcpy(values.data() + r * 8, &v, 8);
                    }
            n.bufs.push_back(std::move(values));
        }
        fill_array(n, length, nulls);
    }

    struct Batch {
        std::unique_ptr<ArrayNode> root;
        std::int64_t rows = 0;
    };

    Batch batch(const SchemaNode& schema, std::uint64_t& next_id) {
        Batch b;
        b.rows = pick(40);
        b.root = std::make_unique<ArrayNode>();
        // A struct array has a single buffer, its validity bitmap. It stays empty here, so no row
        // is null as a whole.
        b.root->bufs.emplace_back();
        for (const auto& k : schema.kids) {
            b.root->kids.push_back(std::make_unique<ArrayNode>());
            column(*b.root->kids.back(), *k, b.rows, b.rows + 1, next_id);
        }
        // Done before fill_array, so the root's child count matches its children and only the
        // schema disagrees.
        if (chance(3)) b.root->kids.pop_back();  // fewer children than the schema
        fill_array(*b.root, b.rows, 0);
        return b;
    }

    std::mt19937_64 rng_;
};

// A stream over prepared batches, with scripted failures.
struct Stream {
    // Read only through export_schema, which starts from the strings and children, so the `c`
    // inside this node need not be current.
    SchemaNode schema;
    std::vector<Fuzz::Batch> batches;
    std::size_t next = 0;
    bool fail_schema = false;
    // The default of -1 matches no index, as `next` starts at 0. An index equal to the number of
    // batches fails the call that would otherwise report the end.
    int fail_at = -1;             // get_next index that fails
    bool fail_text = true;        // whether that failure leaves a text
    bool released_batch = false;  // a released array: the stream's end, before any batch
    std::string error = "stream broke";
};

// Ownership passes from the unique_ptr to private_data, and the release callback deletes it,
// batches included. The lambdas capture nothing, which lets them convert to the C struct's plain
// function pointers.
ArrowArrayStream make_stream(std::unique_ptr<Stream> s) {
    ArrowArrayStream out{};
    out.private_data = s.release();
    out.get_schema = [](ArrowArrayStream* st, ArrowSchema* o) {
        auto* s = static_cast<Stream*>(st->private_data);
        // A nonzero return is how the stream interface reports failure; `o` is left untouched.
        if (s->fail_schema) return 5;
        export_schema(s->schema, o);
        return 0;
    };
    out.get_next = [](ArrowArrayStream* st, ArrowArray* o) {
        auto* s = static_cast<Stream*>(st->private_data);
        // `next` does not move on a failure, so asking again would fail again.
        if (static_cast<int>(s->next) == s->fail_at) return 22;
        // A zeroed array has a null release, which is the interface's mark for the end of the
        // stream.
        if (s->next >= s->batches.size()) {
            *o = ArrowArray{};
            return 0;
        }
        *o = s->batches[s->next++].root->c;
        // The array handed out is a shallow copy whose buffers stay with the stream. Clearing
        // release on that copy makes a full batch look like the end, so no row of it may be
        // counted as written.
        if (s->released_batch) o->release = nullptr;
        return 0;
    };
    out.get_last_error = [](ArrowArrayStream* st) -> const char* {
        auto* s = static_cast<Stream*>(st->private_data);
        // The interface allows a null text, so the writer must still produce an error message of
        // its own.
        return s->fail_text ? s->error.c_str() : nullptr;
    };
    out.release = [](ArrowArrayStream* st) {
        delete static_cast<Stream*>(st->private_data);
        st->release = nullptr;
    };
    return out;
}

// Goes through the meta file, so only rows of listed segments are found. `docs` counts each row
// read while the set merges equal ids, so comparing both with the expected ids also reveals a row
// stored twice.
std::set<std::uint64_t> stored_ids(const std::string& dir, std::size_t& docs) {
    auto folder = tantivy_client::fts::FolderDirectory::open(dir, tantivy_client::posix_file_access());
    EXPECT_TRUE(folder);
    auto meta = tantivy_client::fts::read_index_meta(**folder);
    EXPECT_TRUE(meta);
    std::set<std::uint64_t> ids;
    docs = 0;
    for (const auto& seg : meta->segments) {
        auto r = tantivy_client::fts::SegmentReader::open(**folder, tantivy_client::fts::simple_id(seg.id));
        EXPECT_TRUE(r);
        if (!r) continue;
        for (std::uint32_t d = 0; d < (*r)->num_docs(); ++d, ++docs) {
            auto doc = (*r)->store().get(d);
            EXPECT_TRUE(doc);
            if (!doc) continue;
            // Field 0 is `id`, the first column of both schemas used here, because a new index
            // numbers its fields in column order.
            for (const auto& v : *doc)
                if (v.field == 0) ids.insert(std::get<std::uint64_t>(v.value.v));
        }
    }
    return ids;
}

}  // namespace

TEST(HotWriterFuzz, RandomStreamsKeepTheIndexExact) {
    const char* config =
        R"({"text_fields":["body"],"arena_bytes":15000000,"commit_threshold_docs":0,"commit_threshold_secs":0})";
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        qm::testing::TempDir tmp("hw-fuzz");
        auto dir = (tmp / "idx").string();
        Fuzz fz(seed);
        // The index is created with the usual four types; the batches written to it later may
        // declare others.
        SchemaNode created;
        {
            created.format = "+s";
            for (auto [name, format] : {std::pair{"id", "L"}, {"body", "u"}, {"ts", "tsn:"}, {"attrs", "+s"}}) {
                auto k = std::make_unique<SchemaNode>();
                k->name = name;
                k->format = format;
                if (k->format == "+s")
                    for (auto [cn, cf] : {std::pair{"a", "l"}, {"b", "u"}}) {
                        auto c = std::make_unique<SchemaNode>();
                        c->name = cn;
                        c->format = cf;
                        k->kids.push_back(std::move(c));
                    }
                created.kids.push_back(std::move(k));
            }
            fill_schema(created);
        }
        auto* w = tantivy_hot_writer_create(dir.c_str(), &created.c, config);
        ASSERT_NE(w, nullptr) << tantivy_last_error();
        std::uint64_t next_id = 0;
        // The model the index is compared with: ids enter `pending` on a successful write, move to
        // `committed` on a commit and are dropped on a discard.
        std::set<std::uint64_t> pending, committed;
        for (int step = 0; step < 60; ++step) {
            // Out of ten values, 0 commits and 1 queries the writer; the other eight write a
            // stream.
            auto action = fz.pick(10);
            if (action == 0) {
                char* summary = nullptr;
                ASSERT_EQ(tantivy_hot_writer_commit(w, &summary), 0) << tantivy_last_error();
                tantivy_free_string(summary);
                committed.insert(pending.begin(), pending.end());
                pending.clear();
                continue;
            }
            if (action == 1) {
                ArrowSchema out{};
                ASSERT_EQ(tantivy_hot_writer_get_schema(w, &out), 0);
                out.release(&out);
                EXPECT_GE(tantivy_hot_writer_should_commit(w), 0);
                continue;
            }
            auto s = std::make_unique<Stream>();
            s->schema = fz.batch_schema();
            fill_schema(s->schema);
            std::vector<std::uint64_t> ids;
            auto n_batches = 1 + fz.pick(3);
            for (std::uint32_t b = 0; b < n_batches; ++b) {
                s->batches.push_back(fz.batch(s->schema, next_id));
                // Ids advance for batches that end up refused as well. No id is used twice, so a
                // row left over from a refused write shows up as an unexpected id at the end.
                for (std::int64_t r = 0; r < s->batches.back().rows; ++r) ids.push_back(next_id++);
            }
            s->fail_schema = fz.chance(3);
            // The range includes n_batches, where the failure comes only after every batch has
            // been delivered.
            if (fz.chance(5)) s->fail_at = static_cast<int>(fz.pick(n_batches + 1));
            s->fail_text = fz.chance(50);
            s->released_batch = fz.chance(3);
            // The stream ends before its first batch, so a successful write must report 0 rows.
            if (s->released_batch) ids.clear();
            auto stream = make_stream(std::move(s));
            auto written = tantivy_hot_writer_write(w, &stream);
            EXPECT_EQ(stream.release, nullptr);  // taken over in every case
            if (written < 0) {
                // Holds even when the stream itself gave no text for its failure.
                EXPECT_STRNE(tantivy_last_error(), "") << "seed " << seed << " step " << step;
                // What the callers do after a failed statement.
                ASSERT_GE(tantivy_hot_writer_discard(w), 0);
                // The discard covers everything since the last commit, so ids from earlier
                // successful writes go as well.
                pending.clear();
            } else {
                // A success covers the whole stream: the result is the sum of rows over all its
                // batches, never a part of them.
                ASSERT_EQ(static_cast<std::size_t>(written), ids.size()) << "seed " << seed << " step " << step;
                pending.insert(ids.begin(), ids.end());
            }
        }
        // Rows still pending are published before the writer goes, as the comparison below reads
        // only what the meta file lists.
        char* summary = nullptr;
        ASSERT_EQ(tantivy_hot_writer_commit(w, &summary), 0) << tantivy_last_error();
        tantivy_free_string(summary);
        committed.insert(pending.begin(), pending.end());
        tantivy_hot_writer_destroy(w);
        if (committed.empty()) continue;
        std::size_t docs = 0;
        auto ids = stored_ids(dir, docs);
        EXPECT_EQ(docs, committed.size()) << "seed " << seed;
        EXPECT_EQ(ids, committed) << "seed " << seed;
    }
}

namespace {

SchemaNode id_body_schema() {
    SchemaNode top;
    top.format = "+s";
    for (auto [name, format] : {std::pair{"id", "L"}, {"body", "u"}}) {
        auto k = std::make_unique<SchemaNode>();
        k->name = name;
        k->format = format;
        top.kids.push_back(std::move(k));
    }
    fill_schema(top);
    return top;
}

// One batch of ids from `first` and the bodies (null where absent), the body column `skip` rows
// into its buffers, as a slice of a longer array is.
Fuzz::Batch id_body_batch(std::uint64_t first, const std::vector<std::optional<std::string>>& bodies,
                          std::int64_t skip = 0) {
    Fuzz::Batch b;
    b.rows = static_cast<std::int64_t>(bodies.size());
    b.root = std::make_unique<ArrayNode>();
    b.root->bufs.emplace_back();
    auto id = std::make_unique<ArrayNode>();
    id->bufs.emplace_back();
    id->bufs.emplace_back(bodies.size() * 8);
    for (std::size_t r = 0; r < bodies.size(); ++r) {
        const std::uint64_t v = first + r;
        std::memcpy(id->bufs[1].data() + r * 8, &v, 8);
    }
    fill_array(*id, b.rows, 0);
    auto body = std::make_unique<ArrayNode>();
    // The bitmap covers the skipped rows too, because Arrow applies an array's offset to validity
    // bits as well as to text offsets. Three bodies after three skipped rows need (3 + 3 + 7) / 8
    // = 1 byte.
    std::vector<std::uint8_t> validity((bodies.size() + skip + 7) / 8, 0xFF), offsets;
    std::string data(static_cast<std::size_t>(skip), '\xff');  // the rows before the slice: not UTF-8
    std::int64_t nulls = 0;
    auto offset = [&](std::size_t at) {
        auto v = static_cast<std::int32_t>(at);
        offsets.insert(offsets.end(), reinterpret_cast<std::uint8_t*>(&v), reinterpret_cast<std::uint8_t*>(&v) + 4);
    };
    // Each skipped row owns one byte of the data. For a skip of 3 this writes 0, 1 and 2, and the
    // next line adds 3, where the first real row starts.
    for (std::int64_t r = 0; r < skip; ++r) offset(static_cast<std::size_t>(r));
    offset(data.size());
    for (std::size_t r = 0; r < bodies.size(); ++r) {
        if (!bodies[r]) {
            // With a skip of 3, the null in row 1 clears bit 4.
            const auto bit = r + static_cast<std::size_t>(skip);
            validity[bit / 8] &= static_cast<std::uint8_t>(~(1u << (bit % 8)));
            ++nulls;
            data += "\xc3";  // a null row's bytes are not read
        } else {
            data += *bodies[r];
        }
        offset(data.size());
    }
    body->bufs.push_back(nulls ? validity : std::vector<std::uint8_t>{});
    body->bufs.push_back(std::move(offsets));
    body->bufs.emplace_back(data.begin(), data.end());
    body->bufs.back().push_back(0);
    fill_array(*body, b.rows, nulls);
    // fill_array leaves the offset alone. The length given to it counts only the rows after the
    // offset, as Arrow defines it.
    body->c.offset = skip;
    b.root->kids.push_back(std::move(id));
    b.root->kids.push_back(std::move(body));
    fill_array(*b.root, b.rows, 0);
    return b;
}

// Sends one batch through a stream of its own and returns the row count, or -1 when it is refused.
// The write takes the stream over, so nothing is released here.
std::int64_t write_batch(TantivyHotWriter* w, Fuzz::Batch batch) {
    auto s = std::make_unique<Stream>();
    s->schema = id_body_schema();
    s->batches.push_back(std::move(batch));
    auto stream = make_stream(std::move(s));
    return tantivy_hot_writer_write(w, &stream);
}

}  // namespace

// Text that is not UTF-8 is refused with the batch it came in, naming the column and row;
// whatever was written before stays, and valid text of any script is taken.
TEST(HotWriterText, TextThatIsNotUtf8IsRefused) {
    qm::testing::TempDir tmp("hw-utf8");
    const auto dir = (tmp / "idx").string();
    auto schema = id_body_schema();
    auto* w = tantivy_hot_writer_create(
        dir.c_str(), &schema.c,
        R"({"text_fields":["body"],"arena_bytes":15000000,"commit_threshold_docs":0,"commit_threshold_secs":0})");
    ASSERT_NE(w, nullptr) << tantivy_last_error();
    // Characters of two, three and four bytes, a null and an empty text, behind three skipped rows
    // that are not UTF-8. Checking the whole data buffer instead of the slice's rows would refuse
    // this batch.
    ASSERT_EQ(write_batch(
                  w, id_body_batch(0, {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", std::nullopt, ""}, 3)),
              3)
        << tantivy_last_error();
    struct Case {
        std::vector<std::optional<std::string>> bodies;
        const char* error;
    };
    // A sequence cut short by the end of its row is "incomplete"; bytes that can never be valid
    // are "invalid". The index counts bytes within the row: "common " takes 0 to 6, so the bad
    // byte is at 7. The third case encodes a surrogate, which UTF-8 does not allow.
    const Case refused[] = {
        {{"ok", "common \xff\xfe pad1"}, "row 1: invalid utf-8 sequence of 1 bytes from index 7"},
        {{"\xc3"}, "row 0: incomplete utf-8 byte sequence from index 0"},
        {{"a \xed\xa0\x80 b"}, "row 0: invalid utf-8 sequence of 1 bytes from index 2"},
        {{"\xf4\x90\x80\x80"}, "row 0: invalid utf-8 sequence of 1 bytes from index 0"},  // past U+10FFFF
        {{"\xc0\xaf"}, "row 0: invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
        // Two halves of one character: valid as a whole stretch, not row by row.
        {{"x\xc3", "\xa9y"}, "row 0: incomplete utf-8 byte sequence from index 1"},
        {{"x", "", "\xa9y"}, "row 2: invalid utf-8 sequence of 1 bytes from index 0"},
    };
    // Each refused batch gets its own hundred of ids, so a row that slipped in would name its
    // case. After the seven cases `next` is 800.
    std::uint64_t next = 100;
    for (const auto& c : refused) {
        // No discard follows, unlike in the random run: the three rows written before must survive
        // each refusal, and the writer must go on taking batches.
        EXPECT_EQ(write_batch(w, id_body_batch(next, c.bodies)), -1) << c.error;
        const std::string error = tantivy_last_error();
        EXPECT_NE(error.find("column 'body' holds text that is not UTF-8 in " + std::string(c.error)),
                  std::string::npos)
            << error;
        next += 100;
    }
    ASSERT_EQ(write_batch(w, id_body_batch(next, {"after"})), 1) << tantivy_last_error();
    char* summary = nullptr;
    ASSERT_EQ(tantivy_hot_writer_commit(w, &summary), 0) << tantivy_last_error();
    tantivy_free_string(summary);
    tantivy_hot_writer_destroy(w);
    std::size_t docs = 0;
    // Ids 0 to 2 from the first batch and 800 from the last; nothing from 100 to 700 may appear.
    EXPECT_EQ(stored_ids(dir, docs), (std::set<std::uint64_t>{0, 1, 2, next}));

    // A column's name is text too.
    auto named = id_body_schema();
    named.kids[1]->name = "bo\xff";
    // Needed again because the new name may lie elsewhere in memory, and `c.name` must point at
    // it.
    fill_schema(named);
    // The configuration "{}" lacks required fields and would be refused too, so the message
    // expected below also shows that column names are checked first.
    EXPECT_EQ(tantivy_hot_writer_create((tmp / "other").c_str(), &named.c, "{}"), nullptr);
    EXPECT_STREQ(tantivy_last_error(),
                 "arrow: field name 'bo\xef\xbf\xbd' is not UTF-8: invalid utf-8 sequence of 1 "
                 "bytes from index 2");
}
