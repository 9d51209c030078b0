/*
 * Runs one named fault scenario against a cluster of real node processes on this machine and turns
 * the outcome into an exit code: 0 passed, 1 failed, 2 unknown name. The scenario functions start,
 * kill, stop or reconfigure nodes through Cluster while a Workload's threads send reads and writes
 * and log each operation in one shared history. A scenario must stop its workload before it
 * returns or checks anything. The common last step is verify, which compares the nodes' registers
 * with the acknowledged writes and gives the history to the linearizability checker. Nodes are
 * talked to over framed TCP with short text commands and answers.
 */
#include "extensions/murre/testing/kv/kv_checks.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/fnv1a.hpp"
#include "extensions/murre/testing/check/history.hpp"
#include "extensions/murre/testing/check/linearizability.hpp"
#include "extensions/murre/testing/kv/tcp_transport.hpp"

extern char** environ;

namespace murre::kv {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Steady-clock time, so stamps taken on different threads of this process can be compared and
// never run backwards.
std::uint64_t micros() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

class Cluster {
   public:
    // Empties the directory, so no node starts from an earlier run's state; start() leaves it
    // alone, which is what lets a restarted node find its data. With base_port 7000 and three
    // nodes the ports are 7000, 7001 and 7002; with 0 each node gets a free one.
    Cluster(const CheckOptions& o, int nodes) : o_(o), node_options_(o.node_options) {
        std::filesystem::remove_all(o.dir);
        std::filesystem::create_directories(o.dir);
        for (int i = 1; i <= nodes; ++i) ports_.push_back(o.base_port ? o.base_port + i - 1 : free_loopback_port());
    }
    ~Cluster() {
        // Ids without a recorded process are skipped, and SIGKILL also ends a node that is still
        // stopped by SIGSTOP.
        for (int i = 1; i <= size(); ++i) kill9(i);
    }
    int size() const { return static_cast<int>(ports_.size()); }
    // Options every node is started with: "members=3", "snapshot-distance=1000", ...
    void set_node_options(std::vector<std::string> options) {
        node_options_ = std::move(options);
        // The scenario's options come first and the caller's after them. Only nodes started from
        // now on see the new list.
        node_options_.insert(node_options_.end(), o_.node_options.begin(), o_.node_options.end());
    }

    // First start and restart are the same call: id, directory and port list do not change, so a
    // killed node comes back on its own files. Output is appended to the node's log across
    // restarts.
    void start(int id) {
        const std::string log = (o_.dir / ("node-" + std::to_string(id) + ".log")).string();
        const std::string dir = (o_.dir / ("node-" + std::to_string(id))).string();
        std::string ports;
        for (int p : ports_) ports += (ports.empty() ? "" : ",") + std::to_string(p);
        std::vector<std::string> args = {o_.program.string(), "raft-kv", "node", std::to_string(id), dir, ports};
        args.insert(args.end(), node_options_.begin(), node_options_.end());
        // These pointers reach into the strings of args, so args must not change from here until
        // the spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The actions run in this order in the child: descriptor 1 is opened on the log, then
        // copied to 2, so both streams share one file.
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        // A pid is kept only when the spawn worked; otherwise the node stays "not started" and
        // kill9 and signal ignore it.
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) pids_[id] = pid;
        posix_spawn_file_actions_destroy(&fa);
    }
    // Blocks until the process has been reaped, so on return its descriptors are closed and
    // start(id) may use the same directory again.
    void kill9(int id) {
        auto it = pids_.find(id);
        if (it == pids_.end()) return;
        ::kill(it->second, SIGKILL);
        ::waitpid(it->second, nullptr, 0);
        pids_.erase(it);
    }
    // "running", or how the process ended.
    std::string state(int id) {
        auto it = pids_.find(id);
        if (it == pids_.end()) return "not started";
        int st = 0;
        // With WNOHANG, 0 means the child has not ended. Any other result drops the entry, so the
        // cause is told once: "killed by signal 9" on the first call, "not started" on the next.
        if (::waitpid(it->second, &st, WNOHANG) == 0) return "running";
        pids_.erase(it);
        if (WIFSIGNALED(st)) return "killed by signal " + std::to_string(WTERMSIG(st));
        return "exited with " + std::to_string(WEXITSTATUS(st));
    }
    void signal(int id, int sig) {
        // The lookup comes first because pids_[id] would insert pid 0 for an unknown node, and
        // kill(0, sig) signals the caller's whole process group.
        if (pids_.count(id)) ::kill(pids_[id], sig);
    }
    // Ids count from 1 and the vector from 0: node 3 listens on ports_[2].
    int port(int id) const { return ports_[static_cast<std::size_t>(id - 1)]; }

