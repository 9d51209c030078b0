/*
 * Starts a one-group activation on the default factories, changing just the apply target, and
 * checks that a second activation in the same directory leads again and catches up with the
 * applied index the first one reported. The first activation ends either by going out of scope or
 * by SIGKILL of a child process. For the kill, the test binary executes itself with a filter for
 * one disabled test. The directory reaches that child in an environment variable, and its applied
 * index comes back through a pipe on standard output.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "extensions/murre/cluster/activation.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"

namespace duckdb {
namespace {

using activation_test::AcceptAllApplyTarget;
using activation_test::Node;
using namespace std::chrono_literals;

// The real transport, log engine, consensus adapter, snapshot executor and durable state
// records, with an apply target that takes every entry.
MurreActivationFactories RealStack(Node& node) {
    auto f = MurreDefaultActivationFactories();
    f.replicated_apply_target = [&node](const MurreReplicatedApplyTargetRequest&) {
        auto t = std::make_shared<AcceptAllApplyTarget>();
        std::lock_guard lock(node.mutex);
        node.targets["real"] = t;
        return t;
    };
    return f;
}

// Polls every 10 ms for up to 10 seconds, taking an id of 0 or below as no leader yet. A timeout
// is not reported apart: the caller gets the last id and compares it with 1.
std::int64_t WaitForLeader(MurreMultiGroupRuntimeActivation& a, const std::string& g) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (a.LeaderIdForGroup(g) <= 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return a.LeaderIdForGroup(g);
}

MurreMultiGroupRuntimeParams RealParams(Node& node) {
    auto p = node.Params(1);
    p.single_group_naming = true;
    p.cert_file = node.dir + "/n1.pem";
    p.key_file = node.dir + "/n1.key";
    p.client_ca_file = node.dir + "/ca.pem";
    // The key is the same on each call, so the child, the parent and a restarted activation open
    // one log with one key.
    p.log_encryption_key = "real-stack-test-key";
    return p;
}

// Sends the entries one after the other and returns the highest applied index. The first entry not
// accepted ends the run with 0, whatever was applied before it. A different prefix for each call
// keeps request ids apart: k0 to k19 from the child, after0 from the parent.
std::uint64_t SubmitBarriers(MurreMultiGroupRuntimeActivation& a, const std::string& g, int count,
                             const std::string& prefix) {
    MurreReplicatedEntry e;
    e.group_id = g;
    e.catalog_id = "00000000-0000-4000-8000-000000000001";
    e.tenant_id = "1";
    e.session_id = "s";
    e.payload_type = 14;
    std::uint64_t applied = 0;
    for (int i = 0; i < count; ++i) {
        e.request_id = prefix + std::to_string(i);
        const auto r = a.SubmitReplicatedEntryToGroup(g, MurreEncodeReplicatedEntry(e), 5000);
        if (r.code != MurreMultiRaftProposalCode::accepted) return 0;
        applied = std::max(applied, r.applied_index);
    }
    return applied;
}

constexpr const char* kChildDirVariable = "MURRE_ACTIVATION_TEST_CHILD_DIR";

// Run as a child process by the kill test: serves one node until it is killed.
TEST(ActivationRealStackChild, DISABLED_ServeUntilKilled) {
    // Without the variable the test has to skip, since a plain run with disabled tests enabled
    // would never get past the endless loop below.
    const char* dir = std::getenv(kChildDirVariable);
    if (!dir) GTEST_SKIP() << "only as the kill test's child";
    Node node;
    node.UseDir(dir);
    auto a = node.Activate(RealParams(node), RealStack(node));
    const bool leads = WaitForLeader(*a, "c1") == 1;
    const std::uint64_t applied = leads ? SubmitBarriers(*a, "c1", 20, "k") : 0;
    std::printf("\napplied %llu\n", static_cast<unsigned long long>(applied));
    // Standard output is a pipe here and so is fully buffered; as the process never exits by
    // itself, the line would stay in the buffer without this flush.
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(1s);
}

TEST(ActivationRealStack, KilledNodeLeadsAgainWithItsAppliedIndex) {
    Node node;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // Everything the child needs is built before the fork: it only execs.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kChildDirVariable) + "=" + node.dir);
    std::vector<char*> envp;
    // Pointers are taken once env_text is complete, because a later push_back could move the
    // strings and leave them dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execle("/proc/self/exe", "murre_node_tests", "--gtest_also_run_disabled_tests",
                 "--gtest_filter=ActivationRealStackChild.DISABLED_ServeUntilKilled", static_cast<char*>(nullptr),
                 envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    const auto until = std::chrono::steady_clock::now() + 30s;
    // The newline is needed too: if 21 arrived as 2 and then 1, stopping at the marker would read
    // 2.
    while (text.find("applied ") == std::string::npos || text.find('\n', text.find("applied ")) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) break;
        const ssize_t n = ::read(out[0], buf, sizeof(buf));
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(out[0]);
    // The assertions wait until the child is killed and reaped, so a failing one leaves no process
    // behind.
    const auto at = text.find("applied ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::uint64_t applied = std::strtoull(text.c_str() + at + 8, nullptr, 10);
    ASSERT_GT(applied, 0u) << text;

    auto again = node.Activate(RealParams(node), RealStack(node));
    ASSERT_EQ(WaitForLeader(*again, "c1"), 1);
    // Leadership can come before the replay is done, so the index is polled.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (again->AppliedIndexForGroup("c1") < applied && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(again->AppliedIndexForGroup("c1"), applied);
    // The log goes on from there.
    EXPECT_GT(SubmitBarriers(*again, "c1", 1, "after"), applied);
}

TEST(ActivationRealStack, ElectsAppliesAndLeadsAgainAfterARestart) {
    Node node;
    auto p = RealParams(node);
    const std::string g = "c1";
    std::uint64_t applied = 0;
    {
        // The scope destroys the first activation before the second one opens the same directory.
        auto a = node.Activate(p, RealStack(node));
        ASSERT_TRUE(a);
        ASSERT_EQ(WaitForLeader(*a, g), 1);
        MurreReplicatedEntry e;
        e.group_id = g;
        e.catalog_id = "00000000-0000-4000-8000-000000000001";
        e.tenant_id = "1";
        e.session_id = "s";
        e.payload_type = 14;
        for (int i = 0; i < 5; ++i) {
            e.request_id = "r" + std::to_string(i);
            const auto r = a->SubmitReplicatedEntryToGroup(g, MurreEncodeReplicatedEntry(e), 5000);
            ASSERT_EQ(r.code, MurreMultiRaftProposalCode::accepted) << r.reason;
            applied = std::max(applied, r.applied_index);
        }
        EXPECT_GE(a->AppliedIndexForGroup(g), applied);
        EXPECT_GE(a->CommitIndexForGroup(g), applied);
        const auto read = a->TryServeLinearizableReadForGroup(g);
        EXPECT_NE(read.disposition, 2) << read.label;
    }
    // A new activation on the same log directory finds the log, leads again and replays it.
    auto again = node.Activate(p, RealStack(node));
    ASSERT_EQ(WaitForLeader(*again, g), 1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (again->AppliedIndexForGroup(g) < applied && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(again->AppliedIndexForGroup(g), applied);
    const auto status = again->StatusForGroup(g);
    ASSERT_TRUE(status);
    EXPECT_GE(status->commit_index, applied);
}

}  // namespace
}  // namespace duckdb
