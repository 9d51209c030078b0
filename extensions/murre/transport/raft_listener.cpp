/*
 * Checks incoming Raft requests, routes each to the listener registered for its group and target
 * raft id, and turns the result, a refusal or a thrown std::exception into a response message.
 * Binding compares the envelope with the decoded payload; routing then looks the listener up in a
 * process-wide map of weak references and runs the request on its NuRaft handler. Each listener
 * counts its executing requests under its own mutex. Stopping closes admission first, lets that
 * count reach zero and only then removes the map entry.
 */
#include "extensions/murre/transport/raft_listener.hpp"

#include <unordered_map>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/transport/raft_transport_status.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

namespace {

// The mutex guards the map. Weak references mean that being registered does not keep a listener
// alive, so an entry can outlast its listener and each lookup must handle a failed lock().
struct ListenerRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<MurreRaftListener>> listeners;
};

ListenerRegistry& ListenerRegistryInstance() {
    // Never deleted, so a listener destroyed during static destruction at exit can still
    // unregister.
    static auto* registry = new ListenerRegistry();
    return *registry;
}

// The ids trade places: a request from raft id 2 to 3 is answered as from 3 to 2. The answering id
// is a parameter because a refusal may be sent when no listener exists.
unique_ptr<MurreMessage> ListenerResponse(const RaftRpcRequestMessage& message, uint64_t source_raft_id,
                                          std::string rpc_type, bool ok, std::string payload, std::string error) {
    return make_uniq<RaftRpcResponseMessage>(
        message.group_id, source_raft_id, message.source_raft_id, std::move(rpc_type), ok, std::move(payload),
        std::move(error), MurreReplicatedEntryClusterAbiVersion(), MurreFollowerReadLeaseRevocation());
}

// Counts the rejection and answers with ok false, an empty payload and the request's own rpc_type.
unique_ptr<MurreMessage> ListenerRefuse(const RaftRpcRequestMessage& message, uint64_t source_raft_id,
                                        const std::string& text) {
    MurreRecordRaftTransportRejection(text);
    return ListenerResponse(message, source_raft_id, message.rpc_type, false, "", text);
}

bool ListenerIdMatches(int32_t decoded, uint64_t field) {
    // The sign is tested before the cast: -1 would become 18446744073709551615 and match a field
    // holding that value.
    return decoded >= 1 && static_cast<uint64_t>(decoded) == field;
}

}  // namespace

std::string MurreRaftListenerKey(const std::string& group_id, uint64_t raft_id) {
    // The part after the last '#' is all digits, so two different pairs cannot share a key even if
    // a group id contains '#'.
    return group_id + "#" + std::to_string(raft_id);
}

MurreRaftListener::MurreRaftListener(std::string group_id, uint64_t raft_id)
    : group_id_(std::move(group_id)), raft_id_(raft_id) {}

MurreRaftListener::~MurreRaftListener() {
    // The registry holds only weak references, so none resolves to this listener any more.
    {
        std::unique_lock<std::mutex> lock(mutex_);
        running_.store(false);
        accepting_ = false;
        server_.reset();
        // The wait releases mutex_, which lets finishing requests lower the count.
        drained_.wait(lock, [&] { return in_flight_ == 0; });
    }
    Unregister();
}

void MurreRaftListener::listen(nuraft::ptr<nuraft::msg_handler>& handler) {
    if (!handler) {
        throw InvalidInputException("Raft-over-Murre listener requires a NuRaft message handler");
    }
    {
        // The handler is in place before the map entry appears, so a request routed the moment it
        // is registered finds the listener accepting.
        std::lock_guard<std::mutex> lock(mutex_);
        server_ = handler;
        accepting_ = true;
        running_.store(true);
    }
    auto key = MurreRaftListenerKey(group_id_, raft_id_);
    auto& registry = ListenerRegistryInstance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto self = shared_from_this();
    auto& entry = registry.listeners[key];
    auto current = entry.lock();
    // An expired entry is simply replaced, and listening again on the same object is allowed.
    if (current && current != self) {
        throw InvalidInputException("Raft-over-Murre listener is already registered for group '%s' raft_id %llu",
                                    group_id_, raft_id_);
    }
    entry = self;
}

// Must not be called from inside a request this listener is executing: that request is part of
// in_flight_, so the wait would never end.
void MurreRaftListener::stop() {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        running_.store(false);
        // With admission closed, in_flight_ can only fall. Executing requests hold their own
        // reference to the handler, so the reset below does not take it from them.
        accepting_ = false;
        server_.reset();
        drained_.wait(lock, [&] { return in_flight_ == 0; });
    }
    Unregister();
}

bool MurreRaftListener::TryStopIfIdle() {
    {
        // The idle test and the closing share one hold of the mutex, so no request can be admitted
        // between them.
        std::lock_guard<std::mutex> lock(mutex_);
        if (in_flight_ != 0) {
            return false;
        }
        running_.store(false);
        accepting_ = false;
        server_.reset();
    }
    Unregister();
    return true;
}

void MurreRaftListener::Unregister() {
    auto& registry = ListenerRegistryInstance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    auto found = registry.listeners.find(MurreRaftListenerKey(group_id_, raft_id_));
    if (found == registry.listeners.end()) {
        return;
    }
    auto current = found->second.lock();
    // Compared by address: during destruction no strong reference to this listener exists.
    if (current && current.get() != this) {
        return;
    }
    registry.listeners.erase(found);
}

