// The built sidecar under the supervisor, streaming to the loopback Flight peer: what a stop
// costs with the server up and with it away, and that nothing is lost or sent twice.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>

#include "common/testing/peer.hpp"
#include "common/testing/scoped.hpp"
#include "common/unique_fd.hpp"
#include "src/streaming/supervisor.hpp"

namespace cs = commands::streaming;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::eventually;
using qm::testing::Peer;

namespace {

const fs::path kSidecar = fs::path(QM_BUILD_DIR) / "sessionferry";
const fs::path kFlightPeer = fs::path(QM_SOURCE_DIR) / "sessionferry/tests/peers/flight-peer/server.js";
const char* kTranscript = ".claude/projects/-home-u-proj/sess-1111.jsonl";

std::string line(const std::string& uuid) {
    return R"({"type":"user","uuid":")" + uuid +
           R"(","timestamp":"2025-06-02T10:00:00Z","message":{"role":"user","content":"hi"}})" + "\n";
}

std::vector<std::string> delivered(const Peer& peer) {
    std::vector<std::string> out;
    for (auto& r : peer.rows("claude_conversations")) out.push_back(r["message_uuid"]);
    return out;
}

// Whether something accepts connections on the loopback port.
bool listening(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// How long the sidecar may take to come up or to read a file on a loaded machine; each wait ends
// once it has.
constexpr auto kSidecarWait = 15s;

// Tells when a file has been read through to its end: after its last change, a process opened
// it and closed it again without writing. The sidecar opens a transcript for every read of it.
class ReadsOf {
   public:
    explicit ReadsOf(const fs::path& file) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        ::inotify_add_watch(fd_.get(), file.c_str(), IN_OPEN | IN_CLOSE_NOWRITE | IN_MODIFY);
    }
    bool read_to_end(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        bool opened = false;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            alignas(inotify_event) char buf[4096];
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                if (ev->mask & IN_MODIFY)
                    opened = false;  // an open before the change may have read less
                else if (ev->mask & IN_OPEN)
                    opened = true;
                else if ((ev->mask & IN_CLOSE_NOWRITE) && opened)
                    return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
    }

   private:
    qm::UniqueFd fd_;
};

class RealSidecar : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!fs::exists(kSidecar)) GTEST_SKIP() << kSidecar << " not built";
        fs::create_directories((home_ / kTranscript).parent_path());
        qm::testing::write_file(home_ / kTranscript, "");
    }
    // A flush interval no test waits for: only the stop can send what is buffered.
    void configure(int flight_port) {
        hooks_port_ = std::make_unique<qm::testing::ReservedPort>();
        qm::testing::write_file(
            home_ / ".sessionferry/config.toml",
            "[server]\nquillmarsh_url = \"http://127.0.0.1:" + std::to_string(flight_port) +
                "\"\nauth_token = \"shared-token\"\n[collector]\nhooks_port = " + std::to_string(hooks_port_->port()) +
                "\nbatch_size = 1000\nflush_interval_ms = 600000\n");
    }
    // Starts from a thread that blocks SIGTERM, as the desktop program's threads do, and
    // returns once the sidecar's collector listens.
    void start() {
        sigset_t term, old;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, &old);
        int hooks_port = hooks_port_->release();
        auto r = supervisor_.start();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ASSERT_TRUE(r.has_value()) << r.error();
        ASSERT_TRUE(eventually([&] { return listening(hooks_port); }, kSidecarWait)) << supervisor_.status().dump();
    }
    // The file watch may not be up yet: the sidecar's first look at the folder comes after it and
    // reads what is there.
    void append(std::initializer_list<const char*> uuids) {
        std::string text;
        for (auto u : uuids) text += line(u);
        ReadsOf reads(home_ / kTranscript);
        qm::testing::write_file(home_ / kTranscript, text, true);
        // Read and buffered, not sent: the flush interval is ten minutes.
        ASSERT_TRUE(reads.read_to_end(kSidecarWait)) << supervisor_.status().dump();
    }
    std::chrono::milliseconds timed_stop() {
        auto t0 = std::chrono::steady_clock::now();
        supervisor_.stop_sidecar();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }

    qm::testing::TempDir tmp_{"qm-sidecar-flight"};
    fs::path home_ = tmp_ / "home";
    qm::testing::ScopedEnv home_env_{"HOME", home_.string()};
    // Held until the sidecar starts, which binds it: the test learns it is up once it listens.
    std::unique_ptr<qm::testing::ReservedPort> hooks_port_;
    cs::StreamingSupervisor supervisor_{
        cs::SupervisorOptions{[] { return std::optional<fs::path>(kSidecar); }, {"watch"}, 5s, 5s, 10s}};
};

TEST_F(RealSidecar, AStopDeliversWhatIsBufferedAndAServerAwayCostsOnlyTheGrace) {
    auto peer = std::make_unique<Peer>(kFlightPeer, std::vector<std::string>{}, tmp_ / "peer.log");
    const int port = peer->port();
    configure(port);

    // Server up: the stop flushes, and the lines are at the peer when it returns.
    start();
    append({"up-1", "up-2", "up-3"});
    EXPECT_TRUE(delivered(*peer).empty());
    auto took = timed_stop();
    RecordProperty("stop_with_server_up_ms", static_cast<int>(took.count()));
    EXPECT_LT(took, 2s);
    // The peer writes down what it acknowledged a moment after it answers.
    const std::vector<std::string> up{"up-1", "up-2", "up-3"};
    EXPECT_TRUE(eventually([&] { return delivered(*peer) == up; }, 5s)) << delivered(*peer).size();
    EXPECT_EQ(supervisor_.status()["last_exit_code"], 0) << supervisor_.status().dump();

    // Server away: the flush cannot finish, so the stop ends in SIGKILL after the grace.
    peer.reset();
    start();
    append({"away-1", "away-2"});
    took = timed_stop();
    RecordProperty("stop_with_server_away_ms", static_cast<int>(took.count()));
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(supervisor_.status()["last_exit_code"].is_null()) << supervisor_.status().dump();

    // Back again: the next run sends the unacknowledged lines, once.
    peer = std::make_unique<Peer>(kFlightPeer, std::vector<std::string>{"--port", std::to_string(port)},
                                  tmp_ / "peer.log");
    ReadsOf reads(home_ / kTranscript);
    start();
    ASSERT_TRUE(reads.read_to_end(kSidecarWait)) << supervisor_.status().dump();
    took = timed_stop();
    EXPECT_LT(took, 2s);
    EXPECT_EQ(supervisor_.status()["last_exit_code"], 0);
    EXPECT_EQ(delivered(*peer), (std::vector<std::string>{"up-1", "up-2", "up-3", "away-1", "away-2"}));
}

}  // namespace
