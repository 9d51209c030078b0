#pragma once
// The sink of `export`: each topic's batches go, as they arrive, into a staging table of the
// engine that spills to disk beside the output (so memory does not grow with the input), and
// at close each table becomes one Parquet file (ZSTD level 3) through the engine's writer.
#include "sessionferry/src/ingestion/writer.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace sessionferry::ingestion {

class ParquetBatchSender final : public BatchSender {
   public:
    // Creates `output_dir` and its parents.
    static qm::Result<std::shared_ptr<ParquetBatchSender>> create(const std::filesystem::path& output_dir);
    ~ParquetBatchSender() override;

    Delivery send_batch(std::string_view topic, columnar::RecordBatch batch) override;
    // Writes every table under a temporary name and puts the files in place only when all of
    // them were written whole; after any failure none is put in place and the temporary files
    // go, so that an export never leaves part of its output behind.
    void close() override;
    // The first failure since the sender was made (a batch that could not be staged, a file
    // that could not be written), or success.
    qm::Result<void> outcome() const;

    const std::filesystem::path& output_dir() const { return output_dir_; }
    // Where staged rows spill, beside the Parquet files while an export runs.
    std::filesystem::path staging_path() const { return output_dir_ / ".export-staging.tmp"; }

    struct Staging;

   private:
    explicit ParquetBatchSender(std::filesystem::path dir);
    std::filesystem::path output_dir_;
    mutable std::mutex mu_;
    std::unique_ptr<Staging> staging_;  // opened by the first batch after create or close
    std::optional<std::string> failure_;
    void failed(std::string why);  // logs it; the first one is kept
};

}  // namespace sessionferry::ingestion
