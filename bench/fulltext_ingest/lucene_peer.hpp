#pragma once
// The same documents through Lucene++ 3.0.8 with a whitespace and lower-case analyzer.
#include <string>
#include <vector>

#include "bench/fulltext_ingest/corpus.hpp"

namespace fulltext_bench {

struct LuceneDocs {
    std::vector<std::wstring> bodies, tags;
};
LuceneDocs lucene_docs(const Corpus& c);

// Indexes rows [first, last) into a new index at `dir` and commits once.
void lucene_index(const Corpus& c, const LuceneDocs& docs, const std::string& dir, std::size_t first, std::size_t last);
// addIndexesNoOptimize of every source into a new index at `out`, then optimize.
void lucene_merge(const std::vector<std::string>& sources, const std::string& out);

}  // namespace fulltext_bench
