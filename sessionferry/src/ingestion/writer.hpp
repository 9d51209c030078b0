#pragma once
// Per-topic buffers of records, flushed as one record batch to a shared BatchSender.
#include "common/error.hpp"
#include "sessionferry/src/columnar.hpp"
#include "sessionferry/src/records.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sessionferry::ingestion {

// Why records did not reach their destination.
struct DeliveryError {
    std::string message;
    // The destination refused the topic (a missing right, an unknown table): sending the
    // same records again cannot help. Otherwise the failure may pass (a server that is away).
    bool permanent = false;
    std::string topic;  // filled in by the writer
};
using Delivery = std::expected<void, DeliveryError>;
// Every topic that failed, in the order visited; each one's records are released.
using FlushAll = std::expected<void, std::vector<DeliveryError>>;

inline std::unexpected<DeliveryError> undelivered(std::string message, bool permanent = false) {
    return std::unexpected(DeliveryError{std::move(message), permanent, {}});
}

// The sender's word on one batch it took: wait() blocks until the destination confirmed it
// (success) or it is known that it may not have it (an error).
class Receipt {
   public:
    virtual ~Receipt() = default;
    virtual Delivery wait() = 0;
    // True when wait() would return at once.
    virtual bool ready() const = 0;
};
using ReceiptPtr = std::unique_ptr<Receipt>;
// A receipt whose outcome is already known.
ReceiptPtr settled_receipt(Delivery outcome);

// A sink for record batches: Flight, Parquet, or the dry-run counter. Implementations are
// shared between components and must be safe to call from any thread.
class BatchSender {
   public:
    virtual ~BatchSender() = default;
    // Succeeds only once the destination has the batch; an error means it may not.
    virtual Delivery send_batch(std::string_view topic, columnar::RecordBatch batch) = 0;
    // Starts delivering a batch and returns without waiting for the destination where the
    // sink can, so that the next batch can be made meanwhile.
    virtual ReceiptPtr submit(std::string_view topic, columnar::RecordBatch batch) {
        return settled_receipt(send_batch(topic, std::move(batch)));
    }
    virtual void close() {}
    virtual qm::Result<void> preflight_check(std::string_view /*topic*/) { return {}; }
};
using SenderHandle = std::shared_ptr<BatchSender>;

// Dry-run sink: drops every batch and reports success.
class NullBatchSender final : public BatchSender {
   public:
    Delivery send_batch(std::string_view, columnar::RecordBatch) override { return {}; }
};

qm::Result<columnar::RecordBatch> convert_buffer_to_batch(std::string_view topic,
                                                          std::span<const records::ParsedRecord> records);

// A batch is cut once its columns reach this many bytes, so that messages stay well inside
// what servers accept (gRPC's default limit is 4 MiB); a larger record goes alone.
inline constexpr std::size_t kMaxBatchBytes = 2 * 1024 * 1024;

// How many batches a writer keeps on their way before it waits for the oldest one.
inline constexpr std::size_t kBatchesInFlight = 4;

// Owned by one task; operations must not overlap. A flushed buffer becomes a batch in
// flight; its records count as sent once the sender confirms it, and a failure may thus
// surface at a later call, carrying the topic it concerns.
class TopicWriter {
   public:
    TopicWriter(SenderHandle sender, std::size_t batch_size, std::uint64_t flush_interval_ms,
                std::size_t max_batch_bytes = kMaxBatchBytes, std::size_t in_flight = kBatchesInFlight);

    Delivery write(records::ParsedRecord record);
    Delivery flush_topic(std::string_view topic);
    // Flushes every topic, also after one has failed, then waits for every batch in flight.
    FlushAll flush_all();
    // Waits for every batch in flight, leaving the buffers as they are.
    FlushAll wait_in_flight();
    bool should_flush() const;
    // Flushes everything, then closes the sender; a flush error leaves the sender open.
    FlushAll close();

    // Told when a buffer becomes batch number `batch`, and how that batch ended (null error:
    // delivered).
    struct Observer {
        std::function<void(std::string_view topic, std::uint64_t batch)> cut;
        std::function<void(std::string_view topic, std::uint64_t batch, const DeliveryError* error)> settled;
    };
    void set_observer(Observer o) { observer_ = std::move(o); }

    std::uint64_t records_sent() const { return records_sent_; }
    std::uint64_t batches_sent() const { return batches_sent_; }
    std::size_t buffered_topics() const { return buffers_.size(); }
    std::size_t in_flight() const { return in_flight_.size(); }
    // Nothing buffered and nothing on its way.
    bool idle() const { return buffers_.empty() && in_flight_.empty(); }
    const SenderHandle& sender() const { return sender_; }

   private:
    struct Buffer {
        std::vector<records::ParsedRecord> records;
        std::size_t bytes = 0;
    };
    struct InFlight {
        std::string topic;
        std::size_t records;
        std::uint64_t number;
        ReceiptPtr receipt;
    };
    // Waits for the oldest batch in flight.
    Delivery settle_oldest();
    Delivery settled(const std::string& topic, std::uint64_t number, std::size_t records, Delivery outcome);

    std::map<std::string, Buffer, std::less<>> buffers_;
    std::deque<InFlight> in_flight_;
    SenderHandle sender_;
    std::size_t batch_size_;
    std::size_t max_batch_bytes_;
    std::size_t window_;
    std::chrono::nanoseconds flush_interval_;
    std::chrono::steady_clock::time_point last_flush_;
    std::uint64_t records_sent_ = 0;
    std::uint64_t batches_sent_ = 0;
    std::uint64_t next_batch_ = 0;
    Observer observer_;
};

}  // namespace sessionferry::ingestion
