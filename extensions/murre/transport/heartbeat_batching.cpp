// Heartbeat batching of the multi-group transport: admission, the batch worker, the batch
// request and the fan-out of its response to every heartbeat's own completion.
#include <chrono>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/serializer/memory_stream.hpp"
#include "extensions/murre/transport/multi_raft_http_client.hpp"
#include "extensions/murre/transport/multi_raft_http_transport.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/transport/raft_transport_last_failure.hpp"
#include "extensions/murre/transport/raft_transport_status.hpp"

namespace duckdb {

namespace {

// Readings come from a monotonic clock, so a wall-clock change cannot shift a due time. They only
// make sense compared with other readings from the same process.
uint64_t BatchSteadyMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Clamps at UINT64_MAX instead of wrapping. With b = 10 and a = UINT64_MAX - 5, a exceeds
// UINT64_MAX - 10, so the result is UINT64_MAX. A wrapped sum would look like a due time long past
// and send the batch at once.
uint64_t HeartbeatSaturatingAdd(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Zero stands for the default timeout, not for "expire now". A value too large to express in
// microseconds saturates, so 250 gives 250000 and UINT64_MAX stays UINT64_MAX.
uint64_t HeartbeatTimeoutMicros(uint64_t timeout_ms) {
    if (timeout_ms == 0) {
        return kMurreHeartbeatDefaultTimeoutMs * 1000;
    }
    return timeout_ms > UINT64_MAX / 1000 ? UINT64_MAX : timeout_ms * 1000;
}

std::string HeartbeatErrorText(const std::exception& error) {
    return ErrorData(error).RawMessage();
}


// Node id and URI both take part, so a node reached under two URIs gets two queues and its
// heartbeats are not mixed in one batch. The lane key built in DispatchHeartbeatBatch uses the
// node id alone.
std::string HeartbeatQueueKey(const MurreRaftPeerEndpoint& endpoint) {
    return endpoint.node_id + "\n" + endpoint.uri;
}

// The completion of one heartbeat on its group's control lane.
void RunHeartbeatCompletion(PendingHeartbeat& heartbeat, const MurreRaftHttpResponse& response) {
    // Exceptions from the completion or the handler stop here and are recorded, so they do not
    // unwind into the lane that runs this task.
    try {
        // A null flag counts as live. The flag is read again at completion because the group may
        // have stopped while the heartbeat was queued or on the wire.
        if (!heartbeat.group_live || heartbeat.group_live->load(std::memory_order_acquire)) {
            MurreRaftRequestContext context;
            context.peer = heartbeat.endpoint;
            context.request = heartbeat.request;
            // The handler is moved while the request is copied, so after this the context owns the
            // one handler call.
            context.handler = std::move(heartbeat.handler);
            context.group_id = heartbeat.group_id;
            context.source_raft_id = heartbeat.source_raft_id;
            context.target_raft_id = heartbeat.target_raft_id;
            context.start_micros = heartbeat.start_micros;
            context.abi_observer = heartbeat.abi_observer;
            context.group_live = heartbeat.group_live;
            context.revocation_ack = heartbeat.revocation_ack;
            context.responder_stamp = heartbeat.responder_stamp;
            CompleteMurreRaftRequest(context, response);
        } else {
            auto& counters = GetMurreRaftTransportCounters();
            // CompleteMurreRaftRequest is bypassed for a stopped group, so this branch takes back
            // the two in-flight increments made in EnqueueHeartbeat before it fails the handler.
            MurreSubtractRaftCounter(counters.inflight, 1);
            MurreSubtractRaftCounter(counters.heartbeat_inflight, 1);
            MurreFailRaftHandler(heartbeat.handler,
                                   "Raft-over-Murre group fail-stopped before batched RPC completion",
                                   heartbeat.request);
        }
    } catch (const std::exception& error) {
        MurreSetRaftTransportLastFailure("Raft-over-Murre batched heartbeat completion callback failed", error);
    } catch (...) {
        MurreSetRaftTransportLastFailure(
            "Raft-over-Murre batched heartbeat completion callback failed: unknown exception");
    }
}

}  // namespace

// Swapping under the lock hands the whole list to the first caller; a later caller gets an empty
// vector. That lets the response path and the failure paths all call this without completing a
// heartbeat twice.
std::vector<PendingHeartbeat> MurreHeartbeatBatch::TakeAll() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<PendingHeartbeat> taken;
    taken.swap(heartbeats);
    return taken;
}

// Gives the time at which the worker should stop waiting for more heartbeats to this peer. The
// queue must not be empty, and the caller must hold whatever lock guards it.
uint64_t MurreHeartbeatQueueDueMicros(const std::deque<PendingHeartbeat>& queue) {
    if (queue.empty()) {
        throw InvalidInputException("Raft-over-Murre heartbeat queue is empty");
    }
    // Looks no further than the entries that could fit in the next batch by count; later ones do
    // not hurry it.
    const size_t n = std::min(queue.size(), kMurreHeartbeatBatchMaxGroups);
    for (size_t i = 0; i < n; i++) {
        if (queue[i].carries_revocation) {
            // A revocation among these entries cancels the window. The front's enqueue time is
            // already reached, so the worker's "now < due" test fails and the batch leaves without
            // further delay.
            return queue.front().enqueue_micros;
        }
    }
    uint64_t due = HeartbeatSaturatingAdd(queue.front().enqueue_micros, kMurreHeartbeatBatchWindowMicros);
    // The window is cut short by the earliest timeout. A heartbeat started at 1000500 with a 2 ms
    // timeout caps the due time at 1002500, even if the front's window ends later.
    for (size_t i = 0; i < n; i++) {
        due = std::min(due, HeartbeatSaturatingAdd(queue[i].start_micros, HeartbeatTimeoutMicros(queue[i].timeout_ms)));
    }
    return due;
}

// Last resort for a heartbeat that cannot reach its group's lane: the reserved RPC is failed
// first, then the handler is called from the fallback. It swallows its own exceptions, so callers
// can use it inside their error paths and loops.
void MurreHeartbeatBatching::AbandonPendingHeartbeat(PendingHeartbeat heartbeat, const std::string& text) {
    try {
        MurreFailReservedRaftRpc(heartbeat.reservation, heartbeat.request.get());
        heartbeat.reservation.reset();
        MurreSetRaftTransportLastFailure(text);
        // Whatever the heartbeat holds (the HTTP client's share among it) goes with the task, on the
        // fallback thread, never on an HTTP worker.
        MurreRunOnRaftCompletionFallback(
            [heartbeat = std::make_shared<PendingHeartbeat>(std::move(heartbeat)), text]() {
                // The text is captured by value because this runs after the caller's string may be
                // gone.
                MurreFailRaftHandler(heartbeat->handler, text, heartbeat->request);
            });
    } catch (...) {
        // Nothing is left to hand the failure to.
    }
}

void MurreHeartbeatBatching::DispatchBatchItem(PendingHeartbeat heartbeat, MurreRaftHttpResponse response) {
    std::function<void()> task;
    // The heartbeat and its response live in a shared payload, so this function can still reach
    // them after the task was built and handed to a dispatch that then threw.
    std::shared_ptr<std::pair<PendingHeartbeat, MurreRaftHttpResponse>> payload;
    try {
        payload = std::make_shared<std::pair<PendingHeartbeat, MurreRaftHttpResponse>>(std::move(heartbeat),
                                                                                       std::move(response));
        task = [payload]() { RunHeartbeatCompletion(payload->first, payload->second); };
    } catch (const std::exception& error) {
        // A null payload means make_shared failed and the heartbeat is still in the parameter.
        // Otherwise building the task failed and the heartbeat has already moved into the payload.
        AbandonPendingHeartbeat(payload ? std::move(payload->first) : std::move(heartbeat),
                                "Raft-over-Murre heartbeat group dispatch failed: " + HeartbeatErrorText(error));
        return;
    } catch (...) {
        AbandonPendingHeartbeat(payload ? std::move(payload->first) : std::move(heartbeat),
                                "Raft-over-Murre heartbeat group dispatch failed: unknown exception");
        return;
    }
    std::string failure;
    try {
        // Uses the reservation taken at enqueue time under the group id, so the completion runs on
        // that group's lane and not on the batch's.
        MurreDispatchReservedRaftCompletion(payload->first.reservation, task);
        return;
    } catch (const std::exception& error) {
        failure = "Raft-over-Murre heartbeat completion dispatch failed without inline fallback: " +
                  HeartbeatErrorText(error);
    } catch (...) {
        failure = "Raft-over-Murre heartbeat completion dispatch failed without inline fallback: unknown exception";
    }
    // The local closure gives up its share of the payload before the heartbeat is moved out; the
    // payload pointer itself keeps the pair alive for the next line.
    task = nullptr;
    AbandonPendingHeartbeat(std::move(payload->first), failure);
}

// Turns a reason into a made-up failed response and sends it down the normal completion path, so
// the handler still runs on its group's lane. AbandonPendingHeartbeat takes over when even that
// response cannot be built.
void MurreHeartbeatBatching::FailPendingHeartbeat(PendingHeartbeat heartbeat, const std::string& reason) {
    MurreRaftHttpResponse response;
    try {
        response.ok = false;
        response.http_status = 0;
        // The same code marks every failure built here, whether the queue was stopped or the batch
        // reply was malformed; the error text tells them apart.
        response.curl_code = kMurreRaftHttpStopping;
        response.error = reason.empty() ? "Raft-over-Murre heartbeat batch failed" : reason;
    } catch (const std::exception& error) {
        AbandonPendingHeartbeat(std::move(heartbeat), "Raft-over-Murre heartbeat failure dispatch was abandoned: " +
                                                          HeartbeatErrorText(error));
        return;
    }
    DispatchBatchItem(std::move(heartbeat), std::move(response));
}

// Checks the batch reply as a whole, then splits it by position: responses[i] answers
// heartbeats[i]. Nothing is handed out until transport, status, message type and count have all
// passed, so a bad reply fails the entire batch.
void MurreHeartbeatBatching::CompleteHeartbeatBatch(std::vector<PendingHeartbeat> heartbeats,
                                                    const MurreRaftHttpResponse& response, const std::string& lane_key,
                                                    uint64_t max_queue_delay_micros) {
    // Declared outside the try so that the failure loop at the end starts at the first heartbeat
    // not yet handed over and leaves earlier ones alone.
    size_t handed = 0;
    std::string failure;
    try {
        const uint64_t k = heartbeats.size();
        if (!response.ok) {
            throw IOException("Raft-over-Murre heartbeat batch failed: %s", response.error);
        }
        if (response.http_status < 200 || response.http_status > 299) {
            throw IOException("Raft-over-Murre heartbeat batch returned status %d",
                              static_cast<int>(response.http_status));
        }
        if (!lane_key.empty()) {
            // Counted once the peer answered, never when the batch was only queued.
            auto& counters = GetMurreRaftTransportCounters();
            counters.heartbeat_batches_sent.fetch_add(1);
            counters.heartbeat_batch_groups_sent.fetch_add(k);
            MurreRaiseRaftCounterMax(counters.heartbeat_batch_max_groups, k);
            MurreRaiseRaftCounterMax(counters.heartbeat_batch_max_queue_delay_micros, max_queue_delay_micros);
            MurreTallyRaftHeartbeatBatchForPeer(lane_key);
        }
        // Decoding comes after the counters, so a 2xx reply with an unreadable body still counts
        // as a sent batch.
        auto message =
            MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(response.body.data()), response.body.size());
        if (message->header.type != MessageType::RAFT_RPC_BATCH_RESPONSE) {
            throw IOException("Raft-over-Murre expected RAFT_RPC_BATCH_RESPONSE, got %s",
                              MessageTypeToString(message->header.type));
        }
        auto& batch = message->Cast<RaftRpcBatchResponseMessage>();
        // With no ids to match on, a wrong count makes the pairing meaningless. Three heartbeats
        // answered by two responses throw here with handed at 0, and all three fail.
        if (batch.responses.size() != k) {
            throw IOException("Raft-over-Murre heartbeat batch response cardinality %llu did not match request %llu",
                              static_cast<unsigned long long>(batch.responses.size()),
                              static_cast<unsigned long long>(k));
        }
        for (; handed < k; handed++) {
            // Each heartbeat sees an ordinary 200 reply of its own, with just its part of the
            // batch body, so its completion need not know about batching.
            MurreRaftHttpResponse item;
            item.ok = true;
            item.http_status = 200;
            item.http_version = response.http_version;
            item.body = std::move(batch.responses[handed]);
            DispatchBatchItem(std::move(heartbeats[handed]), std::move(item));
        }
        return;
    } catch (const std::exception& error) {
        failure = HeartbeatErrorText(error);
    } catch (...) {
        failure = "Raft-over-Murre heartbeat batch failed: unknown exception";
    }
    for (size_t i = handed; i < heartbeats.size(); i++) {
        FailPendingHeartbeat(std::move(heartbeats[i]), failure);
    }
}

