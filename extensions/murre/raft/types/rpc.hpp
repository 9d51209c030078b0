#pragma once
// How a Raft server reaches its peers (clients from a factory) and how requests reach it (a
// listener handing them to a message handler).
#include <cstdint>
#include <functional>
#include <string>

#include "extensions/murre/raft/types/msg.hpp"
#include "extensions/murre/raft/types/ptr.hpp"

namespace nuraft {

using rpc_handler = std::function<void(ptr<resp_msg>& resp, ptr<rpc_exception>& err)>;

class rpc_client {
   public:
    virtual ~rpc_client() = default;
    // Returns at once; `when_done` runs exactly once, with a response or with an exception.
    virtual void send(ptr<req_msg>& req, rpc_handler& when_done, std::uint64_t send_timeout_ms = 0) = 0;
    virtual std::uint64_t get_id() const = 0;
    // An abandoned client is replaced by a new one from the factory on the next attempt.
    virtual bool is_abandoned() const = 0;
};

class rpc_client_factory {
   public:
    virtual ~rpc_client_factory() = default;
    // May return null when the endpoint cannot be reached at all.
    virtual ptr<rpc_client> create_client(const std::string& endpoint) = 0;
};

// Extra information a listener may pass with a request; none is defined yet.
struct req_ext_params {};

class msg_handler {
   public:
    virtual ~msg_handler() = default;
    // Synchronous: the response is returned to the caller's thread.
    virtual ptr<resp_msg> process_req(req_msg& req, const req_ext_params& ext_params) = 0;
};

class rpc_listener {
   public:
    virtual ~rpc_listener() = default;
    virtual void listen(ptr<msg_handler>& handler) = 0;
    virtual void stop() = 0;
    virtual void shutdown() {}
};

}  // namespace nuraft
