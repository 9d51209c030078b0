/*
 * Exercises Raft traffic over the Murre transport from both ends, as two command-line entry
 * points. The serving side registers listeners that share one scripted handler, then starts an
 * HTTP server whose body callback parses each message and routes it to a scripted proposal answer,
 * a scripted batch answer or the ordinary Raft RPC dispatch. It prints its port and then obeys
 * lines from standard input until told to quit. The sending side builds one prototype request,
 * sends copies of it with a bounded number outstanding, waits for their handlers and prints the
 * counts. Both return 2 for bad usage and 1 for a failure.
 */
#include "extensions/murre/tools/raft_transport_tool.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/serializer/memory_stream.hpp"
#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/transport/raft_client_factory.hpp"
#include "extensions/murre/transport/raft_listener.hpp"
#include "extensions/murre/transport/raft_rpc_dispatch.hpp"
#include "extensions/murre/transport/raft_transport_status.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {

namespace {

using Options = std::map<std::string, std::string>;

// "--name value" pairs; false on a stray word or a missing value.
bool ParseToolOptions(const std::vector<std::string>& args, size_t from, Options& options) {
    // Walks name and value together, so the index moves by two. With `from` 1, {"certs", "--node",
    // "n1"} stores options["node"] = "n1" and leaves "certs" to the caller. The value is taken as
    // it stands, even if it begins with "--", and a repeated name keeps its last value.
    for (size_t i = from; i < args.size(); i += 2) {
        if (args[i].rfind("--", 0) != 0 || i + 1 >= args.size()) {
            std::fprintf(stderr, "unexpected argument: %s\n", args[i].c_str());
            return false;
        }
        options[args[i].substr(2)] = args[i + 1];
    }
    return true;
}

// An absent option yields the fallback, while a present one must be a number to its last
// character: "12x" stops after 2 of 3 characters and throws. Text with no leading number makes
// std::stoull throw instead, and the tools' catch of std::exception reports that too.
uint64_t ToolNumber(const Options& options, const std::string& name, uint64_t fallback) {
    auto found = options.find(name);
    if (found == options.end()) {
        return fallback;
    }
    size_t used = 0;
    uint64_t value = std::stoull(found->second, &used);
    if (used != found->second.size()) {
        throw InvalidInputException("--%s takes a number, not '%s'", name, found->second);
    }
    return value;
}

std::string ToolBytes(const MurreMessage& message) {
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    // The position is the number of bytes written, which can be less than the stream's capacity,
    // so the string takes its length from there. The copy also lets the bytes outlive the stream.
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

// The group's Raft server as the command line asks it to behave.
class ScriptedRaftHandler final : public nuraft::msg_handler {
   public:
    explicit ScriptedRaftHandler(std::string mode) : mode_(std::move(mode)) {}

    // "throw" and "none" end the call without a response. A mode that matches none of the tests,
    // such as "accept", goes straight to the accepting answer.
    nuraft::ptr<nuraft::resp_msg> process_req(nuraft::req_msg& request, const nuraft::req_ext_params&) override {
        if (mode_ == "throw") {
            throw IOException("raft-peer handler was asked to throw");
        }
        if (mode_ == "none") {
            return nullptr;
        }
        // Sleeping only delays the answer: "sleep:250" waits 250 ms and then falls through to the
        // same accepting response.
        if (mode_.rfind("sleep:", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoull(mode_.substr(6))));
        }
        // NuRaft numbers a response type directly after its request type, so adding one finds the
        // match: request_vote_request is 1 and request_vote_response is 2.
        auto type = static_cast<nuraft::msg_type>(static_cast<int>(request.get_type()) + 1);
        // Source and destination change places because the response travels back. The next index
        // is one past the sender's last log index, so a request carrying 0 is answered with 1.
        auto response = std::make_shared<nuraft::resp_msg>(request.get_term(), type, request.get_dst(),
                                                           request.get_src(), request.get_last_log_idx() + 1, true);
        return response;
    }

   private:
    std::string mode_;
};

// "r2=2,r3=3": which node owns which raft id of the group.
std::map<uint64_t, std::string> ParsePeerOwners(const std::string& text) {
    // Keyed by raft id, because the ownership test in RaftPeerDispatch looks up the id and
    // compares the node. "r2=2,r3=3" becomes {2: "r2", 3: "r3"}, and an id given twice keeps the
    // later node.
    std::map<uint64_t, std::string> owners;
    size_t start = 0;
    // Empty text never enters the loop and gives an empty map. A trailing comma is accepted, since
    // `start` then equals the text's size, but an empty item between two commas has no '=' and
    // throws.
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t equals = item.find('=');
        if (equals == std::string::npos || equals == 0) {
            throw InvalidInputException("--peers takes NODE=RAFTID,..., not '%s'", item);
        }
        owners[std::stoull(item.substr(equals + 1))] = item.substr(0, equals);
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return owners;
}

// A forwarded proposal answered as --proposal says: a result code, "not_leader", "503" (the
// server fails the request) or "error:TEXT".
std::string ProposalAnswer(const std::string& mode, const ForwardedMultiRaftProposalRequestMessage& proposal) {
    // The named modes must be tested before the numeric conversion below, which throws on words.
    // "503" is itself a number, so testing it later would turn it into a result code.
    if (mode == "503") {
        throw IOException("raft-peer was asked to fail forwarded proposals");
    }
    if (mode.rfind("error:", 0) == 0) {
        return ToolBytes(ErrorResponse(mode.substr(6)));
    }
    if (mode == "not_leader") {
        std::vector<MurreRejectionDetail> details = {{"leader_id", ""}};
        return ToolBytes(ErrorResponse(MurreFormatRejection(0, details)));
    }
    const auto code = static_cast<uint8_t>(std::stoul(mode));
    // Code 0 is sent with 7 in the field after the fixed 7 and with no error text. A nonzero code,
    // such as 3, carries 0 there and "scripted refusal". The group and request ids are copied from
    // the proposal so that the answer names the request it belongs to.
    return ToolBytes(ForwardedMultiRaftProposalResponse(code, proposal.raft_group_id, proposal.request_id, 7,
                                                        code == 0 ? 7 : 0, code == 0 ? "" : "scripted refusal"));
}

// Atomic because the server's callback adds to it while the main thread reads it for the
// "proposals" command.
std::atomic<uint64_t> forwarded_proposals{0};
std::atomic<uint64_t> batch_requests{0};

// A heartbeat batch answered as --batch-reply says: "ok", "short" or "long" (one entry fewer or
// more), "swap" (the first two entries exchanged), "wrong-type" (a lone RAFT_RPC_RESPONSE), "503"
// (the request fails, so the server answers 500), "stall" (no answer before the sender gives up)
// or "garbage" (a body that is no Murre message).
std::string MisbehavingBatchAnswer(const std::string& mode, const RaftRpcBatchRequestMessage& batch,
                                   const std::string& sender, const MurreRaftPeerOwnership& owns) {
    // These three modes are handled before the real dispatch. "503" and "garbage" therefore never
    // reach MurreAnswerRaftRpcBatch, while "stall" sleeps five seconds and then carries on to the
    // ordinary answer.
    if (mode == "503") {
        throw IOException("raft-peer was asked to fail heartbeat batches");
    }
    if (mode == "stall") {
        std::this_thread::sleep_for(std::chrono::seconds(5));
    }
    if (mode == "garbage") {
        return "not-a-raft-batch-response";
    }
    auto answer = MurreAnswerRaftRpcBatch(batch, sender, owns);
    // The cast below is valid for a batch response alone, so an answer of another type is passed
    // on unaltered whatever the mode.
    if (answer->header.type != MessageType::RAFT_RPC_BATCH_RESPONSE) {
        return ToolBytes(*answer);
    }
    // A reference into the answer, so the edits below show up when the answer is serialized at the
    // end.
    auto& responses = answer->Cast<RaftRpcBatchResponseMessage>().responses;
    // For responses [a, b, c], "short" leaves [a, b], "long" gives [a, b, c, c] and "swap" gives
    // [b, a, c]. The size checks keep pop_back, back and the indexing valid, so an empty batch, or
    // a single entry under "swap", goes out unchanged.
    if (mode == "short" && !responses.empty()) {
        responses.pop_back();
    } else if (mode == "long" && !responses.empty()) {
        responses.push_back(responses.back());
    } else if (mode == "swap" && responses.size() >= 2) {
        std::swap(responses[0], responses[1]);
    } else if (mode == "wrong-type" && !responses.empty()) {
        // An entry is already a serialized message, so it can serve as the whole body without
        // ToolBytes.
        return responses.front();
    }
    return ToolBytes(*answer);
}

// Turns one request body into one response body. Text that cannot be parsed is answered with an
// error message, while the "503" modes throw out of this function and leave the failure to the
// server.
std::string RaftPeerDispatch(HttpMurreServer* server, const std::map<uint64_t, std::string>& owners,
                             const std::string& proposal_mode, const std::string& batch_mode, const std::string& body) {
    unique_ptr<MurreMessage> message;
    try {
        message = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(body.data()), body.size());
    } catch (const std::exception& error) {
        return ToolBytes(ErrorResponse(ErrorData(error)));
    }
    // The sender comes from the server and not from the message, which is what makes the origin
    // check below meaningful. `server` is null until MurreRaftPeerTool has finished constructing
    // it.
    const std::string sender = server ? server->CurrentVerifiedPeerNodeId() : std::string();
    if (message->header.type == MessageType::FORWARDED_MULTIRAFT_PROPOSAL_REQUEST) {
        auto& proposal = message->Cast<ForwardedMultiRaftProposalRequestMessage>();
        if (proposal.origin_node_id != sender) {
            return ToolBytes(ErrorResponse(
                StringUtil::Format("forwarded proposal from '%s' names origin '%s'", sender, proposal.origin_node_id)));
        }
        // Counted after the origin check but before the answer, so proposals refused by script or
        // failed with "503" are included and those with a mismatched origin are not.
        forwarded_proposals.fetch_add(1);
        return ProposalAnswer(proposal_mode, proposal);
    }
    // Ownership depends on the raft id and node; the group name is ignored because one owner table
    // covers all served groups. With "r2=2,r3=3", id 2 belongs to "r2" alone, and an id that was
    // not listed belongs to nobody.
    MurreRaftPeerOwnership owns = [&owners](const std::string&, uint64_t raft_id, const std::string& node) {
        auto owner = owners.find(raft_id);
        return owner != owners.end() && owner->second == node;
    };
    if (message->header.type == MessageType::RAFT_RPC_BATCH_REQUEST) {
        batch_requests.fetch_add(1);
        return MisbehavingBatchAnswer(batch_mode, message->Cast<RaftRpcBatchRequestMessage>(), sender, owns);
    }
    // Everything else goes on as the raw body, not as the message parsed above.
    return MurreDispatchRaftRpcMessage(body, sender, owns);
}

