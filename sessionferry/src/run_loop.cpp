#include "sessionferry/src/run_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/channel.hpp"
#include "common/logging.hpp"
#include "common/oneshot.hpp"
#include "sessionferry/src/hooks/processor.hpp"
#include "sessionferry/src/hooks/server.hpp"
#include "sessionferry/src/ingestion/dead_letters.hpp"
#include "sessionferry/src/ingestion/delivery_ledger.hpp"
#include "sessionferry/src/ingestion/watcher.hpp"

namespace sessionferry {

using namespace std::chrono_literals;
using ingestion::OffsetAcks;
using ingestion::OffsetMark;
using ingestion::WatchItem;

namespace {

constexpr std::string_view kRunLoopLog = "sessionferry";
constexpr std::size_t kRecordChannel = 4096;

// Ctrl-C and SIGTERM (how the desktop program stops the sidecar) end up as one byte in a
// pipe that the run loop waits on.
int g_signal_pipe[2] = {-1, -1};
extern "C" void on_stop_signal(int) {
    char b = 's';
    [[maybe_unused]] auto r = ::write(g_signal_pipe[1], &b, 1);
}

class StopSignals {
   public:
    StopSignals() {
        if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            failed_ = true;
            return;
        }
        struct sigaction sa {};
        sa.sa_handler = on_stop_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        failed_ = ::sigaction(SIGINT, &sa, &old_int_) != 0 || ::sigaction(SIGTERM, &sa, &old_term_) != 0;
    }
    ~StopSignals() {
        ::sigaction(SIGINT, &old_int_, nullptr);
        ::sigaction(SIGTERM, &old_term_, nullptr);
        ::close(g_signal_pipe[0]);
        ::close(g_signal_pipe[1]);
        g_signal_pipe[0] = g_signal_pipe[1] = -1;
    }
    bool failed() const { return failed_; }
    // True when a stop signal came within `timeout`.
    bool wait(std::chrono::milliseconds timeout) {
        pollfd p{g_signal_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        char b;
        return ::read(g_signal_pipe[0], &b, 1) == 1;
    }

   private:
    struct sigaction old_int_ {
    }, old_term_{};
    bool failed_ = false;
};

enum class Task { hook, watcher, consumer };
struct Ended {
    Task task;
    std::optional<std::string> error;
};

struct Consumer {
    std::atomic<bool> abort{false};

    // Topics the server refused during the run, and of them those it left unanswered.
    std::set<std::string, std::less<>> parked() {
        std::lock_guard lk(mu_);
        return parked_;
    }
    std::set<std::string, std::less<>> stalled() {
        std::lock_guard lk(mu_);
        return stalled_;
    }