    // "role term leader commit applied snapshot installed", or nullopt.
    std::optional<std::array<std::string, 8>> status(int id) {
        FrameConnection c(port(id));
        auto s = c.call('C', "S", 300);
        // A node that is still starting is treated like one that does not answer, so callers just
        // poll again.
        if (!s || *s == "STARTING") return std::nullopt;
        std::array<std::string, 8> f;
        std::size_t at = 0;
        // Cuts the answer at single spaces. When it has fewer than eight fields, at stops at the
        // end of the text and the remaining fields stay empty; lagging_pack reads the eighth as
        // its count of packs applied.
        for (auto& x : f) {
            const std::size_t sp = s->find(' ', at);
            x = s->substr(at, sp == std::string::npos ? std::string::npos : sp - at);
            at = sp == std::string::npos ? s->size() : sp + 1;
        }
        return f;
    }
    // The node that says it leads in the highest term.
    int leader(std::chrono::milliseconds wait, int except = 0) {
        // Returns 0 when nobody leads. The limit is tested only after a full round, so at least
        // one round is made, and silent nodes at up to 300 ms each can stretch the wait beyond it.
        const auto until = Clock::now() + wait;
        do {
            int best = 0;
            std::uint64_t best_term = 0;
            for (int i = 1; i <= size(); ++i) {
                if (i == except) continue;
                auto s = status(i);
                // A deposed leader may go on saying it leads until it hears of the new term. If
                // node 1 claims term 3 and node 2 claims term 4, node 2 is taken.
                if (s && (*s)[0] == "leader" && std::stoull((*s)[1]) >= best_term) {
                    best = i;
                    best_term = std::stoull((*s)[1]);
                }
            }
            if (best) return best;
            std::this_thread::sleep_for(10ms);
        } while (Clock::now() < until);
        return 0;
    }
    // Opens a connection for each call, so reader threads can call at the same time without
    // sharing one.
    std::optional<std::string> call(int id, const std::string& cmd, int timeout_ms) {
        FrameConnection c(port(id));
        return c.call('C', cmd, timeout_ms);
    }

   private:
    // A reference: the options must outlive the cluster.
    const CheckOptions& o_;
    std::vector<int> ports_;
    std::vector<std::string> node_options_;
    // Nodes started and not yet reaped. No lock guards it, so start, kill9, signal and state
    // belong to the scenario's own thread; other threads use only call, status and port.
    std::map<int, pid_t> pids_;
};

// Clients that find the leader themselves and record every operation.
class Workload {
   public:
    // Workers quit by themselves once target writes are acknowledged. Writes already in flight
    // then still finish, so the final count can be a little higher.
    Workload(Cluster& c, int target) : cluster_(c), target_(target) {}

