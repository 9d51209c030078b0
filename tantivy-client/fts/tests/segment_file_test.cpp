#include "tantivy-client/fts/segment_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "tantivy-client/fts/ram_directory.hpp"

using namespace tantivy_client;
using namespace tantivy_client::fts;

namespace {

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

// `body` with a chunked footer of 64-byte chunks, written in pieces that cross chunk ends.
Bytes chunked(const Bytes& body) {
    ChunkedChecksum sums(64);
    for (std::size_t at = 0; at < body.size(); at += 37)
        sums.update(body.data() + at, std::min<std::size_t>(37, body.size() - at));
    Bytes out = body;
    auto footer = sums.footer();
    out.insert(out.end(), footer.begin(), footer.end());
    return out;
}

void put(const RamDirectory& dir, const std::string& name, const Bytes& bytes) {
    ASSERT_TRUE(dir.atomic_write(name, bytes));
}

// A RAM directory whose reads land in buffers of their own, as a folder's do, counting the bytes
// of those still alive.
class LiveBytesDirectory final : public Directory {
   public:
    std::shared_ptr<std::atomic<std::int64_t>> live = std::make_shared<std::atomic<std::int64_t>>(0);
    RamDirectory ram;

    std::string debug() const override { return "LiveBytesDirectory"; }
    DirectoryPtr clone() const override { return std::make_shared<LiveBytesDirectory>(*this); }
    DirResult<FileHandlePtr> get_file_handle(const std::filesystem::path& path) const override {
        auto inner = ram.get_file_handle(path);
        if (!inner) return inner;
        return std::make_shared<Handle>(*inner, live);
    }
    DirResult<bool> exists(const std::filesystem::path& p) const override { return ram.exists(p); }
    DirResult<Bytes> atomic_read(const std::filesystem::path& p) const override { return ram.atomic_read(p); }
    DirResult<void> delete_file(const std::filesystem::path& p) const override { return ram.delete_file(p); }
    DirResult<std::unique_ptr<WriteHandle>> open_write(const std::filesystem::path& p) const override {
        return ram.open_write(p);
    }
    IoResult<void> atomic_write(const std::filesystem::path& p, const Bytes& data) const override {
        return ram.atomic_write(p, data);
    }
    IoResult<void> sync_directory() const override { return {}; }
    DirResult<DirectoryLock> acquire_lock(const Lock& l) const override { return ram.acquire_lock(l); }
    IoResult<WatchHandle> watch(WatchCallback c) const override { return ram.watch(std::move(c)); }

   private:
    class Handle final : public FileHandle {
       public:
        Handle(FileHandlePtr inner, std::shared_ptr<std::atomic<std::int64_t>> live)
            : inner_(std::move(inner)), live_(std::move(live)) {}
        std::string debug() const override { return inner_->debug(); }
        std::uint64_t len() const override { return inner_->len(); }
        IoResult<OwnedBytes> read_bytes(std::uint64_t a, std::uint64_t b) const override {
            auto got = inner_->read_bytes(a, b);
            if (!got) return got;
            const auto n = static_cast<std::int64_t>(got->size());
            *live_ += n;
            std::shared_ptr<std::uint8_t[]> buf(new std::uint8_t[got->size()], [live = live_, n](std::uint8_t* p) {
                *live -= n;
                delete[] p;
            });
            std::memcpy(buf.get(), got->data(), got->size());
            return OwnedBytes(std::move(buf), got->size());
        }

       private:
        FileHandlePtr inner_;
        std::shared_ptr<std::atomic<std::int64_t>> live_;
    };
};

}  // namespace

TEST(SegmentFile, ChunkedReadsGiveTheBodyAndCheckOnlyWhatTheyTouch) {
    RamDirectory dir;
    const Bytes body = pattern(1000);
    Bytes file = chunked(body);
    put(dir, "f", file);
    for (bool keep : {true, false}) {
        auto f = SegmentFile::open(dir, "f", keep);
        ASSERT_TRUE(f) << f.error().to_string();
        EXPECT_EQ((*f)->size(), body.size());
        // Within a chunk, across chunk ends, the whole, the short last chunk, again once kept.
        std::pair<std::size_t, std::size_t> ranges[] = {{0, 1},      {63, 65},   {0, 1000}, {640, 1000},
                                                        {999, 1000}, {100, 100}, {63, 65},  {10, 900}};
        for (auto [a, b] : ranges) {
            auto got = (*f)->read(a, b);
            ASSERT_TRUE(got) << a << ".." << b << ": " << got.error().to_string();
            EXPECT_EQ(got->to_vector(), Bytes(body.begin() + a, body.begin() + b)) << a << ".." << b;
        }
        EXPECT_FALSE((*f)->read(990, 1001));
    }
    file[300] ^= 0x40;  // chunk 4: bytes 256..320
    put(dir, "f", file);
    auto f = SegmentFile::open(dir, "f");
    ASSERT_TRUE(f);
    EXPECT_TRUE((*f)->read(0, 256));
    EXPECT_TRUE((*f)->read(320, 1000));
    for (auto [a, b] : {std::pair{256, 257}, std::pair{200, 400}, std::pair{0, 1000}}) {
        auto bad = (*f)->read(a, b);
        ASSERT_FALSE(bad) << a;
        EXPECT_EQ(bad.error().to_string(), "Data corrupted: 'f: checksum mismatch'");
    }
}

