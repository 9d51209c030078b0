/*
 * Runs a small standalone node that answers Raft and forwarded proposal messages over TLS while it
 * executes SQL lines from standard input. The HTTP handler decodes a body, checks the caller's
 * verified name against a fixed map of Raft id owners and passes the message to the matching
 * dispatcher. Failures on that path become error replies, so the sender gets an answer. The
 * command loop shares the process and the database with the handlers, so SQL can act on the
 * runtime that the messages reach.
 */
#include "extensions/murre/probes/probe_node/probe_node_tool.hpp"

#include <atomic>
#include <cstdio>
#include <iostream>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/operator/cast_operators.hpp"
#include "duckdb/common/serializer/memory_stream.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/materialized_query_result.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/transport/raft_rpc_dispatch.hpp"
#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

std::string ProbeNodeBytes(const MurreMessage& message) {
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    // The position is the number of bytes written, while the buffer may be larger. The copy is
    // needed because the stream owns the buffer and ends with this function.
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

// A proposal for a group a runtime probe runs in this process (registered in the runtime
// directory) goes to that group's local leader whatever its payload, as the probe's live DML
// forwards shard commands and transaction steps.
std::string ProbeNodeRuntimeProposal(const std::string& verified, ForwardedMultiRaftProposalRequestMessage& request) {
    MurreMultiRaftProposalInput input;
    request.CopyProposalFieldsTo(input);
    const auto result = MurreSubmitForwardedMultiRaftProposalToLocalLeader(verified, request.origin_node_id, input);
    return ProbeNodeBytes(ForwardedMultiRaftProposalResponse(static_cast<uint8_t>(result.code), result.raft_group_id,
                                                             result.request_id, result.pending_index,
                                                             result.applied_index, result.reason));
}

std::string ProbeNodeProposal(const std::string& verified, ForwardedMultiRaftProposalRequestMessage& request) {
    // The origin is a claim in the message, while the verified name comes from the connection. The
    // check precedes both routes below, so neither accepts a proposal in another node's name.
    if (request.origin_node_id != verified) {
        return ProbeNodeBytes(ErrorResponse(
            StringUtil::Format("forwarded proposal from '%s' names origin '%s'", verified, request.origin_node_id)));
    }
    // This route has to come before the payload check, which would refuse the shard commands and
    // transaction steps meant for a registered group.
    if (MurreMultiRaftRuntimeRegistryRegisteredForTesting(request.raft_group_id)) {
        return ProbeNodeRuntimeProposal(verified, request);
    }
    if (request.payload_type != ForwardedMultiRaftProposalRequestMessage::REPLICATED_ENTRY_PAYLOAD) {
        return ProbeNodeBytes(ErrorResponse("forwarded multi-Raft proposal requires a typed replicated-entry payload"));
    }
    MurreForwardedMultiRaftSubmission input;
    input.verified_peer_node_id = verified;
    input.origin_node_id = request.origin_node_id;
    request.CopyProposalFieldsTo(input);
    input.entry = MurreDecodeReplicatedEntryForProposalCache(request.payload);
    // The null test guards the dereference after it. The fields beside the payload must name the
    // same entry as the payload itself, or the proposal could be tracked under one identity and
    // applied under another.
    if (!input.entry || !MurreReplicatedEntryIdentityMatches(*input.entry, input)) {
        return ProbeNodeBytes(
            ErrorResponse("forwarded multi-Raft proposal envelope does not match its typed replicated-entry payload"));
    }
    auto result = MurreSubmitForwardedMultiRaftProposalToLocalLeader(input);
    return ProbeNodeBytes(ForwardedMultiRaftProposalResponse(result.code, result.raft_group_id, result.request_id,
                                                             result.pending_index, result.applied_index,
                                                             result.reason));
}

void PrintQueryResult(QueryResult& result) {
    // Connection::Query returns a materialized result, which makes this cast valid. The caller
    // must have ruled out an error first.
    auto& rows = result.Cast<MaterializedQueryResult>();
    for (idx_t r = 0; r < rows.RowCount(); ++r) {
        std::string line;
        for (idx_t c = 0; c < rows.ColumnCount(); ++c) {
            if (c) line += '\t';
            line += rows.GetValue(c, r).ToString();
        }
        std::printf("%s\n", line.c_str());
    }
}

// The map is keyed by Raft id, so finding a node means scanning the values. An empty name matches
// nothing in a parsed map, because the parser refuses an item without a node name.
bool OwnsAnyRaftId(const std::map<uint64_t, std::string>& owners, const std::string& node) {
    for (const auto& [raft_id, owner] : owners) {
        if (owner == node) return true;
    }
    return false;
}

}  // namespace

// For example, n1=1,n0=2 becomes {1: n1, 2: n0}. A node may own several ids, but an id has one
// owner.
std::map<uint64_t, std::string> MurreParseProbeNodeOwners(const std::string& text) {
    std::map<uint64_t, std::string> owners;
    for (auto& item : StringUtil::Split(text, ',')) {
        auto equals = item.find('=');
        uint64_t raft_id = 0;
        // The name must not be empty and the id must be a whole positive number. Zero is refused
        // both when it is written out and when the cast leaves it.
        if (equals == std::string::npos || equals == 0 ||
            !TryCast::Operation(string_t(item.substr(equals + 1)), raft_id, true) || raft_id == 0) {
            throw InvalidInputException("--peers takes NODE=RAFTID,..., not '%s'", item);
        }
        auto node = item.substr(0, equals);
        auto [it, added] = owners.emplace(raft_id, node);
        // Repeating the same pair is harmless, so n1=1,n1=1 is accepted, while n1=1,n2=1 is
        // refused.
        if (!added && it->second != node) {
            throw InvalidInputException("--peers names two owners of Raft id %llu", raft_id);
        }
    }
    if (owners.empty()) throw InvalidInputException("--peers takes NODE=RAFTID,...");
    return owners;
}

