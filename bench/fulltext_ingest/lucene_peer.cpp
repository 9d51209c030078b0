/*
 * Builds and merges Lucene++ indexes of the corpus, the peer that the library is timed against.
 * lucene_docs converts the texts to Lucene's wide strings ahead of time; lucene_index then takes
 * texts from that copy and numbers from the Corpus by the same position, so both must come from
 * one corpus. lucene_merge reads folders that lucene_index has finished and closed.
 */
#include "bench/fulltext_ingest/lucene_peer.hpp"

// LuceneHeaders.h must come first: the others rely on what it declares.
#include <lucene++/LuceneHeaders.h>

#include <lucene++/LowerCaseFilter.h>
#include <lucene++/WhitespaceTokenizer.h>

namespace fulltext_bench {

namespace {

using Lucene::String;

// Splits at whitespace and lowercases. The generated words are lowercase letters and digits joined
// by single spaces, so the terms are exactly the vocabulary words.
class WhitespaceLowerAnalyzer : public Lucene::Analyzer {
   public:
    LUCENE_CLASS(WhitespaceLowerAnalyzer);
    Lucene::TokenStreamPtr tokenStream(const Lucene::String&, const Lucene::ReaderPtr& reader) override {
        return Lucene::newLucene<Lucene::LowerCaseFilter>(Lucene::newLucene<Lucene::WhitespaceTokenizer>(reader));
    }
};

// The true argument creates the index anew, replacing one already in the folder. The unlimited
// field length keeps long texts from being cut off.
Lucene::IndexWriterPtr open_writer(const std::string& dir) {
    auto analyzer = Lucene::newLucene<WhitespaceLowerAnalyzer>();
    auto writer = Lucene::newLucene<Lucene::IndexWriter>(Lucene::FSDirectory::open(Lucene::StringUtils::toUnicode(dir)),
                                                         analyzer, true, Lucene::IndexWriter::MaxFieldLengthUNLIMITED);
    // Buffered documents are flushed to a new segment when they reach about this many megabytes.
    writer->setRAMBufferSizeMB(64);
    return writer;
}

}  // namespace

LuceneDocs lucene_docs(const Corpus& c) {
    LuceneDocs d;
    for (const auto& b : c.bodies) d.bodies.push_back(Lucene::StringUtils::toUnicode(b));
    for (const auto& t : c.tags) d.tags.push_back(Lucene::StringUtils::toUnicode(t));
    return d;
}

void lucene_index(const Corpus& c, const LuceneDocs& docs, const std::string& dir, std::size_t first,
                  std::size_t last) {
    auto writer = open_writer(dir);
    for (std::size_t i = first; i < last; ++i) {
        auto doc = Lucene::newLucene<Lucene::Document>();
        doc->add(Lucene::newLucene<Lucene::Field>(L"body", docs.bodies[i], Lucene::Field::STORE_YES,
                                                  Lucene::Field::INDEX_ANALYZED));
        // Not analyzed, so the whole tag is indexed as one term.
        doc->add(Lucene::newLucene<Lucene::Field>(L"tag", docs.tags[i], Lucene::Field::STORE_YES,
                                                  Lucene::Field::INDEX_NOT_ANALYZED));
        auto id = Lucene::newLucene<Lucene::NumericField>(L"id", Lucene::Field::STORE_YES, true);
        // Lucene's numeric fields hold signed 64-bit values, hence the cast; the generated ids
        // count up from 0 and fit.
        id->setLongValue(static_cast<int64_t>(c.ids[i]));
        doc->add(id);
        auto ts = Lucene::newLucene<Lucene::NumericField>(L"ts", Lucene::Field::STORE_YES, true);
        ts->setLongValue(c.ts[i]);
        doc->add(ts);
        writer->addDocument(doc);
    }
    writer->commit();
    writer->close();
}

void lucene_merge(const std::vector<std::string>& sources, const std::string& out) {
    auto writer = open_writer(out);
    auto dirs = Lucene::Collection<Lucene::DirectoryPtr>::newInstance();
    for (const auto& s : sources) dirs.add(Lucene::FSDirectory::open(Lucene::StringUtils::toUnicode(s)));
    // Adding the indexes may leave several segments; optimize then merges them down to one, and
    // both steps belong to the merge being timed.
    writer->addIndexesNoOptimize(dirs);
    writer->optimize();
    writer->close();
}

}  // namespace fulltext_bench
