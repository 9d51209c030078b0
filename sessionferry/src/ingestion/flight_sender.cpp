#include "sessionferry/src/ingestion/flight_sender.hpp"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "common/logging.hpp"
#include "flight_gen/flight.grpc.pb.h"
#include "sessionferry/src/flight/flight_client.hpp"
#include "sessionferry/src/flight/ipc_writer.hpp"
#include "sessionferry/src/records.hpp"
#include "sessionferry/src/schemas.hpp"

namespace sessionferry::ingestion {

namespace proto = arrow::flight::protocol;
using Stream = grpc::ClientReaderWriter<proto::FlightData, proto::FlightData>;

namespace {

constexpr std::string_view kLog = "sessionferry::ingestion::writer";
constexpr std::size_t kSessionQueue = 256;
constexpr std::size_t kPreflightQueue = 4;

// The request side of one DoExchange: producers put messages, the session's writer thread
// takes them. Either side can end it; a closed consumer makes every put fail.
class MessageQueue {
   public:
    explicit MessageQueue(std::size_t cap) : cap_(cap) {}

    enum class Put { ok, closed, timed_out };
    Put put(proto::FlightData msg, std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu_);
        if (!not_full_.wait_for(lk, timeout, [&] { return consumer_closed_ || producer_closed_ || q_.size() < cap_; }))
            return Put::timed_out;
        if (consumer_closed_ || producer_closed_) return Put::closed;
        q_.push_back(std::move(msg));
        not_empty_.notify_one();
        return Put::ok;
    }
    std::optional<proto::FlightData> take() {
        std::unique_lock lk(mu_);
        not_empty_.wait(lk, [&] { return consumer_closed_ || producer_closed_ || !q_.empty(); });
        if (consumer_closed_ || q_.empty()) return std::nullopt;
        auto m = std::move(q_.front());
        q_.pop_front();
        not_full_.notify_one();
        return m;
    }
    void close_producer() {
        std::lock_guard lk(mu_);
        producer_closed_ = true;
        not_empty_.notify_all();
        not_full_.notify_all();
    }
    void close_consumer() {
        std::lock_guard lk(mu_);
        consumer_closed_ = true;
        q_.clear();
        not_empty_.notify_all();
        not_full_.notify_all();
    }
    bool consumer_alive() const {
        std::lock_guard lk(mu_);
        return !consumer_closed_;
    }

   private:
    mutable std::mutex mu_;
    std::condition_variable not_empty_, not_full_;
    std::deque<proto::FlightData> q_;
    std::size_t cap_;
    bool producer_closed_ = false;
    bool consumer_closed_ = false;
};

// How a call's first reply went.
struct FirstReply {
    bool message = false;
    grpc::Status status;  // when no message came
    bool server_metadata = false;
};

}  // namespace

struct FlightBatchSender::Session {
    std::string topic;
    grpc::ClientContext ctx;
    std::unique_ptr<Stream> stream;
    MessageQueue queue;
    std::promise<FirstReply> first_reply;
    std::promise<void> writer_done_p;
    std::shared_future<void> writer_done = writer_done_p.get_future().share();
    std::promise<void> finished_p;
    std::shared_future<void> finished = finished_p.get_future().share();

    Session(std::string t, std::size_t cap) : topic(std::move(t)), queue(cap) {}

    static void writer(std::shared_ptr<Session> s) {
        bool ended_by_us = true;
        while (auto msg = s->queue.take()) {
            if (!s->stream->Write(*msg)) {
                ended_by_us = false;
                break;
            }
        }
        if (ended_by_us && s->queue.consumer_alive()) s->stream->WritesDone();
        s->queue.close_consumer();
        s->writer_done_p.set_value();
    }

    static void reader(std::shared_ptr<Session> s) {
        proto::FlightData reply;
        bool first = true;
        while (s->stream->Read(&reply)) {
            if (first) {
                first = false;
                s->first_reply.set_value(FirstReply{true, {}, false});
            }
        }
        // The call is over: the request side must stop before Finish may run.
        s->queue.close_consumer();
        s->writer_done.wait();
        grpc::Status st = s->stream->Finish();
        if (first) s->first_reply.set_value(FirstReply{false, st, !s->ctx.GetServerInitialMetadata().empty()});
        qm::log::debug(kLog, "FlightRPC response stream closed for topic " + s->topic);
        s->finished_p.set_value();
    }
};

