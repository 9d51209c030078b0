#include "sessionferry/src/ingestion/writer.hpp"

#include "common/logging.hpp"
#include "sessionferry/src/arrow_convert.hpp"

namespace sessionferry::ingestion {

namespace {

using namespace records;

constexpr std::string_view kWriterTarget = "sessionferry::ingestion::writer";

// `Records` is a span of records to copy from, or a vector whose records may be moved.
template <class R, class Records>
qm::Result<columnar::RecordBatch> convert(Records&& records) {
    std::vector<R> rows;
    rows.reserve(records.size());
    for (auto& r : records) {
        if (auto* v = std::get_if<R>(&r.value())) {
            if constexpr (std::is_const_v<std::remove_reference_t<decltype(*v)>>)
                rows.push_back(*v);
            else
                rows.push_back(std::move(*v));
        } else if constexpr (std::is_same_v<R, ConversationRecord>) {
            qm::log::warn(kWriterTarget, "Non-conversation record in conversations buffer");
        }
    }
    return arrow_convert::to_batch<R>(std::span<const R>(rows));
}

template <class Records>
qm::Result<columnar::RecordBatch> convert_any(std::string_view topic, Records&& records) {
    std::optional<qm::Result<columnar::RecordBatch>> out;
    for_each_kind([&]<class R>(std::type_identity<R>) {
        if (!out && topic == Table<R>::topic) out = convert<R>(records);
    });
    if (out) return std::move(*out);
    return qm::fail("Unknown topic: " + std::string(topic));
}

}  // namespace

qm::Result<columnar::RecordBatch> convert_buffer_to_batch(std::string_view topic,
                                                          std::span<const ParsedRecord> records) {
    return convert_any(topic, records);
}

namespace {

class SettledReceipt final : public Receipt {
   public:
    explicit SettledReceipt(Delivery d) : outcome_(std::move(d)) {}
    Delivery wait() override { return outcome_; }
    bool ready() const override { return true; }

   private:
    Delivery outcome_;
};

}  // namespace

ReceiptPtr settled_receipt(Delivery outcome) {
    return std::make_unique<SettledReceipt>(std::move(outcome));
}

TopicWriter::TopicWriter(SenderHandle sender, std::size_t batch_size, std::uint64_t flush_interval_ms,
                         std::size_t max_batch_bytes, std::size_t in_flight)
    : sender_(std::move(sender)),
      batch_size_(batch_size),
      max_batch_bytes_(max_batch_bytes),
      window_(std::max<std::size_t>(in_flight, 1)),
      flush_interval_(std::chrono::seconds(flush_interval_ms / 1000) +
                      std::chrono::nanoseconds((flush_interval_ms % 1000) * 1'000'000)),
      last_flush_(std::chrono::steady_clock::now()) {}

Delivery TopicWriter::write(ParsedRecord record) {
    std::string_view topic = record.topic();
    std::size_t bytes = arrow_convert::column_bytes(record);
    Delivery first_failure;
    auto it = buffers_.find(topic);
    if (it != buffers_.end() && it->second.bytes + bytes > max_batch_bytes_) {
        // The record would push the batch past the bound: what waits goes first.
        std::string name = it->first;
        first_failure = flush_topic(name);
        it = buffers_.end();
    }
    if (it == buffers_.end()) it = buffers_.emplace(std::string(topic), Buffer{}).first;
    it->second.records.push_back(std::move(record));
    it->second.bytes += bytes;
    if (it->second.records.size() >= batch_size_ || it->second.bytes >= max_batch_bytes_) {
        std::string name = it->first;
        auto r = flush_topic(name);
        if (first_failure) first_failure = std::move(r);
    }
    return first_failure;
}

Delivery TopicWriter::settled(const std::string& topic, std::uint64_t number, std::size_t records, Delivery outcome) {
    if (!outcome) {
        outcome.error().topic = topic;
        if (observer_.settled) observer_.settled(topic, number, &outcome.error());
        return outcome;
    }
    records_sent_ += records;
    batches_sent_ += 1;
    if (observer_.settled) observer_.settled(topic, number, nullptr);
    return {};
}

Delivery TopicWriter::settle_oldest() {
    InFlight f = std::move(in_flight_.front());
    in_flight_.pop_front();
    return settled(f.topic, f.number, f.records, f.receipt->wait());
}

Delivery TopicWriter::flush_topic(std::string_view topic) {
    auto it = buffers_.find(topic);
    if (it == buffers_.end()) return {};
    std::vector<ParsedRecord> records = std::move(it->second.records);
    std::string name = it->first;
    buffers_.erase(it);
    if (records.empty()) return {};
    std::size_t count = records.size();
    std::uint64_t number = next_batch_++;
    if (observer_.cut) observer_.cut(name, number);
    // The buffer is released either way, so its records move into the columns' input.
    auto batch = convert_any(name, records);
    if (!batch) return settled(name, number, count, undelivered(batch.error().message, true));
    if (qm::log::enabled(qm::log::Level::debug, kWriterTarget))
        qm::log::debug(kWriterTarget,
                       fmt::format("Flushing topic={} records={} batch_rows={}", name, count, batch->num_rows()));
    in_flight_.push_back(InFlight{name, count, number, sender_->submit(name, std::move(*batch))});
    // Outcomes already known are taken at once; beyond the window the oldest is waited for.
    Delivery first_failure;
    while (!in_flight_.empty() && (in_flight_.size() >= window_ || in_flight_.front().receipt->ready()))
        if (auto r = settle_oldest(); !r && first_failure) first_failure = std::move(r);
    return first_failure;
}

FlushAll TopicWriter::flush_all() {
    std::vector<std::string> names;
    names.reserve(buffers_.size());
    for (const auto& [name, _] : buffers_) names.push_back(name);
    std::vector<DeliveryError> failed;
    for (const auto& name : names)
        if (auto r = flush_topic(name); !r) failed.push_back(std::move(r.error()));
    if (auto r = wait_in_flight(); !r)
        for (auto& e : r.error()) failed.push_back(std::move(e));
    if (!failed.empty()) return std::unexpected(std::move(failed));
    last_flush_ = std::chrono::steady_clock::now();
    return {};
}

FlushAll TopicWriter::wait_in_flight() {
    std::vector<DeliveryError> failed;
    while (!in_flight_.empty())
        if (auto r = settle_oldest(); !r) failed.push_back(std::move(r.error()));
    if (!failed.empty()) return std::unexpected(std::move(failed));
    return {};
}

bool TopicWriter::should_flush() const {
    return !buffers_.empty() && std::chrono::steady_clock::now() - last_flush_ >= flush_interval_;
}

FlushAll TopicWriter::close() {
    if (auto r = flush_all(); !r) return r;
    sender_->close();
    return {};
}

}  // namespace sessionferry::ingestion
