#pragma once
// One pass over the history under the Claude directory, topic by topic, with per-file
// offsets so a later run sends only what is new.
#include "common/error.hpp"
#include "sessionferry/src/config.hpp"
#include "sessionferry/src/ingestion/dead_letters.hpp"
#include "sessionferry/src/ingestion/delivery_ledger.hpp"
#include "sessionferry/src/ingestion/line_digests.hpp"
#include "sessionferry/src/ingestion/read_guard.hpp"
#include "sessionferry/src/ingestion/writer.hpp"
#include "sessionferry/src/state.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sessionferry::ingestion {

struct BackfillError {
    std::string source;  // a file's path text, a topic name, or "close"
    std::string message;
    std::string step;  // the topic of the step it happened in
    bool operator==(const BackfillError&) const = default;
};

struct BackfillReport {
    std::vector<std::string> topics_processed;
    std::vector<BackfillError> errors;
    std::uint64_t records_sent = 0;
    std::uint64_t batches_sent = 0;
    std::uint64_t bytes_read = 0;
    double elapsed_secs = 0;
    // Records the destination cannot take, set aside in the dead-letter file.
    std::uint64_t records_set_aside = 0;
    std::string dead_letter_file;
    // Errors that happened in the step of `topic`.
    std::size_t errors_in(std::string_view topic) const;
};

struct BackfillOptions {
    // False for dry runs and exports: offsets advance only in this backfiller's copy of the
    // state, so a later real run still delivers everything.
    bool persist_state = true;
    // Files and records done, on standard error, while it is a terminal.
    bool show_progress = false;
    // A tool call still waiting for its result is sent as a call without a result (a one-off
    // copy such as the export). Otherwise it is held back, and the file's place is kept at the
    // line that made it, so that the run that sees its result sends it whole.
    bool send_open_calls = false;
};

class Backfiller {
   public:
    // `state_path` is the state file this backfiller reads, locks and saves.
    Backfiller(const Config& config, std::filesystem::path state_path, SenderHandle sender,
               BackfillOptions options = {});
    ~Backfiller();

    // Offsets move, and the state is saved, after every batch the destination confirmed, so
    // that a crash sends again at most the batches that were on their way. A state file that
    // cannot be written stops the run with an error naming it, and so does a server that left
    // a wait on it unanswered past its bound, once what it confirmed is saved.
    qm::Result<BackfillReport> run(const std::optional<std::string>& topic, bool force);

    static std::string extract_project_path(const std::filesystem::path& file);

    const state::BackfillState& state() const { return state_; }

   private:
    class Progress;
    void scan_conversations(bool force);
    void scan_transcript(const std::filesystem::path& file, bool force);
    void scan_debug_logs(bool force);
    void scan_telemetry(bool force);
    void scan_file_edits(bool force);
    void scan_tasks(bool force);
    void scan_usage(std::string_view topic, const char* file, bool force);
    void scan_prompts(bool force);

    // Reads one open line source from `start` with `pass`, and once more from its start when
    // it was rewritten in place meanwhile (see ReadGuard). `pass` (from, source, guard, skip)
    // writes the records of the lines from `from` on but those in `skip`, telling `guard` of
    // each line, and returns its scan; `done` (source, from, scan) follows the pass after
    // which the file still had the first bytes it was opened with.
    template <class Pass, class Done>
    void read_guarded(std::string_view file_topic, const std::string& key, int fd, std::uint64_t start, Pass&& pass,
                      Done&& done);
    void skipped_line(const std::string& key, std::uint64_t at, std::string_view why);
    // Streams complete lines of one file from where its topic stopped to `on_line`.
    template <class OnLine>
    void read_line_source(std::string_view topic, const std::filesystem::path& file, bool force, OnLine&& on_line);
    template <class Parse>
    void read_whole_file(std::string_view topic, const std::filesystem::path& file, bool force, Parse&& parse);
    // Where reading one open file starts; a file replaced or truncated starts over.
    std::optional<std::uint64_t> start_of(std::string_view file_topic, const std::string& key, int fd,
                                          std::uint64_t size, bool force);
    void write(records::ParsedRecord record, const Origin& origin);
    // Records a batch that failed; one the server left unanswered past a bound stops the run.
    void undelivered(const DeliveryError& e);
    bool stopped() const { return save_error_ || unanswered_; }
    void error(std::string source, std::string message);
    SourceRef source(std::string_view file_topic, std::string key);
    // The file was read up to `end`, but for the open tool calls from `open_call` on: its
    // offset follows as its records are confirmed. Nothing counts as read once the run stopped.
    void read_to(const SourceRef& file, std::uint64_t end, std::optional<std::uint64_t> open_call = std::nullopt);
    // The file being read was handed to the writer up to `at`: the next save moves its offset
    // that far where its records were confirmed, so that a large file's progress is kept as it
    // is confirmed.
    void reading(const SourceRef& file, std::uint64_t at);
    // Moves the offsets the ledger allows into the state, and saves it when persisting: at
    // once with `now`, else at most every few tens of milliseconds.
    void record_progress(bool now = false);

    std::filesystem::path claude_dir_;
    std::filesystem::path state_path_;
    std::string user_id_;
    TopicWriter writer_;
    state::BackfillState state_;
    BackfillOptions options_;
    DeliveryLedger ledger_;
    std::optional<std::string> save_error_;  // the state could not be written: the run stops
    std::optional<std::string> unanswered_;  // the server left a wait unanswered: the run stops
    bool identities_changed_ = false;        // a file's identity was recorded, to be saved
    bool unsaved_ = false;                   // offsets moved since the last save
    std::chrono::steady_clock::time_point saved_at_{};
    std::unique_ptr<DeadLetters> dead_letters_;
    BackfillReport report_;
    std::string step_;
    std::string key_salt_;  // added to every file's identity in batch keys
    std::unique_ptr<Progress> progress_;
    ReadGuard* reading_ = nullptr;  // of the file being read
    // The file being read: everything before `at` has been handed to the writer, but for the
    // tool calls still waiting for their result, the oldest of them made at `open_call()`.
    struct Reading {
        SourceRef file;
        std::uint64_t at = 0;
        std::function<std::optional<std::uint64_t>()> open_call;
    };
    std::optional<Reading> reading_at_;
    // What each line read held, kept beside the state when it persists.
    std::optional<std::filesystem::path> lines_dir_;
    std::optional<LineDigests> lines_;  // of the file being read
};

// Files below `dir` whose name ends in `suffix`, sorted by name within each directory.
// Linked folders are followed once: a link back up the tree adds nothing.
std::vector<std::filesystem::path> list_files(const std::filesystem::path& dir, std::string_view suffix,
                                              bool recursive);
// A path as text, each byte of invalid UTF-8 written as \xNN.
std::string path_text(const std::filesystem::path& p);

}  // namespace sessionferry::ingestion
