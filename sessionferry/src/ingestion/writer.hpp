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
#include <optional>
#include <set>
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
    std::string topic{};  // filled in by the writer
    // The destination refused the batch's message as larger than it takes; `size_limit` is
    // that bound when it said so. Sending the same message again cannot help, smaller ones can.
    bool too_large = false;
    std::size_t size_limit = 0;
    // The destination took no batch of this topic for a long while it took other topics'
    // (a stalled topic): parked like a refused one, `permanent` is set too.
    bool stalled = false;
    // The call broke before it confirmed this batch, for no fault of the batch: the destination
    // refused another message on it as too large, or the call ended under it. The batch may be
    // sent again as it is, under its key.
    bool broken_by_other = false;
    // The destination gave no word on the batch within the bound of a wait on it: it may be
    // stuck, and waiting on for the next batches would only add more such waits.
    bool timed_out = false;
};
using Delivery = std::expected<void, DeliveryError>;
// Every topic that failed, in the order visited; each one's records are released.
using FlushAll = std::expected<void, std::vector<DeliveryError>>;

inline std::unexpected<DeliveryError> undelivered(std::string message, bool permanent = false) {
    return std::unexpected(DeliveryError{.message = std::move(message), .permanent = permanent});
}

// A source file as the offsets in the state name it.
struct SourceFile {
    std::string key;               // path text
    std::string_view topic;        // the topic the file is recorded under
    std::uint64_t generation = 0;  // a file read again from its start gets a new one
    // What the file is on disk ("<device>:<inode>"), or its path text when that is not known:
    // a batch's key follows from it.
    std::string identity;
    // The file was cut at `cut_at` while it was read as `cut_from`: what that generation read
    // before the cut still stands.
    std::shared_ptr<const SourceFile> cut_from;
    std::uint64_t cut_at = 0;
};
using SourceRef = std::shared_ptr<const SourceFile>;

// Where a record was read: its file, the byte range of its line and a digest of the text of
// the line that gave it. Records of no file (hook calls, tests) have none.
struct Origin {
    SourceRef file;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t digest = 0;
};

// The sender's word on one batch it took: wait() blocks until the destination confirmed it
// (success) or it is known that it may not have it (an error).
class Receipt {
   public:
    virtual ~Receipt() = default;
    virtual Delivery wait() = 0;
    // True when wait() would return at once.
    virtual bool ready() const = 0;
    // Waits at most until `until`; true when wait() would then return at once. A sink whose
    // outcome needs steps of its own (retries, probes) takes them here too.
    virtual bool wait_until(std::chrono::steady_clock::time_point until);
};
using ReceiptPtr = std::unique_ptr<Receipt>;
// A receipt whose outcome is already known.
ReceiptPtr settled_receipt(Delivery outcome);

// Names one batch on every copy of it that is sent: a copy sent again after a broken call or
// a lost answer carries the key of the first, so that a destination that took the batch
// already can tell it from a new one.
using BatchKey = std::string;
BatchKey new_batch_key();
// The key of a batch of `topic` whose records come from `origins`: it follows from their
// files and lines, so that the same records read again by a later run (after a crash) carry
// the same key. Records of no file get a new random key.
BatchKey batch_key(std::string_view topic, std::span<const Origin> origins);