TEST(SegmentFile, DamagedFootersAreRefusedAtOpen) {
    RamDirectory dir;
    const Bytes body = pattern(500);
    const Bytes good = chunked(body);
    // A hash of the table, the body length, the chunk size, the table's own hash.
    for (std::size_t from_end : {std::size_t{40}, std::size_t{28}, std::size_t{20}, std::size_t{12}}) {
        Bytes bad = good;
        bad[bad.size() - from_end] ^= 1;
        put(dir, "f", bad);
        auto f = SegmentFile::open(dir, "f");
        ASSERT_FALSE(f) << from_end;
        EXPECT_EQ(f.error().to_string(), "Data corrupted: 'f: checksum mismatch'") << from_end;
    }
    Bytes empty = chunked({});
    put(dir, "e", empty);
    auto e = SegmentFile::open(dir, "e");
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ((*e)->size(), 0u);
}

// What files keep once read stays within the process's budget: the chunks read least lately go
// and are read from the file again, checked as before, and a file going away gives back its share.
TEST(SegmentFile, KeptChunksStayWithinTheBudget) {
    auto& budget = ChunkBudget::global();
    budget.set_bytes(1000);
    const auto others = budget.used();  // kept by files of earlier tests, which only lose chunks now
    RamDirectory dir;
    std::vector<Bytes> bodies;
    std::vector<std::shared_ptr<const SegmentFile>> files;
    for (int i = 0; i < 3; ++i) {
        bodies.push_back(pattern(2000 + static_cast<std::size_t>(i)));
        put(dir, "f" + std::to_string(i), chunked(bodies.back()));
        auto f = SegmentFile::open(dir, "f" + std::to_string(i));
        ASSERT_TRUE(f);
        files.push_back(*f);
    }
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < files.size(); ++i)
            for (std::size_t a = 0; a < bodies[i].size(); a += 150) {
                const std::size_t b = std::min(bodies[i].size(), a + 200);
                auto got = files[i]->read(a, b);
                ASSERT_TRUE(got) << got.error().to_string();
                ASSERT_EQ(got->to_vector(), Bytes(bodies[i].begin() + a, bodies[i].begin() + b)) << i << " " << a;
                ASSERT_LE(budget.used(), 1000u);
            }
    const auto kept = budget.used();
    EXPECT_GT(kept, 500u);
    files.clear();
    EXPECT_LE(budget.used(), std::min(others, kept - 500));
    budget.set_bytes(ChunkBudget::kDefaultBytes);
}

// Dropping a kept chunk frees its bytes: a chunk kept from a read of many is not left holding the
// whole read, nor chunks joined for a read across them, so that what the files of the process
// hold once their readers are done stays within the budget, whatever the reads were.
TEST(SegmentFile, DroppedChunksFreeTheirBytes) {
    auto& budget = ChunkBudget::global();
    budget.set_bytes(640);  // ten chunks of 64 bytes
    LiveBytesDirectory dir;
    const Bytes body = pattern(64 * 200);
    ASSERT_TRUE(dir.atomic_write("f", chunked(body)));
    auto opened = SegmentFile::open(dir, "f");
    ASSERT_TRUE(opened) << opened.error().to_string();
    const auto& f = **opened;
    auto read = [&](std::size_t a, std::size_t b) {
        auto got = f.read(a, b);
        ASSERT_TRUE(got) << got.error().to_string();
        ASSERT_EQ(got->to_vector(), Bytes(body.begin() + a, body.begin() + b)) << a << ".." << b;
    };
    // In 64-byte chunks: a read of all, chunks kept apart, joined, kept beside kept ones (copied
    // out of their read), joined again across those, a read larger than the budget, and a read
    // kept whole that pushes the others out.
    const std::pair<std::size_t, std::size_t> steps[] = {
        {0, body.size()},           {64 * 3, 64 * 4}, {64 * 5, 64 * 6},         {64 * 4, 64 * 5},
        {64 * 3 + 10, 64 * 6 - 10}, {64 * 2, 64 * 7}, {64 * 2 + 1, 64 * 7 - 1}, {64 * 4, 64 * 120},
        {64 * 190, 64 * 200},       {64 * 2, 64 * 7},
    };
    for (auto [a, b] : steps) {
        read(a, b);
        EXPECT_LE(budget.used(), 640u);
        EXPECT_LE(*dir.live, 640) << "after reading " << a << ".." << b;
    }
    budget.set_bytes(ChunkBudget::kDefaultBytes);
}