    void run(ingestion::SenderHandle sender, const Config& config, qm::Receiver<WatchItem> rx,
             std::shared_ptr<OffsetAcks> acks) {
        ingestion::TopicWriter writer(sender, config.collector.batch_size, config.collector.flush_interval_ms);
        ingestion::DeliveryLedger ledger;
        ingestion::DeadLetters dead_letters(state::BackfillState::default_path());
        writer.set_observer({
            .settled = [&](std::string_view topic, std::span<const ingestion::Origin> origins,
                           const ingestion::DeliveryError* e) { ledger.settled(topic, origins, e); },
            .dead_letter = [&](const records::ParsedRecord& r, const ingestion::Origin& o,
                               const ingestion::DeliveryError& why) { dead_letters.put(r, o, why); },
        });
        // Every file whose records were confirmed up to a new place is acknowledged at once; a
        // refused topic keeps its old place, and a topic with records still on their way its own.
        auto ack_advanced = [&] {
            for (auto& a : ledger.take_advanced())
                acks->ack(OffsetMark{std::string(a.file->topic), a.file->key, a.offset, a.file->generation, a.file,
                                     a.open_call},
                          std::move(a.held), std::move(a.lagging), std::move(a.beyond));
        };
        auto failed = [&](const ingestion::DeliveryError& e, std::string_view what) {
            if (!e.permanent) {
                qm::log::error(kRunLoopLog, std::string(what) + e.message);
                return;
            }
            std::lock_guard lk(mu_);
            if (!parked_.insert(e.topic).second) return;
            if (e.stalled) stalled_.insert(e.topic);
            qm::log::error(kRunLoopLog, fmt::format("Topic {} {} by the server: {}. Its records stay unsent until a "
                                                    "later run; the other topics go on",
                                                    e.topic, e.stalled ? "not answered" : "refused", e.message));
        };
        auto report = [&](const ingestion::FlushAll& r, std::string_view what) {
            if (!r)
                for (const auto& e : r.error()) failed(e, what);
        };
        // How long to wait for the next item: until the oldest buffered record is due, briefly
        // while batches are on their way (their outcomes move offsets), else a while.
        auto wait_for = [&] {
            using namespace std::chrono;
            if (auto due = writer.flush_due())
                return std::max(milliseconds(0), duration_cast<milliseconds>(*due - steady_clock::now()));
            if (writer.in_flight() > 0) return milliseconds(5);
            return milliseconds(1000);
        };
        while (!abort.load()) {
            auto item = rx.recv_for(wait_for());
            if (item) {
                if (auto* rec = std::get_if<ingestion::WatchRecord>(&*item)) {
                    std::string topic(rec->record.topic());
                    if (!ledger.held().contains(topic)) {
                        ledger.buffered(topic, rec->origin);
                        if (auto r = writer.write(std::move(rec->record), rec->origin); !r)
                            failed(r.error(), "Write error: ");
                    } else if (!rec->origin.file) {
                        // A hook call's record: no later run reads it again.
                        dead_letters.put(rec->record, rec->origin,
                                         {.message = "topic " + topic + " was refused by the server in this run",
                                          .permanent = true,
                                          .topic = topic});
                    }
                } else {
                    auto& mark = std::get<OffsetMark>(*item);
                    ledger.read_to(mark.file, mark.offset, mark.open_call);
                }
            } else if (rx.closed()) {
                qm::log::info(kRunLoopLog, "Consumer: channel closed, flushing...");
                report(writer.close(), "Shutdown flush error: ");
                ack_advanced();
                qm::log::info(kRunLoopLog, "Consumer: shutdown complete");
                break;
            }
            // The flush interval runs from each buffer's oldest record, so a steady stream of
            // lines goes out as often as a single one does.
            if (writer.should_flush()) report(writer.flush_buffers(), "Flush error: ");
            report(writer.settle_ready(), "Flush error: ");
            ack_advanced();
        }
        unsent = ledger.unconfirmed();
        acks->close();
    }

    // Records not delivered when the consumer ended.
    std::size_t unsent = 0;

   private:
    std::mutex mu_;
    std::set<std::string, std::less<>> parked_;
    std::set<std::string, std::less<>> stalled_;
};

// The run's outcome as far as refused topics go.
qm::Result<void> refused(Consumer& consumer) {
    auto parked = consumer.parked();
    if (parked.empty()) return {};
    auto stalled = consumer.stalled();
    std::string refused, unanswered;
    for (const auto& t : parked) {
        auto& names = stalled.contains(t) ? unanswered : refused;
        names += (names.empty() ? "" : ", ") + t;
    }
    std::string what;
    if (!refused.empty()) what = "Topics refused by the server: " + refused;
    if (!unanswered.empty())
        what += (what.empty() ? "" : "; ") + std::string("Topics the server did not answer: ") + unanswered;
    return qm::fail(what + " (their records were kept and are sent by a later run once the server takes them)");
}

}  // namespace

RetryingSender::RetryingSender(ingestion::SenderHandle inner, std::chrono::milliseconds first_delay,
                               std::chrono::milliseconds max_delay)
    : inner_(std::move(inner)), first_delay_(first_delay), max_delay_(max_delay) {}

// One batch: its first attempt is already on its way; further ones are made while waiting.
struct RetryingSender::Retry final : ingestion::Receipt {
    Retry(RetryingSender* s, std::string_view t, columnar::RecordBatch b, ingestion::BatchKey k,
          ingestion::ReceiptPtr first)
        : sender(s),
          topic(t),
          batch(std::move(b)),
          key(std::move(k)),
          attempt(std::move(first)),
          delay(s->first_delay_) {}
    RetryingSender* sender;
    std::string topic;
    columnar::RecordBatch batch;  // kept for the attempts after the first
    ingestion::BatchKey key;
    ingestion::ReceiptPtr attempt;
    std::chrono::milliseconds delay;
    std::optional<std::chrono::steady_clock::time_point> next_attempt;  // after a failed one
    std::optional<ingestion::Delivery> outcome;
    ingestion::Delivery last_failure;
    bool connection_lost = false;                       // at the last failed attempt
    std::chrono::steady_clock::time_point next_look{};  // at the connection, while it is lost

