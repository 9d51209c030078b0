#pragma once
// The hot writer's configuration: its JSON form, its bounds and the commit trigger.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "tantivy-client/fts/error.hpp"

namespace tantivy_client::hot_writer {

inline constexpr std::uint64_t DEFAULT_ARENA_BYTES = 50'000'000;
inline constexpr std::uint64_t DEFAULT_COMMIT_THRESHOLD_DOCS = 100'000;
inline constexpr std::uint64_t DEFAULT_COMMIT_THRESHOLD_SECS = 10;
inline constexpr std::uint64_t MIN_ARENA_BYTES = 15'000'000;
inline constexpr std::uint64_t MAX_ARENA_BYTES = 8'000'000'000;
inline constexpr std::uint64_t MAX_COMMIT_THRESHOLD_DOCS = 10'000'000'000;
inline constexpr std::uint64_t MAX_COMMIT_THRESHOLD_SECS = 604'800;

struct HotWriterConfig {
    std::vector<std::string> text_fields;
    std::uint64_t arena_bytes = DEFAULT_ARENA_BYTES;
    std::uint64_t commit_threshold_docs = DEFAULT_COMMIT_THRESHOLD_DOCS;
    std::uint64_t commit_threshold_secs = DEFAULT_COMMIT_THRESHOLD_SECS;

    // An object with all four keys (others ignored, none twice), or an array of the four values
    // in the order text_fields, arena_bytes, commit_threshold_docs, commit_threshold_secs.
    // Errors are the JSON reader's texts.
    static std::expected<HotWriterConfig, std::string> from_json(std::string_view text);
    fts::LibResult<void> validate() const;
};

// Whether a commit is due with `pending` documents in the open segment and `elapsed_secs`
// whole seconds since the last commit.
bool commit_due(const HotWriterConfig& c, std::uint64_t pending, std::uint64_t elapsed_secs);

}  // namespace tantivy_client::hot_writer