FlightBatchSender::FlightBatchSender(std::string flight_url, std::string auth_token,
                                     std::optional<std::string> ca_cert_path, std::optional<std::string> catalog_name)
    : flight_url_(std::move(flight_url)),
      auth_token_(std::move(auth_token)),
      ca_cert_path_(std::move(ca_cert_path)),
      catalog_name_(std::move(catalog_name)) {}

FlightBatchSender::~FlightBatchSender() {
    // Calls still open when the sender goes are cancelled so that their threads end.
    std::lock_guard lk(readers_mu_);
    for (auto& s : reader_tasks_) {
        s->queue.close_producer();
        s->ctx.TryCancel();
    }
}

std::vector<std::string> FlightBatchSender::descriptor_path(std::string_view topic) const {
    auto table = records::table_name(topic);
    if (catalog_name_) return {*catalog_name_, "main", table};
    return {table};
}

const std::string& FlightBatchSender::token_for(std::string_view topic) const {
    if (auto it = topic_tokens_.find(records::table_name(topic)); it != topic_tokens_.end()) return it->second;
    if (auto it = topic_tokens_.find(std::string(topic)); it != topic_tokens_.end()) return it->second;
    return auth_token_;
}

qm::Result<std::shared_ptr<grpc::Channel>> FlightBatchSender::get_channel() {
    std::lock_guard lk(channel_mu_);
    if (channel_) return channel_;
    auto ch = flight::connect(flight_url_, ca_cert_path_, timeouts_.connect);
    if (!ch) return std::unexpected(ch.error());
    channel_ = *ch;
    return channel_;
}

namespace {

proto::FlightData schema_message(const columnar::Schema& schema, const std::vector<std::string>& path) {
    proto::FlightData msg;
    auto* d = msg.mutable_flight_descriptor();
    d->set_type(proto::FlightDescriptor::PATH);
    for (const auto& p : path) d->add_path(p);
    msg.set_data_header(flight::encode_schema(schema));
    return msg;
}

qm::Result<void> add_token(grpc::ClientContext& ctx, const std::string& token) {
    if (token.empty()) return {};
    if (!flight::valid_header_value(token)) return qm::fail("Invalid auth header");
    ctx.AddMetadata("authorization", "Bearer " + token);
    return {};
}

}  // namespace

qm::Result<std::shared_ptr<FlightBatchSender::Session>> FlightBatchSender::create_session(
    std::string_view topic, const columnar::Schema& schema) {
    auto channel = get_channel();
    if (!channel) return std::unexpected(channel.error());
    auto s = std::make_shared<Session>(std::string(topic), kSessionQueue);
    if (s->queue.put(schema_message(schema, descriptor_path(topic)), timeouts_.queue_put) != MessageQueue::Put::ok)
        return qm::fail("Failed to send schema");
    if (auto r = add_token(s->ctx, token_for(topic)); !r) return std::unexpected(r.error());

    auto stub = arrow::flight::protocol::FlightService::NewStub(*channel);
    s->stream = stub->DoExchange(&s->ctx);
    auto first = s->first_reply.get_future();
    std::thread(Session::writer, s).detach();
    std::thread(Session::reader, s).detach();

    if (first.wait_for(timeouts_.first_reply) != std::future_status::ready) {
        s->queue.close_producer();
        s->ctx.TryCancel();
        return qm::fail("FlightRPC session init failed for topic " + std::string(topic) +
                        ": no reply from the server (" +
                        std::string(flight::code_description(grpc::StatusCode::DEADLINE_EXCEEDED)) + ")");
    }
    FirstReply reply = first.get();
    if (reply.message) {
        qm::log::debug(kLog, "FlightRPC session established for topic " + std::string(topic));
    } else if (reply.status.ok()) {
        qm::log::warn(kLog, "FlightRPC empty schema response for topic " + std::string(topic));
    } else if (reply.server_metadata) {
        return qm::fail("FlightRPC session init failed for topic " + std::string(topic) + ": " +
                        flight::status_text(reply.status));
    } else {
        return qm::fail("do_exchange failed for topic " + std::string(topic) + ": " +
                        flight::status_text(reply.status));
    }
    std::lock_guard lk(readers_mu_);
    reader_tasks_.push_back(s);
    return s;
}