nuraft::ptr<nuraft::req_msg> ToolRequest(const std::string& type, int32_t src, int32_t dst) {
    using nuraft::msg_type;
    // Appends `count` entries of term 1, each with its own buffer of `bytes` bytes, so a request
    // can be given any payload size.
    auto entries = [](nuraft::req_msg& request, uint64_t count, uint64_t bytes) {
        for (uint64_t i = 0; i < count; i++) {
            auto data = nuraft::buffer::alloc(bytes);
            request.log_entries().push_back(std::make_shared<nuraft::log_entry>(1, data));
        }
    };
    if (type == "vote") {
        return std::make_shared<nuraft::req_msg>(1, msg_type::request_vote_request, src, dst, 0, 0, 0);
    }
    // A heartbeat is an append-entries request without log entries; "append:" differs from it just
    // by the entries it adds.
    if (type == "heartbeat") {
        return std::make_shared<nuraft::req_msg>(1, msg_type::append_entries_request, src, dst, 0, 0, 0);
    }
    if (type.rfind("append:", 0) == 0) {
        // The search starts at 7, past "append:". For "append:3x1024" it finds 'x' at 8, so the
        // count is "3" and the size is "1024".
        size_t x = type.find('x', 7);
        if (x == std::string::npos) {
            throw InvalidInputException("--type append:NxBYTES, not '%s'", type);
        }
        auto request = std::make_shared<nuraft::req_msg>(1, msg_type::append_entries_request, src, dst, 0, 0, 0);
        entries(*request, std::stoull(type.substr(7, x - 7)), std::stoull(type.substr(x + 1)));
        return request;
    }
    if (type.rfind("snapshot:", 0) == 0) {
        auto request = std::make_shared<nuraft::req_msg>(1, msg_type::install_snapshot_request, src, dst, 0, 0, 0);
        // The whole size goes into a single entry: "snapshot:4096" carries one buffer of 4096
        // bytes.
        entries(*request, 1, std::stoull(type.substr(9)));
        return request;
    }
    throw InvalidInputException("--type vote|heartbeat|append:NxBYTES|snapshot:BYTES, not '%s'", type);
}

}  // namespace

