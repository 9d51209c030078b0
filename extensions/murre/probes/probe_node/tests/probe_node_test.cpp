// The probe node's intake: ownership of the source Raft id decides, whatever the group; and the
// command itself with its port, SQL lines and answers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "duckdb.hpp"
#include "extensions/murre/probes/probe_node/probe_node_tool.hpp"
#include "extensions/murre/probes/transport/transport_messages.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"
#include "extensions/murre/transport/tests/raft_transport_test_support.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"

namespace duckdb {
namespace {

// The length comes from the stream's position after the write, since the buffer itself may be
// larger than the message.
std::string Framed(const MurreMessage& message) {
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

// The answer's kind and its error text, if any.
std::string Answer(const std::string& bytes) {
    auto message = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(bytes.data()), bytes.size());
    if (message->header.type == MessageType::ERROR_RESPONSE) {
        return "error: " + message->Cast<ErrorResponse>().error.RawMessage();
    }
    if (message->header.type == MessageType::RAFT_RPC_RESPONSE) {
        auto& response = message->Cast<RaftRpcResponseMessage>();
        return response.ok ? "ok" : "failed: " + response.error;
    }
    return MessageTypeToString(message->header.type);
}

TEST(ProbeNode, OwnersOfTheSourceRaftIdAreServedInAnyGroup) {
    // Node n0 owns ids 1 and 2 and n1 owns id 3, so the map has one entry for each id, not for
    // each node.
    auto owners = MurreParseProbeNodeOwners("n0=1,n0=2,n1=3");
    EXPECT_EQ(owners.size(), 3u);
    // The third and fourth arguments are the source id 2 and the destination 9. Ownership is
    // judged on the 2, and the envelope below repeats the same pair.
    auto vote = std::make_shared<nuraft::req_msg>(1, nuraft::msg_type::request_vote_request, 2, 9, 0, 0, 0);
    auto request = Framed(*MurreProbeMakeAuthRaftRpcRequest("probe-group-nobody-runs", 2, 9, "request_vote_request",
                                                            SerializeMurreRaftRequest(vote), false, 12));
    // The owner gets through to the (missing) listener; anyone else is refused before it.
    EXPECT_NE(Answer(MurreProbeNodeDispatch(owners, "n0", request)).find("listener is not registered"),
              std::string::npos);
    EXPECT_NE(Answer(MurreProbeNodeDispatch(owners, "n1", request)).find("does not own raft_id 2"), std::string::npos);
    // Finding the prefix at position 0 proves an error answer without fixing its wording. The
    // empty peer name stands for a caller with no verified identity.
    EXPECT_EQ(Answer(MurreProbeNodeDispatch(owners, "", request)).rfind("error: ", 0), 0u);
    EXPECT_NE(Answer(MurreProbeNodeDispatch(owners, "n0", "garbage")).find("error: "), std::string::npos);
    // This body parses as a valid message but is of a kind the node does not take, unlike the
    // garbage above, which does not parse.
    EXPECT_NE(Answer(MurreProbeNodeDispatch(owners, "n0", Framed(ErrorResponse("x")))).find("does not serve"),
              std::string::npos);
    // In order: no text, no equals sign, no node name, an id that is not a number, id zero, and
    // one id claimed twice.
    for (const char* bad : {"", "n0", "=1", "n0=x", "n0=0", "n0=1,n1=1"}) {
        EXPECT_THROW(MurreParseProbeNodeOwners(bad), InvalidInputException) << bad;
    }
}

TEST(ProbeNode, CommandServesAPortAndAnswersSqlLines) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    auto dir = fs::temp_directory_path() / ("murre-probe-node-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto certs = raft_test::CertDir() + "/nodes";
    auto input = dir / "sql";
    {
        // The inner block closes the stream, which flushes the lines to disk before the child
        // opens the file as its standard input.
        std::ofstream sql(input);
        sql << "SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, NULL ORDER BY a\n"
            << "SELECT nope\n"
            << "SET murre_enable_test_probes=true\n"
            << "SELECT murre_deterministic_sim_boundary_probe(0) LIKE 'ok,0,%'\n";
    }
    // With port 0 the system picks a free port, so the child has to print the one it got.
    std::string command = "env MURRE_ENABLE_TEST_PROBES=1 " QM_HARNESS " probe-node " + certs +
                          " --cert n0 --port 0 --peers n1=1 " + (dir / "e.db").string() + " < " + input.string();
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof(buffer), child)) output.append(buffer, n);
    // The exit status must be zero even though the second SQL line fails: a bad statement is
    // answered and the loop goes on.
    EXPECT_EQ(pclose(child), 0) << output;
    ASSERT_EQ(output.rfind("PORT=", 0), 0u) << output;
    auto body = output.substr(output.find('\n') + 1);
    // Columns are split by tabs, a null prints as NULL, and DONE closes a statement that
    // succeeded.
    EXPECT_EQ(body.substr(0, body.find("ERROR")), "1\tx\n2\tNULL\nDONE\n");
    EXPECT_NE(body.find("ERROR\tBinder Error: Referenced column \"nope\""), std::string::npos) << body;
    // The last 15 characters are three lines of five: DONE for the SET, which returns no rows,
    // then the row and DONE of the probe query.
    EXPECT_EQ(body.substr(body.size() - 15), "DONE\ntrue\nDONE\n");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace duckdb
