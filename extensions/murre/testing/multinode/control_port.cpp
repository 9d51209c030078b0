/*
 * Carries a line-based text protocol between test clients and a node, in both directions. Run
 * accepts connections and hands each to a Serve thread, which collects bytes into lines and passes
 * every line to the answer function given to the constructor. MurreControlAnswer turns such a line
 * into one call on the node: it picks the command by its first word together with the exact word
 * count, checks the words, and returns the node's text. MurreAskControlPort is the client half,
 * which node_service.cpp uses to forward proposals to a leader. Stop only sets a shared flag that
 * the loops look at between waits.
 */
#include "extensions/murre/testing/multinode/control_port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "extensions/murre/testing/dml/command_log.hpp"
#include "extensions/murre/testing/multinode/node_service.hpp"

namespace duckdb {
namespace {

// The whole string must be one decimal number: std::from_chars takes no leading space or plus
// sign, "12x" fails because parsing stops before the end, and a value outside int64 fails through
// ec.
bool ParseControlNumber(const std::string& s, std::int64_t& v) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

// Runs of blanks count as one separator and a blank line gives no words, so the word counts tested
// in MurreControlAnswer do not depend on spacing.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// Keys and ids are written into the kv command text: no spaces, nothing unprintable.
bool PlainWord(const std::string& s) {
    // The limit holds for one word, not for the line, so a line of many fields can still be
    // longer.
    if (s.empty() || s.size() > 2048) return false;
    for (unsigned char c : s)
        if (c <= ' ' || c >= 0x7f) return false;
    return true;
}

}  // namespace

// A command with the wrong number of words matches no branch and ends as unknown_command, so each
// branch may index its words without further checks. The node pointer is tested first because no
// command can be answered without one.
std::string MurreControlAnswer(MurreMultinodeNode* node, const std::string& line) {
    const auto w = Split(line);
    if (w.empty()) return "error empty_line";
    if (!node) return "error raft_not_started";
    const auto& cmd = w[0];
    auto plain = [&](std::size_t from) {
        for (std::size_t i = from; i < w.size(); ++i)
            if (!PlainWord(w[i])) return false;
        return true;
    };
    try {
        if (cmd == "status" && w.size() == 1) return node->Status();
        if (cmd == "put" && w.size() == 5) {
            std::int64_t v = 0;
            if (!ParseControlNumber(w[3], v)) return "error bad_number";
            if (!plain(1)) return "error bad_word";
            return node->Put(w[1], w[2], v, w[4]);
        }
        // dml GROUP and a harness command line's thirteen fields after its index and term.
        if (cmd == "dml" && w.size() == 15) {
            if (!plain(1)) return "error bad_word";
            // A log line has fifteen fields and the client sends thirteen, so two zeros stand in
            // for index and term: 15 words less "dml" and the group leave 13, and 2 + 13 = 15.
            std::string fields = "0 0";
            for (std::size_t i = 2; i < w.size(); ++i) fields += " " + w[i];
            return node->ProposeDml(w[1], fields);
        }
        // sql ID SQL: the statement as one hex field ("x" and its bytes in hex).
        if (cmd == "sql" && w.size() == 3) {
            // Only the id is checked: the hex field may be longer than PlainWord allows, and the
            // statement it decodes to may hold spaces and line feeds.
            if (!PlainWord(w[1])) return "error bad_word";
            return node->ExecuteSql(w[1], MurreDmlLogUnfield(w[2]));
        }
        // fwd and a whole harness command line: a proposal forwarded by another node.
        if (cmd == "fwd" && w.size() == 16) {
            if (!plain(1)) return "error bad_word";
            // The fifteen words after "fwd" are joined again with single spaces, index and term
            // included, to give back the log line the other node wrote.
            std::string fields = w[1];
            for (std::size_t i = 2; i < w.size(); ++i) fields += " " + w[i];
            return node->SubmitForwarded(fields);
        }
        if (cmd == "digest" && w.size() == 2) return node->ShardDigest(w[1]);
        if (cmd == "counts" && w.size() == 2) return node->ShardKeyCounts(w[1]);
        if (cmd == "route" && w.size() == 2) return node->RouteKey(w[1]);
        if (cmd == "cas" && w.size() == 6) {
            std::int64_t e = 0, n = 0;
            if (!ParseControlNumber(w[3], e) || !ParseControlNumber(w[4], n)) return "error bad_number";
            if (!plain(1)) return "error bad_word";
            return node->Cas(w[1], w[2], e, n, w[5]);
        }
        if (cmd == "get" && w.size() == 4) {
            if (!plain(1)) return "error bad_word";
            return node->Get(w[1], w[2], w[3]);
        }
        if ((cmd == "add" || cmd == "promote" || cmd == "remove") && w.size() == 3)
            return node->Membership(cmd, w[1], w[2]);
        if (cmd == "transfer" && w.size() == 3) return node->Transfer(w[1], w[2]);
    } catch (const std::exception& e) {
        // An exception text may span lines, but an answer ends at its first line feed, so breaks
        // become spaces before it is sent.
        std::string text = e.what();
        for (auto& c : text)
            if (c == '\n' || c == '\r') c = ' ';
        return "error " + text;
    }
    return "error unknown_command";
}

// An empty result covers a malformed address, a failed connection, an elapsed wait and a
// connection closed in mid-answer alike. It therefore does not tell the caller whether the line
// reached the other side.
std::string MurreAskControlPort(const std::string& address, const std::string& line, std::uint64_t timeout_ms) {
    const auto colon = address.rfind(':');
    std::int64_t port = 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (colon == std::string::npos || !ParseControlNumber(address.substr(colon + 1), port) || port <= 0 ||
        port > 65535 || inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1)
        return "";
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto left_ms = [&] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Kept within 0 to 60000 so that the value fits poll's int and is never negative, which
        // poll would take as an endless wait.
        return static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left, 60000)));
    };
    std::string answer;
    bool done = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
        const std::string out = line + "\n";
        std::size_t off = 0;
        while (off < out.size()) {
            const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        char buf[4096];
        while (off == out.size() && !done) {
            pollfd p{fd, POLLIN, 0};
            const int wait = left_ms();
            if (wait <= 0 || ::poll(&p, 1, wait) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
            const auto eol = answer.find('\n');
            if (eol != std::string::npos) {
                // Just the first line counts; bytes received after its line feed are dropped.
                // Without done, a cut-off answer would look like a whole one.
                answer.resize(eol);
                done = true;
            }
        }
    }
    ::close(fd);
    return done ? answer : std::string();
}

