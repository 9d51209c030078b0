// The transport's SQL probes, and the completion stop hold task.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <vector>

#include "duckdb.hpp"
#include "extensions/murre/probes/transport/raft_completion_dispatch_probe.hpp"
#include "extensions/murre/probes/transport/raft_transport_probes.hpp"
#include "extensions/murre/transport/raft_completion_dispatcher.hpp"
#include "extensions/murre/transport/raft_listener.hpp"
#include "extensions/murre/transport/tests/raft_transport_test_support.hpp"

using namespace duckdb;
using namespace duckdb::raft_test;
namespace probes_test {}
using namespace probes_test;

namespace probes_test {

struct Voter final : nuraft::msg_handler {
    nuraft::ptr<nuraft::resp_msg> process_req(nuraft::req_msg& request, const nuraft::req_ext_params&) override {
        return std::make_shared<nuraft::resp_msg>(request.get_term(), nuraft::msg_type::request_vote_response,
                                                  request.get_dst(), request.get_src(), 1, true);
    }
};

std::string ProbeBytesOf(const MurreMessage& message) {
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

// The query's single value as text, or its error as "<type>: <message>".
std::string Scalar(Connection& con, const std::string& sql) {
    auto result = con.Query(sql);
    if (result->HasError()) {
        return ErrorData(result->GetErrorObject()).Message();
    }
    return result->GetValue(0, 0).ToString();
}

}  // namespace probes_test

TEST(RaftTransportProbes, TheSqlProbesReportTheirContracts) {
    auto listener = std::make_shared<MurreRaftListener>("probe-g1", 1);
    nuraft::ptr<nuraft::msg_handler> voter = std::make_shared<Voter>();
    listener->listen(voter);
    auto server = StartServer("n0", [](const std::string& body) {
        auto message = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(body.data()), body.size());
        auto& request = message->Cast<RaftRpcRequestMessage>();
        auto binding = BindMurreRaftRpcEnvelope(request);
        return ProbeBytesOf(*HandleMurreRaftRpcRequest(request, binding.request));
    });
    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    DuckDB db(nullptr);
    Connection con(db);
    ASSERT_FALSE(con.Query("SET murre_enable_test_probes = true")->HasError());
    const std::string uri = "murre:127.0.0.1:" + std::to_string(server->ListenUri().port);
    const std::string tls = "'" + Cert("n1") + "','" + Key("n1") + "','" + Ca() + "'";
    EXPECT_EQ(Scalar(con, "SELECT murre_raft_transport_http_registered_probe('" + uri + "','probe-g1'," + tls + ")"),
              "true");
    const std::string other =
        Scalar(con, "SELECT murre_raft_transport_http_registered_probe('" + uri + "','probe-g2'," + tls + ")");
    EXPECT_EQ(other.rfind("IO Error: murre_raft_transport_probe failed: ", 0), 0u) << other;
    EXPECT_EQ(Scalar(con, "SELECT murre_raft_transport_http_registered_probe('" + uri + "','probe-g1')"),
              "IO Error: Raft-over-Murre HTTP/2 transport requires mTLS cert_file, key_file, and client_ca_file");
    EXPECT_EQ(Scalar(con, "SELECT murre_raft_transport_http_registered_probe(u, 'probe-g1') FROM (VALUES ('" + uri +
                              "')) t(u)"),
              "Invalid Input Error: murre_raft_transport_http_registered_probe expects constant URI and group_id");

    // A second run compares only differences, so it holds as well.
    const std::string ok =
        "ok,async_exactly_once,self_release,request_correlation,curl_timeout,sync_bounded,abandoned,stopped,no_retry,"
        "completion_queue_metrics,http_queue_metrics,request_byte_budget,request_byte_budget_metrics";
    const std::string call = "SELECT murre_raft_async_completion_contract_probe(" + tls + ")";
    EXPECT_EQ(Scalar(con, call), ok);
    EXPECT_EQ(Scalar(con, call), ok);
    EXPECT_EQ(Scalar(con, "SELECT murre_raft_async_completion_contract_probe('', 'k', 'c')"),
              "Invalid Input Error: murre_raft_async_completion_contract_probe requires cert_file, key_file, and "
              "client_ca_file");
    EXPECT_EQ(Scalar(con, "SELECT murre_raft_async_completion_contract_probe(c, c, c) FROM (VALUES ('x')) t(c)"),
              "Invalid Input Error: murre_raft_async_completion_contract_probe expects constant TLS file paths");
    listener->stop();
}

TEST(RaftTransportProbes, AHeldLaneDelaysOnlyItsOwnCompletions) {
    using Clock = std::chrono::steady_clock;
    auto state = std::make_shared<MurreRaftCompletionHoldState>();
    auto hold = MurreReserveRaftCompletion("hold-probe-group", true);
    ASSERT_NE(hold, nullptr);
    const auto started = Clock::now();
    auto task = MurreRaftCompletionStopHoldTask(state, 200);
    MurreDispatchReservedRaftCompletion(hold, task);
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        ASSERT_TRUE(state->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state->started; }));
    }
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(200));
    std::promise<Clock::time_point> same_lane, other_lane;
    auto behind = MurreReserveRaftCompletion("hold-probe-group", true);
    auto beside = MurreReserveRaftCompletion("hold-probe-other", true);
    std::function<void()> run_behind = [&] { same_lane.set_value(Clock::now()); };
    std::function<void()> run_beside = [&] { other_lane.set_value(Clock::now()); };
    MurreDispatchReservedRaftCompletion(behind, run_behind);
    MurreDispatchReservedRaftCompletion(beside, run_beside);
    EXPECT_LT(other_lane.get_future().get() - started, std::chrono::milliseconds(150));
    EXPECT_GE(same_lane.get_future().get() - started, std::chrono::milliseconds(200));
}

// Run numbers count from 1 in each process, and no other test here runs this probe.
TEST(RaftTransportProbes, TheDispatchProbeReleasesItsBlockedLaneWhenAStepFails) {
    // Run 1 finds its control lane full once the victim lane is blocked and filled.
    std::vector<MurreRaftCompletionHandle> full;
    while (auto reservation = MurreReserveRaftCompletion("completion-probe-control-1", false)) {
        full.push_back(reservation);
    }
    try {
        ProbeMurreRaftCompletionDispatch();
        ADD_FAILURE() << "a full control lane went unnoticed";
    } catch (const IOException& error) {
        EXPECT_EQ(ErrorData(error).RawMessage(), "completion dispatch probe could not reserve independent lanes");
    }
    // The blocked victim and its 63 fillers still ran: no worker is left waiting.
    EXPECT_TRUE(MurreRaftCompletionDispatcherInstance().WaitForLaneDrain("completion-probe-victim-1", true, 5000));
    EXPECT_TRUE(MurreRaftCompletionDispatcherInstance().WaitForLaneDrain("completion-probe-sibling-1", true, 5000));
    full.clear();

    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    DuckDB db(nullptr);
    Connection con(db);
    ASSERT_FALSE(con.Query("SET murre_enable_test_probes = true")->HasError());
    const std::string ok =
        "ok,victim_overflow_retryable,sibling_progress,control_progress,control_group_isolation,drained";
    EXPECT_EQ(Scalar(con, "SELECT murre_raft_completion_dispatch_probe()"), ok);
    EXPECT_EQ(Scalar(con, "SELECT murre_raft_completion_dispatch_probe()"), ok);
}