// Used when the reply arrived but its task could not be dispatched. The heartbeats go straight to
// AbandonPendingHeartbeat, and the batch's own reservation, separate from theirs, is given back
// here.
void MurreHeartbeatBatching::AbandonHeartbeatBatch(const std::shared_ptr<MurreHeartbeatBatch>& batch,
                                                   const MurreRaftCompletionHandle& batch_reservation,
                                                   const std::string& failure) {
    const std::string text = "Raft-over-Murre heartbeat batch completion dispatch failed without inline fallback" +
                             (failure.empty() ? std::string() : ": " + failure);
    std::vector<PendingHeartbeat> heartbeats;
    // If taking the list throws, the vector stays empty and the steps below still release the
    // reservation and record the failure.
    try {
        heartbeats = batch->TakeAll();
    } catch (...) {
    }
    for (auto& heartbeat : heartbeats) {
        AbandonPendingHeartbeat(std::move(heartbeat), text);
    }
    MurreReleaseRaftCompletionReservation(batch_reservation);
    MurreSetRaftTransportLastFailure(text);
}

// Runs as the HTTP client's callback and does no fan-out itself; decoding and splitting are moved
// to the lane reserved for the batch.
void MurreHeartbeatBatching::HandOverBatchResponse(const std::shared_ptr<MurreHeartbeatBatch>& batch,
                                                   const MurreRaftCompletionHandle& batch_reservation,
                                                   MurreRaftHttpResponse response) {
    std::string failure;
    try {
        std::function<void()> task = [batch, response = std::move(response)]() {
            // TakeAll is called when the task runs, not when it is built. If the dispatch throws,
            // the heartbeats are therefore still in the batch for AbandonHeartbeatBatch to find.
            CompleteHeartbeatBatch(batch->TakeAll(), response, batch->lane_key, batch->max_queue_delay_micros);
        };
        MurreDispatchReservedRaftCompletion(batch_reservation, task);
        return;
    } catch (const std::exception& error) {
        failure = HeartbeatErrorText(error);
    } catch (...) {
        failure = "unknown exception";
    }
    AbandonHeartbeatBatch(batch, batch_reservation, failure);
}

