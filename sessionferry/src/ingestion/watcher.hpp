#pragma once
// Follows the session transcripts below <claude_dir>/projects as they grow: at start every
// transcript that grew while the sidecar was away, then each one that changes. Reads only
// the bytes after each file's position, parses the new complete lines, drops records already
// sent in this process and hands the rest, each with its place in the file and followed by
// a read mark, to the run loop. Offsets reach state.json only when the consumer acknowledges
// them, that is after the records before them were delivered; each acknowledgement is saved
// at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/stop_token.hpp"
#include "sessionferry/src/config.hpp"
#include "sessionferry/src/ingestion/transcript_reader.hpp"
#include "sessionferry/src/ingestion/writer.hpp"
#include "sessionferry/src/records.hpp"
#include "sessionferry/src/state.hpp"

namespace sessionferry::ingestion {

// "Everything read from `path` up to `offset` is in the channel before this mark."
struct OffsetMark {
    std::string topic;  // the file's topic
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t generation = 0;  // a file read again from its start gets a new one
    SourceRef file;
    // Where the oldest tool call read before `offset` and still waiting for its result was made.
    std::optional<std::uint64_t> open_call;
};
// A record and where it was read.
struct WatchRecord {
    records::ParsedRecord record;
    Origin origin;
};
using WatchItem = std::variant<WatchRecord, OffsetMark>;

// A mark the consumer confirmed: delivered for every topic but `held`, and for those in
// `lagging` only up to their own offset; `beyond` holds, per topic, the line ends past that
// offset whose records were confirmed too.
struct OffsetAck {
    OffsetMark mark;
    std::set<std::string, std::less<>> held;
    std::map<std::string, std::uint64_t, std::less<>> lagging;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> beyond;
};

// Marks acknowledged by the consumer, waiting for the watcher to record them in order.
// Never blocks the consumer.
class OffsetAcks {
   public:
    void ack(const OffsetMark& m, std::set<std::string, std::less<>> held = {},
             std::map<std::string, std::uint64_t, std::less<>> lagging = {},
             std::map<std::string, std::set<std::uint64_t>, std::less<>> beyond = {});
    std::vector<OffsetAck> take();
    void close();  // the consumer is done: no more acks
    // Waits until an ack came, the consumer is done, or `timeout` passed.
    void wait_any(std::chrono::milliseconds timeout);
    // Waits until closed or `timeout` passed; true when closed.
    bool wait_closed(std::chrono::milliseconds timeout);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<OffsetAck> acks_;
    bool closed_ = false;
};

class DedupTracker {
   public:
    explicit DedupTracker(std::size_t max_size);
    bool is_duplicate(const std::string& a, const std::string& b) const;
    void mark_seen(const std::string& a, const std::string& b);
    std::size_t size() const { return seen_.size(); }

   private:
    std::set<std::pair<std::string, std::string>> seen_;
    std::deque<std::pair<std::string, std::string>> order_;
    std::size_t max_size_;
};

std::optional<std::pair<std::string, std::string>> extract_dedup_key(const records::ParsedRecord& record);

class FileWatcher {
   public:
    // `state_path` is the state file the watcher reads, locks and saves.
    FileWatcher(const Config& config, std::filesystem::path state_path);

    // Runs until `stop` is requested or the change notifier ends. On the way out it waits
    // for the consumer to close `acks`, records the last acknowledged offsets and saves.
    qm::Result<void> watch(qm::Sender<WatchItem> records, std::shared_ptr<OffsetAcks> acks, qm::StopToken stop);

    // Reads what is new in one transcript and sends it; public for tests.
    qm::Result<void> process_file(const std::filesystem::path& path, qm::Sender<WatchItem>& records);
    // Applies acknowledged offsets to the state; true when any changed it.
    bool apply_acks(OffsetAcks& acks);

    const state::BackfillState& state() const { return state_; }
    const SessionContext* context_for(const std::filesystem::path& p);

   private:
    std::filesystem::path claude_dir_;
    std::filesystem::path state_path_;
    std::string user_id_;
    DedupTracker dedup_;
    state::BackfillState state_;
    std::unordered_map<std::string, std::unique_ptr<TranscriptReader>> readers_;
    // How far each file has been read and handed over, ahead of what was acknowledged.
    std::unordered_map<std::string, std::uint64_t> read_pos_;
    std::unordered_map<std::string, std::uint64_t> generation_;
    std::unordered_map<std::string, SourceRef> sources_;  // of the current generation
    bool identities_changed_ = false;                     // a file's identity was recorded, to be saved
    std::filesystem::path lines_dir_;                     // what each line read held (LineDigests)
    // The file's source of the current generation; a new one made after a cut at `cut_at`
    // continues the previous one up to there.
    SourceRef source_for(const std::string& key, std::string_view topic,
                         std::optional<std::uint64_t> cut_at = std::nullopt);
};

}  // namespace sessionferry::ingestion
