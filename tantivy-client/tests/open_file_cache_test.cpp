#include "tantivy-client/src/open_file_cache.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tantivy_client;

namespace {

struct CountedFile final : RandomAccessFile {
    explicit CountedFile(int& alive) : alive(alive) { ++alive; }
    ~CountedFile() override { --alive; }
    IoResult<std::size_t> read_at(void*, std::size_t, std::uint64_t) const override { return std::size_t{0}; }
    IoResult<std::uint64_t> size() const override { return std::uint64_t{0}; }
    std::string describe() const override { return "counted"; }
    int& alive;
};

}  // namespace

// No more files stay open than the cache holds, the least recently read closed first; a file a
// read still holds closes when the read lets go of it, and a closed one reopens when read again.
TEST(OpenFileCache, KeepsOnlyTheMostRecentlyReadOpen) {
    OpenFileCache cache(2);
    int alive = 0, opens = 0;
    std::vector<std::unique_ptr<OpenFileCache::Slot>> slots;
    for (int i = 0; i < 3; ++i)
        slots.push_back(
            std::make_unique<OpenFileCache::Slot>(cache, [&]() -> IoResult<std::unique_ptr<RandomAccessFile>> {
                ++opens;
                return std::make_unique<CountedFile>(alive);
            }));
    auto first = slots[0]->file();
    ASSERT_TRUE(first);
    ASSERT_TRUE(slots[1]->file());
    ASSERT_TRUE(slots[0]->file());  // now the most recent
    ASSERT_TRUE(slots[2]->file());  // closes the second
    EXPECT_EQ(cache.open_count(), 2u);
    EXPECT_EQ(alive, 2);
    EXPECT_EQ(opens, 3);
    ASSERT_TRUE(slots[1]->file());  // reopened, closing the first, which a read still holds
    EXPECT_EQ(opens, 4);
    EXPECT_EQ(alive, 3);
    first = IoResult<std::shared_ptr<const RandomAccessFile>>{};
    EXPECT_EQ(alive, 2);
    slots[2].reset();
    EXPECT_EQ(cache.open_count(), 1u);
    EXPECT_EQ(alive, 1);
    // An open that fails leaves nothing behind and is tried again next time.
    OpenFileCache::Slot failing(
        cache, []() -> IoResult<std::unique_ptr<RandomAccessFile>> { return io_fail(IoErrorKind::NotFound, "gone"); });
    EXPECT_FALSE(failing.file());
    EXPECT_EQ(cache.open_count(), 1u);
}
