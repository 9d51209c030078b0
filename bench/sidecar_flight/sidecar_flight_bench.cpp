// Delivery speed of the sidecar over loopback Flight:
//   1. records per second from the topic writer to the Node Flight peer (arrival counted by
//      the peer, which decodes every batch with apache-arrow);
//   2. the time from a transcript line being appended to its arrival at the peer, through
//      a running `sessionferry watch`.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>

#include "common/testing/files.hpp"
#include "common/testing/peer.hpp"
#include "common/testing/scoped.hpp"
#include "sessionferry/src/ingestion/flight_sender.hpp"

using namespace qm::testing;
using namespace sessionferry;
using Clock = std::chrono::steady_clock;

namespace {

fs::path flight_peer() {
    return fs::path(QM_SOURCE_DIR) / "sessionferry/tests/peers/flight-peer/server.js";
}

// Rows the peer has logged so far, read incrementally.
struct PeerLog {
    explicit PeerLog(fs::path p) : path(std::move(p)) {}
    fs::path path;
    // Byte position just after the last complete line taken in; the next poll starts here.
    std::size_t offset = 0;
    std::uint64_t rows = 0;
    std::map<std::string, long long> arrival_ms;  // message_uuid -> peer clock (ms)
    // Reopens the log each time and goes on from offset, so a poll costs only the new lines. It
    // may be called while the peer is still writing.
    void poll() {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        std::string line;
        while (std::getline(in, line)) {
            if (in.eof()) break;  // partial line: read again next time
            // The extra 1 is the newline that getline strips: a 40-byte line moves the offset by
            // 41.
            offset += line.size() + 1;
            // Parses without exceptions, so a log line that isn't JSON is passed over, though the
            // offset has already moved beyond it.
            auto j = json::parse(line, nullptr, false);
            if (j.is_discarded() || j.value("event", "") != "batch") continue;
            rows += j["num_rows"].get<std::uint64_t>();
            // Row details are optional in a batch entry, while num_rows is counted either way. A
            // uuid that arrives twice keeps the time of the later entry.
            if (j.contains("rows"))
                for (auto& r : j["rows"])
                    if (r.contains("message_uuid")) arrival_ms[r["message_uuid"]] = j["t"].get<long long>();
        }
    }
};

// Records differ only in the number: record(5) has uuid "m-5", a time 5 microseconds after
// record(0) and a text ending in 5. Their size is thus nearly constant, which keeps records per
// second comparable between runs.
records::ConversationRecord record(std::uint64_t i) {
    records::ConversationRecord r;
    r.session_id = "bench-session";
    r.message_uuid = "m-" + std::to_string(i);
    r.ts = records::UtcTime(std::chrono::microseconds(1748772000000000LL + static_cast<long long>(i)));
    r.msg_type = "assistant";
    r.role = "assistant";
    r.model = "claude-sonnet-4-5";
    r.content_text =
        "A typical assistant reply of a modest length, about one line of text, number " + std::to_string(i);
    r.input_tokens = 1200;
    r.output_tokens = 80;
    r.project_path = "/home/u/project";
    r.user_id = "bench@example.com";
    return r;
}

// The topic writer alone (batches built, then dropped): what delivery is measured against.
void writer_alone() {
    const std::uint64_t n = 500000;
    // Takes the same two limits as the writer in throughput, so the difference between the two
    // figures comes from delivery.
    ingestion::TopicWriter writer(std::make_shared<ingestion::NullBatchSender>(), 1000, 100);
    auto t0 = Clock::now();
    for (std::uint64_t i = 1; i <= n; ++i) (void)writer.write(record(i));
    (void)writer.flush_all();
    // Read after flush_all, so the last, partly filled batch is paid for as well.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("writer alone: %llu records in %.2f s = %.0f records/s\n", static_cast<unsigned long long>(n), secs,
                static_cast<double>(n) / secs);
}

void throughput(const TempDir& t) {
    const std::uint64_t n = 500000;
    Peer peer(flight_peer(), {"--quiet"}, t / "throughput.log");
    // Held here as well as by the writer, because close is called on it directly once the rows
    // have arrived.
    auto sender = std::make_shared<ingestion::FlightBatchSender>("http://127.0.0.1:" + std::to_string(peer.port()),
                                                                 "bench", std::nullopt, std::nullopt);
    ingestion::TopicWriter writer(sender, 1000, 100);
    // Warm-up: the session and connection are made before the clock starts.
    (void)writer.write(record(0));
    (void)writer.flush_all();
    // Reads the file the peer was told to log to. The wait for the warm-up row shows that the
    // whole path works before timing begins.
    PeerLog log(t / "throughput.log");
    while (log.rows < 1) log.poll();
    auto t0 = Clock::now();
    for (std::uint64_t i = 1; i <= n; ++i)
        if (auto r = writer.write(record(i)); !r) std::fprintf(stderr, "write: %s\n", r.error().message.c_str());
    (void)writer.flush_all();
    // Marks when the sender side was finished; the peer may still be decoding. The printed line
    // gives both times.
    auto sent = Clock::now();
    // The warm-up row is in log.rows too, hence n + 1: 500,001 rows for 500,000 timed ones. The 5
    // ms sleep limits how finely the arrival time is known, which is little against a run of this
    // length.
    while (log.rows < n + 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        log.poll();
    }
    auto arrived = Clock::now();
    sender->close();
    double secs = std::chrono::duration<double>(arrived - t0).count();
    double send_secs = std::chrono::duration<double>(sent - t0).count();
    std::printf("throughput: %llu records delivered in %.2f s = %.0f records/s (sender done after %.2f s)\n",
                static_cast<unsigned long long>(n), secs, static_cast<double>(n) / secs, send_secs);
}

