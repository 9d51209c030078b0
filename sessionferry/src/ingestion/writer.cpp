#include "sessionferry/src/ingestion/writer.hpp"

#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "sessionferry/src/arrow_convert.hpp"
#include "sessionferry/src/record_bounds.hpp"

#include <openssl/evp.h>

#include <thread>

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

BatchKey new_batch_key() {
    return qm::random_uuid_v4();
}

BatchKey batch_key(std::string_view topic, std::span<const Origin> origins) {
    if (origins.empty()) return new_batch_key();
    std::string source = "sessionferry batch\n" + std::string(topic) + "\n";
    auto add = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) source += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    for (const auto& o : origins) {
        if (!o.file) return new_batch_key();
        source += o.file->identity;
        source += '\n';
        add(o.start);
        add(o.end);
        add(o.digest);
    }
    // A name-based UUID (version 8) from the first bytes of its SHA-256.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(source.data(), source.size(), md, &n, EVP_sha256(), nullptr) != 1 || n < 16) return new_batch_key();
    md[6] = static_cast<unsigned char>((md[6] & 0x0f) | 0x80);
    md[8] = static_cast<unsigned char>((md[8] & 0x3f) | 0x80);
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", md[i]);
    }
    return out;
}

ReceiptPtr settled_receipt(Delivery outcome) {
    return std::make_unique<SettledReceipt>(std::move(outcome));
}

bool Receipt::wait_until(std::chrono::steady_clock::time_point until) {
    while (!ready()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(2)));
    }
    return true;
}

TopicWriter::TopicWriter(SenderHandle sender, std::size_t batch_size, std::uint64_t flush_interval_ms,
                         std::size_t max_batch_bytes, std::size_t in_flight, std::chrono::milliseconds stall_after)
    : stall_after_(stall_after),
      sender_(std::move(sender)),
      batch_size_(batch_size),
      max_batch_bytes_(max_batch_bytes),
      window_(std::max<std::size_t>(in_flight, 1)),
      flush_interval_(std::chrono::seconds(flush_interval_ms / 1000) +
                      std::chrono::nanoseconds((flush_interval_ms % 1000) * 1'000'000)) {}

std::size_t TopicWriter::in_flight() const {
    std::size_t n = 0;
    for (const auto& [_, q] : in_flight_) n += q.size();
    return n;
}

bool TopicWriter::has_room(std::string_view topic) const {
    auto it = in_flight_.find(topic);
    return it == in_flight_.end() || it->second.size() < window_;
}

Delivery TopicWriter::take_one() {
    if (failures_.empty()) return {};
    DeliveryError e = std::move(failures_.front());
    failures_.erase(failures_.begin());
    return std::unexpected(std::move(e));
}

FlushAll TopicWriter::take_all() {
    if (failures_.empty()) return {};
    return std::unexpected(std::exchange(failures_, {}));
}

void TopicWriter::refused(const std::string& topic, std::span<const ParsedRecord> records,
                          std::span<const Origin> origins, const DeliveryError& e) {
    if (observer_.settled) observer_.settled(topic, origins, &e);
    if (!observer_.dead_letter) return;
    for (std::size_t i = 0; i < origins.size() && i < records.size(); ++i)
        if (!origins[i].file) observer_.dead_letter(records[i], origins[i], e);
}

void TopicWriter::parked_record(const std::string& topic, const ParsedRecord& record, const Origin& origin) {
    // Parked: the record stays unsent, like the others of its topic.
    DeliveryError e{.message = "topic " + topic + " is parked", .permanent = true, .topic = topic, .stalled = true};
    refused(topic, std::span<const ParsedRecord>(&record, 1), std::span<const Origin>(&origin, 1), e);
}

Delivery TopicWriter::write(ParsedRecord record, Origin origin) {
    records::bound_text_fields(record);
    std::string topic(record.topic());
    if (given_up_) {
        refused(topic, std::span<const ParsedRecord>(&record, 1), std::span<const Origin>(&origin, 1), *given_up_);
        return take_one();
    }
    if (stalled_.contains(topic)) {
        parked_record(topic, record, origin);
        return take_one();
    }
    std::size_t bytes = arrow_convert::column_bytes(record);
    auto it = buffers_.find(topic);
    if (it != buffers_.end() && it->second.bytes + bytes > max_batch_bytes_) {
        // The record would push the batch past the bound: what waits goes first.
        flush_buffer(topic);
        if (stalled_.contains(topic)) {
            parked_record(topic, record, origin);
            return take_one();
        }
        it = buffers_.find(topic);
    }
    if (it == buffers_.end()) {
        it = buffers_.emplace(topic, Buffer{}).first;
        it->second.first_at = Clock::now();
    }
    it->second.records.push_back(std::move(record));
    it->second.origins.push_back(std::move(origin));
    it->second.bytes += bytes;
    if (it->second.records.size() >= batch_size_ || it->second.bytes >= max_batch_bytes_) flush_buffer(topic);
    return take_one();
}