unique_ptr<MurreMessage> MurreRaftListener::HandleRequest(const RaftRpcRequestMessage& message,
                                                          const nuraft::ptr<nuraft::req_msg>& request) {
    auto& counters = GetMurreRaftTransportCounters();
    // Counted before any check, so refused requests are included.
    counters.rpc_received.fetch_add(1);
    if (message.group_id != group_id_) {
        return ListenerRefuse(message, raft_id_, "Raft-over-Murre request group does not match listener");
    }
    if (message.target_raft_id != raft_id_) {
        return ListenerRefuse(message, raft_id_, "Raft-over-Murre request target does not match listener");
    }
    nuraft::ptr<nuraft::msg_handler> server;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!accepting_ || !server_) {
            return ListenerRefuse(message, raft_id_, "Raft-over-Murre listener is not running");
        }
        // Taking the handler and raising the count under the lock that checked accepting_ means a
        // stop either waits for this request or causes its refusal.
        server = server_;
        in_flight_++;
    }
    // Lowers the count on every way out, exceptions included; a missed decrement would leave
    // stop() waiting forever.
    struct InFlight {
        MurreRaftListener& listener;
        ~InFlight() {
            std::lock_guard<std::mutex> lock(listener.mutex_);
            if (--listener.in_flight_ == 0) {
                // Notifies with the mutex held, so a destructor waiting on drained_ cannot go on
                // to destroy it during this call.
                listener.drained_.notify_all();
            }
        }
    } in_flight{*this};
    try {
        if (!request) {
            throw IOException("Raft-over-Murre decoded request is missing");
        }
        // An append request without log entries counts as a heartbeat. Types not named here appear
        // only in rpc_received.
        if (request->get_type() == nuraft::msg_type::append_entries_request) {
            (request->log_entries().empty() ? counters.heartbeat_received : counters.append_received).fetch_add(1);
        } else if (request->get_type() == nuraft::msg_type::install_snapshot_request) {
            counters.snapshot_received.fetch_add(1);
        }
        auto response = server->process_req(*request, nuraft::req_ext_params());
        // Locals are destroyed in reverse order, so without this the handler reference would
        // outlast in_flight and stop() could return while it was still held.
        server.reset();
        // A stop that began during process_req turns the result into a refusal. The handler has
        // already run by then, so the sender cannot take this refusal to mean that nothing
        // happened.
        if (!running_.load()) {
            return ListenerRefuse(message, raft_id_, "Raft-over-Murre listener fail-stopped during request");
        }
        if (!response) {
            return ListenerRefuse(message, raft_id_, "NuRaft handler returned no response");
        }
        auto payload = SerializeMurreRaftResponse(response);
        // A success carries the type name of the response, not that of the request.
        return ListenerResponse(message, raft_id_, MurreNuRaftMessageTypeName(static_cast<int>(response->get_type())),
                                true, std::move(payload), "");
    } catch (const std::exception& error) {
        return ListenerRefuse(message, raft_id_, ErrorData(error).RawMessage());
    }
}

// The first failed check sets the reason. After a later mismatch `request` is still set, so
// callers must test `reason`, not the pointer.
MurreRaftRpcEnvelopeBinding BindMurreRaftRpcEnvelope(const RaftRpcRequestMessage& message) {
    MurreRaftRpcEnvelopeBinding binding;
    if (message.source_raft_id == 0) {
        binding.reason = "source_raft_id_required";
        return binding;
    }
    if (message.target_raft_id == 0) {
        binding.reason = "target_raft_id_required";
        return binding;
    }
    try {
        binding.request = DeserializeMurreRaftRequest(message.payload);
    } catch (...) {
        // Any decoding exception ends up as a null request, reported like a decoder that returned
        // null.
        binding.request.reset();
    }
    if (!binding.request) {
        binding.reason = "payload_invalid";
        return binding;
    }
    const auto& request = *binding.request;
    if (!ListenerIdMatches(request.get_src(), message.source_raft_id)) {
        binding.reason = "source_raft_id_mismatch";
        return binding;
    }
    if (!ListenerIdMatches(request.get_dst(), message.target_raft_id)) {
        binding.reason = "target_raft_id_mismatch";
        return binding;
    }
    if (message.rpc_type != MurreNuRaftMessageTypeName(static_cast<int>(request.get_type()))) {
        binding.reason = "rpc_type_mismatch";
        return binding;
    }
    // Only appends with entries and snapshot installs are bulk, so a heartbeat flagged bulk_rpc is
    // refused, as is an append with entries that lacks the flag.
    const bool bulk =
        (request.get_type() == nuraft::msg_type::append_entries_request && !request.log_entries().empty()) ||
        request.get_type() == nuraft::msg_type::install_snapshot_request;
    if (message.bulk_rpc != bulk) {
        binding.reason = "bulk_class_mismatch";
        return binding;
    }
    binding.join_cluster = request.get_type() == nuraft::msg_type::join_cluster_request;
    return binding;
}

unique_ptr<MurreMessage> HandleMurreRaftRpcRequest(const RaftRpcRequestMessage& message,
                                                   const nuraft::ptr<nuraft::req_msg>& request) {
    std::shared_ptr<MurreRaftListener> listener;
    {
        auto& registry = ListenerRegistryInstance();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto found = registry.listeners.find(MurreRaftListenerKey(message.group_id, message.target_raft_id));
        if (found != registry.listeners.end()) {
            // The strong reference keeps the listener alive until its HandleRequest returns. An
            // entry whose listener is gone is removed on the way.
            listener = found->second.lock();
            if (!listener) {
                registry.listeners.erase(found);
            }
        }
    }
    if (listener) {
        // Runs after the registry lock is released, so a slow request does not hold up routing or
        // registration for other groups.
        return listener->HandleRequest(message, request);
    }
    // With no listener to answer, the refusal is sent in the name of the raft id the request was
    // aimed at.
    return ListenerRefuse(message, message.target_raft_id, "Raft-over-Murre listener is not registered");
}

}  // namespace duckdb
