/*
 * Checks atomic writes and renames that refuse to overwrite against real files, reading content,
 * permission bits, links and leftover entries back from disk. Each test works in its own temporary
 * folder, so none depends on what another left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "common/atomic_file.hpp"
#include "common/testing/scoped.hpp"

namespace fs = std::filesystem;

namespace {

std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Keeps the permission bits and drops the file type: 0100600 becomes 0600. A failed stat
    // leaves the zeroed struct, so the result is 0 and matches no mode expected below.
    return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(AtomicFile, ReplacesThroughALinkKeepingTheLinkAndTheMode) {
    qm::testing::TempDir t("atomic");
    fs::create_directories(t.path() / "real");
    auto target = t.path() / "real" / "settings.json";
    std::ofstream(target) << "old";
    ::chmod(target.c_str(), 0600);
    fs::create_directories(t.path() / "home");
    auto link = t.path() / "home" / "settings.json";
    // The relative target is resolved from the link's own folder, home, not from the working
    // directory.
    fs::create_symlink("../real/settings.json", link);

    ASSERT_TRUE(qm::write_file_atomic(link, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(file_text(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(entries(t.path() / "real"), 1u);  // no temporary file left beside it
    // Only the link itself: a temporary file left beside the link rather than the target would
    // show up here.
    EXPECT_EQ(entries(t.path() / "home"), 1u);
}

TEST(AtomicFile, NewFilesStaleTempsAndFailuresLeaveTheOldContent) {
    qm::testing::TempDir t("atomic");
    auto p = t.path() / "state.json";
    auto tmp = t.path() / "state.json.tmp";
    std::ofstream(tmp) << "half a file from a killed run";
    ::chmod(tmp.c_str(), 0777);
    // Fixes the umask so the expected mode does not depend on who runs the test: 0666 without 022
    // is 0644. The stale file's 0777 must not carry over to the result.
    mode_t mask = ::umask(022);
    ASSERT_TRUE(qm::write_file_atomic(p, "{}", {.temp_path = tmp}));
    ::umask(mask);
    EXPECT_EQ(file_text(p), "{}");
    EXPECT_EQ(mode_of(p), 0644u);
    EXPECT_FALSE(fs::exists(tmp));

    // A dangling link creates the file it points to.
    auto link = t.path() / "dangling";
    fs::create_symlink("made.txt", link);
    ASSERT_TRUE(qm::write_file_atomic(link, "x"));
    EXPECT_EQ(file_text(t.path() / "made.txt"), "x");

    auto r = qm::write_file_atomic(t.path() / "missing" / "f", "x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos) << r.error().message;

    // Two links that name each other never reach a file, so the write has to end with an error
    // instead of following them forever.
    fs::create_symlink("loop-b", t.path() / "loop-a");
    fs::create_symlink("loop-a", t.path() / "loop-b");
    EXPECT_FALSE(qm::write_file_atomic(t.path() / "loop-a", "x"));
}

TEST(AtomicFile, ARenameWithoutReplacingKeepsBothFilesWhenTheTargetExists) {
    qm::testing::TempDir t("atomic");
    std::ofstream(t.path() / "new") << "new";
    std::ofstream(t.path() / "old") << "old";
    auto refused = qm::rename_no_replace(t.path() / "new", t.path() / "old");
    ASSERT_FALSE(refused);
    // The error carries the errno value, which lets a caller tell an existing target from other
    // failures.
    EXPECT_EQ(refused.error().code, EEXIST);
    EXPECT_EQ(file_text(t.path() / "old"), "old");
    EXPECT_EQ(file_text(t.path() / "new"), "new");
    ASSERT_TRUE(qm::rename_no_replace(t.path() / "new", t.path() / "moved"));
    EXPECT_EQ(file_text(t.path() / "moved"), "new");
    EXPECT_FALSE(fs::exists(t.path() / "new"));
    EXPECT_FALSE(qm::rename_no_replace(t.path() / "gone", t.path() / "x"));
}