Delivery TopicWriter::settled(const std::string& topic, std::span<const ParsedRecord> records,
                              std::span<const Origin> origins, Clock::time_point submitted, Delivery outcome) {
    if (!outcome) {
        outcome.error().topic = topic;
        if (stop_after_timeout_ && outcome.error().timed_out && !given_up_)
            given_up_ = DeliveryError{.message = "not sent: " + outcome.error().message};
        refused(topic, records, origins, outcome.error());
        return outcome;
    }
    records_sent_ += records.size();
    batches_sent_ += 1;
    auto& latest = confirmed_submitted_[topic];
    latest = std::max(latest, submitted);
    if (observer_.settled) observer_.settled(topic, origins, nullptr);
    return {};
}

void TopicWriter::submit(std::string topic, std::vector<ParsedRecord> records, std::vector<Origin> origins,
                         std::size_t position, int resends, BatchKey key) {
    if (key.empty()) key = batch_key(topic, origins);
    ReceiptPtr receipt;
    if (given_up_) {
        receipt = settled_receipt(std::unexpected(*given_up_));
    } else {
        auto batch = convert_any(topic, records);
        receipt = batch ? sender_->submit(topic, std::move(*batch), key)
                        : settled_receipt(undelivered(batch.error().message, true));
    }
    InFlight f{topic,   std::move(records), std::move(origins), std::move(receipt), Clock::now(),
               resends, std::move(key)};
    auto& q = in_flight_[topic];
    q.insert(q.begin() + static_cast<std::ptrdiff_t>(std::min(position, q.size())), std::move(f));
}

Delivery TopicWriter::settle_oldest(const std::string& topic) {
    auto& q = in_flight_[topic];
    InFlight f = std::move(q.front());
    q.pop_front();
    if (q.empty()) in_flight_.erase(topic);
    Delivery outcome = f.receipt->wait();
    if (!outcome && outcome.error().broken_by_other && f.resends < kResendsOfBrokenBatch) {
        // Its call broke under it (another message was refused, or the call ended); it goes
        // again on a new call, under its own key, since the server may have taken it before.
        submit(f.topic, std::move(f.records), std::move(f.origins), 0, f.resends + 1, std::move(f.key));
        return {};
    }
    if (outcome || !outcome.error().too_large)
        return settled(f.topic, f.records, f.origins, f.submitted, std::move(outcome));

    auto& e = outcome.error();
    e.topic = f.topic;
    // Later batches are cut to fit what the destination said it takes.
    if (e.size_limit > 0) max_batch_bytes_ = std::min(max_batch_bytes_, std::max<std::size_t>(e.size_limit / 2, 1));
    if (f.records.size() > 1) {
        // In pieces that fit the bound when the destination named it, else in halves.
        std::size_t count = f.records.size();
        auto parts = cut(Buffer{std::move(f.records), std::move(f.origins), 0, {}}, e.size_limit > 0);
        qm::log::warn(kWriterTarget, fmt::format("A batch of {} records for {} is too large for the server ({}); "
                                                 "sending it again in {} parts",
                                                 count, f.topic, e.message, parts.size()));
        // The parts leave, under keys of their own (the server read none of the whole), and
        // are settled next, in order.
        for (std::size_t i = 0; i < parts.size(); ++i)
            submit(f.topic, std::move(parts[i].records), std::move(parts[i].origins), i);
        return {};
    }
    if (observer_.dead_letter) observer_.dead_letter(f.records.front(), f.origins.front(), e);
    // The record is set aside: its place in its source counts as settled.
    if (observer_.settled) observer_.settled(f.topic, f.origins, nullptr);
    return {};
}

void TopicWriter::settle_known(std::string_view except) {
    std::vector<std::string> topics;
    for (const auto& [t, _] : in_flight_)
        if (t != except) topics.push_back(t);
    for (const auto& t : topics) {
        for (auto it = in_flight_.find(t);
             it != in_flight_.end() && it->second.front().receipt->wait_until(Clock::now()); it = in_flight_.find(t))
            if (auto r = settle_oldest(t); !r) failures_.push_back(std::move(r.error()));
        pump(t);
    }
}

std::size_t TopicWriter::waiting(std::string_view topic) const {
    auto it = waiting_.find(topic);
    return it == waiting_.end() ? 0 : it->second.size();
}