// A sink for record batches: Flight, Parquet, or the dry-run counter. Implementations are
// shared between components and must be safe to call from any thread.
class BatchSender {
   public:
    virtual ~BatchSender() = default;
    // Succeeds only once the destination has the batch; an error means it may not.
    virtual Delivery send_batch(std::string_view topic, columnar::RecordBatch batch) = 0;
    // Starts delivering a batch and returns without waiting for the destination where the
    // sink can, so that the next batch can be made meanwhile.
    virtual ReceiptPtr submit(std::string_view topic, columnar::RecordBatch batch, const BatchKey& /*key*/) {
        return settled_receipt(send_batch(topic, std::move(batch)));
    }
    virtual void close() {}
    // The batches of `topic` still on their way are given up: nothing waits for them any more.
    virtual void abandon(std::string_view /*topic*/) {}
    // Whether the destination answers a new request for `topic` now, within a short bound: a
    // destination that confirms nothing may have stopped answering altogether.
    virtual bool answers(std::string_view /*topic*/) { return true; }
    // Whether the connection to the destination is up now; a lost one is asked to be made again.
    virtual bool connection_up() { return true; }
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

// How many batches of one topic a writer keeps on their way before it waits for the oldest.
inline constexpr std::size_t kBatchesInFlight = 4;
// How long a topic's oldest batch may stay unconfirmed while the destination confirms other
// topics' later batches and still answers, before the topic counts as stalled.
inline constexpr std::chrono::milliseconds kStallAfter{15000};
// How often a batch broken by another message's refusal is sent again before its failure counts.
inline constexpr int kResendsOfBrokenBatch = 8;

// Owned by one task; operations must not overlap. A flushed buffer becomes a batch in
// flight; its records count as sent once the sender confirms it, and a failure may thus
// surface at a later call, carrying the topic it concerns. Each buffer is flushed once its
// oldest record has waited the flush interval, however fast records keep coming. A batch the
// destination refuses as too large is sent again in parts that fit the bound it named (in
// halves when it named none), and later batches are cut to fit it; a single record it refuses so
// goes to the dead-letter observer, and counts as settled, so that nothing waits behind it.
// A batch whose call broke for another message's refusal is sent again as it is. Each topic
// has its own window of batches in flight: a topic whose window is full waits alone (one
// more batch of it gathers meanwhile), and one whose oldest batch the destination leaves
// unconfirmed for the stall time while it confirms other topics' later ones, and still
// answers a new request, is parked: its records are settled as refused and nothing of it is
// sent any more. A destination that answers nothing at all is waited for. Records of no
// source file (hook calls) that fail go to the dead-letter observer, since nothing would
// ever send them again.
class TopicWriter {
   public:
    TopicWriter(SenderHandle sender, std::size_t batch_size, std::uint64_t flush_interval_ms,
                std::size_t max_batch_bytes = kMaxBatchBytes, std::size_t in_flight = kBatchesInFlight,
                std::chrono::milliseconds stall_after = kStallAfter);

    // Bounds the record's text fields, then buffers it.
    Delivery write(records::ParsedRecord record, Origin origin = {});
    Delivery flush_topic(std::string_view topic);
    // Flushes every topic, also after one has failed, then waits for every batch in flight.
    FlushAll flush_all();
    // Waits for every batch in flight, leaving the buffers as they are.
    FlushAll wait_in_flight();
    // Flushes every buffer, waiting only where a topic has a full window and a batch already
    // waiting for room.
    FlushAll flush_buffers();
    // Takes the outcomes of the batches in flight that are known, without waiting.
    FlushAll settle_ready();
    // A buffer has waited the flush interval.
    bool should_flush() const;
    // When the oldest buffered record will have waited the flush interval.
    std::optional<std::chrono::steady_clock::time_point> flush_due() const;
    // Flushes everything, then closes the sender; a flush error leaves the sender open.
    FlushAll close();
    // Sends nothing more: the sender gives up the calls of every topic, and what is buffered,
    // waits for room or is on its way without a known outcome settles as undelivered, not
    // refused, with `why`. Later writes settle so at once.
    void give_up(const std::string& why);
    // From the first batch the destination left unanswered past the bound of the wait on it
    // (a timed-out failure), nothing more is sent: every later batch would wait as long.
    void stop_sending_after_a_timeout() { stop_after_timeout_ = true; }

    // Told how each batch ended (null error: delivered), with the origins of its records, of
    // each record the destination cannot take, and, every few tens of milliseconds, that the
    // writer is still waiting for the destination.
    struct Observer {
        std::function<void(std::string_view topic, std::span<const Origin> origins, const DeliveryError* error)>
            settled;
        std::function<void(const records::ParsedRecord& record, const Origin& origin, const DeliveryError& why)>
            dead_letter;
        std::function<void()> waiting{};
    };
    void set_observer(Observer o) { observer_ = std::move(o); }

    std::uint64_t records_sent() const { return records_sent_; }
    std::uint64_t batches_sent() const { return batches_sent_; }
    std::size_t buffered_topics() const { return buffers_.size(); }
    std::size_t in_flight() const;
    // Topics parked as stalled.
    const std::set<std::string, std::less<>>& stalled() const { return stalled_; }
    // Nothing buffered and nothing on its way.
    bool idle() const { return buffers_.empty() && in_flight_.empty() && waiting_.empty(); }
    const SenderHandle& sender() const { return sender_; }