    bool ready() const override { return outcome.has_value(); }

    // Waits for the next attempt's time, or until `until`; false when `until` came first. A
    // connection found back ends the wait early.
    bool pause(std::chrono::steady_clock::time_point until) {
        constexpr auto kLookEvery = std::chrono::milliseconds(50);
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            if (now >= *next_attempt) return true;
            if (connection_lost && now >= next_look) {
                next_look = now + kLookEvery;
                if (sender->inner_->connection_up()) {
                    connection_lost = false;
                    delay = sender->first_delay_;
                    return true;
                }
            }
            if (now >= until) return false;
            auto wake = std::min(*next_attempt, until);
            if (connection_lost) wake = std::min(wake, next_look);
            if (!qm::sleep_for(sender->stop_.get_token(), wake - now)) return true;
        }
    }

    bool wait_until(std::chrono::steady_clock::time_point until) override {
        while (!outcome) {
            if (next_attempt) {
                if (!pause(until)) return false;
                if (sender->stop_.stop_requested()) {
                    outcome = std::move(last_failure);
                    break;
                }
                next_attempt.reset();
                attempt = sender->inner_->submit(topic, batch, key);
            }
            if (!attempt->wait_until(until)) return false;
            auto r = attempt->wait();
            // A batch too large for the server is the writer's to split, and one whose call broke
            // under it the writer's to send again at once.
            if (r || r.error().permanent || r.error().too_large || r.error().broken_by_other ||
                sender->stop_.stop_requested()) {
                outcome = std::move(r);
                break;
            }
            qm::log::warn(kRunLoopLog, fmt::format("Batch for {} not delivered, retrying in {} ms: {}", topic,
                                                   delay.count(), r.error().message));
            next_attempt = std::chrono::steady_clock::now() + delay;
            connection_lost = !sender->inner_->connection_up();
            last_failure = std::move(r);
            delay = std::min(delay * 2, sender->max_delay_);
        }
        return true;
    }

    ingestion::Delivery wait() override {
        while (!wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1))) {
        }
        return *outcome;
    }
};

ingestion::ReceiptPtr RetryingSender::submit(std::string_view topic, columnar::RecordBatch batch,
                                             const ingestion::BatchKey& key) {
    auto first = inner_->submit(topic, batch, key);
    return std::make_unique<Retry>(this, topic, std::move(batch), key, std::move(first));
}

ingestion::Delivery RetryingSender::send_batch(std::string_view topic, columnar::RecordBatch batch) {
    return submit(topic, std::move(batch), ingestion::new_batch_key())->wait();
}