// Cuts the text at its third space, leaving the three averages: "0.52 0.48 0.40 2/812 4711"
// becomes "0.52 0.48 0.40".
std::string load_average() {
    auto text = read_file("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

// Uses the wall clock because the value is subtracted from times logged by another process; a
// steady clock has no epoch that the two could share.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Append-to-arrival through a running `sessionferry watch`, lines appended at a steady rate.
void latency(const TempDir& t) {
    // Started without --quiet, unlike the other peers here, since this measurement needs the
    // message_uuid of the rows and not just their number.
    Peer peer(flight_peer(), {}, t / "latency.log");
    auto home = t / "home";
    write_file(home / ".sessionferry" / "config.toml",
               "[server]\nquillmarsh_url = \"http://127.0.0.1:" + std::to_string(peer.port()) +
                   "\"\nauth_token = \"shared-token\"\n[collector]\nhooks_port = 0\n");
    auto transcript = home / ".claude" / "projects" / "-bench" / "bench.jsonl";
    // The transcript exists, empty, before the watcher starts, so the lines below are appends to a
    // file already there.
    write_file(transcript, "");
    Child watch({(fs::path(QM_BUILD_DIR) / "sessionferry").string(), "watch"},
                {{"HOME", home.string()}, {"NO_COLOR", "1"}}, (home / "err").string(), (home / "out").string());
    // Waits for the watcher's own message, so that its start-up isn't counted as latency of the
    // first lines.
    eventually([&] { return read_file(home / "out").find("for JSONL changes") != std::string::npos; });
    PeerLog log(t / "latency.log");
    for (int rate : {1, 10, 100, 1000}) {
        // Fewer seconds at higher rates: 15 lines at 1/s take 15 s, 100 at 10/s 10 s, 500 at 100/s
        // 5 s and 3,000 at 1000/s 3 s.
        const int lines = rate == 1 ? 15 : rate == 10 ? 100 : rate == 100 ? 500 : 3000;
        std::map<std::string, long long> appended_ms;
        auto step = std::chrono::microseconds(1000000 / rate);
        auto next = Clock::now();
        for (int i = 0; i < lines; ++i) {
            // The rate is part of the id because log keeps its arrivals from one rate to the next;
            // without it, "lat-1-3" and "lat-10-3" would be the same entry.
            std::string id = "lat-" + std::to_string(rate) + "-" + std::to_string(i);
            std::string l = R"({"type":"user","uuid":")" + id +
                            R"(","timestamp":"2025-06-02T10:00:00Z","message":{"role":"user","content":"hi"}})"
                            "\n";
            // Stamped before the write, so the cost of the append belongs to the latency.
            appended_ms[id] = now_ms();
            write_file(transcript, l, true);
            // The deadline moves by a fixed step from the previous deadline, not from now, so a
            // slow write shortens the following sleep and the rate holds on average.
            next += step;
            std::this_thread::sleep_until(next);
        }
        eventually(
            [&] {
                log.poll();
                std::size_t n = 0;
                for (auto& [id, _] : appended_ms) n += log.arrival_ms.contains(id);
                return n >= appended_ms.size();
            },
            std::chrono::seconds(20));
        std::vector<long long> d;
        // Lines that haven't arrived are left out of the times; they show as the gap in the
        // printed "arrived/sent" pair.
        for (auto& [id, at] : appended_ms)
            if (log.arrival_ms.contains(id)) d.push_back(log.arrival_ms[id] - at);
        if (d.empty()) {
            std::printf("latency at %d lines/s: no line arrived\n", rate);
            continue;
        }
        // The percentiles are read by index from the sorted times. With 3,000 lines the median is
        // element 1500 and p99 element 2970; with 15 lines p99 is element 14, the same as the
        // maximum.
        std::sort(d.begin(), d.end());
        std::printf(
            "latency at %4d lines/s: %zu/%d lines, append to arrival median %lld ms, p99 %lld ms, max %lld ms "
            "(load average %s)\n",
            rate, d.size(), lines, d[d.size() / 2], d[std::min(d.size() - 1, d.size() * 99 / 100)], d.back(),
            load_average().c_str());
    }
    watch.signal(SIGTERM);
    watch.wait(std::chrono::seconds(20));
}

