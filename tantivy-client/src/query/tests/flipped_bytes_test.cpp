// Damaged index files must give errors, never crashes or reads out of bounds; run under
// AddressSanitizer this is a bounded fuzz of the read path.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "common/testing/scoped.hpp"
#include "tantivy-client/src/exports/tantivy.h"
#include "tantivy-client/src/query/tests/index_fixture.hpp"

using namespace query_test;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
}

// Reads everything the exports offer; the result may be a failure, but must be orderly.
void read_everything(const char* path) {
    tantivy_cache_clear();
    (void)tantivy_count(path, R"({"filters":[{"field":"attrs","type":"equal","value":"red","json_path":["color"]}]})");
    for (std::int64_t limit : {-1, 10}) {  // every match, and the best ones
        ArrowArrayStream st{};
        if (tantivy_search_start(path, "fox OR dog OR doc", nullptr, limit, &st) != 0) continue;
        ArrowArray a{};
        while (st.get_next(&st, &a) == 0 && a.release) a.release(&a);
        st.release(&st);
    }
}

}  // namespace

TEST(FlippedBytes, AnyDamagedFileGivesAnErrorNotACrash) {
    qm::testing::TempDir tmp{"flipped"};
    const fs::path root = tmp.path() / "i";
    std::vector<Doc> docs = kFive;
    for (std::uint64_t i = 10; i < 400; ++i) docs.push_back({i, "doc " + std::to_string(i % 37), "t", std::nullopt});
    write_folder(root, {docs, kFive});
    std::mt19937 rng(12345);
    int flips = 0;
    for (const auto& e : fs::directory_iterator(root)) {
        if (!e.is_regular_file() || e.path().filename().string().starts_with(".")) continue;
        const std::string original = read_all(e.path());
        if (original.empty()) continue;
        // The first and last bytes hold headers and footers; the rest at random.
        std::vector<std::size_t> at = {0, original.size() - 1, original.size() / 2};
        for (int i = 0; i < 24; ++i) at.push_back(rng() % original.size());
        for (auto pos : at) {
            std::string damaged = original;
            damaged[pos] = static_cast<char>(damaged[pos] ^ (1 + rng() % 255));
            write_all(e.path(), damaged);
            read_everything(root.c_str());
            ++flips;
        }
        write_all(e.path(), original.substr(0, original.size() / 2));  // cut short
        read_everything(root.c_str());
        write_all(e.path(), original);
    }
    EXPECT_GT(flips, 50);
    tantivy_cache_clear();
    EXPECT_EQ(tantivy_count(root.c_str(), R"({"filters":[]})"), static_cast<std::int64_t>(docs.size() + 5));
}