    void run(int workers) {
        for (int w = 0; w < workers; ++w) threads_.emplace_back([this, w] { worker(w); });
    }
    // Must run before the Workload is destroyed, because destroying a joinable std::thread ends
    // the program; this is why the scenarios' early returns call it. It can take as long as a
    // worker's current request, up to 6 s. A second call finds no threads and does nothing.
    void stop() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    int acked() const { return acked_; }
    bool done() const { return acked_ >= target_; }
    // Until `goal` writes are acknowledged (or all are): false, naming `what`, once none was for
    // 60 s, ten of a write's 6 s time-outs.
    bool wait_acked(int goal, const char* what) {
        int last = acked_;
        auto progressed = Clock::now();
        while (acked_ < goal && !done()) {
            // Each new acknowledgement restarts the 60 s, so a slow but steady cluster passes and
            // only a stalled one fails.
            if (acked_ != last) {
                last = acked_;
                progressed = Clock::now();
            } else if (Clock::now() - progressed > 60s) {
                std::printf("%s: no write acknowledged for 60 s, %d of %d\n", what, last, goal);
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    check::History history() {
        std::lock_guard lk(mu_);
        return history_;
    }
    std::map<std::string, std::int64_t> acked_writes() {
        std::lock_guard lk(mu_);
        return acked_writes_;
    }

   private:
    void record(std::int64_t process, check::EventType t, check::OpKind f, const std::string& key,
                std::optional<std::int64_t> v) {
        // The time is taken under the same lock that guards the push, so events stand in the
        // history in time order whichever worker they come from.
        std::lock_guard lk(mu_);
        check::HistoryEvent e;
        e.process = process;
        e.type = t;
        e.f = f;
        e.key = key;
        e.value = v;
        e.time = micros();
        history_.events.push_back(std::move(e));
    }

    void worker(int w) {
        std::vector<std::unique_ptr<FrameConnection>> conns;
        const int nodes = cluster_.size();
        // Each worker has its own connection to every node and keeps it between operations.
        for (int i = 1; i <= nodes; ++i) conns.push_back(std::make_unique<FrameConnection>(cluster_.port(i)));
        std::mt19937_64 rng(static_cast<std::uint64_t>(w) + 1);
        // Leaves each worker a million process ids: worker 2 begins at 2000000 and goes on as
        // 2000001 after its first unanswered operation.
        std::int64_t process = w * 1'000'000;
        // Spreads the first guesses over the nodes: of three nodes, worker 4 starts with 1 + 4 % 3
        // = 2.
        int guess = 1 + w % nodes;
        std::uint64_t ops = 0;
        while (!stop_ && !done()) {
            // Every fourth operation is a read, except while no key has been handed out, when the
            // modulo below would divide by zero.
            const bool read = ++ops % 4 == 0 && next_key_ > 0;
            // A write takes the next unused number as both key and value, so a key is written at
            // most once and k7 can only hold 7 or nothing. A read may pick a key whose write is
            // still under way.
            const std::int64_t n =
                read ? static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(next_key_.load())) : next_key_++;
            const std::string key = "k" + std::to_string(n);
            const check::OpKind f = read ? check::OpKind::get : check::OpKind::put;
            // Recorded before the request goes out, so the operation's interval surely contains
            // the moment it takes effect.
            record(process, check::EventType::invoke, f, key, read ? std::nullopt : std::optional<std::int64_t>(n));
            const std::string cmd = read ? "G " + key : "P " + key + " " + std::to_string(n);
            auto answer = conns[static_cast<std::size_t>(guess - 1)]->call('C', cmd, read ? 1000 : 6000);
            // The outcome is unknown: the write may have taken effect or may still do so. It is
            // therefore logged as info, not as a failure, and is not sent again; the worker moves
            // to the next node, from 3 back to 1 when there are three.
            if (!answer || *answer == "TIMEOUT") {
                record(process, check::EventType::info, f, key, std::nullopt);
                process += 1;  // an operation left open ends its process
                guess = guess % nodes + 1;
                std::this_thread::sleep_for(20ms);
            } else if (*answer == "OK") {
                record(process, check::EventType::ok, f, key, n);
                // Taken only after record has returned, since record locks the same non-recursive
                // mutex.
                std::lock_guard lk(mu_);
                acked_writes_[key] = n;
                ++acked_;
            } else if (answer->rfind("VAL ", 0) == 0) {
                // Logs the value the node returned, not the one expected; judging it is the
                // checker's work.
                record(process, check::EventType::ok, f, key, std::stoll(answer->substr(4)));
            } else if (*answer == "NONE") {
                record(process, check::EventType::ok, f, key, std::nullopt);
            } else {
                // Any other answer counts as an operation without effect, so the process id stays
                // in use.
                record(process, check::EventType::fail, f, key, std::nullopt);
                if (answer->rfind("NOTLEADER ", 0) == 0) {
                    const int hint = std::stoi(answer->substr(10));
                    // "NOTLEADER 2" sends the next operation to node 2. A hint outside 1..nodes
                    // just moves on by one, and below 1, when no leader is named, the worker also
                    // pauses so as not to spin during an election.
                    guess = hint >= 1 && hint <= nodes ? hint : guess % nodes + 1;
                    if (hint < 1) std::this_thread::sleep_for(20ms);
                }
            }
        }
    }

    Cluster& cluster_;
    const int target_;
    std::atomic<bool> stop_{false};
    // The next unused key number, shared by all workers, and so also the exclusive upper bound for
    // keys to read.
    std::atomic<std::int64_t> next_key_{0};
    std::atomic<int> acked_{0};
    // Guards history_ and acked_writes_; the counters are atomic and are read without it.
    std::mutex mu_;
    check::History history_;
    std::map<std::string, std::int64_t> acked_writes_;
    std::vector<std::thread> threads_;
};

std::map<std::string, std::int64_t> parse_dump(const std::string& text) {
    std::map<std::string, std::int64_t> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        // On a last line without a newline nl is npos, and substr clamps the huge length to the
        // end of the text. "k1=1\nk2=2" thus gives both entries.
        const std::string line = text.substr(at, nl - at);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = std::stoll(line.substr(eq + 1));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// Unlike the member of the same name, this sets one limit for the whole target, however steady the
// progress.
bool wait_acked(Workload& w, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (!w.done() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return w.done();
}

// Taken over the dump's text as sent, so two nodes match only when they list the same registers in
// the same order.
std::uint64_t digest(const std::string& dump) {
    qm::Fnv1a64 h;
    h.add(dump);
    return h.value();
}

// Every acknowledged write is in the registers of each node of `nodes` (every node when
// empty) once it has caught up, and the history is linearizable.
bool verify(Cluster& c, Workload& w, std::vector<int> nodes = {}) {
    if (nodes.empty())
        for (int i = 1; i <= c.size(); ++i) nodes.push_back(i);
    bool ok = true;
    const int leader = c.leader(5s);
    // This read goes through the log, so once it is answered the leader's commit index covers
    // every write acknowledged before it. The workload's keys are k and a number, so "barrier" is
    // never written and NONE is the one right answer; no answer at all compares unequal too.
    auto barrier = leader ? c.call(leader, "B barrier", 6000) : std::nullopt;
    if (barrier != "NONE") {
        std::printf("no leader answered a read through the log\n");
        return false;
    }
    const auto lead_status = c.status(leader);
    // Field 3 is the leader's commit index; the loop below waits until field 4, a node's applied
    // index, reaches it.
    const std::uint64_t commit = lead_status ? std::stoull((*lead_status)[3]) : 0;
    const auto acked = w.acked_writes();
    for (int i : nodes) {
        // Each node gets its own 10 s. One that is still behind afterwards is dumped all the same,
        // and what it lacks is counted as lost.
        const auto until = Clock::now() + 10s;
        std::optional<std::array<std::string, 8>> s;
        while ((!(s = c.status(i)) || std::stoull((*s)[4]) < commit) && Clock::now() < until)
            std::this_thread::sleep_for(20ms);
        auto dump = c.call(i, "A", 5000);
        if (!dump) {
            std::printf("node %d did not answer (%s)\n", i, c.state(i).c_str());
            ok = false;
            continue;
        }
        const auto regs = parse_dump(*dump);
        std::size_t lost = 0;
        for (const auto& [k, v] : acked) {
            // Only acknowledged writes are required. Extra registers are no error, because a write
            // that timed out may have been applied.
            auto it = regs.find(k);
            if (it == regs.end() || it->second != v) ++lost;
        }
        std::printf("node %d: %zu registers (digest %016llx), %zu of %zu acknowledged writes missing\n", i, regs.size(),
                    static_cast<unsigned long long>(digest(*dump)), lost, acked.size());
        if (lost) ok = false;
    }
    // Workers must have been stopped by now, or operations still in flight would be missing their
    // ends.
    const check::History h = w.history();
    auto r = check::check_history(h);
    if (!r) {
        std::printf("checker: %s\n", r.error().message.c_str());
        return false;
    }
    std::printf("checker: %zu operations on %zu keys: %s\n", r->operations, r->keys,
                r->verdict == check::Verdict::linearizable ? "linearizable" : check::describe(*r, h).c_str());
    return ok && r->verdict == check::Verdict::linearizable;
}

// Measures the first election and then the write rate with 16 workers. It fails when no leader
// shows within 2 s of all nodes answering, or when the writes are not all acknowledged within 120
// s.
int elect(Cluster& c, const CheckOptions& o) {
    const auto spawned = Clock::now();
    for (int i = 1; i <= c.size(); ++i) c.start(i);
    // The election time counts from when all three answer, not from the program's loading.
    for (int i = 1; i <= c.size(); ++i)
        while (!c.status(i) && Clock::now() < spawned + 30s) std::this_thread::sleep_for(5ms);
    const auto up = Clock::now();
    const int leader = c.leader(2s);
    const auto ms = [](auto d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    if (!leader) {
        std::printf("no leader within 2 s of all three answering (%lld ms after the start)\n", ms(up - spawned));
        return 1;
    }
    std::printf("node %d leads %lld ms after all three answer (%lld ms after the start)\n", leader,
                ms(Clock::now() - up), ms(Clock::now() - spawned));
    Workload w(c, o.writes);
    const auto t1 = Clock::now();
    w.run(16);
    const bool all = wait_acked(w, 120s);
    w.stop();
    const double secs = std::chrono::duration<double>(Clock::now() - t1).count();
    std::printf("%d writes acknowledged in %.2f s (%.0f/s)\n", w.acked(), secs, w.acked() / secs);
    return all && verify(c, w) ? 0 : 1;
}

// Kills the leader under load, brings it back on its old directory a second later, and expects
// every write acknowledged before, during and after to survive.
int kill9(Cluster& c, const CheckOptions& o) {
    for (int i = 1; i <= c.size(); ++i) c.start(i);
    const int leader = c.leader(5s);
    if (!leader) return std::printf("no leader\n"), 1;
    Workload w(c, o.writes);
    w.run(16);
    // With 2000 writes the kill comes after 500, so most of the load meets the election and the
    // restart.
    if (!w.wait_acked(o.writes / 4, "writes before the leader is killed")) return w.stop(), 1;
    c.kill9(leader);
    std::printf("killed leader %d after %d acknowledged writes\n", leader, w.acked());
    std::this_thread::sleep_for(1s);
    c.start(leader);
    const int next = c.leader(5s);
    std::printf("restarted %d; node %d leads\n", leader, next);
    const bool all = wait_acked(w, 180s);
    w.stop();
    std::printf("%d writes acknowledged\n", w.acked());
    return all && verify(c, w) ? 0 : 1;
}

// Freezes the leader long enough for another to be elected and commit, then wakes it: it must not
// go on answering reads from a lease that has run out.
int sigstop(Cluster& c, const CheckOptions& o) {
    for (int i = 1; i <= c.size(); ++i) c.start(i);
    const int old = c.leader(5s);
    if (!old) return std::printf("no leader\n"), 1;
    // A lease read must be possible before the stop, or the check proves nothing.
    std::string before;
    // Key x is never written in this scenario, so NONE is the answer of a leader that does serve
    // the read.
    for (int tries = 0; tries < 100; ++tries) {
        before = c.call(old, "G x", 1000).value_or("");
        if (before == "NONE") break;
        std::this_thread::sleep_for(10ms);
    }
    if (before != "NONE") return std::printf("leader %d served no lease read: %s\n", old, before.c_str()), 1;
    Workload w(c, o.writes);
    w.run(2);
    std::this_thread::sleep_for(300ms);

    struct Read {
        std::uint64_t answered_us = 0;
        std::string answer;
    };
    std::mutex mu;
    std::vector<Read> reads;
    std::vector<std::thread> readers;
    auto read_old = [&](int timeout_ms) {
        auto a = c.call(old, "G x", timeout_ms);
        std::lock_guard lk(mu);
        // The reader threads and the scenario's own loop both add here, hence the lock. The time
        // is that of the answer, and "-" stands for none.
        reads.push_back({micros(), a.value_or("-")});
    };
    c.signal(old, SIGSTOP);
    const auto stopped = Clock::now();
    std::printf("stopped leader %d\n", old);
    // Reads that wait in the stopped process's socket until it runs again.
    for (int i = 0; i < 3; ++i) {
        // Sent about 0, 300 and 600 ms into the stop. The 5 s time-out outlasts the 2 s stop, so
        // the old leader finds them waiting when it wakes.
        readers.emplace_back(read_old, 5000);
        std::this_thread::sleep_for(300ms);
    }
    std::uint64_t first_commit_us = 0;
    while (Clock::now() < stopped + 2s && !first_commit_us) {
        // The stopped node is left out, as asking it would only use up a status time-out in each
        // round.
        const int next = c.leader(100ms, old);
        if (next && c.call(next, "P y 1", 1500).value_or("") == "OK") {
            // Taken when the OK arrives, after the commit itself, so a read stamped later was
            // certainly answered after that commit.
            first_commit_us = micros();
            std::printf("node %d committed a write %lld ms after the stop\n", next,
                        static_cast<long long>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()));
        }
    }
    std::this_thread::sleep_until(stopped + 2s);
    c.signal(old, SIGCONT);
    const auto resumed = Clock::now();
    // Keeps asking for half a second after the wake-up, the time in which the old leader may not
    // yet know that it was replaced.
    while (Clock::now() < resumed + 500ms) {
        read_old(1000);
        std::this_thread::sleep_for(10ms);
    }
    // After the join nothing else touches reads, so it is examined without the lock.
    for (auto& t : readers) t.join();
    w.stop();
    if (!first_commit_us) return std::printf("no new leader committed while the old one was stopped\n"), 1;
    int served = 0;
    // NONE and VAL are answers from the registers and count as served; a redirect, a time-out or
    // "-" does not.
    for (const auto& r : reads)
        if (r.answered_us > first_commit_us && (r.answer == "NONE" || r.answer.rfind("VAL", 0) == 0)) ++served;
    std::printf("%zu lease reads sent to the old leader, %d served after the new leader's first commit\n", reads.size(),
                served);
    return served == 0 && verify(c, w) ? 0 : 1;
}

// Leadership handed to a named server under load: it leads within 1 s, and the old leader
// serves no lease read once it has handed over.
int transfer(Cluster& c, const CheckOptions& o) {
    for (int i = 1; i <= c.size(); ++i) c.start(i);
    const int first = c.leader(5s);
    if (!first) return std::printf("no leader\n"), 1;
    const auto first_status = c.status(first);
    Workload w(c, o.writes);
    w.run(8);
    if (!w.wait_acked(o.writes / 4, "writes before the hand-over")) return w.stop(), 1;
    // The hand-over is from whoever leads under load.
    const int old = c.leader(5s);
    if (!old) return w.stop(), std::printf("no leader under load\n"), 1;
    const auto old_status = c.status(old);
    if (old != first || !first_status || !old_status || (*first_status)[1] != (*old_status)[1])
        std::printf("node %d led in term %s at the start, node %d leads in term %s under load\n", first,
                    first_status ? (*first_status)[1].c_str() : "?", old, old_status ? (*old_status)[1].c_str() : "?");
    // The next node in the ring, never the leader itself: 1 to 2, 2 to 3, 3 to 1.
    const int successor = old % c.size() + 1;
    struct Read {
        // The time of sending, not of the answer: a read sent before the hand-over may rightly be
        // answered while it happens.
        std::uint64_t sent_us = 0;
        std::string answer;
    };
    std::mutex mu;
    std::vector<Read> reads;
    std::atomic<bool> reading{true};
    // Runs from before the hand-over until after it. The function must not return before the join
    // below, so failures are reported only after that.
    std::thread reader([&] {
        while (reading) {
            const std::uint64_t sent = micros();
            auto a = c.call(old, "G x", 1000);
            std::lock_guard lk(mu);
            reads.push_back({sent, a.value_or("-")});
        }
    });
    // Lets reads reach the old leader first, so that the count served before the transfer means
    // something.
    std::this_thread::sleep_for(200ms);
    const auto asked = Clock::now();
    const std::string answer = c.call(old, "Y " + std::to_string(successor), 1000).value_or("-");
    std::uint64_t moved_us = 0;
    // Polls for up to 2 s so that a late take-over is still measured; the verdict at the end
    // allows only 1000 ms.
    while (answer == "OK" && !moved_us && Clock::now() < asked + 2s) {
        auto s = c.status(successor);
        if (s && (*s)[0] == "leader")
            moved_us = micros();
        else
            std::this_thread::sleep_for(2ms);
    }
    const auto moved = Clock::now();
    // Gives the old leader another 500 ms of reads after the change, which is where a stale answer
    // would show.
    std::this_thread::sleep_for(500ms);
    reading = false;
    reader.join();
    const bool all = wait_acked(w, 120s);
    w.stop();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(moved - asked).count();
    if (answer != "OK") return std::printf("leader %d refused the transfer: %s\n", old, answer.c_str()), 1;
    if (!moved_us) return std::printf("node %d did not take over within 2 s\n", successor), 1;
    int served = 0, before = 0;
    for (const auto& r : reads) {
        const bool ok = r.answer == "NONE" || r.answer.rfind("VAL", 0) == 0;
        // If the successor led at 5000 us, a read sent at 5010 and answered NONE fails the check,
        // while one sent at 4990 counts as served before.
        if (r.sent_us > moved_us && ok) ++served;
        if (r.sent_us < moved_us && ok) ++before;
    }
    std::printf(
        "node %d leads %lld ms after leader %d was asked to hand over; %zu lease reads sent to the old leader, "
        "%d served before the transfer, %d after\n",
        successor, ms, old, reads.size(), before, served);
    return ms <= 1000 && served == 0 && all && verify(c, w) ? 0 : 1;
}

// Sends `cmd` to the leader of the moment (or to node `at`) until it answers one of `done`.
bool ask(Cluster& c, const std::string& cmd, const std::vector<std::string>& done, std::chrono::seconds within,
         int at = 0) {
    const auto until = Clock::now() + within;
    std::string last = "no leader";
    do {
        // Looked up afresh in each round, since leadership can move between tries. A command whose
        // answer got lost is sent again, so callers list every answer they accept as finished.
        const int to = at ? at : c.leader(2s);
        if (to) {
            last = c.call(to, cmd, 6000).value_or("no answer");
            for (const auto& d : done)
                if (last == d) return true;
        }
        std::this_thread::sleep_for(50ms);
    } while (Clock::now() < until);
    std::printf("\"%s\" not done within %lld s: %s\n", cmd.c_str(), static_cast<long long>(within.count()),
                last.c_str());
    return false;
}

long long ms_since(Clock::time_point t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A fourth process joins as a learner under load, is promoted once caught up, and the old
// leader hands over and is removed; every acknowledged write is on the three that remain.
int join(Cluster& c, const CheckOptions& o) {
    // Must come before the nodes start, as options are passed on the command line.
    c.set_node_options({"members=3"});
    for (int i = 1; i <= c.size(); ++i) c.start(i);
    if (!c.leader(5s)) return std::printf("no leader\n"), 1;
    Workload w(c, o.writes);
    w.run(8);
    if (!w.wait_acked(o.writes / 4, "writes before the join")) return w.stop(), 1;
    const auto t0 = Clock::now();
    if (!ask(c, "J 4", {"OK", "FAIL -6"}, 20s)) return w.stop(), 1;
    std::printf("node 4 added as a learner after %d acknowledged writes\n", w.acked());
    const auto t1 = Clock::now();
    // Asked again until the answer is OK, for at most 30 s, while writes keep arriving.
    if (!ask(c, "L 4", {"OK"}, 30s)) return w.stop(), 1;
    std::printf("node 4 promoted %lld ms after it was added\n", ms_since(t1));
    const int old = c.leader(5s);
    if (!old) return w.stop(), std::printf("no leader after the promotion\n"), 1;
    // Modulo 3, not the cluster's size, so node 4 is never the successor, and the result always
    // differs from old: 3 gives 1, and 4 gives 2.
    const int successor = old % 3 + 1;
    if (!ask(c, "Y " + std::to_string(successor), {"OK"}, 10s, old)) return w.stop(), 1;
    // Leaves the old leader out, so its own claim cannot hide the successor.
    if (c.leader(5s, old) != successor) return w.stop(), std::printf("node %d did not take over\n", successor), 1;
    if (!ask(c, "R " + std::to_string(old), {"OK", "FAIL -7"}, 20s)) return w.stop(), 1;
    std::printf("leader %d handed over to %d and was removed, %lld ms after node 4 joined; %d writes acknowledged\n",
                old, successor, ms_since(t0), w.acked());
    const bool all = wait_acked(w, 120s);
    w.stop();
    std::printf("%d writes acknowledged\n", w.acked());
    // The removed node is left out of the check, since it is no longer bound to receive new
    // writes.
    std::vector<int> members;
    for (int i = 1; i <= c.size(); ++i)
        if (i != old) members.push_back(i);
    return all && verify(c, w, members) ? 0 : 1;
}

// A follower is killed while `writes` are acknowledged with a snapshot every 1000 entries and
// no entries kept behind it; restarted, it is behind the leader's log start and catches up by
// snapshot to the same registers.
int snapshot(Cluster& c, const CheckOptions& o) {
    constexpr int kSnapshotTimeoutMs = 300;
    c.set_node_options(
        {"snapshot-distance=1000", "reserved=0", "snapshot-timeout=" + std::to_string(kSnapshotTimeoutMs)});
    for (int i = 1; i <= c.size(); ++i) c.start(i);
    const int leader = c.leader(5s);
    if (!leader) return std::printf("no leader\n"), 1;
    // Leaves load for every phase: with 1000 writes the target is 4000, of which 1000 come before
    // the kill and 1000 must pass the dead follower, and the rest covers the time-out and the
    // catching up.
    Workload w(c, 2 * o.writes + 2000);
    w.run(16);
    if (!w.wait_acked(1000, "writes before the follower is killed")) return w.stop(), 1;
    const int f = leader % c.size() + 1;
    // Asked before the kill, because a dead node cannot report its commit index.
    const auto before = c.status(f);
    c.kill9(f);
    const auto killed = Clock::now();
    std::printf("killed follower %d at commit %s after %d acknowledged writes\n", f,
                before ? (*before)[3].c_str() : "?", w.acked());
    // The leader keeps its log for a follower heard from within the snapshot time-out: the
    // writes that must pass the follower by come after it.
    while (ms_since(killed) < kSnapshotTimeoutMs && !w.done()) std::this_thread::sleep_for(5ms);
    // Counted only once the time-out has passed, so the writes awaited next all fall in the period
    // when the leader need not keep its log for the follower.
    const int at_stop = w.acked();
    if (!w.wait_acked(at_stop + o.writes, "writes past the killed follower")) return w.stop(), 1;
    // Leadership may have moved under load, so the leader is looked up again.
    const int now_leading = c.leader(5s);
    const auto lead = now_leading ? c.status(now_leading) : std::nullopt;
    std::printf("%d writes acknowledged past its snapshot time-out; leader's commit %s, snapshot %s\n",
                w.acked() - at_stop, lead ? (*lead)[3].c_str() : "?", lead ? (*lead)[5].c_str() : "?");
    const auto restarted = Clock::now();
    c.start(f);
    const bool all = wait_acked(w, 120s);
    w.stop();
    if (!all || !verify(c, w)) return 1;
    const auto after = c.status(f);
    const int installed = after ? std::stoi((*after)[6]) : 0;
    std::printf("node %d caught up %lld ms after its restart, with %d snapshot(s) installed; its snapshot is at %s\n",
                f, ms_since(restarted), installed, after ? (*after)[5].c_str() : "?");
    // A set keeps equal digests once, so a size of 1 means that all nodes sent the same dump.
    std::set<std::uint64_t> digests;
    for (int i = 1; i <= c.size(); ++i) digests.insert(digest(c.call(i, "A", 5000).value_or("")));
    if (digests.size() != 1) return std::printf("the nodes' registers differ\n"), 1;
    // Equal registers are not enough: the follower could have caught up from log entries, so at
    // least one installed snapshot is required.
    return installed > 0 ? 0 : (std::printf("node %d did not catch up by snapshot\n", f), 1);
}

// A follower killed while `writes` are acknowledged, with no snapshots and a stale log gap of
// 2000: restarted far behind, it catches up by packs of entries, never by a snapshot.
int lagging_pack(Cluster& c, const CheckOptions& o) {
    c.set_node_options({"stale-gap=2000"});
    for (int i = 1; i <= c.size(); ++i) c.start(i);
    const int leader = c.leader(5s);
    if (!leader) return std::printf("no leader\n"), 1;
    // The 500 extra writes cover the 200 before the kill and leave some load for when the follower
    // returns.
    Workload w(c, o.writes + 500);
    w.run(16);
    if (!w.wait_acked(200, "writes before the follower is killed")) return w.stop(), 1;
    const int f = leader % c.size() + 1;
    c.kill9(f);
    const int at_stop = w.acked();
    if (!w.wait_acked(at_stop + o.writes, "writes while the follower is down")) return w.stop(), 1;
    std::printf("killed follower %d; %d writes acknowledged while it was down\n", f, w.acked() - at_stop);
    const auto restarted = Clock::now();
    c.start(f);
    const bool all = wait_acked(w, 120s);
    w.stop();
    if (!all || !verify(c, w)) return 1;
    const auto after = c.status(f);
    // A missing status gives -1, which fails the test for exactly 0 below; 0 here would pass for a
    // node that installed no snapshot.
    const int installed = after ? std::stoi((*after)[6]) : -1;
    // The field is empty when the node sent fewer than eight, and stoll throws on empty text.
    const long long packs = after && !(*after)[7].empty() ? std::stoll((*after)[7]) : 0;
    std::printf("node %d caught up %lld ms after its restart\nsnapshots_installed=%d packs_applied=%lld\n", f,
                ms_since(restarted), installed, packs);
    return installed == 0 && packs > 0 ? 0 : 1;
}

}  // namespace

int run_check(const CheckOptions& options) {
    // Nodes with the engine log encrypt it with a key made for this run, unless one is given.
    if (!std::getenv("RAFT_KV_LOG_KEY")) {
        // Set in this process's environment before any node is spawned, so all nodes inherit it,
        // and a restarted node gets the same key and can read the log it wrote before.
        std::random_device random;
        std::string key;
        for (int i = 0; i < 4; ++i) key += std::to_string(random());
        ::setenv("RAFT_KV_LOG_KEY", key.c_str(), 1);
    }
    // Only join needs a fourth node. The cluster outlives the scenario call, so its destructor
    // kills the remaining nodes after the workload is gone, on failure as well.
    Cluster cluster(options, options.scenario == "join" ? 4 : 3);
    if (options.scenario == "join") return join(cluster, options);
    if (options.scenario == "snapshot") return snapshot(cluster, options);
    if (options.scenario == "lagging-pack") return lagging_pack(cluster, options);
    if (options.scenario == "elect") return elect(cluster, options);
    if (options.scenario == "kill9") return kill9(cluster, options);
    if (options.scenario == "sigstop") return sigstop(cluster, options);
    if (options.scenario == "transfer") return transfer(cluster, options);
    std::fprintf(stderr, "raft-kv: unknown check %s\n", options.scenario.c_str());
    return 2;
}

}  // namespace murre::kv
