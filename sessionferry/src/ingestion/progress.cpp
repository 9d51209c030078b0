#include "sessionferry/src/ingestion/progress.hpp"

#include <algorithm>
#include <map>

namespace sessionferry::ingestion {

namespace t = records::topics;

namespace {

// A transcript line gives conversation, tool-call and session records; a sub-agent
// transcript adds its summary.
constexpr std::string_view kTranscript[] = {t::conversations, t::tool_calls, t::sessions};
constexpr std::string_view kSubagent[] = {t::subagents, t::conversations, t::tool_calls, t::sessions};

}  // namespace

FileProgress::FileProgress(std::string_view file_topic) {
    // Views of the static topic names, so that a copy stays valid whatever the caller's text.
    for (const auto& name : t::all)
        if (name == file_topic) {
            file_topic_ = name;
            record_topics_ = std::span<const std::string_view>(&name, 1);
        }
    if (file_topic_ == t::conversations)
        record_topics_ = kTranscript;
    else if (file_topic_ == t::subagents)
        record_topics_ = kSubagent;
}

std::uint64_t FileProgress::delivered(const state::BackfillState& s, std::string_view record_topic,
                                      std::string_view path) const {
    if (record_topic != file_topic_) {
        auto topic = s.topics.find(std::string(record_topic));
        if (topic != s.topics.end())
            if (auto it = topic->second.file_offsets.find(std::string(path)); it != topic->second.file_offsets.end())
                return it->second;
    }
    return s.offset_for(file_topic_, path);
}

bool FileProgress::was_delivered(const state::BackfillState& s, std::string_view record_topic, std::string_view path,
                                 std::uint64_t line_end) const {
    if (line_end <= delivered(s, record_topic, path)) return true;
    const auto* beyond = s.confirmed_beyond(record_topic, path);
    return beyond && beyond->contains(line_end);
}

std::uint64_t FileProgress::read_start(const state::BackfillState& s, std::string_view path) const {
    std::uint64_t least = UINT64_MAX;
    for (auto r : record_topics_) least = std::min(least, delivered(s, r, path));
    if (auto open = s.open_calls.find(std::string(path)); open != s.open_calls.end())
        least = std::min(least, open->second);
    return least;
}

std::uint64_t FileProgress::furthest(const state::BackfillState& s, std::string_view path) const {
    std::uint64_t most = 0;
    for (auto r : record_topics_) most = std::max(most, delivered(s, r, path));
    return most;
}

bool FileProgress::advance(state::BackfillState& s, std::string_view path, std::uint64_t offset,
                           const std::set<std::string, std::less<>>& held, std::optional<std::uint64_t> open_call,
                           const std::map<std::string, std::uint64_t, std::less<>>& lagging,
                           const std::map<std::string, std::set<std::uint64_t>, std::less<>>& beyond) const {
    std::map<std::string_view, std::uint64_t> next;
    bool changed = false;
    for (auto r : record_topics_) {
        auto now = delivered(s, r, path);
        // Offsets only move on: a topic already further keeps its place.
        auto lag = lagging.find(r);
        next[r] = held.contains(r) ? now : std::max(now, lag != lagging.end() ? std::min(lag->second, offset) : offset);
        changed = changed || next[r] != now;
        // Open tool calls are counted from the tool-call topic's place: when it moves, or when
        // everything up to it was read again and delivered, what is still open before it is
        // known anew.
        bool known_anew = !held.contains(r) && lag == lagging.end() && offset >= now;
        if (r == t::tool_calls && (next[r] != now || known_anew)) {
            std::string key(path);
            auto was = s.open_calls.find(key);
            std::optional<std::uint64_t> before;
            if (was != s.open_calls.end()) before = was->second;
            std::optional<std::uint64_t> after;
            if (open_call && *open_call < next[r]) after = *open_call;
            if (after)
                s.open_calls[key] = *after;
            else
                s.open_calls.erase(key);
            changed = changed || before != after;
        }
    }
    // What was delivered past each topic's offset, until the offset passes it.
    std::map<std::string_view, std::set<std::uint64_t>> kept;
    for (auto r : record_topics_) {
        const auto* was = s.confirmed_beyond(r, path);
        std::set<std::uint64_t> ends;
        if (was) ends.insert(was->upper_bound(next[r]), was->end());
        if (auto add = beyond.find(r); add != beyond.end())
            ends.insert(add->second.upper_bound(next[r]), add->second.end());
        if (ends != (was ? *was : std::set<std::uint64_t>{})) {
            changed = true;
            kept[r] = std::move(ends);
        }
    }
    if (!changed) return false;
    store(s, path, next);
    for (auto& [r, ends] : kept) s.set_confirmed_beyond(r, path, std::move(ends));
    return true;
}

void FileProgress::store(state::BackfillState& s, std::string_view path,
                         const std::map<std::string_view, std::uint64_t>& next) const {
    std::uint64_t own = next.at(file_topic_);
    if (own == 0)
        s.erase_offset(file_topic_, path);
    else
        s.set_offset(file_topic_, path, own);
    for (auto r : record_topics_) {
        if (r == file_topic_) continue;
        if (next.at(r) == own)
            s.erase_offset(r, path);
        else
            s.set_offset(r, path, next.at(r));
    }
}

void FileProgress::cut(state::BackfillState& s, std::string_view path, std::uint64_t at) const {
    std::map<std::string_view, std::uint64_t> next;
    for (auto r : record_topics_) {
        next[r] = std::min(delivered(s, r, path), at);
        if (const auto* beyond = s.confirmed_beyond(r, path))
            s.set_confirmed_beyond(r, path, {beyond->begin(), beyond->upper_bound(at)});
    }
    store(s, path, next);
    if (auto open = s.open_calls.find(std::string(path)); open != s.open_calls.end() && open->second >= at)
        s.open_calls.erase(open);
}

void FileProgress::reset(state::BackfillState& s, std::string_view path) const {
    for (auto r : record_topics_) {
        s.erase_offset(r, path);
        s.set_confirmed_beyond(r, path, {});
    }
    s.open_calls.erase(std::string(path));
}

}  // namespace sessionferry::ingestion