// Listeners are registered before the server starts, so a request arriving at once already finds
// its group. The server's callback refers to locals of this function, which is why the end of the
// try block closes the server and waits for its handlers before those locals go away.
int MurreRaftPeerTool(const std::vector<std::string>& args) {
    Options options;
    if (args.empty() || !ParseToolOptions(args, 1, options) || !options.count("node") || !options.count("group") ||
        !options.count("raft-id")) {
        std::fprintf(stderr,
                     "usage: raft-peer CERTDIR --node ID --group G --raft-id N --peers NODE=RAFTID,... "
                     "[--cert NAME] [--handler accept|sleep:MS|none|throw]\n");
        return 2;
    }
    try {
        const std::string& dir = args[0];
        // The certificate name defaults to the node id. Giving --cert lets the process present
        // another node's certificate while --node stays the same.
        const std::string cert = options.count("cert") ? options["cert"] : options["node"];
        const auto owners = ParsePeerOwners(options["peers"]);
        const std::string proposal = options.count("proposal") ? options["proposal"] : "0";
        const std::string batch_mode = options.count("batch-reply") ? options["batch-reply"] : "ok";
        static const std::set<std::string> batch_modes = {"ok",         "short", "long",  "swap",
                                                          "wrong-type", "503",   "stall", "garbage"};
        // Checked at startup because MisbehavingBatchAnswer treats a mode it does not know like
        // "ok", which would hide a misspelling.
        if (!batch_modes.count(batch_mode)) {
            throw InvalidInputException("--batch-reply short|long|swap|wrong-type|503|stall|garbage, not '%s'",
                                        batch_mode);
        }
        // --groups N serves g1…gN besides --group.
        std::set<std::string> groups = {options["group"]};
        for (uint64_t g = 1, n = ToolNumber(options, "groups", 0); g <= n; g++) {
            groups.insert("g" + std::to_string(g));
        }
        const uint64_t raft_id = ToolNumber(options, "raft-id", 0);
        std::vector<std::shared_ptr<MurreRaftListener>> listeners;
        nuraft::ptr<nuraft::msg_handler> handler =
            std::make_shared<ScriptedRaftHandler>(options.count("handler") ? options["handler"] : "accept");
        for (const auto& group : groups) {
            listeners.push_back(std::make_shared<MurreRaftListener>(group, raft_id));
            listeners.back()->listen(handler);
        }

        MurreTlsOptions tls{dir + "/" + cert + ".pem", dir + "/" + cert + ".key", dir + "/ca.pem", true};
        // The callback needs the server, yet it is itself a constructor argument of the server.
        // This pointer closes the loop: null during construction, set right after, and atomic
        // because the callback may read it on another thread.
        std::atomic<HttpMurreServer*> self{nullptr};
        HttpMurreServer server(
            weak_ptr<DatabaseInstance>(), MurreUri("murre:127.0.0.1:0", true), tls,
            [&](const std::string& body) { return RaftPeerDispatch(self.load(), owners, proposal, batch_mode, body); });
        self = &server;
        // Port 0 in the URI lets the system pick a free port, so the real one has to be read back
        // from the server. The flush matters when standard output is a pipe, where the line would
        // otherwise sit in the buffer while the loop waits for input.
        std::printf("PORT=%u\n", static_cast<unsigned>(server.ListenUri().port));
        std::fflush(stdout);
        std::string line;
        // End of input leaves the loop just as "quit" does, so both go through the shutdown below.
        while (std::getline(std::cin, line)) {
            if (line == "status") {
                for (auto& [key, value] : MurreRaftTransportStatusRows()) {
                    std::printf("%s\t%s\n", key.c_str(), value.c_str());
                }
            } else if (line == "proposals") {
                std::printf("proposals %llu\n", static_cast<unsigned long long>(forwarded_proposals.load()));
            } else if (line == "batches") {
                std::printf("batches %llu\n", static_cast<unsigned long long>(batch_requests.load()));
            } else if (line == "stop-listener") {
                // Stops the listeners but leaves the HTTP server open, so later requests still
                // reach RaftPeerDispatch.
                for (auto& listener : listeners) {
                    listener->stop();
                }
                std::printf("listener stopped\n");
            } else if (line == "quit") {
                break;
            } else {
                std::printf("unknown command: %s\n", line.c_str());
            }
            std::fflush(stdout);
        }
        // Closing comes first and waiting second; the listeners are stopped after the handlers
        // that may be using them have finished.
        server.Close();
        server.WaitForHandlers();
        for (auto& listener : listeners) {
            listener->stop();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", ErrorData(error).RawMessage().c_str());
        return 1;
    }
    return 0;
}

int MurreRaftSendTool(const std::vector<std::string>& args) {
    Options options;
    // A failure here skips the parse or stops it early. The loop that follows keeps `usable` false
    // once any required option is missing.
    bool usable = !args.empty() && ParseToolOptions(args, 1, options);
    for (const char* required : {"node", "to", "expect", "group", "src", "dst", "type"}) {
        usable = usable && options.count(required);
    }
    if (!usable) {
        std::fprintf(stderr,
                     "usage: raft-send CERTDIR --node ID --to URI --expect NODE --group G --src A --dst B "
                     "--type vote|heartbeat|append:NxBYTES|snapshot:BYTES [--n N] [--inflight K] "
                     "[--timeout-ms T]\n");
        return 2;
    }
    try {
        const std::string& dir = args[0];
        const uint64_t count = ToolNumber(options, "n", 1);
        // Raised to at least 1: with a window of 0 the wait below could never be satisfied, since
        // an unsigned difference is never less than 0.
        const uint64_t window = std::max<uint64_t>(ToolNumber(options, "inflight", 1), 1);
        const uint64_t timeout = ToolNumber(options, "timeout-ms", 5000);
        const auto src = static_cast<int32_t>(ToolNumber(options, "src", 0));
        const auto dst = static_cast<int32_t>(ToolNumber(options, "dst", 0));
        auto prototype = ToolRequest(options["type"], src, dst);
        const std::string& node = options["node"];
        MurreRaftClientFactory factory(options["group"], static_cast<uint64_t>(src),
                                       {{static_cast<uint64_t>(dst), options["expect"], options["to"]}},
                                       dir + "/" + node + ".pem", dir + "/" + node + ".key", dir + "/ca.pem");
        // Guards the counters and first_failure, which are shared between this thread and
        // whichever thread runs the response handlers.
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t started = 0, ok = 0, failed = 0, calls = 0;
        std::string first_failure;
        auto client = factory.create_client(std::to_string(dst));
        for (uint64_t i = 0; i < count; i++) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                // `started - calls` is the number outstanding. With a window of 2, two sends and
                // no reply give 2 and block; the first reply brings it to 1 and releases the next
                // send.
                changed.wait(lock, [&] { return started - calls < window; });
                started++;
            }
            auto request = std::make_shared<nuraft::req_msg>(*prototype);
            // Captures this frame by reference, so the function must not leave normally before
            // each handler has run. The wait after the loop ensures that.
            nuraft::rpc_handler handler = [&](nuraft::ptr<nuraft::resp_msg>& response,
                                              nuraft::ptr<nuraft::rpc_exception>& error) {
                std::lock_guard<std::mutex> lock(mutex);
                calls++;
                // Success means that a response arrived without an error. Whether the peer
                // accepted the request is not looked at.
                if (response && !error) {
                    ok++;
                } else {
                    failed++;
                    if (first_failure.empty()) {
                        first_failure = error ? error->what() : "no response";
                    }
                }
                changed.notify_all();
            };
            client->send(request, handler, timeout);
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            // Waits until each started request has reported, including those that failed or timed
            // out.
            changed.wait(lock, [&] { return calls == started; });
        }
        // A late second call of any handler would show here.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(mutex);
        std::printf("ok %llu\nfailed %llu\nhandler_calls %llu\n", static_cast<unsigned long long>(ok),
                    static_cast<unsigned long long>(failed), static_cast<unsigned long long>(calls));
        if (!first_failure.empty()) {
            std::printf("first_failure %s\n", first_failure.c_str());
        }
        std::fflush(stdout);
        return failed == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", ErrorData(error).RawMessage().c_str());
        return 1;
    }
}

}  // namespace duckdb
