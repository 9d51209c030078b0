// The benchmark corpus as an engine table `docs`, the source of the COPY runs.
#pragma once

#include <cstddef>

#include "bench/fulltext_ingest/corpus.hpp"
#include "duckdb.hpp"

namespace fulltext_bench {

inline void fill_docs_table(duckdb::Connection& con, const Corpus& corpus, std::size_t docs) {
    con.Query("CREATE TABLE docs (id UBIGINT, body VARCHAR, ts TIMESTAMP_NS, tag VARCHAR)");
    duckdb::Appender app(con, "docs");
    for (std::size_t i = 0; i < docs; ++i) {
        app.BeginRow();
        app.Append<uint64_t>(corpus.ids[i]);
        app.Append(duckdb::Value(corpus.bodies[i]));
        app.Append(duckdb::Value::TIMESTAMPNS(duckdb::timestamp_ns_t(corpus.ts[i])));
        app.Append(duckdb::Value(corpus.tags[i]));
        app.EndRow();
    }
}

}  // namespace fulltext_bench
