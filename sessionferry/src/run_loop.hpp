#pragma once
// The long-running part of `start` and `watch`: the hook collector, the file watcher and the
// consumer that owns the topic writer, until Ctrl-C or SIGTERM, or until a task ends.
#include <atomic>
#include <chrono>

#include "common/error.hpp"
#include "common/stop_token.hpp"
#include "sessionferry/src/config.hpp"
#include "sessionferry/src/ingestion/writer.hpp"

namespace sessionferry {

// Keeps a batch that failed for a passing reason (a server that is away or busy, a broken
// call) and sends it again with a growing pause until it is delivered or a stop is
// requested, so that nothing is lost; a connection that was lost and is back ends the pause
// at once, and the pauses start short again. A permanent refusal is handed back at once.
class RetryingSender final : public ingestion::BatchSender {
   public:
    explicit RetryingSender(ingestion::SenderHandle inner,
                            std::chrono::milliseconds first_delay = std::chrono::milliseconds(100),
                            std::chrono::milliseconds max_delay = std::chrono::seconds(10));
    ingestion::Delivery send_batch(std::string_view topic, columnar::RecordBatch batch) override;
    // Every attempt carries `key`, so that the server knows a batch it took already.
    ingestion::ReceiptPtr submit(std::string_view topic, columnar::RecordBatch batch,
                                 const ingestion::BatchKey& key) override;
    void close() override { inner_->close(); }
    void abandon(std::string_view topic) override { inner_->abandon(topic); }
    bool answers(std::string_view topic) override { return inner_->answers(topic); }
    bool connection_up() override { return inner_->connection_up(); }
    qm::Result<void> preflight_check(std::string_view topic) override { return inner_->preflight_check(topic); }
    void stop() { stop_.request_stop(); }

    struct Retry;

   private:
    ingestion::SenderHandle inner_;
    std::chrono::milliseconds first_delay_, max_delay_;
    qm::StopSource stop_;
};

struct RunLoopOptions {
    std::chrono::milliseconds shutdown_timeout{30000};
};

// Success after Ctrl-C or SIGTERM; an error naming the task when the hook collector, the
// watcher or the consumer ended by itself, or naming the topics the server refused (their
// records stay unacknowledged, so a later run sends them).
qm::Result<void> run_watcher_and_hooks(ingestion::SenderHandle sender, const Config& config,
                                       RunLoopOptions options = {});

}  // namespace sessionferry
