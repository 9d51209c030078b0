#pragma once
// The sink of `export`: each topic's batches go, as they arrive, into a staging table of the
// engine that spills to disk beside the output (so memory does not grow with the input), and
// at close each table becomes one Parquet file (ZSTD level 3) through the engine's writer.
#include "sessionferry/src/ingestion/writer.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace sessionferry::ingestion {

class ParquetBatchSender final : public BatchSender {
   public:
    // Creates `output_dir` and its parents.
    static qm::Result<std::shared_ptr<ParquetBatchSender>> create(const std::filesystem::path& output_dir);
    ~ParquetBatchSender() override;

    Delivery send_batch(std::string_view topic, columnar::RecordBatch batch) override;
    void close() override;

    const std::filesystem::path& output_dir() const { return output_dir_; }
    // Where staged rows spill, beside the Parquet files while an export runs.
    std::filesystem::path staging_path() const { return output_dir_ / ".export-staging.tmp"; }

    struct Staging;

   private:
    explicit ParquetBatchSender(std::filesystem::path dir);
    std::filesystem::path output_dir_;
    std::mutex mu_;
    std::unique_ptr<Staging> staging_;  // opened by the first batch after create or close
};

}  // namespace sessionferry::ingestion
