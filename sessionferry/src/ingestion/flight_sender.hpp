#pragma once
// Delivers record batches over Arrow Flight: one kept gRPC channel and one long-lived
// DoExchange call per topic (its "session"), schema first, then one batch per message.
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

    qm::Result<void> send_batch(std::string_view topic, columnar::RecordBatch batch) override;
    void close() override;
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
    };
    void set_timeouts(Timeouts t) { timeouts_ = t; }

    struct Session;

   private:
    qm::Result<std::shared_ptr<grpc::Channel>> get_channel();
    qm::Result<std::shared_ptr<Session>> get_or_create_session(std::string_view topic, const columnar::Schema& schema);
    qm::Result<std::shared_ptr<Session>> create_session(std::string_view topic, const columnar::Schema& schema);

    std::string flight_url_;
    std::string auth_token_;
    std::optional<std::string> ca_cert_path_;
    std::optional<std::string> catalog_name_;
    std::map<std::string, std::string> topic_tokens_;
    Timeouts timeouts_;

    std::mutex channel_mu_;
    std::shared_ptr<grpc::Channel> channel_;
    std::mutex sessions_mu_;
    std::map<std::string, std::shared_ptr<Session>, std::less<>> sessions_;
    std::mutex readers_mu_;
    std::vector<std::shared_ptr<Session>> reader_tasks_;
};

}  // namespace sessionferry::ingestion
