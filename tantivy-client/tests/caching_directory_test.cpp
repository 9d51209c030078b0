/*
 * Checks the disk cache in front of a bundle: a member is fetched from the remote source once,
 * kept as a file in a folder whose name comes from the bundle's location, and served from there to
 * later openings. The Fixture points the cache at a temporary root and sets the count of remote
 * reads back to zero at each open. Tests change the folder between openings and tell from the
 * count whether a copy was reused or fetched again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/testing/scoped.hpp"
#include "tantivy-client/src/cache/caching_directory.hpp"
#include "tantivy-client/tests/support.hpp"

using namespace tantivy_client;
using namespace tantivy_client::cache;
using namespace tc_test;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const char* kLocation = "s3://lake/indexes/part-1.bundle";

// Member order matters: env takes its path from tmp and footer reads from remote, so each has to
// be declared after the one it uses.
struct Fixture {
    TempDir tmp{"cache-dir"};
    ScopedEnv env{"TANTIVY_CACHE_DIR", (tmp.path() / "root").string()};
    std::shared_ptr<CountingSource> remote =
        std::make_shared<CountingSource>(make_bundle({{"meta.json", "{\"segments\":[]}"}, {"seg.idx", "0123456789"}}));
    FooterResult footer = *read_bundle_footer(remote);

    std::shared_ptr<CachingBundleDirectory> open(std::optional<std::string> etag = "\"e1\"") {
        auto d = CachingBundleDirectory::create(footer, kLocation, BundleIdentity{etag, remote->len()});
        EXPECT_TRUE(d) << (d ? "" : d.error().message);
        // Counts in the tests therefore start after the opening; reading the footer when the
        // Fixture was built is not in them.
        remote->reads = 0;
        return d ? *d : nullptr;
    }
    // The name depends on the location alone, so openings with different ETags share this folder.
    fs::path folder() const { return tmp.path() / "root" / bundle_folder_name(kLocation); }
};

unsigned mode_of(const fs::path& p) {
    // Zeroed, so a failed lstat gives mode 0 and fails the comparison with 0700. lstat also
    // reports a link itself, not its target.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(DiskCache, FolderNamesAndRoot) {
    EXPECT_EQ(bundle_folder_name("a"), "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb");
    {
        // Unset and empty both fall back to a per-user folder under the temp directory, while a
        // relative path is taken as it stands. The settings stack up and are undone in reverse
        // order when the block ends.
        ScopedEnv unset("TANTIVY_CACHE_DIR", nullptr);
        EXPECT_EQ(cache_dir(), fs::temp_directory_path() / ("tantivy-cache-" + std::to_string(::geteuid())));
        ScopedEnv empty("TANTIVY_CACHE_DIR", "");
        EXPECT_EQ(cache_dir(), fs::temp_directory_path() / ("tantivy-cache-" + std::to_string(::geteuid())));
        ScopedEnv rel("TANTIVY_CACHE_DIR", "rel/cache");
        EXPECT_EQ(cache_dir(), fs::path("rel/cache"));
    }
    Fixture f;
    auto dir = f.open();
    ASSERT_TRUE(dir);
    EXPECT_EQ(mode_of(f.tmp.path() / "root"), 0700u);
    EXPECT_EQ(mode_of(f.folder()), 0700u);
    EXPECT_EQ(dir->cache_dir(), f.folder());
    EXPECT_EQ(dir->debug(),
              "CachingBundleDirectory(cache_dir=\"" + f.folder().string() + "\", inner=BundleDirectory(2 files))");
}

TEST(DiskCache, UnsafeRootsAreRefused) {
    TempDir tmp("cache-root");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string want;
    };
    const Case cases[] = {
        {"foreign owner",
         [](const fs::path& p) {
             fs::create_directory(p);
             // Giving the folder to another uid takes root rights. A failing ASSERT leaves only
             // this lambda, and the loop then goes on.
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         "belongs to uid 65534"},
        {"group-writable",
         [](const fs::path& p) {
             // chmod sets the bits exactly, whereas the umask may strip group write from the mode
             // at creation.
             fs::create_directory(p);
             ::chmod(p.c_str(), 0770);
         },
         "may be written by others (mode 770)"},
        {"a link",
         [&](const fs::path& p) {
             // The target is a fresh folder of the same user, so the link alone has to cause the
             // refusal.
             fs::create_directory(tmp / "real");
             fs::create_directory_symlink(tmp / "real", p);
         },
         "is a symbolic link"},
        {"a file", [](const fs::path& p) { write_file(p, bytes("x")); }, "is not a folder"},
    };
    for (const auto& c : cases) {
        fs::path root = tmp / c.name;
        c.make(root);
        ScopedEnv env("TANTIVY_CACHE_DIR", root.string());
        auto r = prepare_bundle_folder(kLocation, BundleIdentity{"\"e\"", 1});
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message.find(c.want), std::string::npos) << c.name << ": " << r.error().message;
    }
}

TEST(CachingBundleDirectory, DownloadsOnceAndReusesAcrossOpenings) {
    Fixture f;
    auto dir = f.open();
    auto h = dir->get_file_handle("meta.json");
    ASSERT_TRUE(h);
    EXPECT_EQ(f.remote->reads, 1);
    EXPECT_EQ((*h)->debug(), "LocalCacheFileHandle(length=15)");
    EXPECT_EQ((*h)->read_bytes(0, 15)->to_vector(), bytes("{\"segments\":[]}"));
    EXPECT_EQ((*h)->read_bytes(10, 16).error().kind, IoErrorKind::UnexpectedEof);
    EXPECT_EQ(fs::file_size(f.folder() / "meta.json"), 15u);
    // Same directory: the same handle, no file-system call needed.
    EXPECT_EQ(dir->get_file_handle("meta.json")->get(), h->get());
    // A later opening (another process alike) finds the file and reads nothing remote.
    auto again = f.open();
    ASSERT_TRUE(again->get_file_handle("meta.json"));
    EXPECT_EQ(text(*again->atomic_read("seg.idx")), "0123456789");
    EXPECT_EQ(f.remote->reads, 1);  // seg.idx was not cached yet: one read
    EXPECT_EQ(text(*again->atomic_read("seg.idx")), "0123456789");
    EXPECT_EQ(f.remote->reads, 1);
    // Nothing is left under a temporary name.
    for (const auto& e : fs::directory_iterator(f.folder()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp.")) << e.path();
}

TEST(CachingBundleDirectory, NamesTheBundleDoesNotHold) {
    Fixture f;
    auto dir = f.open();
    // The bundle's table decides which names exist; a file lying in the cache folder does not add
    // one.
    write_file(f.folder() / "planted", bytes("x"));
    EXPECT_FALSE(*dir->exists("planted"));
    EXPECT_EQ(dir->get_file_handle("planted").error().kind, fts::DirectoryError::Kind::FileDoesNotExist);
    EXPECT_EQ(dir->atomic_read("absent").error().kind, fts::DirectoryError::Kind::FileDoesNotExist);
    EXPECT_FALSE(fs::exists(f.folder() / "absent"));
    EXPECT_EQ(dir->atomic_write("meta.json", bytes("x")).error().message, "CachingBundleDirectory is read-only");
    EXPECT_EQ(dir->open_write("meta.json").error().kind, fts::DirectoryError::Kind::FileAlreadyExists);
}

// A copy that is shortened, replaced by a link, or left from another object is not served.
TEST(CachingBundleDirectory, TamperedCopiesAreFetchedAgain) {
    Fixture f;
    ASSERT_TRUE(f.open()->get_file_handle("seg.idx"));
    const fs::path copy = f.folder() / "seg.idx";

    fs::resize_file(copy, 4);
    // A new directory is opened for each check, because one that already gave out a handle would
    // return it without looking at the file.
    auto h = f.open()->get_file_handle("seg.idx");
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)->len(), 10u);
    EXPECT_EQ(f.remote->reads, 1);

    TempDir outside("outside");
    // The target holds the same ten bytes as the member, so neither length nor content gives the
    // link away; the remote read shows that it was not followed.
    write_file(outside / "secret", bytes("0123456789"));
    fs::remove(copy);
    fs::create_symlink(outside / "secret", copy);
    auto relinked = f.open()->get_file_handle("seg.idx");
    ASSERT_TRUE(relinked);
    EXPECT_FALSE(fs::is_symlink(copy));
    EXPECT_EQ((*relinked)->read_bytes(0, 10)->to_vector(), bytes("0123456789"));
    EXPECT_EQ(f.remote->reads, 1);

    // Another ETag: the folder is emptied before use.
    write_file(f.folder() / "stale", bytes("old"));
    auto other = f.open("\"e2\"");
    EXPECT_FALSE(fs::exists(f.folder() / "stale"));
    EXPECT_FALSE(fs::exists(copy));
    ASSERT_TRUE(other->get_file_handle("seg.idx"));
    EXPECT_EQ(f.remote->reads, 1);
}

TEST(CachingBundleDirectory, ShortDownloadsAndUnwritableFolders) {
    Fixture f;
    auto dir = f.open();
    f.remote->short_by = 3;
    auto h = dir->get_file_handle("seg.idx");
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().to_string().find("short download: wanted 10 bytes, got 7"), std::string::npos)
        << h.error().to_string();
    // The 7 bytes that arrived must not show up under the final name, where a later opening would
    // look for them.
    EXPECT_FALSE(fs::exists(f.folder() / "seg.idx"));
    f.remote->short_by = 0;

    // Root can write anywhere, so the folder is made unusable by a file standing in for it.
    fs::remove_all(f.folder());
    write_file(f.folder(), bytes("not a folder"));
    // The directory was opened while its folder was still usable. A handle needs the local file
    // and fails, but atomic_read still returns the bytes, so it does not depend on the cache being
    // writable.
    auto h2 = dir->get_file_handle("meta.json");
    ASSERT_FALSE(h2);
    EXPECT_EQ(h2.error().kind, fts::DirectoryError::Kind::IoError);
    EXPECT_EQ(h2.error().path, "meta.json");
    EXPECT_EQ(text(*dir->atomic_read("meta.json")), "{\"segments\":[]}");
}

TEST(CachingBundleDirectory, FooterIsReadOncePerObject) {
    Fixture f;
    // Gives the remote reads of one opening plus one member read, so 2 means neither was on disk
    // and 0 that both were.
    auto open_from_bundle = [&](std::optional<std::string> etag) {
        f.remote->reads = 0;
        auto folder = prepare_bundle_folder(kLocation, BundleIdentity{etag, f.remote->len()});
        EXPECT_TRUE(folder);
        auto d = CachingBundleDirectory::open(f.remote, *folder);
        EXPECT_TRUE(d) << (d ? "" : d.error().message);
        auto meta = (*d)->atomic_read("meta.json");
        EXPECT_TRUE(meta && meta->size() == 15);
        return f.remote->reads.load();
    };
    EXPECT_EQ(open_from_bundle("\"e1\""), 2);  // footer, then the member
    EXPECT_EQ(open_from_bundle("\"e1\""), 0);
    // A damaged copy is read again from the bundle; another object starts afresh.
    { std::ofstream(f.folder() / ".footer", std::ios::binary | std::ios::trunc) << std::string(65536, 'x'); }
    // Only the footer is fetched: the damaged copy does not cause meta.json to be dropped.
    EXPECT_EQ(open_from_bundle("\"e1\""), 1);
    EXPECT_EQ(open_from_bundle("\"e2\""), 2);
    EXPECT_EQ(open_from_bundle("\"e2\""), 0);
}