MurreControlPort::MurreControlPort(const std::string& address, std::function<std::string(const std::string&)> answer)
    : answer_(std::move(answer)) {
    const auto colon = address.rfind(':');
    std::int64_t port = 0;
    // Port 0 is accepted here, unlike in MurreAskControlPort, since binding to it lets the system
    // choose a free port.
    if (colon == std::string::npos || !ParseControlNumber(address.substr(colon + 1), port) || port < 0 || port > 65535)
        throw std::runtime_error("control address must be ADDR:PORT: " + address);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1)
        throw std::runtime_error("control address is not an IPv4 address: " + address);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        const std::string why = std::strerror(errno);
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error("control port cannot listen on " + address + ": " + why);
    }
}

// Run must have returned before this, as it reads the listening socket and the flag through the
// object. Connection threads may outlive it, because they own copies of what they use.
MurreControlPort::~MurreControlPort() {
    Stop();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void MurreControlPort::Stop() {
    stop_->store(true);
}

void MurreControlPort::Run() {
    while (!stop_->load()) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The wait is bounded so that the loop sees the stop flag within about 200 ms even when no
        // client connects.
        if (::poll(&p, 1, 200) <= 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Connections are few and long-lived (one per client); each gets its own thread.
        std::thread(&MurreControlPort::Serve, fd, stop_, answer_).detach();
    }
}

// Owns fd and closes it on leaving. One read may hold several lines or part of one: complete lines
// are answered in order, and a partial line stays in `line` for the next read.
void MurreControlPort::Serve(int fd, std::shared_ptr<std::atomic<bool>> stop,
                             std::function<std::string(const std::string&)> answer) {
    std::string line;
    bool overlong = false;
    char buf[8192];
    auto reply = [&](const std::string& text) {
        std::string out = text + "\n";
        std::size_t off = 0;
        while (off < out.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
            // SIGPIPE could end the process.
            const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    };
    while (!stop->load()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        bool ok = true;
        for (ssize_t i = 0; i < n && ok; ++i) {
            if (buf[i] != '\n') {
                // The rest of an overlong line is dropped; its line feed gets the one error.
                if (!overlong && line.size() >= kMurreControlLineMax) {
                    // A line of exactly 65536 bytes still passes; the next byte before the line
                    // feed sets the flag, and a carriage return counts towards the limit.
                    overlong = true;
                    line.clear();
                }
                if (!overlong) line.push_back(buf[i]);
                continue;
            }
            if (overlong) {
                ok = reply("error line_too_long");
            } else {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                ok = reply(answer(line));
            }
            overlong = false;
            line.clear();
        }
        if (!ok) break;
    }
    ::close(fd);
}

}  // namespace duckdb
