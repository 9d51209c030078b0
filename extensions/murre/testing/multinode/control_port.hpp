#pragma once
// The control port of a test node: one line in, one line out, on a TCP socket.
//   put G K V ID | cas G K E N ID | get G K lease|follower|index | status
//   add|promote|remove G NODE | transfer G NODE | dml G FIELDS...
//   live SQL nodes: sql ID HEXSQL | fwd LOGLINE | digest G | counts G | route KEY
// Numbers are decimal int64. A line longer than 64 KiB, an unknown command or a bad argument
// gets an "error ..." line and the connection goes on.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace duckdb {

class MurreMultinodeNode;

constexpr std::size_t kMurreControlLineMax = 65536;

// The answer to one line (without its line feed).
std::string MurreControlAnswer(MurreMultinodeNode* node, const std::string& line);

// Sends one line to the control port at ADDR:PORT and returns its answer; empty when the port
// could not be reached or did not answer within `timeout_ms`.
std::string MurreAskControlPort(const std::string& address, const std::string& line, std::uint64_t timeout_ms);

class MurreControlPort {
   public:
    // Binds ADDR:PORT; std::runtime_error when it cannot.
    MurreControlPort(const std::string& address, std::function<std::string(const std::string&)> answer);
    ~MurreControlPort();
    // Serves until Stop.
    void Run();
    void Stop();

   private:
    // Connection threads are detached: they hold their own share of the flag and the answer.
    static void Serve(int fd, std::shared_ptr<std::atomic<bool>> stop,
                      std::function<std::string(const std::string&)> answer);

    int listen_fd_ = -1;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::function<std::string(const std::string&)> answer_;
};

}  // namespace duckdb