qm::Result<void> run_watcher_and_hooks(ingestion::SenderHandle sender, const Config& config, RunLoopOptions options) {
    auto [tx, rx] = qm::channel<WatchItem>(kRecordChannel);
    auto [ended_tx, ended_rx] = qm::channel<Ended>(8);
    auto acks = std::make_shared<OffsetAcks>();
    auto retrying = std::make_shared<RetryingSender>(sender);
    qm::StopSource watcher_stop;
    auto consumer = std::make_shared<Consumer>();

    // Hook task: the collector's records join the watcher's in the record channel, so that the
    // consumer delivers them too. At a stop the collector takes no more calls, and what it
    // answered before still goes out.
    qm::StopSource hook_stop;
    qm::Completion<> hook_finished;
    std::thread hook_thread([port = config.collector.hooks_port, ended_tx, htx = tx, token = hook_stop.get_token(),
                             hook_done = hook_finished]() mutable {
        auto processor = std::make_shared<hooks::DefaultHookProcessor>();
        auto started = hooks::start_hook_server_with_processor(port, processor);
        if (!started) {
            qm::log::error(kRunLoopLog, "Failed to start hook server: " + started.error().message);
            htx.reset();
            (void)ended_tx.send(Ended{Task::hook, "Failed to start hook server: " + started.error().message});
            hook_done.complete();
            return;
        }
        qm::log::info(kRunLoopLog, fmt::format("Hook server running on port {}", started->task->port()));
        auto ended = started->task->ended();
        // False once the consumer is gone.
        auto forward = [&](records::ParsedRecord r) {
            return !htx.send(WatchItem(ingestion::WatchRecord{std::move(r), {}}));
        };
        bool consumer_gone = false;
        while (!consumer_gone && !token.stop_requested() && !ended.is_complete())
            if (auto r = started->records.recv_for(50ms)) consumer_gone = !forward(std::move(*r));
        started->task->stop();
        while (!consumer_gone)
            if (auto r = started->records.try_recv())
                consumer_gone = !forward(std::move(*r));
            else
                break;
        htx.reset();
        if (!token.stop_requested()) (void)ended_tx.send(Ended{Task::hook, ended.wait()});
        hook_done.complete();
    });

    qm::Completion<> watcher_finished;
    // Read once the watcher has finished.
    auto watcher_error = std::make_shared<std::optional<std::string>>();
    std::thread watcher_thread([config, wtx = tx, acks, token = watcher_stop.get_token(), ended_tx, watcher_error,
                                watcher_done = watcher_finished]() mutable {
        ingestion::FileWatcher watcher(config, state::BackfillState::default_path());
        auto r = watcher.watch(std::move(wtx), acks, token);
        if (!r) {
            qm::log::error(kRunLoopLog, "File watcher error: " + r.error().message);
            *watcher_error = r.error().message;
        }
        if (!token.stop_requested())
            (void)ended_tx.send(
                Ended{Task::watcher, r ? std::optional<std::string>("its notifications ended") : r.error().message});
        watcher_done.complete();
    });

    qm::Completion<> consumer_finished;
    std::thread consumer_thread(
        [consumer, retrying, config, crx = std::move(rx), acks, ended_tx, consumer_done = consumer_finished]() mutable {
            consumer->run(retrying, config, std::move(crx), acks);
            consumer_done.complete();
            (void)ended_tx.send(Ended{Task::consumer, std::nullopt});
        });
    ended_tx.reset();

    StopSignals signals;
    std::optional<Ended> ended;
    bool interrupted = signals.failed();
    while (!interrupted && !ended) {
        if (signals.wait(100ms))
            interrupted = true;
        else
            ended = ended_rx.try_recv();
    }

    // A thread that does not finish within its time is left behind; it owns what it uses.
    auto settle = [&](std::thread& t, const qm::Completion<>& f, std::chrono::milliseconds d) {
        if (f.wait_for(d))
            t.join();
        else
            t.detach();
    };

    if (interrupted) {
        qm::log::info(kRunLoopLog, "Shutting down gracefully...");
        watcher_stop.request_stop();
        hook_stop.request_stop();
        tx.reset();
        bool timed_out = !consumer_finished.wait_for(options.shutdown_timeout);
        if (timed_out) {
            qm::log::error(kRunLoopLog, "Consumer shutdown timed out after 30s");
            retrying->stop();
            consumer->abort = true;
            acks->close();
        }
        settle(consumer_thread, consumer_finished, 5s);
        settle(watcher_thread, watcher_finished, 10s);
        settle(hook_thread, hook_finished, 5s);
        // The offsets of what was delivered could not be kept: the next run sends it again.
        if (watcher_finished.is_complete() && *watcher_error) return qm::fail("File watcher stopped", **watcher_error);
        if (auto r = refused(*consumer); !r) return r;
        // What was not delivered is read again by the next run; the exit status says so.
        if (timed_out || !consumer_finished.is_complete())
            return qm::fail(
                "Shutting down left records unsent (the server did not confirm them in time); the next "
                "run sends those read from files, and hook calls among them are kept in dead_letters.jsonl");
        if (consumer->unsent > 0)
            return qm::fail(
                fmt::format("Shutting down left {} records unsent; the next run sends those read from files, and "
                            "hook calls among them are kept in dead_letters.jsonl",
                            consumer->unsent));
        return {};
    }

    std::string what;
    switch (ended->task) {
        case Task::hook:
            what = "Hook server stopped";
            break;
        case Task::watcher:
            what = "File watcher stopped";
            break;
        case Task::consumer:
            what = "Consumer stopped";
            break;
    }
    qm::log::info(kRunLoopLog, what);
    // Returns at once: nothing buffered is flushed, and since no offset of it was
    // acknowledged, a restart reads those records again.
    consumer->abort = true;
    retrying->stop();
    watcher_stop.request_stop();
    hook_stop.request_stop();
    acks->close();
    tx.reset();
    settle(consumer_thread, consumer_finished, 2s);
    settle(watcher_thread, watcher_finished, 5s);
    settle(hook_thread, hook_finished, 5s);
    if (auto r = refused(*consumer); !r) what += "; " + r.error().message;
    return qm::fail(what + (ended->error ? ": " + *ended->error : std::string()));
}

}  // namespace sessionferry
