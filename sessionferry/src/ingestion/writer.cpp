#include "sessionferry/src/ingestion/writer.hpp"

#include "common/logging.hpp"
#include "sessionferry/src/arrow_convert.hpp"
#include "sessionferry/src/record_bounds.hpp"

namespace sessionferry::ingestion {

namespace {

using namespace records;

constexpr std::string_view kWriterTarget = "sessionferry::ingestion::writer";

// A topic's buffer holds records of its own kind only.
qm::Result<columnar::RecordBatch> convert_any(std::string_view topic, std::span<const ParsedRecord> records) {
    std::optional<qm::Result<columnar::RecordBatch>> out;
    for_each_kind([&]<class R>(std::type_identity<R>) {
        if (out || topic != Table<R>::topic) return;
        for (const auto& r : records)
            if (!std::holds_alternative<R>(r.value())) {
                out = qm::fail("A record of another kind in the buffer of " + std::string(topic));
                return;
            }
        out = arrow_convert::to_batch_by<R>(records,
                                            [](const ParsedRecord& r) -> const R& { return std::get<R>(r.value()); });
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
                      std::chrono::nanoseconds((flush_interval_ms % 1000) * 1'000'000)) {}

Delivery TopicWriter::write(ParsedRecord record, Origin origin) {
    records::bound_text_fields(record);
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
    if (it == buffers_.end()) {
        it = buffers_.emplace(std::string(topic), Buffer{}).first;
        it->second.first_at = std::chrono::steady_clock::now();
    }
    it->second.records.push_back(std::move(record));
    it->second.origins.push_back(std::move(origin));
    it->second.bytes += bytes;
    if (it->second.records.size() >= batch_size_ || it->second.bytes >= max_batch_bytes_) {
        std::string name = it->first;
        auto r = flush_topic(name);
        if (first_failure) first_failure = std::move(r);
    }
    return first_failure;
}

Delivery TopicWriter::settled(const std::string& topic, std::span<const Origin> origins, std::size_t records,
                              Delivery outcome) {
    if (!outcome) {
        outcome.error().topic = topic;
        if (observer_.settled) observer_.settled(topic, origins, &outcome.error());
        return outcome;
    }
    records_sent_ += records;
    batches_sent_ += 1;
    if (observer_.settled) observer_.settled(topic, origins, nullptr);
    return {};
}

void TopicWriter::submit(std::string topic, std::vector<ParsedRecord> records, std::vector<Origin> origins,
                         bool front) {
    auto batch = convert_any(topic, records);
    ReceiptPtr receipt =
        batch ? sender_->submit(topic, std::move(*batch)) : settled_receipt(undelivered(batch.error().message, true));
    InFlight f{std::move(topic), std::move(records), std::move(origins), std::move(receipt)};
    if (front)
        in_flight_.push_front(std::move(f));
    else
        in_flight_.push_back(std::move(f));
}

Delivery TopicWriter::settle_oldest() {
    InFlight f = std::move(in_flight_.front());
    in_flight_.pop_front();
    Delivery outcome = f.receipt->wait();
    if (outcome || !outcome.error().too_large) return settled(f.topic, f.origins, f.records.size(), std::move(outcome));

    auto& e = outcome.error();
    e.topic = f.topic;
    // Later batches are cut to fit what the destination said it takes.
    if (e.size_limit > 0) max_batch_bytes_ = std::min(max_batch_bytes_, std::max<std::size_t>(e.size_limit / 2, 1));
    if (f.records.size() > 1) {
        qm::log::warn(kWriterTarget, fmt::format("A batch of {} records for {} is too large for the server ({}); "
                                                 "sending it again in halves",
                                                 f.records.size(), f.topic, e.message));
        std::size_t half = f.records.size() / 2;
        auto mid = f.records.begin() + static_cast<std::ptrdiff_t>(half);
        auto omid = f.origins.begin() + static_cast<std::ptrdiff_t>(half);
        std::vector<ParsedRecord> second(std::make_move_iterator(mid), std::make_move_iterator(f.records.end()));
        std::vector<Origin> second_o(std::make_move_iterator(omid), std::make_move_iterator(f.origins.end()));
        f.records.erase(mid, f.records.end());
        f.origins.erase(omid, f.origins.end());
        // The halves are settled next, in order.
        submit(f.topic, std::move(second), std::move(second_o), true);
        submit(f.topic, std::move(f.records), std::move(f.origins), true);
        return {};
    }
    if (observer_.dead_letter) observer_.dead_letter(f.records.front(), f.origins.front(), e);
    // The record is set aside: its place in its source counts as settled.
    if (observer_.settled) observer_.settled(f.topic, f.origins, nullptr);
    return {};
}

Delivery TopicWriter::settle_beyond(std::size_t window) {
    Delivery first_failure;
    while (!in_flight_.empty() && (in_flight_.size() > window || in_flight_.front().receipt->ready()))
        if (auto r = settle_oldest(); !r && first_failure) first_failure = std::move(r);
    return first_failure;
}

Delivery TopicWriter::flush_topic(std::string_view topic) {
    auto it = buffers_.find(topic);
    if (it == buffers_.end()) return {};
    Buffer buffer = std::move(it->second);
    std::string name = it->first;
    buffers_.erase(it);
    if (buffer.records.empty()) return {};
    if (qm::log::enabled(qm::log::Level::debug, kWriterTarget))
        qm::log::debug(kWriterTarget, fmt::format("Flushing topic={} records={}", name, buffer.records.size()));
    submit(std::move(name), std::move(buffer.records), std::move(buffer.origins));
    // Outcomes already known are taken at once; beyond the window the oldest is waited for.
    return settle_beyond(window_ - 1);
}

FlushAll TopicWriter::flush_buffers() {
    std::vector<std::string> names;
    names.reserve(buffers_.size());
    for (const auto& [name, _] : buffers_) names.push_back(name);
    std::vector<DeliveryError> failed;
    for (const auto& name : names)
        if (auto r = flush_topic(name); !r) failed.push_back(std::move(r.error()));
    if (!failed.empty()) return std::unexpected(std::move(failed));
    return {};
}

FlushAll TopicWriter::flush_all() {
    std::vector<DeliveryError> failed;
    if (auto r = flush_buffers(); !r) failed = std::move(r.error());
    if (auto r = wait_in_flight(); !r)
        for (auto& e : r.error()) failed.push_back(std::move(e));
    if (!failed.empty()) return std::unexpected(std::move(failed));
    return {};
}

FlushAll TopicWriter::wait_in_flight() {
    std::vector<DeliveryError> failed;
    while (!in_flight_.empty())
        if (auto r = settle_oldest(); !r) failed.push_back(std::move(r.error()));
    if (!failed.empty()) return std::unexpected(std::move(failed));
    return {};
}

FlushAll TopicWriter::settle_ready() {
    std::vector<DeliveryError> failed;
    while (!in_flight_.empty() && in_flight_.front().receipt->ready())
        if (auto r = settle_oldest(); !r) failed.push_back(std::move(r.error()));
    if (!failed.empty()) return std::unexpected(std::move(failed));
    return {};
}

std::optional<std::chrono::steady_clock::time_point> TopicWriter::flush_due() const {
    std::optional<std::chrono::steady_clock::time_point> due;
    for (const auto& [_, b] : buffers_) {
        auto at = b.first_at + std::chrono::duration_cast<std::chrono::steady_clock::duration>(flush_interval_);
        if (!due || at < *due) due = at;
    }
    return due;
}

bool TopicWriter::should_flush() const {
    auto due = flush_due();
    return due && std::chrono::steady_clock::now() >= *due;
}

FlushAll TopicWriter::close() {
    if (auto r = flush_all(); !r) return r;
    sender_->close();
    return {};
}

}  // namespace sessionferry::ingestion
