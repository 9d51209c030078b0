#pragma once
// One pass over the history under the Claude directory, topic by topic, with per-file
// offsets so a later run sends only what is new.
#include "common/error.hpp"
#include "sessionferry/src/config.hpp"
#include "sessionferry/src/ingestion/writer.hpp"
#include "sessionferry/src/state.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sessionferry::ingestion {

struct BackfillReport {
    std::vector<std::string> topics_processed;
    std::vector<std::pair<std::string, std::string>> errors;  // (source, message)
    std::uint64_t records_sent = 0;
    std::uint64_t batches_sent = 0;
    std::uint64_t bytes_read = 0;
    double elapsed_secs = 0;
};

struct BackfillOptions {
    // False for dry runs and exports: offsets advance only in this backfiller's copy of the
    // state, so a later real run still delivers everything.
    bool persist_state = true;
};

class Backfiller {
   public:
    Backfiller(const Config& config, SenderHandle sender, BackfillOptions options = {});

    qm::Result<BackfillReport> run(const std::optional<std::string>& topic, bool force);

    void set_pending_offset(std::string_view topic, std::string_view path, std::uint64_t offset);
    void commit_pending_offsets(std::string_view topic);
    void drop_pending_offsets(std::string_view topic);

    static std::string extract_project_path(const std::filesystem::path& file);

    const state::BackfillState& state() const { return state_; }
    void set_state_path_for_testing(std::filesystem::path p) { state_path_ = std::move(p); }

   private:
    struct Step;
    void scan_conversations(bool force);
    void scan_debug_logs(bool force);
    void scan_telemetry(bool force);
    void scan_file_edits(bool force);
    void scan_tasks(bool force);
    void scan_usage(std::string_view topic, const char* file, bool force);
    void scan_prompts(bool force);

    // Streams complete lines of one file from its stored offset to `on_line`.
    template <class OnLine>
    void read_line_source(std::string_view topic, const std::filesystem::path& file, bool force, OnLine&& on_line);
    template <class Parse>
    void read_whole_file(std::string_view topic, const std::filesystem::path& file, bool force, Parse&& parse);
    void write(records::ParsedRecord record, const std::string& source);

    std::filesystem::path claude_dir_;
    std::filesystem::path state_path_;
    std::string user_id_;
    TopicWriter writer_;
    state::BackfillState state_;
    BackfillOptions options_;
    std::map<std::pair<std::string, std::string>, std::uint64_t> pending_;
    BackfillReport report_;
    bool step_write_failed_ = false;
};

// Files below `dir` whose name ends in `suffix`, sorted by name within each directory.
std::vector<std::filesystem::path> list_files(const std::filesystem::path& dir, std::string_view suffix,
                                              bool recursive);
// A path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);

}  // namespace sessionferry::ingestion