void TopicWriter::queue(const std::string& topic, Buffer b) {
    auto& q = waiting_[topic];
    // Small flushes of a topic that waits for room join into whole batches.
    if (!q.empty() && q.back().records.size() + b.records.size() <= std::max<std::size_t>(batch_size_, 1) &&
        q.back().bytes + b.bytes <= max_batch_bytes_) {
        auto& last = q.back();
        std::move(b.records.begin(), b.records.end(), std::back_inserter(last.records));
        std::move(b.origins.begin(), b.origins.end(), std::back_inserter(last.origins));
        last.bytes += b.bytes;
        return;
    }
    q.push_back(std::move(b));
}

std::vector<TopicWriter::Buffer> TopicWriter::cut(Buffer b, bool to_fit) const {
    std::vector<std::size_t> starts{0};  // of the parts
    if (to_fit) {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < b.records.size(); ++i) {
            std::size_t n = arrow_convert::column_bytes(b.records[i]);
            if (i > 0 && bytes + n > max_batch_bytes_) {
                starts.push_back(i);
                bytes = 0;
            }
            bytes += n;
        }
    }
    // Refused although its columns fit: the message is what is too large, so it goes in halves.
    if (starts.size() == 1 && b.records.size() > 1) starts.push_back(b.records.size() / 2);
    std::vector<Buffer> parts(starts.size());
    for (std::size_t p = 0; p < starts.size(); ++p) {
        std::size_t end = p + 1 < starts.size() ? starts[p + 1] : b.records.size();
        for (std::size_t i = starts[p]; i < end; ++i) {
            parts[p].bytes += arrow_convert::column_bytes(b.records[i]);
            parts[p].records.push_back(std::move(b.records[i]));
            parts[p].origins.push_back(std::move(b.origins[i]));
        }
        parts[p].first_at = b.first_at;
    }
    return parts;
}

void TopicWriter::pump(const std::string& topic) {
    auto it = waiting_.find(topic);
    if (it == waiting_.end()) return;
    while (!it->second.empty() && has_room(topic)) {
        if (it->second.front().bytes > max_batch_bytes_ && it->second.front().records.size() > 1) {
            // Gathered before the destination's bound was known: cut again to fit it.
            auto parts = cut(std::move(it->second.front()), true);
            it->second.pop_front();
            for (auto p = parts.rbegin(); p != parts.rend(); ++p) it->second.push_front(std::move(*p));
        }
        Buffer b = std::move(it->second.front());
        it->second.pop_front();
        if (qm::log::enabled(qm::log::Level::debug, kWriterTarget))
            qm::log::debug(kWriterTarget, fmt::format("Flushing topic={} records={}", topic, b.records.size()));
        submit(topic, std::move(b.records), std::move(b.origins));
    }
    if (it->second.empty()) waiting_.erase(it);
}

bool TopicWriter::is_stalled(const std::string& topic) {
    auto it = in_flight_.find(topic);
    if (it == in_flight_.end()) return false;
    InFlight& oldest = it->second.front();
    auto since = oldest.submitted;
    auto now = Clock::now();
    if (now - since < stall_after_) return false;
    // Only while the destination takes other topics' later batches: a destination that is
    // merely slow for every topic is waited for.
    const std::string* answered = nullptr;
    for (const auto& [t, at] : confirmed_submitted_)
        if (t != topic && at > since) {
            answered = &t;
            break;
        }
    if (!answered) return false;
    // It may have stopped answering everything just after it confirmed the other topic (a
    // frozen server): only one that answers a new request now is ignoring this topic.
    if (silent_at_ && now - *silent_at_ < stall_after_) return false;
    if (!sender_->answers(*answered)) {
        if (!silent_at_) qm::log::warn(kWriterTarget, "The server answers no request at the moment; waiting for it");
        silent_at_ = Clock::now();
        return false;
    }
    silent_at_.reset();
    // Its word on this topic left before its answer to the probe: give it a moment to arrive.
    return !oldest.receipt->wait_until(Clock::now() + stall_after_ / 10);
}

Delivery TopicWriter::park(const std::string& topic) {
    auto since = in_flight_.at(topic).front().submitted;
    DeliveryError e{
        .message = fmt::format("the server confirmed no batch of {} for {} s while it confirmed other "
                               "topics' batches and answered new requests",
                               topic, std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count()),
        .permanent = true,
        .topic = topic,
        .stalled = true};
    stalled_.insert(topic);
    if (auto it = in_flight_.find(topic); it != in_flight_.end()) {
        auto batches = std::move(it->second);
        in_flight_.erase(it);
        for (const auto& f : batches) refused(topic, f.records, f.origins, e);
    }
    refuse_unsent(topic, e);
    sender_->abandon(topic);
    qm::log::warn(kWriterTarget, "Topic " + topic + " parked: " + e.message);
    return std::unexpected(std::move(e));
}

