#pragma once
// The Arrow form of what a scan or search returns: the output schema of an index (optionally
// projected, optionally with the score), and record batches built column by column into the
// Arrow C data interface, owned by whoever receives them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tantivy-client/fts/error.hpp"
#include "tantivy-client/fts/json_value.hpp"
#include "tantivy-client/fts/schema.hpp"
#include "tantivy-client/src/exports/tantivy.h"

namespace tantivy_client::arrow_builder {

inline constexpr const char* kScoreName = "_score";
inline constexpr std::uint32_t kScoreField = UINT32_MAX;

struct OutputColumn {
    std::string name;
    std::uint32_t field = 0;  // kScoreField for the score
    std::string format;       // the Arrow C format text
};

struct OutputSchema {
    std::vector<OutputColumn> columns;
    bool has_score() const;
    // The index fields the columns read, in column order, without the score.
    std::vector<std::uint32_t> fields() const;
};

// No projection: every field in schema order, then "_score" with `with_score`. A projection
// names columns in its order; "_score" is the score column in a search and left out in a scan.
fts::LibResult<OutputSchema> arrow_schema(const fts::Schema& schema,
                                          const std::optional<std::vector<std::string>>& projection, bool with_score);

// A struct schema whose children are the columns; every column nullable but the score.
void export_schema(const OutputSchema& schema, ArrowSchema* out);

// One batch at a time: rows are appended, `finish` hands the columns out as a struct array and
// starts the next batch empty.
class BatchBuilder {
   public:
    explicit BatchBuilder(const OutputSchema& schema);
    ~BatchBuilder();
    BatchBuilder(const BatchBuilder&) = delete;
    BatchBuilder& operator=(const BatchBuilder&) = delete;

    // `values` holds one value per index field of the schema (fields() order); dates are
    // nanoseconds, JSON fields objects. An absent value, and a JSON value that is null, empty
    // text or an empty object, is null.
    void append(const std::vector<fts::JsonValue>& values, float score);
    void append_nulls(std::size_t n);
    std::size_t rows() const { return rows_; }
    void finish(ArrowArray* out);

   private:
    struct Column;
    std::vector<Column*> columns_;
    std::size_t rows_ = 0;
};

}  // namespace tantivy_client::arrow_builder
