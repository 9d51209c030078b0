/*
 * Generates the documents as parallel vectors, in which position d of each one belongs to document
 * d. make_corpus draws the vocabulary and then the texts from a single seeded generator, so
 * adding, removing or reordering a draw changes what follows it.
 */
#pragma once
// The benchmark's documents: 6-14 Zipf-distributed words over a 20,000-word vocabulary, a
// number, a timestamp and a tag, the same for every engine measured.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace fulltext_bench {

struct Corpus {
    std::vector<std::uint64_t> ids;
    std::vector<std::string> bodies;
    std::vector<std::int64_t> ts;  // nanoseconds
    std::vector<std::string> tags;
};

inline Corpus make_corpus(std::size_t docs, std::uint64_t seed = 42) {
    constexpr std::size_t kWords = 20000;
    std::vector<std::string> vocab;
    std::mt19937_64 rng(seed);
    const char* letters = "abcdefghijklmnopqrstuvwxyz";
    for (std::size_t i = 0; i < kWords; ++i) {
        std::string w;
        std::size_t len = 3 + rng() % 7;
        for (std::size_t k = 0; k < len; ++k) w.push_back(letters[rng() % 26]);
        w += std::to_string(i % 97);
        vocab.push_back(std::move(w));
    }
    std::vector<double> cdf(kWords);
    double total = 0;
    // The word at rank i weighs 1 / (i + 1), and cdf keeps the running sums: 1, 1.5, 1.83 and so
    // on. Dividing by the total makes the last entry 1.
    for (std::size_t i = 0; i < kWords; ++i) cdf[i] = (total += 1.0 / static_cast<double>(i + 1));
    for (auto& c : cdf) c /= total;
    std::uniform_real_distribution<double> u(0, 1);
    const char* tags[] = {"red", "green", "blue", "amber", "violet"};
    Corpus c;
    c.ids.reserve(docs);
    c.bodies.reserve(docs);
    for (std::size_t d = 0; d < docs; ++d) {
        std::size_t n = 6 + rng() % 9;
        std::string body;
        for (std::size_t k = 0; k < n; ++k) {
            // Picks the first word whose cumulative share reaches the uniform draw, so low ranks
            // come up most often. The min below keeps the index inside the vocabulary should the
            // search run off the end.
            auto at = std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin();
            if (k) body.push_back(' ');
            body += vocab[static_cast<std::size_t>(std::min<std::ptrdiff_t>(at, kWords - 1))];
        }
        c.ids.push_back(d);
        c.bodies.push_back(std::move(body));
        // Consecutive documents lie one millisecond apart.
        c.ts.push_back(1'704'067'200'000'000'000 + static_cast<std::int64_t>(d) * 1'000'000);
        c.tags.emplace_back(tags[d % 5]);
    }
    return c;
}

}  // namespace fulltext_bench
