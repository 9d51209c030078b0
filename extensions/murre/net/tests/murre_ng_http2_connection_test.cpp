// The connection's memory budget: reservations, response replacement and the charges of streams
// that the peer resets while their handlers run.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "extensions/murre/net/murre_ng_http2_connection.hpp"

namespace duckdb {
namespace {

using Stream = MurreNgHttp2Connection::Stream;

struct Budget : ::testing::Test {
    std::atomic<bool> stop{false};
    MurreNgHttp2Connection connection{nullptr, stop, "n1", nullptr};

    // What the stream-close callback does.
    void PeerCloses(Stream& stream) {
        stream.closed = true;
        connection.GiveBackCharges(stream);
    }
};

TEST_F(Budget, ReservationsStopAtTheBudgetAndComeBackWhole) {
    Stream stream;
    ASSERT_TRUE(connection.Reserve(kMurreHttp2ConnectionBudget - 1));
    stream.request_bytes_charged = kMurreHttp2ConnectionBudget - 1;
    EXPECT_FALSE(connection.Reserve(2));
    EXPECT_TRUE(connection.Reserve(1));
    stream.request_bytes_charged += 1;
    connection.GiveBackCharges(stream);
    EXPECT_EQ(connection.BufferedBytes(), 0u);
    connection.SetResponse(stream, 200, "text/plain", std::string(1024, 'r'));
    EXPECT_EQ(stream.response_bytes_charged.load(), 1024u);
    EXPECT_EQ(connection.BufferedBytes(), 1024u);
    // The response replaces the request's charge instead of adding to it.
    connection.SetResponse(stream, 200, "text/plain", std::string(10, 'r'));
    EXPECT_EQ(connection.BufferedBytes(), 10u);
    connection.GiveBackCharges(stream);
    connection.GiveBackCharges(stream);
    EXPECT_EQ(connection.BufferedBytes(), 0u);
}

TEST_F(Budget, OversizedAndUnaffordableResponsesAreReplaced) {
    Stream big;
    connection.SetResponse(big, 200, "application/vnd.duckdb", std::string(kMurreHttp2MaxBody + 1, 'x'));
    EXPECT_EQ(big.status_text, "500");
    EXPECT_EQ(big.response_body, "Murre RPC response too large\n");

    Stream hog;
    ASSERT_TRUE(connection.Reserve(kMurreHttp2ConnectionBudget - 100));
    hog.request_bytes_charged = kMurreHttp2ConnectionBudget - 100;
    Stream late;
    connection.SetResponse(late, 200, "application/vnd.duckdb", std::string(1000, 'x'));
    EXPECT_EQ(late.status, 503);
    EXPECT_EQ(late.content_type, "text/plain");
    EXPECT_EQ(late.response_body, "Murre RPC connection memory budget exceeded\n");
    EXPECT_TRUE(late.response_ready.load());
}

TEST_F(Budget, AStreamClosedBeforeItsAnswerChargesNothing) {
    Stream stream;
    ASSERT_TRUE(connection.Reserve(1 << 20));
    stream.request_bytes_charged = 1 << 20;
    PeerCloses(stream);
    connection.SetResponse(stream, 200, "application/vnd.duckdb", std::string(1 << 20, 'x'));
    EXPECT_EQ(connection.BufferedBytes(), 0u);
}

// A job answering while the peer resets its stream: whichever comes first, every charge comes back
// once and the budget ends empty.
TEST_F(Budget, JobAndCloseRacingGiveEachChargeBackOnce) {
    for (int round = 0; round < 500; ++round) {
        Stream stream;
        ASSERT_TRUE(connection.Reserve(4096));
        stream.request_bytes_charged = 4096;
        std::thread job([&] { connection.SetResponse(stream, 200, "application/vnd.duckdb", std::string(512, 'x')); });
        PeerCloses(stream);
        job.join();
        ASSERT_EQ(connection.BufferedBytes(), 0u) << "round " << round;
    }
}

// Requests still arriving on different connections, each within its connection's budget, stop
// at one process-wide budget; a stream gives back all it took, once.
TEST(ArrivingBudget, UnfinishedRequestsOfAllConnectionsShareOneBudget) {
    const uint64_t before = MurreHttp2ArrivingBytes();
    constexpr uint64_t kEach = kMurreHttp2ConnectionBudget;
    const size_t fit = (kMurreHttp2ArrivingBudget - before) / kEach;
    std::vector<Stream> streams(fit + 1);
    for (size_t i = 0; i < fit; ++i) ASSERT_TRUE(MurreNgHttp2Connection::ReserveArriving(streams[i], kEach)) << i;
    EXPECT_FALSE(MurreNgHttp2Connection::ReserveArriving(streams[fit], kEach));
    MurreNgHttp2Connection::ReleaseArriving(streams[0]);
    MurreNgHttp2Connection::ReleaseArriving(streams[0]);
    EXPECT_TRUE(MurreNgHttp2Connection::ReserveArriving(streams[fit], kEach));
    for (auto& stream : streams) MurreNgHttp2Connection::ReleaseArriving(stream);
    EXPECT_EQ(MurreHttp2ArrivingBytes(), before);
}

}  // namespace
}  // namespace duckdb