   private:
    struct Buffer {
        std::vector<records::ParsedRecord> records;
        std::vector<Origin> origins;
        std::size_t bytes = 0;
        std::chrono::steady_clock::time_point first_at;
    };
    using Clock = std::chrono::steady_clock;
    struct InFlight {
        std::string topic;
        std::vector<records::ParsedRecord> records;  // kept until confirmed, to be split if refused
        std::vector<Origin> origins;
        ReceiptPtr receipt;
        Clock::time_point submitted;
        int resends = 0;  // after its call broke for another message's refusal
        BatchKey key;
    };
    // Converts and submits one batch; it joins its topic's batches in flight at `position`
    // (by default last). A batch sent again keeps its `key`; a new one gets a new key.
    void submit(std::string topic, std::vector<records::ParsedRecord> records, std::vector<Origin> origins,
                std::size_t position = SIZE_MAX, int resends = 0, BatchKey key = {});
    // Waits for the oldest batch of `topic` in flight.
    Delivery settle_oldest(const std::string& topic);
    Delivery settled(const std::string& topic, std::span<const records::ParsedRecord> records,
                     std::span<const Origin> origins, Clock::time_point submitted, Delivery outcome);
    // Tells the observer that these records failed; those of no source file are set aside.
    void refused(const std::string& topic, std::span<const records::ParsedRecord> records,
                 std::span<const Origin> origins, const DeliveryError& e);
    // Settles every batch whose outcome is known, of every topic but `except`, without waiting.
    void settle_known(std::string_view except = {});
    // Waits until the oldest batch of `topic` is settled, settling other topics' batches as they
    // come, or until the topic stalls, when it is parked.
    void wait_topic(const std::string& topic);
    // The records of `b` in parts whose columns stay within the batch bound (one larger record
    // goes alone) with `to_fit`, else in two halves; halves too when the bound cuts nothing.
    std::vector<Buffer> cut(Buffer b, bool to_fit) const;
    // Queues the topic's buffer for submission, submitted as soon as its window has room.
    void flush_buffer(const std::string& topic);
    void queue(const std::string& topic, Buffer b);
    // Submits what waits for room while the window has it.
    void pump(const std::string& topic);
    std::size_t waiting(std::string_view topic) const;
    // Per topic: flushed batches waiting for room in the window, oldest first.
    std::map<std::string, std::deque<Buffer>, std::less<>> waiting_;
    void parked_record(const std::string& topic, const records::ParsedRecord& record, const Origin& origin);
    // Failures not yet handed to the caller, oldest first.
    Delivery take_one();
    FlushAll take_all();
    std::vector<DeliveryError> failures_;
    bool has_room(std::string_view topic) const;
    // Probes the destination when the topic looks stalled, so that a silent one is not taken for it.
    bool is_stalled(const std::string& topic);
    // Settles the topic's batches in flight and its buffer as refused, and gives them up.
    Delivery park(const std::string& topic);
    // Settles the topic's batches waiting for room and its buffer as refused with `e`.
    void refuse_unsent(const std::string& topic, const DeliveryError& e);

    std::map<std::string, Buffer, std::less<>> buffers_;
    std::map<std::string, std::deque<InFlight>, std::less<>> in_flight_;
    // Per topic: when the latest of its batches that the destination confirmed was submitted.
    std::map<std::string, Clock::time_point, std::less<>> confirmed_submitted_;
    std::set<std::string, std::less<>> stalled_;
    std::chrono::milliseconds stall_after_;
    // When the destination last failed to answer a probe: it is not asked again for the stall time.
    std::optional<Clock::time_point> silent_at_;
    SenderHandle sender_;
    std::size_t batch_size_;
    std::size_t max_batch_bytes_;
    std::size_t window_;
    std::chrono::nanoseconds flush_interval_;
    std::uint64_t records_sent_ = 0;
    std::uint64_t batches_sent_ = 0;
    Observer observer_;
    std::optional<DeliveryError> given_up_;  // why nothing more is sent
    bool stop_after_timeout_ = false;
};

}  // namespace sessionferry::ingestion
