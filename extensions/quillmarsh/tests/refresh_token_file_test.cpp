/*
 * Exercises the refresh-token file on a real file system, with the current time passed in as kNow
 * so expiry does not depend on the day of the run. The fixture starts each test without its
 * folder, Plant puts chosen text there with a chosen mode, and Valid builds the exact text the
 * writer produces. The tests then check both what the call returned and what is left on disk. The
 * last test covers the expiry text alone and touches no files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "duckdb/common/exception.hpp"
#include "extensions/quillmarsh/refresh_token_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace duckdb;

// Lies after the 2020 expiry and before the 2030 one used below, so the first counts as expired
// and the second as valid.
constexpr int64_t kNow = 1'800'000'000;
// 32 bytes of 0x01 in Base64.
const std::string kToken = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

struct RefreshTokenFileTest : ::testing::Test {
    fs::path folder = fs::temp_directory_path() / ("qm_refresh_" + std::to_string(::getpid()));
    fs::path path = folder / ".quillmarsh_refresh_token";
    // The folder is removed, not emptied, so the write test also shows that WriteRefreshTokenFile
    // creates it, with mode 0700.
    void SetUp() override { fs::remove_all(folder); }
    void TearDown() override { fs::remove_all(folder); }

    void Plant(const std::string& text, mode_t mode = 0600) {
        fs::create_directories(folder);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the mode changes. Setting the mode explicitly makes it independent of the umask.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
    }
    static std::string Json(const std::string& members) { return "{" + members + "}"; }
    // Member order and the lack of spaces matter: the write test compares the file with this text
    // byte for byte.
    static std::string Valid(const std::string& token = kToken, const std::string& expires = "2030-01-31T18:05:09Z") {
        return Json(R"("version":1,"refresh_token":")" + token +
                    R"(","endpoint_url":"https://h/secrets","region":"eu","expires_at":")" + expires + "\"");
    }
};

TEST_F(RefreshTokenFileTest, WritesOwnerOnlyCompactJsonInMemberOrder) {
    RefreshTokenRecord record{std::vector<uint8_t>(32, 1), "https://h/secrets", "eu", 1'896'113'109};
    WriteRefreshTokenFile(folder.string(), path.string(), record);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, Valid());

    auto loaded = ReadRefreshTokenFile(path.string(), kNow);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->refresh_token, record.refresh_token);
    EXPECT_EQ(loaded->endpoint_url, "https://h/secrets");
    EXPECT_EQ(loaded->expires_at, 1'896'113'109);
}

// A link planted at the path is replaced, never written through.
TEST_F(RefreshTokenFileTest, PlantedLinkIsReplacedNotFollowed) {
    fs::create_directories(folder);
    fs::path victim = folder / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, path);
    EXPECT_FALSE(ReadRefreshTokenFile(path.string(), kNow));
    EXPECT_TRUE(fs::exists(victim));

    // This throws if anything still exists at the path, so it also proves that the read above
    // removed the link.
    fs::create_symlink(victim, path);
    WriteRefreshTokenFile(folder.string(), path.string(), {std::vector<uint8_t>(32, 1), "e", "r", kNow + 60});
    EXPECT_FALSE(fs::is_symlink(path));
    std::ifstream in(victim);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "keep");
}

TEST_F(RefreshTokenFileTest, BadFilesAreRemoved) {
    struct Case {
        const char* name;
        std::string text;
        mode_t mode = 0600;
    } cases[] = {
        {"not JSON", "{", 0600},
        {"empty object", "{}", 0600},
        {"version 2", Json(R"("version":2)"), 0600},
        {"version 1.0",
         Json(R"("version":1.0,"refresh_token":")" + kToken +
              R"(","endpoint_url":"e","region":"r","expires_at":"2030-01-31T18:05:09Z")"),
         0600},
        {"no region",
         Json(R"("version":1,"refresh_token":")" + kToken +
              R"(","endpoint_url":"e","expires_at":"2030-01-31T18:05:09Z")"),
         0600},
        {"empty endpoint",
         Json(R"("version":1,"refresh_token":")" + kToken +
              R"(","endpoint_url":"","region":"r","expires_at":"2030-01-31T18:05:09Z")"),
         0600},
        {"31-byte token", Valid("AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=="), 0600},
        {"expired", Valid(kToken, "2020-01-01T00:00:00Z"), 0600},
        {"unparsable expiry", Valid(kToken, "2030-01-31 18:05:09Z"), 0600},
        {"readable by others", Valid(), 0644},
        {"over 64 KiB", Valid() + std::string(64 * 1024 + 1 - Valid().size(), ' '), 0600},
    };
    // The size cases pad with spaces, which JSON allows after the object, so size alone decides:
    // 64 * 1024 + 1 = 65537 bytes is refused here, and 65536 is accepted after the loop.
    for (auto& c : cases) {
        Plant(c.text, c.mode);
        EXPECT_FALSE(ReadRefreshTokenFile(path.string(), kNow)) << c.name;
        EXPECT_FALSE(fs::exists(path)) << c.name;
    }
    Plant(Valid() + std::string(64 * 1024 - Valid().size(), ' '));
    EXPECT_TRUE(ReadRefreshTokenFile(path.string(), kNow)) << "exactly 64 KiB";
}

TEST_F(RefreshTokenFileTest, NonBase64TokenFailsAndKeepsTheFile) {
    // A token that cannot be decoded makes the read throw and leaves the file, whereas one that
    // decodes to 31 bytes, above, is deleted without an exception.
    Plant(Valid("not base64!"));
    EXPECT_THROW(ReadRefreshTokenFile(path.string(), kNow), IOException);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(ReadRefreshTokenFile((folder / "missing").string(), kNow));
}

TEST(RefreshTokenExpiry, ParsesLooselyAndRefusesOtherShapes) {
    EXPECT_EQ(ParseExpiresAt("2030-01-31T18:05:09Z"), 1'896'113'109);
    EXPECT_EQ(ParseExpiresAt("2030/01/31T18.05.09Z"), 1'896'113'109);
    EXPECT_EQ(ParseExpiresAt("2030-01-31T18:05:09Zjunk"), 1'896'113'109);
    // The T and the closing Z are required at their places: a space for the T, no Z, or a fraction
    // before the Z gives no value.
    for (auto bad : {"2030-01-31 18:05:09Z", "2030-01-31T18:05:09", "2030-01-31T18:05:09.500Z", ""}) {
        EXPECT_FALSE(ParseExpiresAt(bad)) << bad;
    }
    // Past 2038 the seconds need 64 bits.
    EXPECT_EQ(ParseExpiresAt(FormatExpiresAt(4'102'444'800)), 4'102'444'800);
}

}  // namespace