void TopicWriter::wait_topic(const std::string& topic) {
    for (;;) {
        pump(topic);
        auto it = in_flight_.find(topic);
        if (it == in_flight_.end()) return;
        if (it->second.front().receipt->wait_until(Clock::now() + std::chrono::milliseconds(20))) {
            if (auto r = settle_oldest(topic); !r) failures_.push_back(std::move(r.error()));
            pump(topic);
            return;
        }
        settle_known(topic);
        if (is_stalled(topic)) {
            failures_.push_back(park(topic).error());
            return;
        }
        if (observer_.waiting) observer_.waiting();
    }
}

void TopicWriter::flush_buffer(const std::string& name) {
    settle_known();
    if (auto it = buffers_.find(name); it != buffers_.end()) {
        Buffer buffer = std::move(it->second);
        buffers_.erase(it);
        if (!buffer.records.empty()) queue(name, std::move(buffer));
    }
    pump(name);
    // Beyond one batch waiting for room the writer waits for this topic alone; a stalled
    // topic is parked meanwhile.
    while (waiting(name) > 1 && !stalled_.contains(name)) wait_topic(name);
    settle_known();  // outcomes already known are taken at once
}

Delivery TopicWriter::flush_topic(std::string_view topic) {
    flush_buffer(std::string(topic));
    return take_one();
}

FlushAll TopicWriter::flush_buffers() {
    std::vector<std::string> names;
    for (const auto& [name, _] : buffers_) names.push_back(name);
    for (const auto& name : names) flush_buffer(name);
    return take_all();
}

FlushAll TopicWriter::flush_all() {
    std::vector<std::string> names;
    for (const auto& [name, _] : buffers_) names.push_back(name);
    for (const auto& name : names) flush_buffer(name);
    return wait_in_flight();
}

FlushAll TopicWriter::wait_in_flight() {
    while (!in_flight_.empty() || !waiting_.empty()) {
        // A copy: parking the topic erases the entry that holds its name.
        std::string topic = !in_flight_.empty() ? in_flight_.begin()->first : waiting_.begin()->first;
        wait_topic(topic);
    }
    return take_all();
}

FlushAll TopicWriter::settle_ready() {
    settle_known();
    // A topic that waits alone while the others flow is parked here too.
    std::vector<std::string> topics;
    for (const auto& [t, _] : in_flight_) topics.push_back(t);
    for (const auto& t : topics)
        if (is_stalled(t)) failures_.push_back(park(t).error());
    return take_all();
}

std::optional<std::chrono::steady_clock::time_point> TopicWriter::flush_due() const {
    std::optional<std::chrono::steady_clock::time_point> due;
    for (const auto& [name, b] : buffers_) {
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

void TopicWriter::give_up(const std::string& why) {
    if (!given_up_) given_up_ = DeliveryError{.message = why};
    std::set<std::string, std::less<>> topics;
    for (const auto& [t, _] : in_flight_) topics.insert(t);
    for (const auto& [t, _] : waiting_) topics.insert(t);
    for (const auto& [t, _] : buffers_) topics.insert(t);
    for (const auto& t : topics) sender_->abandon(t);
    for (const auto& t : topics) {
        DeliveryError e = *given_up_;
        e.topic = t;
        // Outcomes already known are taken as they are; what was sent again settles at once.
        for (auto it = in_flight_.find(t); it != in_flight_.end(); it = in_flight_.find(t)) {
            if (it->second.front().receipt->ready()) {
                (void)settle_oldest(t);
                continue;
            }
            InFlight f = std::move(it->second.front());
            it->second.pop_front();
            if (it->second.empty()) in_flight_.erase(it);
            refused(t, f.records, f.origins, e);
        }
        refuse_unsent(t, e);
    }
    failures_.clear();  // the caller knows why
}

void TopicWriter::refuse_unsent(const std::string& topic, const DeliveryError& e) {
    if (auto it = waiting_.find(topic); it != waiting_.end()) {
        auto batches = std::move(it->second);
        waiting_.erase(it);
        for (const auto& b : batches) refused(topic, b.records, b.origins, e);
    }
    if (auto it = buffers_.find(topic); it != buffers_.end()) {
        auto b = std::move(it->second);
        buffers_.erase(it);
        refused(topic, b.records, b.origins, e);
    }
}

}  // namespace sessionferry::ingestion
