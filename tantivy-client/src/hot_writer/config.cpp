/*
 * Turns the JSON text of a hot writer configuration into a struct, checks its bounds and decides
 * when a commit is due. Parsing and bounds are separate steps: from_json only refuses wrong shapes
 * and types, and validate must be called on the result to refuse out-of-range numbers. commit_due
 * reads the same thresholds later, with zero meaning that a trigger is off.
 */
#include "tantivy-client/src/hot_writer/config.hpp"

#include <array>

#include "common/json_strict.hpp"

namespace tantivy_client::hot_writer {

namespace {

// The order matters: from_json uses the index in this list as the position in the array form, with
// text_fields first and the three numbers after it.
constexpr std::array<const char*, 4> kKeys = {"text_fields", "arena_bytes", "commit_threshold_docs",
                                              "commit_threshold_secs"};

std::expected<std::uint64_t, std::string> read_u64(const nlohmann::json& v, const char* key) {
    // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
    // values. Only negative integers reach the next test, so -5 is an invalid value, while 10.0 is
    // refused as a float.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer())
        return std::unexpected("invalid value: integer `" + v.dump() + "`, expected u64 for `" + key + "`");
    if (v.is_number_float())
        return std::unexpected("invalid type: floating point `" + v.dump() + "`, expected u64 for `" + key + "`");
    return std::unexpected("invalid type: " + std::string(v.type_name()) + ", expected u64 for `" + key + "`");
}

std::expected<std::vector<std::string>, std::string> read_names(const nlohmann::json& v) {
    if (!v.is_array())
        return std::unexpected("invalid type: " + std::string(v.type_name()) +
                               ", expected a sequence for `text_fields`");
    std::vector<std::string> out;
    for (const auto& e : v) {
        if (!e.is_string())
            return std::unexpected("invalid type: " + std::string(e.type_name()) +
                                   ", expected a string in `text_fields`");
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace

std::expected<HotWriterConfig, std::string> HotWriterConfig::from_json(std::string_view text) {
    qm::json::Repeats repeats;
    repeats.scope = qm::json::Repeats::Scope::top_level;
    // Only the four known keys count as repeats, so an ignored key may appear twice without an
    // error.
    repeats.counted = [](std::string_view k) {
        for (const char* key : kKeys)
            if (k == key) return true;
        return false;
    };
    auto parsed = qm::json::parse_reporting(text, repeats);
    if (!parsed) return std::unexpected(parsed.error().message + " at byte " + std::to_string(parsed.error().byte));
    if (parsed->repeated_key) return std::unexpected("duplicate field `" + *parsed->repeated_key + "`");
    const auto& j = parsed->value;
    // These pointers refer into parsed->value, so parsed has to stay alive until the last value is
    // read.
    std::array<const nlohmann::json*, 4> values{};
    if (j.is_object()) {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            auto it = j.find(kKeys[i]);
            // No default is filled in for an absent key. With several absent, the first in kKeys
            // order is the one reported.
            if (it == j.end()) return std::unexpected(std::string("missing field `") + kKeys[i] + "`");
            values[i] = &*it;
        }
    } else if (j.is_array()) {
        if (j.size() != 4)
            return std::unexpected("invalid length " + std::to_string(j.size()) +
                                   ", expected struct HotWriterConfig with 4 elements");
        for (std::size_t i = 0; i < 4; ++i) values[i] = &j[i];
    } else {
        return std::unexpected("invalid type: " + std::string(j.type_name()) + ", expected struct HotWriterConfig");
    }
    HotWriterConfig c;
    auto names = read_names(*values[0]);
    if (!names) return std::unexpected(names.error());
    c.text_fields = std::move(*names);
    // Target i belongs to value and key i + 1, since index 0 is the name list: i = 0 writes
    // arena_bytes.
    std::uint64_t* targets[] = {&c.arena_bytes, &c.commit_threshold_docs, &c.commit_threshold_secs};
    for (std::size_t i = 0; i < 3; ++i) {
        auto v = read_u64(*values[i + 1], kKeys[i + 1]);
        if (!v) return std::unexpected(v.error());
        *targets[i] = *v;
    }
    return c;
}

// The bounds are inclusive and the first one broken is reported. Zero fails for arena_bytes but
// passes for both thresholds, where it switches the trigger off.
fts::LibResult<void> HotWriterConfig::validate() const {
    auto n = [](std::uint64_t v) { return std::to_string(v); };
    if (arena_bytes < MIN_ARENA_BYTES)
        return fts::invalid_argument("arena_bytes (" + n(arena_bytes) + ") must be >= " + n(MIN_ARENA_BYTES) +
                                     " (tantivy minimum)");
    if (arena_bytes > MAX_ARENA_BYTES)
        return fts::invalid_argument("arena_bytes (" + n(arena_bytes) + ") must be <= " + n(MAX_ARENA_BYTES) +
                                     " (8 GB max)");
    if (commit_threshold_docs > MAX_COMMIT_THRESHOLD_DOCS)
        return fts::invalid_argument("commit_threshold_docs (" + n(commit_threshold_docs) +
                                     ") must be <= " + n(MAX_COMMIT_THRESHOLD_DOCS));
    if (commit_threshold_secs > MAX_COMMIT_THRESHOLD_SECS)
        return fts::invalid_argument("commit_threshold_secs (" + n(commit_threshold_secs) +
                                     ") must be <= " + n(MAX_COMMIT_THRESHOLD_SECS) + " (1 week max)");
    return {};
}

// With thresholds of 100000 documents and 10 seconds, one pending document is due after 10
// seconds, and 100000 are due at once. With nothing pending the time trigger stays quiet however
// long it has been, which avoids empty commits.
bool commit_due(const HotWriterConfig& c, std::uint64_t pending, std::uint64_t elapsed_secs) {
    if (c.commit_threshold_docs != 0 && pending >= c.commit_threshold_docs) return true;
    return c.commit_threshold_secs != 0 && pending != 0 && elapsed_secs >= c.commit_threshold_secs;
}

}  // namespace tantivy_client::hot_writer
