// Linked into every test program: each test process gets its own full-text download cache, so
// tests that run at once and read bundles of the same name never empty each other's folders.
// A test that sets TANTIVY_CACHE_DIR itself still wins.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct PrivateTestCaches {
    std::string dir;
    pid_t owner = ::getpid();
    PrivateTestCaches() {
        if (const char* v = std::getenv("TANTIVY_CACHE_DIR"); v && *v) return;
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-test-cache-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return;
        dir = pattern;
        ::setenv("TANTIVY_CACHE_DIR", (dir + "/tantivy").c_str(), 1);
    }
    ~PrivateTestCaches() {
        std::error_code ec;
        // A forked child that exits normally must not remove its parent's folder.
        if (!dir.empty() && ::getpid() == owner) std::filesystem::remove_all(dir, ec);
    }
};

const PrivateTestCaches caches;

}  // namespace
