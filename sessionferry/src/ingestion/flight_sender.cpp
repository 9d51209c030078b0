#include "sessionferry/src/ingestion/flight_sender.hpp"

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include "common/channel.hpp"
#include "common/logging.hpp"
#include "common/oneshot.hpp"
#include "flight_gen/flight.grpc.pb.h"
#include "sessionferry/src/flight/flight_client.hpp"
#include "sessionferry/src/flight/ipc_writer.hpp"
#include "sessionferry/src/records.hpp"
#include "sessionferry/src/schemas.hpp"

namespace sessionferry::ingestion {

namespace proto = arrow::flight::protocol;
using Stream = grpc::ClientReaderWriter<proto::FlightData, proto::FlightData>;

namespace {

constexpr std::string_view kFlightSenderLog = "sessionferry::ingestion::writer";
constexpr std::size_t kSessionQueue = 256;
constexpr std::size_t kPreflightQueue = 4;

// The fate of one batch on its session.
struct Ticket {
    enum class State { waiting, confirmed, failed };
    State state = State::waiting;
    bool written = false;  // handed to the call's request stream
    std::string why;       // failed: the error text
    bool transient = true;
    std::size_t bytes = 0;  // of its message
    bool too_large = false;
    std::size_t size_limit = 0;
    bool broken_by_other = false;  // the call broke under it: another message's size refusal, or its end
    bool timed_out = false;        // given up on after the bound of the wait for the server
    std::chrono::steady_clock::time_point submitted = std::chrono::steady_clock::now();
};

// A server's refusal of a message as too large ("Received message larger than max (N vs
// M)"): the refused message's size N and the bound M, or nothing.
struct SizeRefusal {
    std::size_t message = 0;
    std::size_t limit = 0;
};
std::optional<SizeRefusal> size_refusal(const grpc::Status& st) {
    if (st.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return std::nullopt;
    const std::string& m = st.error_message();
    if (m.find("larger than") == std::string::npos) return std::nullopt;
    auto vs = m.rfind(" vs");
    if (vs == std::string::npos) return std::nullopt;
    auto number = [&](std::size_t i) {
        std::size_t n = 0;
        for (; i < m.size() && m[i] >= '0' && m[i] <= '9'; ++i) n = n * 10 + static_cast<std::size_t>(m[i] - '0');
        return n;
    };
    std::size_t i = vs + 3;
    if (i < m.size() && m[i] == '.') ++i;
    while (i < m.size() && m[i] == ' ') ++i;
    SizeRefusal r;
    r.limit = number(i);
    if (r.limit == 0) return std::nullopt;
    // The refused size stands after the opening parenthesis before " vs".
    if (auto open = m.rfind('(', vs); open != std::string::npos) r.message = number(open + 1);
    return r;
}

struct Outgoing {
    proto::FlightData msg;
    std::shared_ptr<Ticket> ticket;  // none for the schema message
};

std::string closed_text(std::string_view topic) {
    return "FlightRPC session closed for topic " + std::string(topic) + " — will reconnect on next batch";
}

// The call ended before it confirmed the batch, for no fault of the batch: it goes again on a
// new call, under its key.
std::unexpected<DeliveryError> call_closed(std::string_view topic) {
    auto failure = undelivered(closed_text(topic));
    failure.error().broken_by_other = true;
    return failure;
}

std::string not_confirmed(std::string_view topic, std::chrono::steady_clock::duration waited) {
    return fmt::format("FlightRPC batch for topic {} not confirmed within {} ms", topic,
                       std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
}

}  // namespace

// How a call's first reply went.
struct FlightBatchSender::FirstReply {
    bool message = false;
    grpc::Status status;  // when no message came
    bool server_metadata = false;
};

// The threads of the calls. Each is joined once it is done (when the next one starts), the
// rest when the sender goes, after its calls were cancelled.
class FlightBatchSender::CallThreads {
   public:
    CallThreads() = default;
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;
    ~CallThreads() {
        std::lock_guard lk(mu_);
        for (auto& w : workers_) w.thread.join();
    }

    void start(std::function<void()> body) {
        qm::Completion<> done;
        std::thread t([body = std::move(body), done] {
            body();
            done.complete();
        });
        std::lock_guard lk(mu_);
        std::erase_if(workers_, [](Worker& w) {
            if (!w.done.is_complete()) return false;
            w.thread.join();
            return true;
        });
        workers_.push_back({std::move(t), std::move(done)});
    }

   private:
    struct Worker {
        std::thread thread;
        qm::Completion<> done;
    };
    std::mutex mu_;
    std::vector<Worker> workers_;
};

// One DoExchange call. A writer thread feeds the request stream from the queue; a reader
// thread takes the replies: the first answers the schema, each later one confirms the
// oldest batch written and not yet confirmed. When the call ends, the batches still
// waiting are settled by its final status.
struct FlightBatchSender::Session {
    std::string topic;
    grpc::ClientContext ctx;
    std::unique_ptr<Stream> stream;
    qm::Receiver<Outgoing> rx;  // the writer thread's

    std::mutex send_mu;  // one put at a time, so that queue order is ticket order
    std::mutex mu;
    std::condition_variable cv;
    qm::Sender<Outgoing> tx;  // released once our side of the call is to end
    std::deque<std::shared_ptr<Ticket>> unconfirmed;
    std::optional<FirstReply> first;
    bool put_results = false;  // the server has confirmed a batch by a reply of its own
    bool writes_done = false;  // the server was told that our request stream is complete
    bool ended = false;
    std::optional<std::string> cancelled_because;
    bool cancelled_for_time = false;  // because the server's word did not come in time
    std::shared_ptr<Heard> heard;     // told of each batch confirmed on this call

    qm::Completion<> writer_done;
    qm::Completion<> finished;

    Session(std::string t, std::size_t cap) : topic(std::move(t)) {
        auto [a, b] = qm::channel<Outgoing>(cap);
        tx = std::move(a);
        rx = std::move(b);
    }

    bool open() {
        std::lock_guard lk(mu);
        return !ended && tx;
    }
    // Our request stream ends once what is queued has been written.
    void half_close() {
        std::lock_guard lk(mu);
        tx.reset();
    }
    void cancel(std::string why, bool for_time = false) {
        {
            std::lock_guard lk(mu);
            if (!cancelled_because) {
                cancelled_because = std::move(why);
                cancelled_for_time = for_time;
            }
            tx.reset();
        }
        ctx.TryCancel();
    }

    static void writer(std::shared_ptr<Session> s) {
        bool broken = false;
        while (auto out = s->rx.recv()) {
            if (!s->stream->Write(out->msg)) {
                broken = true;
                break;
            }
            if (out->ticket) {
                std::lock_guard lk(s->mu);
                out->ticket->written = true;
            }
        }
        if (!broken) {
            // A call the server had ended already read nothing written after its end: its OK
            // does not cover those batches. Whether it had is known only before our end goes:
            // the server's answer to it may come back before this thread looks again.
            bool ended_before;
            {
                std::lock_guard lk(s->mu);
                ended_before = s->ended;
            }
            bool done = s->stream->WritesDone();
            std::lock_guard lk(s->mu);
            s->writes_done = done && !ended_before;
        }
        s->rx.close();  // later puts fail: the session is over
        s->writer_done.complete();
    }

    static void reader(std::shared_ptr<Session> s) {
        proto::FlightData reply;
        while (s->stream->Read(&reply)) {
            std::lock_guard lk(s->mu);
            if (!s->first) {
                s->first = FirstReply{true, {}, false};
            } else if (!s->unconfirmed.empty()) {
                // Replies come in the order of the batches, and may overtake the writer's
                // note that the batch left.
                s->put_results = true;
                s->unconfirmed.front()->written = true;
                s->unconfirmed.front()->state = Ticket::State::confirmed;
                s->unconfirmed.pop_front();
                if (s->heard) s->heard->now();
            }
            s->cv.notify_all();
        }
        {
            // The call is over: the request side must stop before Finish may run.
            std::lock_guard lk(s->mu);
            s->ended = true;
            s->tx.reset();
        }
        s->writer_done.wait();
        grpc::Status st = s->stream->Finish();
        {
            std::lock_guard lk(s->mu);
            if (!s->first) s->first = FirstReply{false, st, !s->ctx.GetServerInitialMetadata().empty()};
            for (auto& t : s->unconfirmed) {
                // An OK that ends a call whose request stream we completed covers every
                // batch written on it; any other end leaves them undelivered.
                if (st.ok() && s->writes_done && t->written && !s->cancelled_because) {
                    t->state = Ticket::State::confirmed;
                    if (s->heard) s->heard->now();
                    continue;
                }
                t->state = Ticket::State::failed;
                if (s->cancelled_because) {
                    t->why = *s->cancelled_because;
                    t->timed_out = s->cancelled_for_time;
                } else if (st.ok()) {
                    t->why = closed_text(s->topic);
                    t->broken_by_other = true;
                } else {
                    t->why = "FlightRPC call for topic " + s->topic + " failed: " + flight::status_text(st);
                    t->transient = flight::transient_status(st.error_code());
                    // Only the message past the bound was refused; the others on the call
                    // broke with it and may be sent again as they are.
                    if (auto refusal = size_refusal(st)) {
                        if (t->bytes > refusal->limit || t->bytes == refusal->message) {
                            t->too_large = true;
                            t->size_limit = refusal->limit;
                        } else {
                            t->broken_by_other = true;
                        }
                    }
                }
            }
            s->unconfirmed.clear();
            s->cv.notify_all();
        }
        qm::log::debug(kFlightSenderLog, "FlightRPC response stream closed for topic " + s->topic);
        s->finished.complete();
    }

    // Starts the call and its two threads, which `threads` owns.
    void start(std::shared_ptr<Session> self, const std::shared_ptr<grpc::Channel>& channel, CallThreads& threads) {
        auto stub = arrow::flight::protocol::FlightService::NewStub(channel);
        stream = stub->DoExchange(&ctx);
        threads.start([self] { writer(self); });
        threads.start([self] { reader(self); });
    }
    // The first reply, or nothing when none came within `timeout`.
    std::optional<FirstReply> wait_first(std::chrono::milliseconds timeout) {
        std::unique_lock lk(mu);
        if (!cv.wait_for(lk, timeout, [&] { return first.has_value(); })) return std::nullopt;
        return first;
    }
};

FlightBatchSender::FlightBatchSender(std::string flight_url, std::string auth_token,
                                     std::optional<std::string> ca_cert_path, std::optional<std::string> catalog_name)
    : flight_url_(std::move(flight_url)),
      auth_token_(std::move(auth_token)),
      ca_cert_path_(std::move(ca_cert_path)),
      catalog_name_(std::move(catalog_name)),
      threads_(std::make_unique<CallThreads>()) {}

FlightBatchSender::~FlightBatchSender() {
    // Calls still open when the sender goes are cancelled so that their threads end.
    std::lock_guard lk(readers_mu_);
    for (auto& s : reader_tasks_) s->cancel("FlightRPC sender closed");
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

void FlightBatchSender::Heard::now() {
    confirmed.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

std::chrono::steady_clock::time_point FlightBatchSender::Heard::last() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(confirmed.load()));
}

std::chrono::steady_clock::time_point FlightBatchSender::server_deadline(
    std::chrono::steady_clock::time_point started) {
    auto oldest = started;
    {
        std::lock_guard lk(readers_mu_);
        for (const auto& s : reader_tasks_) {
            std::lock_guard slk(s->mu);
            if (!s->cancelled_because && !s->unconfirmed.empty())
                oldest = std::min(oldest, s->unconfirmed.front()->submitted);
        }
    }
    return std::max(oldest, heard_->last()) + timeouts_.slow_server;
}

void FlightBatchSender::give_up_waits() {
    std::vector<std::pair<std::shared_ptr<Session>, std::string>> waiting;
    {
        std::lock_guard lk(readers_mu_);
        for (const auto& s : reader_tasks_) {
            std::lock_guard slk(s->mu);
            if (!s->cancelled_because && !s->unconfirmed.empty())
                waiting.emplace_back(s, not_confirmed(s->topic, timeouts_.slow_server));
        }
    }
    if (!waiting.empty())
        qm::log::warn(kFlightSenderLog,
                      fmt::format("The server confirmed no batch for {} ms; giving up every batch still waiting",
                                  timeouts_.slow_server.count()));
    // A cancelled call is no longer open: the next batch of its topic opens a new one.
    for (auto& [s, why] : waiting) s->cancel(why, true);
}

bool FlightBatchSender::connected() {
    std::lock_guard lk(channel_mu_);
    return channel_ && channel_->GetState(false) == GRPC_CHANNEL_READY;
}

bool FlightBatchSender::connection_up() {
    std::shared_ptr<grpc::Channel> channel;
    {
        std::lock_guard lk(channel_mu_);
        channel = channel_;
    }
    if (!channel) return false;
    auto state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return true;
    // With no call under way nothing else drives the attempt to connect again (the transport
    // would look at it only every few seconds): it is given a moment here.
    constexpr auto kLook = std::chrono::milliseconds(20);
    (void)channel->WaitForStateChange(state, std::chrono::system_clock::now() + kLook);
    return channel->GetState(false) == GRPC_CHANNEL_READY;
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

Delivery FlightBatchSender::create_session(std::string_view topic, const columnar::Schema& schema,
                                           std::shared_ptr<Session>& out) {
    auto channel = get_channel();
    if (!channel) {
        // A server that cannot be reached may come back; a bad CA file or URL will not.
        const auto& m = channel.error().message;
        return undelivered(m, !m.starts_with("FlightRPC connect to"));
    }
    auto s = std::make_shared<Session>(std::string(topic), kSessionQueue);
    s->heard = heard_;
    if (s->tx.try_send(Outgoing{schema_message(schema, descriptor_path(topic)), nullptr}))
        return undelivered("Failed to send schema");
    if (auto r = add_token(s->ctx, token_for(topic)); !r) return undelivered(r.error().message, true);
    s->start(s, *channel, *threads_);

    // A server that is only slow keeps its connection: it is waited for as a batch would be,
    // within the same bound as the batches already waiting.
    auto started = std::chrono::steady_clock::now();
    std::optional<FirstReply> reply;
    for (;;) {
        auto due = server_deadline(started);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        reply = s->wait_first(std::clamp(left, std::chrono::milliseconds(0), timeouts_.first_reply));
        if (reply) break;
        if (std::chrono::steady_clock::now() >= due) {
            give_up_waits();
            break;
        }
        if (!connected()) break;
    }
    if (!reply) {
        s->cancel("no reply", true);
        auto failure = undelivered("FlightRPC session init failed for topic " + std::string(topic) +
                                   ": no reply from the server (" +
                                   std::string(flight::code_description(grpc::StatusCode::DEADLINE_EXCEEDED)) + ")");
        failure.error().timed_out = true;
        return failure;
    }
    if (reply->message) {
        qm::log::debug(kFlightSenderLog, "FlightRPC session established for topic " + std::string(topic));
    } else if (reply->status.ok()) {
        qm::log::warn(kFlightSenderLog, "FlightRPC empty schema response for topic " + std::string(topic));
    } else {
        bool permanent = !flight::transient_status(reply->status.error_code());
        std::string what =
            reply->server_metadata ? "FlightRPC session init failed for topic " : "do_exchange failed for topic ";
        return undelivered(what + std::string(topic) + ": " + flight::status_text(reply->status), permanent);
    }
    {
        std::lock_guard lk(readers_mu_);
        // Calls that are over need no handle: a long run would keep one for every batch of a
        // server that confirms by ending the call.
        std::erase_if(reader_tasks_, [](const auto& done) { return done->finished.is_complete(); });
        reader_tasks_.push_back(s);
    }
    out = std::move(s);
    return {};
}

Delivery FlightBatchSender::get_or_create_session(std::string_view topic, const columnar::Schema& schema,
                                                  std::shared_ptr<Session>& out) {
    std::lock_guard lk(sessions_mu_);
    if (auto it = sessions_.find(topic); it != sessions_.end()) {
        if (it->second->open()) {
            out = it->second;
            return {};
        }
        sessions_.erase(it);  // the server ended that call, or we are ending it
    }
    if (auto r = create_session(topic, schema, out); !r) return r;
    sessions_.emplace(std::string(topic), out);
    return {};
}

void FlightBatchSender::forget_session(std::string_view topic, const std::shared_ptr<Session>& s) {
    std::lock_guard lk(sessions_mu_);
    if (auto it = sessions_.find(topic); it != sessions_.end() && it->second == s) sessions_.erase(it);
}

// A batch on its session, waiting for the server's word.
struct FlightBatchSender::Pending final : Receipt {
    FlightBatchSender* sender;  // outlives its receipts: writers hold the sender
    std::string topic;
    std::shared_ptr<Session> session;
    std::shared_ptr<Ticket> ticket;
    std::int64_t rows;
    std::chrono::steady_clock::time_point submitted;

    Pending(FlightBatchSender* s, std::string_view t, std::shared_ptr<Session> se, std::shared_ptr<Ticket> ti,
            std::int64_t r)
        : sender(s), topic(t), session(std::move(se)), ticket(std::move(ti)), rows(r), submitted(ticket->submitted) {}

    bool ready() const override {
        std::lock_guard lk(session->mu);
        return ticket->state != Ticket::State::waiting;
    }

    // Where the wait for the server's word stands: the first put result is looked for, then
    // the batch is waited for, the connection looked at every `confirm`, until the server's
    // bound passes, then, given up, its call is cancelled.
    enum class Phase { probe, settle_mode, confirm, give_up, done };
    Phase phase = Phase::probe;
    std::chrono::steady_clock::time_point next_look{};  // at the connection
    std::chrono::steady_clock::time_point gave_up_at{};
    bool server_silent = false;  // given up at the server's bound, not for a lost connection

    // Takes the steps of the wait that fall before `until`; true once the ticket is settled.
    bool advance(std::unique_lock<std::mutex>& lk, std::chrono::steady_clock::time_point until) {
        auto& s = session;
        const auto& timeouts = sender->timeouts_;
        auto settled = [&] { return ticket->state != Ticket::State::waiting; };
        auto now = [] { return std::chrono::steady_clock::now(); };
        if (phase == Phase::probe) {
            if (!sender->confirms_by_ending_.load()) {
                auto probe = submitted + timeouts.put_result;
                if (!s->cv.wait_until(lk, std::min(until, probe), settled)) {
                    if (now() < probe) return false;
                    if (!s->put_results) {
                        qm::log::debug(kFlightSenderLog,
                                       "FlightRPC server sends no put results: every batch ends its call");
                        sender->confirms_by_ending_ = true;
                    }
                }
            }
            phase = Phase::settle_mode;
        }
        if (phase == Phase::settle_mode) {
            if (!settled() && sender->confirms_by_ending_.load()) {
                // Ending our side lets the server end the call, and its OK confirms the batch.
                s->tx.reset();
                lk.unlock();
                sender->forget_session(topic, s);
                lk.lock();
            }
            next_look = submitted + timeouts.confirm;
            phase = Phase::confirm;
        }
        if (phase == Phase::confirm) {
            for (;;) {
                lk.unlock();
                auto due = sender->server_deadline(submitted);
                lk.lock();
                auto look = std::min(next_look, due);
                if (s->cv.wait_until(lk, std::min(until, look), settled)) {
                    phase = Phase::done;
                    break;
                }
                if (now() < look) return false;
                gave_up_at = look;
                if (now() >= due) {
                    server_silent = true;
                    phase = Phase::give_up;
                    break;
                }
                lk.unlock();
                bool up = sender->connected();
                lk.lock();
                if (!up) {
                    phase = Phase::give_up;
                    break;
                }
                next_look = now() + timeouts.confirm;
            }
        }
        if (phase == Phase::give_up) {
            if (!settled()) {
                lk.unlock();
                if (server_silent) {
                    sender->give_up_waits();
                } else {
                    sender->forget_session(topic, s);
                    s->cancel(not_confirmed(topic, gave_up_at - submitted), true);
                }
                lk.lock();
                // The reader settles every ticket once the cancelled call is over.
                if (!s->cv.wait_for(lk, std::chrono::seconds(5), settled)) {
                    ticket->state = Ticket::State::failed;
                    ticket->why = *s->cancelled_because;
                    ticket->timed_out = true;
                }
            }
            phase = Phase::done;
        }
        return true;
    }

    bool wait_until(std::chrono::steady_clock::time_point until) override {
        std::unique_lock lk(session->mu);
        if (ticket->state != Ticket::State::waiting) return true;
        return advance(lk, until);
    }

    Delivery wait() override {
        auto& s = session;
        std::unique_lock lk(s->mu);
        while (!advance(lk, std::chrono::steady_clock::now() + std::chrono::hours(1))) {
        }
        // A put result after all (a server that was only slow): batches share calls again.
        if (s->put_results) sender->confirms_by_ending_ = false;
        if (ticket->state == Ticket::State::confirmed) {
            lk.unlock();
            qm::log::debug(kFlightSenderLog, fmt::format("FlightRPC: topic={} rows={} sent", topic, rows));
            return {};
        }
        auto failure = undelivered(ticket->why, !ticket->transient);
        failure.error().too_large = ticket->too_large;
        failure.error().size_limit = ticket->size_limit;
        failure.error().broken_by_other = ticket->broken_by_other;
        failure.error().timed_out = ticket->timed_out;
        return failure;
    }
};

Delivery FlightBatchSender::send_batch(std::string_view topic, columnar::RecordBatch batch) {
    return submit(topic, std::move(batch), new_batch_key())->wait();
}

ReceiptPtr FlightBatchSender::submit(std::string_view topic, columnar::RecordBatch batch, const BatchKey& key) {
    if (batch.num_rows() == 0) return settled_receipt({});
    auto ipc = flight::encode_record_batch(batch);
    if (!ipc) return settled_receipt(undelivered(ipc.error().message, true));
    std::shared_ptr<Session> s;
    if (auto r = get_or_create_session(topic, *batch.schema(), s); !r) return settled_receipt(std::move(r));
    proto::FlightData msg;
    msg.set_data_header(std::move(ipc->header));
    msg.set_data_body(std::move(ipc->body));
    msg.set_app_metadata(nlohmann::json{{"batch_id", key}}.dump());

    auto ticket = std::make_shared<Ticket>();
    ticket->bytes = msg.ByteSizeLong();
    {
        std::lock_guard order(s->send_mu);
        qm::Sender<Outgoing> tx;
        {
            std::lock_guard lk(s->mu);
            if (s->tx && !s->ended) {
                tx = s->tx;
                s->unconfirmed.push_back(ticket);
            }
        }
        if (!tx) {
            forget_session(topic, s);
            return settled_receipt(call_closed(topic));
        }
        if (auto refused = tx.send_for(Outgoing{std::move(msg), ticket}, timeouts_.queue_put)) {
            {
                std::lock_guard lk(s->mu);
                std::erase(s->unconfirmed, ticket);
            }
            forget_session(topic, s);
            if (!refused->timed_out) return settled_receipt(call_closed(topic));
            std::string why = "FlightRPC session for topic " + std::string(topic) + " is not taking batches";
            s->cancel(why, true);
            auto failure = undelivered(why);
            failure.error().timed_out = true;
            return settled_receipt(std::move(failure));
        }
    }
    if (confirms_by_ending_.load()) {
        // This server confirms only by ending the call: each batch gets a call of its own.
        s->half_close();
        forget_session(topic, s);
    }
    return std::make_unique<Pending>(this, topic, std::move(s), std::move(ticket), batch.num_rows());
}

qm::Result<std::optional<FlightBatchSender::FirstReply>> FlightBatchSender::schema_only_call(
    std::string_view topic, std::chrono::milliseconds within) {
    auto schema = schemas::schema_for_topic(topic);
    if (!schema) return qm::fail("Unknown topic: " + std::string(topic));
    auto channel = get_channel();
    if (!channel) return std::unexpected(channel.error());
    auto s = std::make_shared<Session>(std::string(topic), kPreflightQueue);
    if (s->tx.try_send(Outgoing{schema_message(**schema, descriptor_path(topic)), nullptr}))
        return qm::fail("preflight send failed");
    s->half_close();  // the request stream is that one message
    if (auto r = add_token(s->ctx, token_for(topic)); !r) return std::unexpected(r.error());
    s->start(s, *channel, *threads_);
    auto reply = s->wait_first(within);
    s->cancel("preflight done");  // nothing of the call is kept
    return reply;
}

qm::Result<void> FlightBatchSender::preflight_check(std::string_view topic) {
    auto reply = schema_only_call(topic, timeouts_.first_reply);
    if (!reply) return std::unexpected(reply.error());
    if (!*reply)
        return qm::fail("Preflight handshake failed: no reply from the server (" +
                        std::string(flight::code_description(grpc::StatusCode::DEADLINE_EXCEEDED)) + ")");
    const FirstReply& first = **reply;
    if (first.message || first.status.ok()) return {};
    if (first.server_metadata) return qm::fail("Preflight handshake failed: " + flight::status_text(first.status));
    return qm::fail("Preflight failed for '" + std::string(topic) + "': " + flight::status_text(first.status));
}

bool FlightBatchSender::answers(std::string_view topic) {
    // Any answer, a refusal included, shows a server that is there.
    auto reply = schema_only_call(topic, timeouts_.probe);
    return reply && reply->has_value();
}

void FlightBatchSender::abandon(std::string_view topic) {
    std::vector<std::shared_ptr<Session>> gone;
    {
        std::lock_guard lk(sessions_mu_);
        if (auto it = sessions_.find(topic); it != sessions_.end()) sessions_.erase(it);
    }
    {
        std::lock_guard lk(readers_mu_);
        for (auto& s : reader_tasks_)
            if (s->topic == topic) gone.push_back(s);
    }
    for (auto& s : gone) s->cancel("FlightRPC batches for topic " + std::string(topic) + " given up");
}

void FlightBatchSender::close() {
    {
        std::lock_guard lk(sessions_mu_);
        for (auto& [_, s] : sessions_) s->half_close();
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
        if (!s->finished.wait_until(deadline)) {
            timed_out = true;
            break;
        }
    }
    if (timed_out) {
        qm::log::warn(kFlightSenderLog, "Timed out waiting for server to close FlightRPC streams");
        // Abandoned calls are cancelled so that their threads do not outlive the run.
        for (auto& s : readers) s->cancel("FlightRPC streams abandoned at close");
    }
}

}  // namespace sessionferry::ingestion