qm::Result<std::shared_ptr<FlightBatchSender::Session>> FlightBatchSender::get_or_create_session(
    std::string_view topic, const columnar::Schema& schema) {
    std::lock_guard lk(sessions_mu_);
    if (auto it = sessions_.find(topic); it != sessions_.end()) {
        if (it->second->queue.consumer_alive()) return it->second;
        sessions_.erase(it);  // the server ended that call
    }
    auto s = create_session(topic, schema);
    if (!s) return s;
    sessions_.emplace(std::string(topic), *s);
    return s;
}

qm::Result<void> FlightBatchSender::send_batch(std::string_view topic, columnar::RecordBatch batch) {
    if (batch.num_rows() == 0) return {};
    auto session = get_or_create_session(topic, *batch.schema());
    if (!session) return std::unexpected(session.error());
    auto ipc = flight::encode_record_batch(batch);
    if (!ipc) return std::unexpected(ipc.error());
    proto::FlightData msg;
    msg.set_data_header(std::move(ipc->header));
    msg.set_data_body(std::move(ipc->body));
    switch ((*session)->queue.put(std::move(msg), timeouts_.queue_put)) {
        case MessageQueue::Put::ok:
            qm::log::debug(kLog, fmt::format("FlightRPC: topic={} rows={} sent", topic, batch.num_rows()));
            return {};
        case MessageQueue::Put::timed_out:
            return qm::fail("FlightRPC session for topic " + std::string(topic) + " is not taking batches");
        case MessageQueue::Put::closed:
            break;
    }
    {
        std::lock_guard lk(sessions_mu_);
        if (auto it = sessions_.find(topic); it != sessions_.end() && it->second == *session) sessions_.erase(it);
    }
    return qm::fail("FlightRPC session closed for topic " + std::string(topic) + " — will reconnect on next batch");
}

qm::Result<void> FlightBatchSender::preflight_check(std::string_view topic) {
    auto schema = schemas::schema_for_topic(topic);
    if (!schema) return qm::fail("Unknown topic: " + std::string(topic));
    auto channel = get_channel();
    if (!channel) return std::unexpected(channel.error());
    auto s = std::make_shared<Session>(std::string(topic), kPreflightQueue);
    if (s->queue.put(schema_message(**schema, descriptor_path(topic)), timeouts_.queue_put) != MessageQueue::Put::ok)
        return qm::fail("preflight send failed");
    s->queue.close_producer();  // the request stream is that one message
    if (auto r = add_token(s->ctx, token_for(topic)); !r) return std::unexpected(r.error());
    auto stub = arrow::flight::protocol::FlightService::NewStub(*channel);
    s->stream = stub->DoExchange(&s->ctx);
    auto first = s->first_reply.get_future();
    std::thread(Session::writer, s).detach();
    std::thread(Session::reader, s).detach();
    bool ready = first.wait_for(timeouts_.first_reply) == std::future_status::ready;
    // Nothing of the call is kept.
    s->ctx.TryCancel();
    if (!ready)
        return qm::fail("Preflight handshake failed: no reply from the server (" +
                        std::string(flight::code_description(grpc::StatusCode::DEADLINE_EXCEEDED)) + ")");
    FirstReply reply = first.get();
    if (reply.message || reply.status.ok()) return {};
    if (reply.server_metadata) return qm::fail("Preflight handshake failed: " + flight::status_text(reply.status));
    return qm::fail("Preflight failed for '" + std::string(topic) + "': " + flight::status_text(reply.status));
}

void FlightBatchSender::close() {
    {
        std::lock_guard lk(sessions_mu_);
        for (auto& [_, s] : sessions_) s->queue.close_producer();
        sessions_.clear();
    }
    std::vector<std::shared_ptr<Session>> readers;
    {
        std::lock_guard lk(readers_mu_);
        readers.swap(reader_tasks_);
    }
    if (readers.empty()) return;
    auto deadline = std::chrono::steady_clock::now() + timeouts_.close;
    bool timed_out = false;
    for (auto& s : readers) {
        if (s->finished.wait_until(deadline) != std::future_status::ready) {
            timed_out = true;
            break;
        }
    }
    if (timed_out) {
        qm::log::warn(kLog, "Timed out waiting for server to close FlightRPC streams");
        // Abandoned calls are cancelled so that their threads do not outlive the run.
        for (auto& s : readers) s->ctx.TryCancel();
    }
}

}  // namespace sessionferry::ingestion