// Backfill of the fixture tree copied `copies` times, killed with SIGKILL `kills` times while
// it runs and then let finish: rows at the peer against a clean run's.
void kill_during_backfill(const TempDir& t, int copies, int kills) {
    auto fixture = fs::path(QM_SOURCE_DIR) / "sessionferry/tests/fixtures/claude";
    auto make_home = [&](const fs::path& home, int port) {
        // Each copy of a transcript holds its lines 100 times over, as a long session does.
        fs::create_directories(home / ".claude" / "projects");
        for (const auto& e : fs::recursive_directory_iterator(fixture / "projects")) {
            if (!e.is_regular_file() || e.path().extension() != ".jsonl") continue;
            std::string text = read_file(e.path()), many;
            for (int r = 0; r < 100; ++r) many += text;
            // The path below projects is kept inside each copy, so files of the same name in
            // different folders don't overwrite each other: a/b.jsonl goes to copy-0/a/b.jsonl,
            // copy-1/a/b.jsonl and so on.
            auto rel = e.path().lexically_relative(fixture / "projects");
            for (int i = 0; i < copies; ++i)
                write_file(home / ".claude" / "projects" / ("copy-" + std::to_string(i)) / rel, many);
        }
        write_file(home / ".sessionferry" / "config.toml",
                   "[server]\nquillmarsh_url = \"http://127.0.0.1:" + std::to_string(port) +
                       "\"\nauth_token = \"shared-token\"\n");
    };
    // Returns while the program is still running; the caller has to wait for it or signal it.
    auto backfill = [&](const fs::path& home) {
        return Child({(fs::path(QM_BUILD_DIR) / "sessionferry").string(), "backfill"},
                     {{"HOME", home.string()}, {"NO_COLOR", "1"}}, (home / "err").string(), (home / "out").string());
    };
    std::uint64_t clean_rows = 0;
    double clean_secs = 0;
    std::uint64_t bytes = 0;
    {
        Peer peer(flight_peer(), {"--quiet"}, t / "clean.log");
        auto home = t / "clean";
        make_home(home, peer.port());
        // Counts the transcripts alone, as the configuration lies outside .claude. This is the
        // size behind the MB/s figure.
        for (const auto& e : fs::recursive_directory_iterator(home / ".claude"))
            if (e.is_regular_file()) bytes += e.file_size();
        auto t0 = Clock::now();
        Child c = backfill(home);
        c.wait(std::chrono::seconds(600));
        clean_secs = std::chrono::duration<double>(Clock::now() - t0).count();
        PeerLog log(t / "clean.log");
        log.poll();
        clean_rows = log.rows;
    }
    // One peer and one home serve the killed runs and the final one. What a run leaves in home is
    // there for the next, and killed.log adds up the rows of them all.
    Peer peer(flight_peer(), {"--quiet"}, t / "killed.log");
    auto home = t / "killed";
    make_home(home, peer.port());
    int done_kills = 0;
    // The delays are 300, 397, 494, 591 and 688 ms and then repeat, so 20 kills use each of them
    // four times.
    for (int k = 0; k < kills; ++k) {
        Child c = backfill(home);
        // Killed part-way: a little later each time, so that the kills fall all over the run.
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + 97 * (k % 5)));
        c.signal(SIGKILL);
        // Waits for the killed process to end before the next one starts on the same home.
        c.wait(std::chrono::seconds(20));
        ++done_kills;
    }
    Child last = backfill(home);
    last.wait(std::chrono::seconds(600));
    PeerLog log(t / "killed.log");
    log.poll();
    // Converted to signed before subtracting, because rows could also be missing: 9,900 against
    // 10,000 gives -100, where unsigned arithmetic would wrap to a huge number.
    long long extra = static_cast<long long>(log.rows) - static_cast<long long>(clean_rows);
    std::printf("backfill of %.1f MB: %llu records in %.2f s = %.0f records/s, %.1f MB/s (load average %s)\n",
                static_cast<double>(bytes) / 1e6, static_cast<unsigned long long>(clean_rows), clean_secs,
                static_cast<double>(clean_rows) / clean_secs, static_cast<double>(bytes) / 1e6 / clean_secs,
                load_average().c_str());
    std::printf(
        "kill -9 during backfill: %d kills, %llu rows at the peer against %llu of a clean run: %lld duplicates, "
        "%.1f per kill (a batch holds at most 1000 records)\n",
        done_kills, static_cast<unsigned long long>(log.rows), static_cast<unsigned long long>(clean_rows), extra,
        done_kills ? static_cast<double>(extra) / done_kills : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    // Shared by the parts below, which keep apart by using different file and folder names in it.
    TempDir t;
    int copies = argc > 1 ? std::atoi(argv[1]) : 100;
    std::printf("load average at start: %s\n", load_average().c_str());
    writer_alone();
    throughput(t);
    latency(t);
    kill_during_backfill(t, copies, 20);
}
