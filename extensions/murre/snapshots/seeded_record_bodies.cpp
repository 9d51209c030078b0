/*
 * Runs the seed once per input row and returns its result text as a SQL string. Installing it
 * registers the body under the function's name, and the number of columns chooses between the
 * plain and the keyed seed.
 */
#include "extensions/murre/snapshots/seeded_record_bodies.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/snapshots/seeded_record.hpp"

namespace duckdb {
namespace {

void SeedBody(DataChunk& args, ExpressionState& state, Vector& result) {
    auto& context = state.GetContext();
    auto& fs = FileSystem::GetFileSystem(context);
    const auto columns = args.ColumnCount();
    // Both this array and `texts` have six slots, so the function must not be registered with more
    // than six arguments.
    UnifiedVectorFormat formats[6];
    for (idx_t c = 0; c < columns; c++) args.data[c].ToUnifiedFormat(args.size(), formats[c]);
    auto out = FlatVector::GetData<string_t>(result);
    for (idx_t row = 0; row < args.size(); row++) {
        std::string texts[6];
        bool null = false;
        for (idx_t c = 0; c < columns; c++) {
            // The selection maps a row to its stored position; in a constant vector each row maps
            // to position 0.
            const auto at = formats[c].sel->get_index(row);
            if (!formats[c].validity.RowIsValid(at)) {
                null = true;
                break;
            }
            texts[c] = UnifiedVectorFormat::GetData<string_t>(formats[c])[at].GetString();
        }
        // One null argument makes the result null and skips the seed for that row. A null key
        // therefore does not fall back to a plain record.
        if (null) {
            FlatVector::SetNull(result, row, true);
            continue;
        }
        const auto text = columns == 6
                              ? MurreSeedNuRaftSnapshotMetadata(*context.db, fs, texts[0], texts[1], texts[2], texts[3],
                                                                texts[4], texts[5])
                              : MurreSeedNuRaftSnapshotMetadata(fs, texts[0], texts[1], texts[2], texts[3], texts[4]);
        out[row] = StringVector::AddString(result, text);
    }
    // Marking a single-row result constant lets it be treated as a constant, as its inputs were.
    if (args.size() == 1 && args.AllConstant()) result.SetVectorType(VectorType::CONSTANT_VECTOR);
}

}  // namespace

void InstallMurreSeededSnapshotBodies() {
    murre::RegisterScalarBody("murre_duckdb_snapshot_seed_nuraft_metadata", SeedBody);
}

}  // namespace duckdb