// Encodes one batch and posts it. The heartbeats must all belong to one peer queue, because the
// first one supplies the client and the lane for the rest. Any failure before the post is accepted
// ends in the loop at the bottom, which fails each heartbeat.
void MurreHeartbeatBatching::DispatchHeartbeatBatch(std::vector<PendingHeartbeat> heartbeats) {
    if (heartbeats.empty()) {
        return;
    }
    // Shared because the HTTP callback may outlive this call, while the failure path below needs
    // the same heartbeats.
    auto batch = std::make_shared<MurreHeartbeatBatch>();
    batch->heartbeats = std::move(heartbeats);
    MurreRaftCompletionHandle batch_reservation;
    std::string failure;
    try {
        std::vector<std::string> payloads;
        std::shared_ptr<MurreRaftHttpClient> http_client;
        uint64_t timeout_ms = UINT64_MAX;
        {
            // The scope ends before the post and before the TakeAll below, which locks the same
            // non-recursive mutex. An exception inside the scope also releases it.
            std::lock_guard<std::mutex> lock(batch->mutex);
            const uint64_t now = BatchSteadyMicros();
            payloads.reserve(batch->heartbeats.size());
            for (auto& heartbeat : batch->heartbeats) {
                // Payload order must stay the heartbeat order, since the reply is matched by
                // position. Only the bytes move out; the rest of the heartbeat waits for the
                // response.
                payloads.push_back(std::move(heartbeat.payload));
                const uint64_t limit =
                    heartbeat.timeout_ms == 0 ? kMurreHeartbeatDefaultTimeoutMs : heartbeat.timeout_ms;
                const uint64_t elapsed_us = now > heartbeat.start_micros ? now - heartbeat.start_micros : 0;
                // Rounds up, so time already spent is never understated: 1500 microseconds count
                // as 2 ms, and a 100 ms limit leaves 98 ms.
                const uint64_t elapsed_ms = (elapsed_us + 999) / 1000;
                // The batch gets the smallest remaining time of its members, and at least 1 ms. A
                // limit of 5 ms with 7 ms elapsed gives 1 instead of wrapping below zero.
                timeout_ms = std::min(timeout_ms, limit > elapsed_ms ? std::max<uint64_t>(limit - elapsed_ms, 1) : 1);
                batch->max_queue_delay_micros = std::max(
                    batch->max_queue_delay_micros, now > heartbeat.enqueue_micros ? now - heartbeat.enqueue_micros : 0);
            }
            http_client = batch->heartbeats.front().http_client;
            batch->lane_key = "heartbeat:" + batch->heartbeats.front().endpoint.node_id;
        }
        RaftRpcBatchRequestMessage message(std::move(payloads));
        MemoryStream stream(512);
        message.ToMemoryStream(stream);
        // The worker adds up payload sizes only, so the encoded message, with its framing, is
        // measured again here.
        if (stream.GetPosition() > kMurreHeartbeatBatchMaxBytes) {
            throw IOException("Raft-over-Murre heartbeat batch exceeds the physical wire byte limit");
        }
        std::string body(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
        if (!http_client) {
            throw InvalidInputException("Raft-over-Murre heartbeat batch requires a live request and transport");
        }
        // The completion slot is reserved before posting, so an overloaded lane refuses the batch
        // now and not after the peer has answered.
        batch_reservation = MurreReserveRaftCompletion(batch->lane_key, false);
        if (!batch_reservation || !batch_reservation->held.load()) {
            // A handle that is not held is dropped so that the failure path does not release a
            // reservation it never had.
            batch_reservation.reset();
            throw IOException(MurreRaftCompletionOverloadedError(batch->lane_key, false));
        }
        http_client->PostAsync(
            std::move(body), timeout_ms,
            [batch, batch_reservation](MurreRaftHttpResponse response) {
                HandOverBatchResponse(batch, batch_reservation, std::move(response));
            },
            MurreRaftTrafficClass::control);
        return;
    } catch (const std::exception& error) {
        failure = HeartbeatErrorText(error);
    } catch (...) {
        failure = "Raft-over-Murre heartbeat batch dispatch failed: unknown exception";
    }
    // Still set only when something after the reservation threw, such as the post itself.
    if (batch_reservation) {
        MurreReleaseRaftCompletionReservation(batch_reservation);
    }
    for (auto& heartbeat : batch->TakeAll()) {
        FailPendingHeartbeat(std::move(heartbeat), failure);
    }
}

// Admits one heartbeat or throws. The reservation and counted outputs tell the caller how far
// admission got, so it knows what to undo after an exception.
void MurreMultiRaftHttpTransport::EnqueueHeartbeat(const std::string& group_id, const MurreRaftPeerEndpoint& endpoint,
                                                   const std::shared_ptr<MurreRaftHttpClient>& http_client,
                                                   nuraft::ptr<nuraft::req_msg> request, nuraft::rpc_handler handler,
                                                   uint64_t timeout_ms, MurreRaftAbiObserver abi_observer,
                                                   MurreRaftRevocationAckCallback revocation_ack,
                                                   MurreRaftGroupLiveFlag group_live,
                                                   const MurreFollowerReadLeaseTransportControl& lease,
                                                   MurreRaftCompletionHandle& reservation, bool& counted,
                                                   MurreRaftResponderStampCallback responder_stamp) {
    if (!request || !http_client || !group_live) {
        throw InvalidInputException("Raft-over-Murre heartbeat batch requires a live request and transport");
    }
    if (!group_live->load(std::memory_order_acquire)) {
        throw IOException("Raft-over-Murre group is fail-stopped");
    }
    reservation = MurreReserveRaftCompletion(group_id, false);
    if (!reservation || !reservation->held.load()) {
        reservation.reset();
        throw IOException(MurreRaftCompletionOverloadedError(group_id, false));
    }
    auto& counters = GetMurreRaftTransportCounters();
    counters.rpc_sent.fetch_add(1);
    // fetch_add returns the previous value, hence the + 1: with 4 in flight this one raises the
    // level, and possibly the maximum, to 5.
    MurreRaiseRaftCounterMax(counters.max_inflight, counters.inflight.fetch_add(1) + 1);
    counters.heartbeat_sent.fetch_add(1);
    counters.heartbeat_inflight.fetch_add(1);
    // Set only after the increments. Failures above leave it untouched, while later ones, such as
    // an oversized payload or a full queue, leave it true.
    counted = true;

    PendingHeartbeat heartbeat;
    // Must come before the request is moved into the heartbeat, because the encoder reads it
    // through the parameter.
    heartbeat.payload =
        MurreEncodeRaftRpcRequest(group_id, local_raft_id_, endpoint, *request, heartbeat.target_raft_id, lease);
    if (heartbeat.payload.size() > kMurreHeartbeatBatchMaxBytes) {
        throw IOException("Raft-over-Murre heartbeat exceeds the physical batch byte limit");
    }
    const std::string key = HeartbeatQueueKey(endpoint);
    heartbeat.endpoint = endpoint;
    heartbeat.http_client = http_client;
    heartbeat.request = std::move(request);
    heartbeat.handler = std::move(handler);
    heartbeat.group_id = group_id;
    heartbeat.source_raft_id = local_raft_id_;
    // Both times start equal but serve different ends: start_micros bounds the timeout,
    // enqueue_micros the batching window and the reported queue delay.
    heartbeat.start_micros = heartbeat.enqueue_micros = BatchSteadyMicros();
    heartbeat.timeout_ms = timeout_ms;
    heartbeat.abi_observer = std::move(abi_observer);
    heartbeat.revocation_ack = std::move(revocation_ack);
    heartbeat.responder_stamp = std::move(responder_stamp);
    heartbeat.group_live = std::move(group_live);
    heartbeat.reservation = reservation;
    heartbeat.carries_revocation = MurreFollowerReadLeaseRevocationComplete(lease.revocation);
    // Saved now because the payload leaves with the heartbeat when it is pushed, and the byte
    // total still has to be raised afterwards.
    const uint64_t bytes = heartbeat.payload.size();
    {
        std::unique_lock<std::mutex> lock(batch_mutex_);
        // The limits cover all peers together, not each queue. Checking stopping_ under the same
        // lock keeps a heartbeat from slipping in once the drain has begun.
        if (stopping_ || queued_count_ >= kMurreHeartbeatQueueMaxCount ||
            queued_bytes_ + bytes > kMurreHeartbeatQueueMaxBytes) {
            lock.unlock();
            // The caller still holds the handler's copy and gives the reservation back.
            heartbeat.reservation.reset();
            counters.heartbeat_batch_queue_rejections.fetch_add(1);
            throw IOException("Raft-over-Murre heartbeat batch queue is full");
        }
        queues_[key].push_back(std::move(heartbeat));
        queued_count_++;
        queued_bytes_ += bytes;
    }
    // Wakes the worker even from a timed wait, so a batch that has just filled up or gained a
    // revocation is looked at again.
    batch_changed_.notify_one();
}

// Loops until stopping_ is set: pick a queue, wait until it is full or due, take a batch, send it
// unlocked. The queues in the map must not be empty, because front() is called without a check.
void MurreMultiRaftHttpTransport::RunHeartbeatBatchWorker() {
    try {
        std::unique_lock<std::mutex> lock(batch_mutex_);
        while (!stopping_) {
            if (queues_.empty()) {
                // No predicate is needed: a spurious wakeup just goes round the loop, which tests
                // stopping_ and the map again.
                batch_changed_.wait(lock);
                continue;
            }
            // Picks the peer whose front heartbeat has waited longest, so a busy peer cannot keep
            // pushing the others back.
            auto chosen = queues_.begin();
            for (auto it = queues_.begin(); it != queues_.end(); ++it) {
                if (it->second.front().enqueue_micros < chosen->second.front().enqueue_micros) {
                    chosen = it;
                }
            }
            auto& queue = chosen->second;
            const uint64_t due = MurreHeartbeatQueueDueMicros(queue);
            const uint64_t now = BatchSteadyMicros();
            if (queue.size() < kMurreHeartbeatBatchMaxGroups && now < due) {
                // A saturated due time can be close to UINT64_MAX, too large for a signed
                // duration. The cap limits one sleep to an hour, after which the loop recomputes.
                batch_changed_.wait_for(lock, std::chrono::microseconds(std::min<uint64_t>(due - now, 3600000000ULL)));
                continue;
            }
            const size_t n = std::min(queue.size(), kMurreHeartbeatBatchMaxGroups);
            std::vector<PendingHeartbeat> taken;
            taken.reserve(n);
            uint64_t sum = 0;
            while (taken.size() < n) {
                const uint64_t bytes = queue.front().payload.size();
                // The first payload is taken whatever its size, so each pass makes progress. Later
                // ones must fit: payloads of 60% and 50% of the limit go out in two batches, and
                // the second stays at the front of its queue.
                if (!taken.empty() && sum + bytes > kMurreHeartbeatBatchMaxBytes) {
                    break;
                }
                sum += bytes;
                queued_count_ = queued_count_ > 0 ? queued_count_ - 1 : 0;
                queued_bytes_ = queued_bytes_ >= bytes ? queued_bytes_ - bytes : 0;
                taken.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            if (queue.empty()) {
                // Keeps the no-empty-queue rule. The queue reference is invalid from here on.
                queues_.erase(chosen);
            }
            // Encoding and posting happen without the lock, so senders can enqueue meanwhile.
            // Iterators from this pass are not reused, as the map may change.
            lock.unlock();
            MurreHeartbeatBatching::DispatchHeartbeatBatch(std::move(taken));
            lock.lock();
        }
    } catch (const std::exception& error) {
        MurreSetRaftTransportLastFailure("Raft heartbeat batch worker failed", error);
    } catch (...) {
        MurreSetRaftTransportLastFailure("Raft heartbeat batch worker failed: unknown exception");
    }
    // Reached after a normal stop and after a caught exception alike. The lock went out of scope
    // with the try block, so the drain can take the mutex itself.
    DrainHeartbeatQueue();
}

// Fails whatever is still queued, one heartbeat at a time, and leaves the map and both totals
// empty.
void MurreMultiRaftHttpTransport::DrainHeartbeatQueue() {
    try {
        std::unique_lock<std::mutex> lock(batch_mutex_);
        // Set here as well because the worker may have ended through an exception. Without it, new
        // heartbeats would be queued with nobody left to send them.
        stopping_ = true;
        while (true) {
            // Starts from begin() on every pass, since the lock is dropped below and an older
            // iterator might no longer be valid.
            auto queue = queues_.begin();
            while (queue != queues_.end() && queue->second.empty()) {
                queue = queues_.erase(queue);
            }
            if (queue == queues_.end()) {
                break;
            }
            PendingHeartbeat heartbeat = std::move(queue->second.front());
            queue->second.pop_front();
            const uint64_t bytes = heartbeat.payload.size();
            queued_count_ = queued_count_ > 0 ? queued_count_ - 1 : 0;
            queued_bytes_ = queued_bytes_ >= bytes ? queued_bytes_ - bytes : 0;
            if (queue->second.empty()) {
                queues_.erase(queue);
            }
            // Failing a heartbeat dispatches work elsewhere, so it is done without the lock held.
            lock.unlock();
            MurreHeartbeatBatching::FailPendingHeartbeat(std::move(heartbeat),
                                                         "Raft-over-Murre heartbeat batch transport stopped");
            lock.lock();
        }
        queues_.clear();
        queued_count_ = 0;
        queued_bytes_ = 0;
        return;
    } catch (const std::exception& error) {
        MurreSetRaftTransportLastFailure("Raft heartbeat queue cleanup failed", error);
    } catch (...) {
        MurreSetRaftTransportLastFailure("Raft heartbeat queue cleanup failed: unknown exception");
    }
    // What the failed drain left still gets its one handler call.
    std::unordered_map<std::string, std::deque<PendingHeartbeat>> left;
    try {
        std::lock_guard<std::mutex> lock(batch_mutex_);
        // Takes the remaining queues in one step under the lock, so the handlers are failed below
        // without holding it.
        left.swap(queues_);
        queued_count_ = 0;
        queued_bytes_ = 0;
    } catch (...) {
        return;
    }
    for (auto& [key, queue] : left) {
        for (auto& heartbeat : queue) {
            // Goes directly to the fallback instead of through FailPendingHeartbeat, because the
            // ordinary drain has already failed once.
            MurreHeartbeatBatching::AbandonPendingHeartbeat(std::move(heartbeat),
                                                            "Raft-over-Murre heartbeat batch transport stopped");
        }
    }
}

}  // namespace duckdb
