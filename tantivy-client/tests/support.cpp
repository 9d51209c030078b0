/*
 * Implements the shared test helpers: building bundles in memory, a byte source that records and
 * disturbs its reads, and a child process running s3rver. The server object starts node in its
 * constructor, waits for the port line on the child's output, and keeps the child's input open
 * until destruction. Helpers that cannot do their setup throw, so a test stops there instead of
 * going on with half a fixture.
 */
#include "tantivy-client/tests/support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tantivy-client/src/bundle.hpp"

extern char** environ;

namespace tc_test {

Bytes bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

Bytes make_bundle(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::pair<std::string, Bytes>> in;
    for (const auto& [n, c] : files) in.emplace_back(n, bytes(c));
    Bytes out;
    if (!tantivy_client::bundle::write_bundle_footer(in, out)) throw std::runtime_error("bundle writer failed");
    return out;
}

// Does not check `json`, so tests can build footers the real writer would not produce. Text over
// 65,536 bytes is cut off, and the result is always data.size() + 65536 bytes long.
Bytes bundle_with_footer(const std::string& json, const std::string& data) {
    Bytes out = bytes(data);
    Bytes block(65536, 0);
    std::memcpy(block.data(), json.data(), std::min<std::size_t>(json.size(), block.size()));
    out.insert(out.end(), block.begin(), block.end());
    return out;
}

void write_file(const std::filesystem::path& p, const Bytes& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The read is counted and its range recorded before any scripted failure or bounds check, so
// failed reads show up in the totals too. The const_casts are needed because the interface method
// is const while the public counters are not mutable.
tantivy_client::IoResult<Bytes> CountingSource::read_range(std::uint64_t start, std::uint64_t end) const {
    const_cast<CountingSource*>(this)->reads++;
    int now = ++in_flight_;
    auto* self = const_cast<CountingSource*>(this);
    int seen = self->max_in_flight.load();
    // Only ever raises the maximum; a failed exchange refreshes `seen` with the value another
    // thread stored.
    while (now > seen && !self->max_in_flight.compare_exchange_weak(seen, now)) {
    }
    {
        std::lock_guard lk(mu_);
        ranges_.emplace_back(start, end);
    }
    // Waits while still counted as in flight and after the lock is released, so that concurrent
    // reads can overlap and be seen in the maximum.
    if (int ms = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    --in_flight_;
    if (fail) return tantivy_client::io_fail(tantivy_client::IoErrorKind::Other, "scripted failure");
    if (end > data_.size()) return tantivy_client::io_fail(tantivy_client::IoErrorKind::UnexpectedEof, "past the end");
    // Takes `short_by` off the end, but never more than the range holds: for 10 to 20 with
    // `short_by` 4, stop is 16 and six bytes come back; with 50, stop is 10 and the result is
    // empty. A start beyond the end is clamped to it and also gives no bytes.
    std::uint64_t stop = end - std::min<std::uint64_t>(end - std::min(start, end), short_by.load());
    return Bytes(data_.begin() + static_cast<std::ptrdiff_t>(std::min(start, end)),
                 data_.begin() + static_cast<std::ptrdiff_t>(stop));
}

// Returns a copy made under the lock, so the caller can walk it while other reads go on.
std::vector<std::pair<std::uint64_t, std::uint64_t>> CountingSource::ranges() const {
    std::lock_guard lk(mu_);
    return ranges_;
}

S3rver::S3rver() {
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies made
    // on descriptors 0 and 1. A stray copy of the input's write end would keep the child from ever
    // seeing end of input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string script = QM_SOURCE_DIR "/tantivy-client/tests/peers/s3rver/server.js";
    char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ) != 0) throw std::runtime_error("cannot start node");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // Held open for the life of the object; the destructor closes it to tell the child to stop.
    stdin_fd_ = in[1];
    // Blocks until a full line arrives or the output closes. If the child dies early the line is
    // empty or partial and fails the check below; "PORT 4568" yields 4568.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("s3rver did not start: " + line);
    port_ = std::stoi(line.substr(5));
}

S3rver::~S3rver() {
    ::close(stdin_fd_);
    int status = 0;
    // Gives the child up to 200 * 10 ms, about two seconds, to exit by itself before it is killed.
    // Either way it is reaped, so no zombie is left.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
}

std::string S3rver::boto_put(const std::string& key, const std::filesystem::path& file) const {
    std::string cmd = "python3 " QM_SOURCE_DIR "/tantivy-client/tests/peers/s3rver/boto_put.py " + endpoint() +
                      " lake '" + key + "' '" + file.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The exit status is only known once the pipe is closed, so the output is read to its end
    // first and then doubles as the error detail.
    if (::pclose(p) != 0) throw std::runtime_error("boto3 put failed: " + out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace tc_test
