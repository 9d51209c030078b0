#pragma once
// Per-topic buffers of records, flushed as one record batch to a shared BatchSender.
#include "common/error.hpp"
#include "sessionferry/src/columnar.hpp"
#include "sessionferry/src/records.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sessionferry::ingestion {

// A sink for record batches: Flight, Parquet, or the dry-run counter. Implementations are
// shared between components and must be safe to call from any thread.
class BatchSender {
   public:
    virtual ~BatchSender() = default;
    virtual qm::Result<void> send_batch(std::string_view topic, columnar::RecordBatch batch) = 0;
    virtual void close() {}
    virtual qm::Result<void> preflight_check(std::string_view /*topic*/) { return {}; }
};
using SenderHandle = std::shared_ptr<BatchSender>;

// Dry-run sink: drops every batch and reports success.
class NullBatchSender final : public BatchSender {
   public:
    qm::Result<void> send_batch(std::string_view, columnar::RecordBatch) override { return {}; }
};

qm::Result<columnar::RecordBatch> convert_buffer_to_batch(std::string_view topic,
                                                          std::span<const records::ParsedRecord> records);

// Owned by one task; operations must not overlap.
class TopicWriter {
   public:
    TopicWriter(SenderHandle sender, std::size_t batch_size, std::uint64_t flush_interval_ms);

    qm::Result<void> write(records::ParsedRecord record);
    qm::Result<void> flush_topic(std::string_view topic);
    qm::Result<void> flush_all();
    bool should_flush() const;
    // Flushes everything, then closes the sender; a flush error leaves the sender open.
    qm::Result<void> close();

    std::uint64_t records_sent() const { return records_sent_; }
    std::uint64_t batches_sent() const { return batches_sent_; }
    std::size_t buffered_topics() const { return buffers_.size(); }
    const SenderHandle& sender() const { return sender_; }

   private:
    std::map<std::string, std::vector<records::ParsedRecord>, std::less<>> buffers_;
    SenderHandle sender_;
    std::size_t batch_size_;
    std::chrono::nanoseconds flush_interval_;
    std::chrono::steady_clock::time_point last_flush_;
    std::uint64_t records_sent_ = 0;
    std::uint64_t batches_sent_ = 0;
};

}  // namespace sessionferry::ingestion
