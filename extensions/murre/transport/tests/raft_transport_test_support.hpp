#pragma once
// Real peers on loopback for the transport's tests: certificates from make-certs.sh, the Murre
// HTTP/2 server with a dispatch of the test's choosing, and a listener that never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"

namespace duckdb {
namespace raft_test {

// One certificate folder per test binary, made on first use and removed at exit.
inline const std::string& CertDir() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/raft-transport-certs-XXXXXX";
        std::string made = mkdtemp(pattern) ? pattern : "";
        std::string command = "sh " MURRE_TESTS_DIR "/certs/make-certs.sh " + made;
        if (made.empty() || std::system(command.c_str()) != 0) {
            std::abort();
        }
        static const std::string* removed = new std::string("rm -rf " + made);
        std::atexit([] { std::system(removed->c_str()); });
        return made;
    }();
    return dir;
}

inline MurreRaftTransportCounters& Counters() {
    return GetMurreRaftTransportCounters();
}

inline std::string Cert(const std::string& name) {
    return CertDir() + "/" + name + ".pem";
}
inline std::string Key(const std::string& name) {
    return CertDir() + "/" + name + ".key";
}
inline std::string Ca() {
    return CertDir() + "/ca.pem";
}

// The Murre server on 127.0.0.1 with the named certificate.
inline std::unique_ptr<HttpMurreServer> StartServer(const std::string& cert, MurreMessageDispatch dispatch) {
    MurreTlsOptions tls{Cert(cert), Key(cert), Ca(), true};
    return std::make_unique<HttpMurreServer>(weak_ptr<DatabaseInstance>(), MurreUri("murre:127.0.0.1:0", true), tls,
                                             std::move(dispatch));
}

inline std::string HttpsUrl(uint16_t port) {
    return "https://127.0.0.1:" + std::to_string(port);
}

// Accepts TCP connections into its backlog and never says a word.
struct Blackhole {
    int fd = -1;
    uint16_t port = 0;
    Blackhole() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(fd, 64);
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Blackhole() { close(fd); }
};

// A child process that prints PORT=n first and then takes commands on standard input.
struct PeerProcess {
    pid_t pid = -1;
    uint16_t port = 0;
    FILE* out = nullptr;
    int in = -1;

    explicit PeerProcess(const std::vector<std::string>& argv) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            close(to_child[1]);
            close(from_child[0]);
            std::vector<char*> args;
            for (const auto& arg : argv) {
                args.push_back(const_cast<char*>(arg.c_str()));
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        in = to_child[1];
        out = fdopen(from_child[0], "r");
        char line[256];
        while (out && std::fgets(line, sizeof(line), out)) {
            if (std::sscanf(line, "PORT=%hu", &port) == 1) {
                break;
            }
        }
    }
    // The first line of the answer.
    std::string Command(const std::string& text) {
        std::string line = text + "\n";
        if (write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return "";
        }
        char answer[4096];
        if (!out || !std::fgets(answer, sizeof(answer), out)) {
            return "";
        }
        std::string got(answer);
        while (!got.empty() && got.back() == '\n') {
            got.pop_back();
        }
        return got;
    }
    ~PeerProcess() {
        if (in >= 0) {
            close(in);
        }
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out) {
            std::fclose(out);
        }
    }
};

// The scripted Node Murre server (tests/peers/murre_server) with r1's certificate: it can answer
// what ours never would (HTTP/1.1 only, oversized bodies).
struct NodePeer : PeerProcess {
    explicit NodePeer(const std::string& script)
        : PeerProcess({"node", MURRE_TESTS_DIR "/peers/murre_server/server.mjs", "--tls", CertDir(), "--server-cert",
                       "r1", "--script", script}) {
        // The peer logs one line per request: keep its pipe drained.
        FILE* lines = out;
        out = nullptr;
        std::thread([lines] {
            char rest[4096];
            while (lines && std::fgets(rest, sizeof(rest), lines)) {
            }
            if (lines) {
                std::fclose(lines);
            }
        }).detach();
    }
};

// qm-harness raft-peer as node r1 of group g1 (raft id 1), with r2 as raft id 2.
inline std::vector<std::string> RaftPeerArgs(std::vector<std::string> extra) {
    std::vector<std::string> argv = {QM_HARNESS, "raft-peer", CertDir(), "--node",  "r1",  "--group",
                                     "g1",       "--raft-id", "1",       "--peers", "r2=2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

inline std::vector<std::string> FaultProxyArgs(uint16_t target) {
    return {"/usr/bin/python3", MURRE_TESTS_DIR "/tools/tcp_fault_proxy.py", std::to_string(target)};
}

// A gate a thread waits at until the test opens it. Open returns once every waiter has left,
// so the gate may go out of scope right after it: a waiter still inside would otherwise wake on
// a dead mutex and block the thread it holds (a client's worker) for good.
struct WorkerGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
    int inside = 0;
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        waiting++;
        inside++;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        inside--;
        changed.notify_all();
    }
    void WaitForWaiter() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return waiting > 0; });
    }
    void Open() {
        std::unique_lock<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
        changed.wait(lock, [&] { return inside == 0; });
    }
    ~WorkerGate() { Open(); }
};

}  // namespace raft_test
}  // namespace duckdb
