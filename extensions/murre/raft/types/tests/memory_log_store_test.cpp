/*
 * Tests the in-memory raft log store by building small stores, changing them and reading indices
 * and terms back. The helper filled() gives entry i the term i, so the list from terms() shows
 * directly which entries survived a change; replacement entries carry other terms, such as 99.
 * Stores are created inside the tests, so no state passes from one test to the next. Several
 * failure checks also confirm what the log holds after a refused change.
 */
#include <gtest/gtest.h>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/raft/types/memory_log_store.hpp"
#include "extensions/murre/raft/types/pack_codec.hpp"

using namespace nuraft;
using duckdb::MurreMemoryLogStore;

namespace {

// An empty text is replaced by "t" plus the term, so this helper cannot make an entry with an
// empty payload.
ptr<log_entry> entry(std::uint64_t term, std::string text = "") {
    return cs_new<log_entry>(term, buffer::from_string(text.empty() ? "t" + std::to_string(term) : text));
}

// A store holding entries 1..n with terms 1..n.
ptr<MurreMemoryLogStore> filled(int n) {
    auto s = cs_new<MurreMemoryLogStore>();
    for (int i = 1; i <= n; ++i) {
        auto e = entry(i);
        // gtest's ASSERT macros need a void function, so a wrong index is reported here and
        // filling goes on.
        EXPECT_EQ(s->append(e), static_cast<std::uint64_t>(i));
    }
    return s;
}

std::vector<std::uint64_t> terms(MurreMemoryLogStore& s) {
    std::vector<std::uint64_t> out;
    // next_slot() is one past the last entry, so an empty log gives an empty vector.
    for (auto i = s.start_index(); i < s.next_slot(); ++i) out.push_back(s.term_at(i));
    return out;
}

// Returns an empty string when nothing is thrown, so a comparison with an expected text fails then
// too. Exceptions of other types pass through to gtest.
std::string io_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const duckdb::IOException& e) {
        return duckdb::ErrorData(e).RawMessage();
    }
    return "";
}

TEST(MurreMemoryLogStore, NewStore) {
    MurreMemoryLogStore s;
    EXPECT_EQ(s.start_index(), 1u);
    EXPECT_EQ(s.next_slot(), 1u);
    EXPECT_EQ(s.last_durable_index(), 0u);
    ptr<log_entry> last = s.last_entry();
    // The empty log still gives a non-null placeholder with term 0 as its last entry, whereas
    // entry_at(1) below is null.
    ASSERT_TRUE(last);
    EXPECT_EQ(last->get_term(), 0u);
    EXPECT_TRUE(last->is_buf_null());
    EXPECT_EQ(last->get_val_type(), log_val_type::app_log);
    EXPECT_EQ(s.term_at(1), 0u);
    EXPECT_FALSE(s.entry_at(1));
    EXPECT_TRUE(s.flush());
}

TEST(MurreMemoryLogStore, AppendKeepsTheEntryObjects) {
    auto s = filled(3);
    auto e = entry(4);
    EXPECT_EQ(s->append(e), 4u);
    EXPECT_EQ(s->entry_at(4), e);
    EXPECT_EQ(s->last_entry(), e);
    EXPECT_EQ(s->last_durable_index(), 4u);
}

TEST(MurreMemoryLogStore, WriteAt) {
    struct Case {
        const char* name;
        int held;
        std::uint64_t index;
        std::vector<std::uint64_t> expect_terms;
        std::uint64_t expect_next;
    };
    // Trace of the second row: five entries are held, a write at 3 drops 3, 4 and 5, stores term
    // 99 at 3 and leaves next_slot at 4.
    const Case cases[] = {
        {"at next_slot appends", 3, 4, {1, 2, 3, 99}, 5},
        {"in the middle truncates the tail", 5, 3, {1, 2, 99}, 4},
        {"at the first entry", 3, 1, {99}, 2},
        {"below the start changes nothing", 3, 0, {1, 2, 3}, 4},
    };
    for (const auto& c : cases) {
        auto s = filled(c.held);
        auto e = entry(99);
        s->write_at(c.index, e);
        EXPECT_EQ(terms(*s), c.expect_terms) << c.name;
        EXPECT_EQ(s->next_slot(), c.expect_next) << c.name;
    }
    auto s = filled(3);
    auto e = entry(99);
    // Three entries put next_slot at 4, so writing at 5 would leave a hole at 4.
    EXPECT_EQ(io_message([&] { s->write_at(5, e); }), "Raft log write_at would create a non-contiguous log");
    EXPECT_EQ(s->next_slot(), 4u);

    // Below the start after a compaction, too.
    s->compact(2);
    s->write_at(2, e);
    EXPECT_EQ(terms(*s), (std::vector<std::uint64_t>{3}));
}

