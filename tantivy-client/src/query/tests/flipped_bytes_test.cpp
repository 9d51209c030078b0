// Damaged index files must give errors, never crashes or reads out of bounds; run under
// AddressSanitizer this is a bounded fuzz of the read path.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "common/testing/scoped.hpp"
#include "tantivy-client/fts/varint.hpp"
#include "tantivy-client/src/exports/tantivy.h"
#include "tantivy-client/src/query/query_parser.hpp"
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
    for (const char* text : {"fox OR dog OR doc", "doc AND fox", "body:\"doc 7\"", "body:[a TO z]"})
        for (std::int64_t limit : {-1, 10}) {  // every match, and the best ones
            ArrowArrayStream st{};
            if (tantivy_search_start(path, text, nullptr, limit, &st) != 0) continue;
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

namespace {

// Everything a reader can be told about the index, or none when it refuses: stored records,
// fast values, norms and a scored search.
std::optional<std::string> answer(const fs::path& root, std::string* error = nullptr) {
    tantivy_cache_clear();
    auto s = reader::Searcher::open(root.string(), nullptr);
    if (!s) {
        if (error) *error = s.error().to_string();
        return std::nullopt;
    }
    std::string out;
    for (const auto& index : (*s)->indexes())
        for (const auto& seg : index.segments)
            for (std::uint32_t d = 0; d < seg->num_docs(); ++d) {
                auto rec = seg->store().record(d);
                if (!rec) {
                    if (error) *error = rec.error().to_string();
                    return std::nullopt;
                }
                out.append(rec->begin(), rec->end());
                for (auto v : seg->fast_numbers(0, d)) out += std::to_string(v) + ",";
                for (const auto& t : seg->fast_texts(2, d)) out += t + ",";
                auto n = seg->fieldnorm(1, d);
                out += n ? std::to_string(*n) + ";" : "-;";
            }
    auto q = parse_query("fox OR dog OR doc", (*s)->schema());
    if (!q) return std::nullopt;
    auto top = top_k(**q, **s, 50);
    if (!top) return std::nullopt;
    for (const auto& t : *top)
        out += std::to_string(t.segment) + ":" + std::to_string(t.doc) + ":" + std::to_string(t.score) + ";";
    return out;
}

}  // namespace

// A flipped byte anywhere in any segment file gives an error or the right answer, never another
// answer; a damaged store names itself.
TEST(FlippedBytes, DamageIsAnErrorNeverADifferentAnswer) {
    qm::testing::TempDir tmp{"flipped-answer"};
    const fs::path root = tmp.path() / "i";
    std::vector<Doc> docs = kFive;
    for (std::uint64_t i = 10; i < 300; ++i)
        docs.push_back({i, "doc hello world " + std::to_string(i % 37), "t", std::nullopt});
    write_folder(root, {docs});
    const auto original = answer(root);
    ASSERT_TRUE(original);
    std::mt19937 rng(777);
    std::set<std::string> kinds;
    for (const auto& e : fs::directory_iterator(root)) {
        const auto name = e.path().filename().string();
        if (!fts::is_segment_file_name(name)) continue;
        kinds.insert(name.substr(33));
        const std::string bytes = read_all(e.path());
        std::vector<std::size_t> at = {0, bytes.size() - 1, bytes.size() - 9, bytes.size() - 16, bytes.size() / 2};
        for (int i = 0; i < 16; ++i) at.push_back(rng() % bytes.size());
        for (auto pos : at) {
            std::string damaged = bytes;
            damaged[pos] = static_cast<char>(damaged[pos] ^ (1 + rng() % 255));
            write_all(e.path(), damaged);
            std::string error;
            auto got = answer(root, &error);
            if (got) {
                EXPECT_EQ(*got, *original) << name << " flipped at " << pos << " of " << bytes.size();
            }
            if (!got && name.ends_with(".store") && pos < bytes.size() - 16) {
                EXPECT_NE(error.find("Data corrupted: "), std::string::npos) << error;
                EXPECT_NE(error.find(name + ": checksum mismatch"), std::string::npos) << error;
            }
        }
        write_all(e.path(), bytes);
    }
    EXPECT_EQ(kinds.size(), 6u);
    // A flipped byte with the footer's marker damaged too: the meta file says which footer each
    // segment's files end in, so the file is not read as one of the older kinds.
    for (const auto& e : fs::directory_iterator(root)) {
        const auto name = e.path().filename().string();
        if (!fts::is_segment_file_name(name)) continue;
        const std::string bytes = read_all(e.path());
        for (char marker : {'1', '3'}) {
            std::string damaged = bytes;
            damaged[damaged.size() / 3] ^= 0x01;
            damaged.back() = marker;
            write_all(e.path(), damaged);
            std::string error;
            EXPECT_FALSE(answer(root, &error)) << name << " read with its marker changed to " << marker;
            EXPECT_NE(error.find(name + ": checksum mismatch"), std::string::npos) << error;
        }
        write_all(e.path(), bytes);
    }
    EXPECT_EQ(answer(root), original);
    // Files written with one checksum for the whole file, and before they carried any, read as
    // they always did, from meta files that do not say what their footers are.
    {
        auto meta = nlohmann::json::parse(read_all(root / "meta.json"));
        for (auto& seg : meta["segments"]) {
            EXPECT_EQ(seg["checksums"], "chunked");
            seg.erase("checksums");
        }
        write_all(root / "meta.json", meta.dump(2) + "\n");
    }
    std::map<fs::path, std::string> bodies;
    for (const auto& e : fs::directory_iterator(root)) {
        if (!fts::is_segment_file_name(e.path().filename().string())) continue;
        const std::string bytes = read_all(e.path());
        const auto body = fts::get_u64_le(reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size() - 28);
        bodies[e.path()] = bytes.substr(0, body);
    }
    for (const auto& [path, body] : bodies) {
        tantivy_client::Bytes footer;
        fts::put_u64_le(footer, XXH64(body.data(), body.size(), 0));
        write_all(path, body + std::string(footer.begin(), footer.end()) + "qmftsxh1");
    }
    EXPECT_EQ(answer(root), original);
    const auto store =
        std::find_if(bodies.begin(), bodies.end(), [](auto& b) { return b.first.extension() == ".store"; });
    ASSERT_NE(store, bodies.end());
    std::string flipped = read_all(store->first);
    flipped[flipped.size() / 2] ^= 0x20;
    write_all(store->first, flipped);
    std::string error;
    EXPECT_FALSE(answer(root, &error));
    EXPECT_NE(error.find("checksum mismatch"), std::string::npos) << error;
    for (const auto& [path, body] : bodies) write_all(path, body);
    EXPECT_EQ(answer(root), original);
}
