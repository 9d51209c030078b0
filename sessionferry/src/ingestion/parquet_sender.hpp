#pragma once
// The sink of `export`: keeps every batch per topic and writes one Parquet file per topic
// at close, through the engine's Parquet writer (ZSTD level 3).
#include "sessionferry/src/ingestion/writer.hpp"

#include <filesystem>
#include <map>
#include <mutex>

namespace sessionferry::ingestion {

class ParquetBatchSender final : public BatchSender {
   public:
    // Creates `output_dir` and its parents.
    static qm::Result<std::shared_ptr<ParquetBatchSender>> create(const std::filesystem::path& output_dir);

    qm::Result<void> send_batch(std::string_view topic, columnar::RecordBatch batch) override;
    void close() override;

    const std::filesystem::path& output_dir() const { return output_dir_; }

   private:
    explicit ParquetBatchSender(std::filesystem::path dir) : output_dir_(std::move(dir)) {}
    std::filesystem::path output_dir_;
    std::mutex mu_;
    std::map<std::string, std::vector<columnar::RecordBatch>> batches_;
};

// A text as an SQL string literal.
std::string sql_literal(std::string_view text);

}  // namespace sessionferry::ingestion
