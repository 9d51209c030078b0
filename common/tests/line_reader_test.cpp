/*
 * Checks how lines are read from a file together with their byte offsets. read_all gathers what
 * read_lines hands to its callback, along with the offset at which the read ended, from which a
 * later read can go on. Lines that are too long or not UTF-8 are logged and passed over but still
 * count towards the offsets. Other cases cover which kinds of file may be opened and a callback
 * that ends the read early.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "common/line_reader.hpp"
#include "common/logging.hpp"
#include "common/testing/scoped.hpp"

namespace fs = std::filesystem;

namespace {

struct Read {
    std::vector<std::pair<std::string, std::uint64_t>> lines;
    qm::Result<std::uint64_t> end;
};

Read read_all(const fs::path& p, std::uint64_t from = 0, std::uint64_t max_line = qm::io::kMaxLineBytes) {
    Read r;
    qm::io::LineOptions opts{"test", "Error reading, stopping", max_line};
    r.end = qm::io::read_lines(p, from, opts, [&](std::string_view line, std::uint64_t start) {
        // The line is copied out of its view because the tests look at it after read_lines has
        // returned.
        r.lines.emplace_back(std::string(line), start);
        return true;
    });
    return r;
}

void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace

TEST(LineReader, OverlongAndInvalidLinesAreSkippedWithAWarningAndConsumed) {
    qm::testing::TempDir dir;
    // Long enough to span several read buffers, and one exactly at the limit.
    const std::string long_line(20000, 'x');
    write(dir / "a.jsonl", "ok\n" + long_line + "\nbad\xFF\n" + std::string(100, 'y') + "\nend\n" + long_line);
    qm::log::Capture cap("test=warn");
    auto r = read_all(dir / "a.jsonl", 0, 100);
    ASSERT_TRUE(r.end);
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[0].first, "ok\n");
    // The limit leaves out the newline: 100 characters plus "\n" still pass a limit of 100.
    EXPECT_EQ(r.lines[1].first, std::string(100, 'y') + "\n");
    // Skipped lines move the offset on: 3 for "ok\n", 20001 for the long line and 5 for the
    // invalid one make 20009.
    EXPECT_EQ(r.lines[1].second, 3u + 20001 + 5);
    EXPECT_EQ(r.lines[2].first, "end\n");
    // The unfinished long tail stays for a later read.
    EXPECT_EQ(*r.end, 3u + 20001 + 5 + 101 + 4);
    EXPECT_TRUE(cap.contains("Skipping line longer than the line limit path=" + (dir / "a.jsonl").string() +
                             " offset=3 bytes=20001 limit=100"));
    EXPECT_TRUE(cap.contains("Skipping line that is not valid UTF-8"));
    // The tail is over the limit too, but it has no newline yet, so it adds no third warning.
    EXPECT_EQ(cap.lines().size(), 2u);
}

TEST(LineReader, OnlyRegularFilesAreOpened) {
    qm::testing::TempDir dir;
    // A plain open for reading would block on this FIFO, which has no writer, and /dev/zero below
    // never reaches an end. Links are judged by their target, so link.jsonl is accepted.
    ASSERT_EQ(::mkfifo((dir / "x.jsonl").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "z.jsonl");
    fs::create_directory(dir / "d.jsonl");
    write(dir / "real.jsonl", "a\n");
    fs::create_symlink(dir / "real.jsonl", dir / "link.jsonl");
    for (const char* name : {"x.jsonl", "z.jsonl", "d.jsonl"}) {
        auto r = read_all(dir / name);
        ASSERT_FALSE(r.end) << name;
        EXPECT_EQ(r.end.error().message, "Failed to open " + (dir / name).string() + ": not a regular file");
        EXPECT_FALSE(qm::io::read_regular_file(dir / name)) << name;
    }
    EXPECT_EQ(read_all(dir / "link.jsonl").lines.size(), 1u);
    EXPECT_EQ(qm::io::read_regular_file(dir / "link.jsonl").value(), "a\n");
    auto missing = read_all(dir / "none.jsonl");
    ASSERT_FALSE(missing.end);
    EXPECT_NE(missing.end.error().message.find("No such file"), std::string::npos);
}

TEST(LineReader, HandlerStopsTheRead) {
    qm::testing::TempDir dir;
    write(dir / "a.jsonl", "1\n2\n3\n");
    int seen = 0;
    auto end = qm::io::read_lines(dir / "a.jsonl", 0, {"test", "stop"},
                                  [&](std::string_view, std::uint64_t) { return ++seen < 2; });
    EXPECT_EQ(seen, 2);
    // The line on which the callback returned false counts as consumed: "1\n" and "2\n" make 4
    // bytes.
    EXPECT_EQ(*end, 4u);
}