std::string MurreProbeNodeDispatch(const std::map<uint64_t, std::string>& owners, const std::string& verified_peer,
                                   const std::string& body) {
    unique_ptr<MurreMessage> message;
    try {
        message = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(body.data()), body.size());
    } catch (const std::exception& error) {
        // Bytes that do not decode still get an error reply, and nothing has been dispatched at
        // this point.
        return ProbeNodeBytes(ErrorResponse(ErrorData(error)));
    }
    // The group argument is ignored, so an id has the same owner in all groups. The map is
    // captured by reference, which is enough because the predicate is used within this call.
    MurreRaftPeerOwnership owns = [&owners](const std::string&, uint64_t raft_id, const std::string& node) {
        auto owner = owners.find(raft_id);
        return !node.empty() && owner != owners.end() && owner->second == node;
    };
    try {
        switch (message->header.type) {
            case MessageType::RAFT_RPC_REQUEST:
                // This dispatcher takes the raw body, so the decoded message serves here only to
                // choose the branch. The batch branch passes the decoded message instead.
                return MurreDispatchRaftRpcMessage(body, verified_peer, owns);
            case MessageType::RAFT_RPC_BATCH_REQUEST:
                return ProbeNodeBytes(
                    *MurreAnswerRaftRpcBatch(message->Cast<RaftRpcBatchRequestMessage>(), verified_peer, owns));
            case MessageType::FORWARDED_MULTIRAFT_PROPOSAL_REQUEST:
                // A proposal carries no Raft id to compare at this point, so it is enough that the
                // caller owns some id in the map.
                if (!OwnsAnyRaftId(owners, verified_peer)) {
                    return ProbeNodeBytes(ErrorResponse("probe node does not know peer '" + verified_peer + "'"));
                }
                return ProbeNodeProposal(verified_peer, message->Cast<ForwardedMultiRaftProposalRequestMessage>());
            default:
                return ProbeNodeBytes(
                    ErrorResponse("probe node does not serve " + MessageTypeToString(message->header.type)));
        }
    } catch (const std::exception& error) {
        return ProbeNodeBytes(ErrorResponse(ErrorData(error)));
    }
}

// Returns 2 for bad usage, 1 when setup or serving throws, and 0 when standard input ends.
int MurreProbeNodeTool(const std::vector<std::string>& args) {
    std::string dir, cert, port = "0", peers, path;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--cert" && i + 1 < args.size()) {
            cert = args[++i];
        } else if (args[i] == "--port" && i + 1 < args.size()) {
            port = args[++i];
        } else if (args[i] == "--peers" && i + 1 < args.size()) {
            peers = args[++i];
        } else if (dir.empty()) {
            dir = args[i];
        } else if (path.empty()) {
            path = args[i];
        } else {
            // Clearing the directory sends a surplus argument into the usage message below.
            dir.clear();
            break;
        }
    }
    // The port is not required, because its default of 0 lets the system choose a free one.
    if (dir.empty() || cert.empty() || peers.empty() || path.empty()) {
        std::fprintf(stderr, "usage: probe-node CERTDIR --cert NAME --port P --peers NODE=RAFTID,... DB\n");
        return 2;
    }
    try {
        const auto owners = MurreParseProbeNodeOwners(peers);
        DuckDB db(path);
        Connection con(db);
        // The certificate name selects the files: with directory certs and name n0 these are
        // certs/n0.pem and certs/n0.key, checked against certs/ca.pem.
        MurreTlsOptions tls{dir + "/" + cert + ".pem", dir + "/" + cert + ".key", dir + "/ca.pem", true};
        // The handler can run before the constructor has returned, so it reads the server through
        // this pointer. While it is null the peer name is empty and proposals are refused.
        std::atomic<HttpMurreServer*> self{nullptr};
        HttpMurreServer server(db.instance, MurreUri("murre:127.0.0.1:" + port, true), tls,
                               [&](const std::string& body) {
                                   auto* serving = self.load();
                                   auto peer = serving ? serving->CurrentVerifiedPeerNodeId() : std::string();
                                   return MurreProbeNodeDispatch(owners, peer, body);
                               });
        self = &server;
        // This prints the port actually bound, which a parent process needs when it asked for 0.
        std::printf("PORT=%u\n", static_cast<unsigned>(server.ListenUri().port));
        // Output to a pipe is block buffered, so without the flush a parent waiting for this line
        // could wait forever.
        std::fflush(stdout);
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            auto result = con.Query(line);
            if (result->HasError()) {
                std::string message = result->GetError();
                // Line breaks become spaces, so an error stays one line. A reader can then treat
                // either an ERROR line or DONE as the end of an answer.
                for (auto& c : message) {
                    if (c == '\n') c = ' ';
                }
                std::printf("ERROR\t%s\n", message.c_str());
            } else {
                PrintQueryResult(*result);
                std::printf("DONE\n");
            }
            std::fflush(stdout);
        }
        // End of input is the normal way to stop. New work is shut out first, then running
        // handlers finish while the database and the owner map still exist.
        server.Close();
        server.WaitForHandlers();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", ErrorData(error).RawMessage().c_str());
        return 1;
    }
    return 0;
}

}  // namespace duckdb