TEST(MurreMemoryLogStore, LogEntriesRanges) {
    auto s = filled(3);
    auto r = s->log_entries(2, 4);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0]->get_term(), 2u);
    EXPECT_EQ((*r)[1]->get_term(), 3u);
    auto empty = s->log_entries(2, 2);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // A range that reaches outside 1..3 or runs backwards gives null, which differs from the
    // non-null empty list for (2, 2).
    EXPECT_FALSE(s->log_entries(0, 1));
    EXPECT_FALSE(s->log_entries(2, 5));
    EXPECT_FALSE(s->log_entries(3, 2));
    EXPECT_EQ(s->log_entries_ext(1, 4, 1 << 20)->size(), 3u);
}

TEST(MurreMemoryLogStore, Compact) {
    auto s = filled(3);
    EXPECT_TRUE(s->compact(2));
    EXPECT_EQ(s->start_index(), 3u);
    EXPECT_EQ(terms(*s), (std::vector<std::uint64_t>{3}));
    EXPECT_FALSE(s->entry_at(2));

    auto t = filled(3);
    // Compacting past the end moves both ends to 6, so the next append gets index 6 although three
    // entries were held.
    EXPECT_TRUE(t->compact(5));
    EXPECT_EQ(t->start_index(), 6u);
    EXPECT_EQ(t->next_slot(), 6u);
    auto e = entry(7);
    EXPECT_EQ(t->append(e), 6u);

    MurreMemoryLogStore fresh;
    EXPECT_TRUE(fresh.compact(0));
    EXPECT_EQ(fresh.start_index(), 1u);
    EXPECT_EQ(fresh.next_slot(), 1u);

    bool done = false;
    // The flag is checked right after the call, so the callback has to run before compact_async
    // returns.
    fresh.compact_async(0, [&](bool& ok, ptr<std::exception>& err) { done = ok && !err; });
    EXPECT_TRUE(done);
}

TEST(MurreMemoryLogStore, PackIsEmptyAndApplyPackStoresWhatItIsGiven) {
    auto src = filled(5);
    EXPECT_EQ(src->pack(1, 5)->size(), 0u);  // this store offers no packs
    auto empty = buffer::alloc(0);
    src->apply_pack(1, *empty);
    EXPECT_EQ(src->next_slot(), 6u);

    // A pack built elsewhere: entries 3..5 of another log with other terms.
    std::vector<ptr<log_entry>> shipped = {entry(7, "a"), entry(7, "b"), entry(8, "c")};
    ptr<buffer> pk = duckdb::MurreEncodeRaftLogPack(3, shipped);
    auto dst = filled(4);
    // Entries 3 and 4 are replaced and 5 is added, giving terms 1, 2, 7, 7, 8.
    dst->apply_pack(3, *pk);
    EXPECT_EQ(terms(*dst), (std::vector<std::uint64_t>{1, 2, 7, 7, 8}));
    EXPECT_EQ(dst->entry_at(5)->get_buf().view(), "c");
    EXPECT_EQ(dst->entry_at(5)->get_crc32(), shipped[2]->get_crc32());

    // A malformed or misplaced pack leaves the log untouched.
    std::string bad(pk->view());
    bad.push_back('\0');
    EXPECT_THROW(dst->apply_pack(3, *buffer::from_string(bad)), std::runtime_error);
    auto misplaced = filled(1);
    EXPECT_EQ(io_message([&] { misplaced->apply_pack(3, *pk); }),
              "Raft log write_at would create a non-contiguous log");
    EXPECT_EQ(misplaced->next_slot(), 2u);
    auto compacted = filled(5);
    compacted->compact(4);
    // The log now starts at 5. Unlike write_at, which ignores an index below the start, apply_pack
    // throws for it.
    EXPECT_THROW(compacted->apply_pack(3, *pk), std::runtime_error);
    EXPECT_EQ(terms(*compacted), (std::vector<std::uint64_t>{5}));
    EXPECT_EQ(terms(*dst), (std::vector<std::uint64_t>{1, 2, 7, 7, 8}));
}

}  // namespace
