#pragma once
// Delivers record batches over Arrow Flight: one kept gRPC channel and one long-lived
// DoExchange call per topic (its "session"), schema first, then one batch per message.
// A batch counts as delivered only once the server confirmed it: by a reply of its own
// (a put result), or by ending the call with OK after it had read our whole request stream.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sessionferry/src/ingestion/writer.hpp"

namespace grpc {
class Channel;
}

namespace sessionferry::ingestion {

class FlightBatchSender final : public BatchSender {
   public:
    FlightBatchSender(std::string flight_url, std::string auth_token, std::optional<std::string> ca_cert_path,
                      std::optional<std::string> catalog_name);
    ~FlightBatchSender() override;

    Delivery send_batch(std::string_view topic, columnar::RecordBatch batch) override;
    // Puts the batch on its topic's call and returns; the receipt waits for the server. The
    // batch's message carries its key in `app_metadata` ({"batch_id": key}).
    ReceiptPtr submit(std::string_view topic, columnar::RecordBatch batch, const BatchKey& key) override;
    void close() override;
    // Cancels the topic's calls.
    void abandon(std::string_view topic) override;
    // Opens a short call for the topic: any answer within the probe time counts.
    bool answers(std::string_view topic) override;
    bool connection_up() override;
    qm::Result<void> preflight_check(std::string_view topic) override;

    void set_topic_tokens(std::map<std::string, std::string> tokens) { topic_tokens_ = std::move(tokens); }

    // The descriptor path of a topic: [catalog, "main", table] or [table].
    std::vector<std::string> descriptor_path(std::string_view topic) const;
    // The token of a topic: by table name, then by topic, then the shared token.
    const std::string& token_for(std::string_view topic) const;

    // Bounds on waits the protocol leaves open (tests shorten them).
    struct Timeouts {
        std::chrono::milliseconds connect{10000};
        std::chrono::milliseconds first_reply{30000};
        std::chrono::milliseconds queue_put{60000};
        std::chrono::milliseconds close{30000};
        // How long a batch waits for its put result before the server is taken for one that
        // confirms only by ending the call.
        std::chrono::milliseconds put_result{2000};
        // How long a batch may stay unconfirmed before its call is given up as broken, unless
        // the connection is still up: a server that is only slow is then waited for, since a
        // batch sent again would arrive twice, until it has confirmed no batch for
        // `slow_server`, counted from the oldest wait on it still unanswered. That one bound
        // holds every batch and every new call's first reply: all of them are given up when
        // it passes.
        std::chrono::milliseconds confirm{15000};
        std::chrono::milliseconds slow_server{300000};
        // How long a probe of whether the server answers at all waits for its answer.
        std::chrono::milliseconds probe{5000};
    };
    void set_timeouts(Timeouts t) { timeouts_ = t; }

    struct Session;
    struct Pending;
    struct FirstReply;
    class CallThreads;
    // When the server last confirmed a batch, on any call.
    struct Heard {
        std::atomic<std::chrono::steady_clock::rep> confirmed{
            std::chrono::steady_clock::time_point::min().time_since_epoch().count()};
        void now();
        std::chrono::steady_clock::time_point last() const;
    };

   private:
    // When the wait on the server begun at `started` ends: `slow_server` after the start of
    // the oldest wait still unanswered, or after the server's latest confirmation if later.
    std::chrono::steady_clock::time_point server_deadline(std::chrono::steady_clock::time_point started);
    // The server confirmed nothing within its bound: every call with batches still waiting is
    // given up.
    void give_up_waits();
    qm::Result<std::shared_ptr<grpc::Channel>> get_channel();
    // The channel's connection is up (whatever its calls are doing).
    bool connected();
    Delivery get_or_create_session(std::string_view topic, const columnar::Schema& schema,
                                   std::shared_ptr<Session>& out);
    Delivery create_session(std::string_view topic, const columnar::Schema& schema, std::shared_ptr<Session>& out);
    void forget_session(std::string_view topic, const std::shared_ptr<Session>& s);
    // The first reply to a call that carries only the topic's schema, waiting at most `within`.
    qm::Result<std::optional<FirstReply>> schema_only_call(std::string_view topic, std::chrono::milliseconds within);

    std::string flight_url_;
    std::string auth_token_;
    std::optional<std::string> ca_cert_path_;
    std::optional<std::string> catalog_name_;
    std::map<std::string, std::string> topic_tokens_;
    Timeouts timeouts_;
    // Learned from the server: it sends no put results, so each batch ends its call.
    std::atomic<bool> confirms_by_ending_{false};
    std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();

    std::mutex channel_mu_;
    std::shared_ptr<grpc::Channel> channel_;
    std::mutex sessions_mu_;
    std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
    std::mutex readers_mu_;
    std::vector<std::shared_ptr<Session>> reader_tasks_;
    // Last: joined before the sessions go.
    std::unique_ptr<CallThreads> threads_;
};

}  // namespace sessionferry::ingestion
