#include "sessionferry/src/state.hpp"

#include "common/atomic_file.hpp"
#include "common/json_strict.hpp"
#include "common/local_user.hpp"
#include "common/time_text.hpp"
#include "sessionferry/src/config.hpp"
#include "sessionferry/src/fs_util.hpp"
#include "sessionferry/src/json_out.hpp"
#include "sessionferry/src/parser/time.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <vector>

namespace sessionferry::state {

namespace {

using nlohmann::json;

qm::Result<std::uint64_t> read_u64(const json& v) {
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        return qm::fail("invalid value: " + v.dump() + ", expected u64");
    return v.get<std::uint64_t>();
}

// {"<path>": <value>, ...}, each value read by `read_value`.
template <typename Value, typename ReadValue>
qm::Result<std::map<std::string, Value>> read_path_map(const json& m, ReadValue read_value) {
    if (!m.is_object()) return qm::fail(std::string("invalid type: ") + json_out::type_name(m) + ", expected a map");
    std::map<std::string, Value> out;
    for (auto& [path, v] : m.items()) {
        auto value = read_value(v);
        if (!value) return std::unexpected(value.error());
        out[path] = std::move(*value);
    }
    return out;
}

// {"<path>": <u64>, ...}
qm::Result<std::map<std::string, std::uint64_t>> read_offsets(const json& m) {
    return read_path_map<std::uint64_t>(m, read_u64);
}

// {"<path>": [<u64>, ...], ...}; a path with no numbers is left out.
qm::Result<std::map<std::string, std::set<std::uint64_t>>> read_offset_sets(const json& m) {
    auto sets = read_path_map<std::set<std::uint64_t>>(m, [](const json& v) -> qm::Result<std::set<std::uint64_t>> {
        if (!v.is_array())
            return qm::fail(std::string("invalid type: ") + json_out::type_name(v) + ", expected a sequence");
        std::set<std::uint64_t> ends;
        for (auto& e : v) {
            auto end = read_u64(e);
            if (!end) return std::unexpected(end.error());
            ends.insert(*end);
        }
        return ends;
    });
    if (sets) std::erase_if(*sets, [](const auto& entry) { return entry.second.empty(); });
    return sets;
}

qm::Result<TopicState> read_topic(const json& t) {
    if (!t.is_object())
        return qm::fail(std::string("invalid type: ") + json_out::type_name(t) + ", expected struct TopicState");
    TopicState ts;
    auto bc = t.find("backfill_complete");
    if (bc == t.end()) return qm::fail("missing field `backfill_complete`");
    if (!bc->is_boolean())
        return qm::fail(std::string("invalid type: ") + json_out::type_name(*bc) + ", expected a boolean");
    ts.backfill_complete = bc->get<bool>();
    if (auto at = t.find("backfill_completed_at"); at != t.end() && !at->is_null()) {
        if (!at->is_string())
            return qm::fail(std::string("invalid type: ") + json_out::type_name(*at) +
                            ", expected an RFC 3339 date-time");
        auto parsed = qm::time_text::parse_log_time(at->get<std::string>());
        if (!parsed) return qm::fail("input contains invalid characters: `backfill_completed_at`");
        ts.backfill_completed_at = *parsed;
    }
    auto fo = t.find("file_offsets");
    if (fo == t.end()) return qm::fail("missing field `file_offsets`");
    auto offsets = read_offsets(*fo);
    if (!offsets) return std::unexpected(offsets.error());
    ts.file_offsets = std::move(*offsets);
    if (auto cb = t.find("confirmed_beyond"); cb != t.end()) {
        auto sets = read_offset_sets(*cb);
        if (!sets) return std::unexpected(sets.error());
        ts.confirmed_beyond = std::move(*sets);
    }
    return ts;
}

// {"device": N, "inode": N, "head": "<bytes>:<16 hex digits>"}
qm::Result<FileIdentity> read_identity(const json& f) {
    auto number = [&](const char* name) -> qm::Result<std::uint64_t> {
        auto it = f.find(name);
        if (it == f.end()) return qm::fail(std::string("missing field `") + name + "`");
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
            return qm::fail("invalid value: " + it->dump() + ", expected u64");
        return it->get<std::uint64_t>();
    };
    if (!f.is_object())
        return qm::fail(std::string("invalid type: ") + json_out::type_name(f) + ", expected struct FileIdentity");
    FileIdentity id;
    auto dev = number("device");
    if (!dev) return std::unexpected(dev.error());
    auto ino = number("inode");
    if (!ino) return std::unexpected(ino.error());
    id.device = *dev;
    id.inode = *ino;
    auto head = f.find("head");
    if (head == f.end()) return qm::fail("missing field `head`");
    std::string text = head->is_string() ? head->get<std::string>() : std::string();
    auto colon = text.find(':');
    auto bad = [&] { return qm::fail("invalid value: " + head->dump() + ", expected <bytes>:<16 hex digits>"); };
    if (colon == std::string::npos || colon == 0 || text.size() - colon - 1 != 16) return bad();
    for (std::size_t i = 0; i < colon; ++i)
        if (text[i] < '0' || text[i] > '9') return bad();
    for (std::size_t i = colon + 1; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return bad();
    auto a = std::from_chars(text.data(), text.data() + colon, id.head_bytes);
    auto b = std::from_chars(text.data() + colon + 1, text.data() + text.size(), id.head_hash, 16);
    if (a.ec != std::errc() || b.ec != std::errc()) return bad();
    return id;
}

}  // namespace

std::filesystem::path BackfillState::default_path() {
    auto home = qm::local_user::home_dir();
    return (home ? *home / ".sessionferry" : std::filesystem::path(".sessionferry")) / "state.json";
}

qm::Result<BackfillState> BackfillState::from_json_text(std::string_view text) {
    // A member given twice in any object is an error.
    auto parsed = qm::json::parse_reporting(text);
    if (!parsed) return qm::fail(parsed.error().message);
    if (parsed->repeated_key) return qm::fail("duplicate field `" + *parsed->repeated_key + "`");
    json& j = parsed->value;
    if (!j.is_object())
        return qm::fail(std::string("invalid type: ") + json_out::type_name(j) + ", expected struct BackfillState");
    auto topics = j.find("topics");
    if (topics == j.end()) return qm::fail("missing field `topics`");
    if (!topics->is_object())
        return qm::fail(std::string("invalid type: ") + json_out::type_name(*topics) + ", expected a map");
    BackfillState s;
    for (auto& [name, t] : topics->items()) {
        auto ts = read_topic(t);
        if (!ts) return std::unexpected(ts.error());
        s.topics[name] = std::move(*ts);
    }
    if (auto open = j.find("open_tool_calls"); open != j.end()) {
        auto offsets = read_offsets(*open);
        if (!offsets) return std::unexpected(offsets.error());
        s.open_calls = std::move(*offsets);
    }
    if (auto files = j.find("files"); files != j.end()) {
        if (!files->is_object())
            return qm::fail(std::string("invalid type: ") + json_out::type_name(*files) + ", expected a map");
        for (auto& [path, f] : files->items()) {
            auto id = read_identity(f);
            if (!id) return std::unexpected(id.error());
            s.files[path] = *id;
        }
    }
    return s;
}

namespace {

// A JSON string. Plain text, what paths nearly always are, goes out as it is: the state is
// written after every confirmed batch and holds every source file.
void append_string(std::string& out, std::string_view s) {
    bool plain = std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
    if (plain) {
        out += '"';
        out += s;
        out += '"';
    } else {
        out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

// {"<path>": <value>, ...} inside a topic object; `value` writes one path's value.
template <typename Map, typename WriteValue>
void append_path_map(std::string& out, const Map& paths, WriteValue value) {
    if (paths.empty()) {
        out += "{}";
        return;
    }
    out += "{";
    std::size_t k = 0;
    for (const auto& [path, v] : paths) {
        out += k++ ? ",\n        " : "\n        ";
        append_string(out, path);
        out += ": ";
        value(out, v);
    }
    out += "\n      }";
}

}  // namespace

std::string BackfillState::to_json_text() const {
    // Members of a topic object go out in a fixed order, so build them by hand.
    std::string body = "{\n  \"topics\": {";
    std::size_t i = 0;
    for (const auto& [name, t] : topics) {
        body += i++ ? ",\n    " : "\n    ";
        append_string(body, name);
        body += ": {\n      \"backfill_complete\": ";
        body += t.backfill_complete ? "true" : "false";
        body += ",\n      \"backfill_completed_at\": ";
        if (t.backfill_completed_at)
            append_string(body, qm::time_text::format_rfc3339(*t.backfill_completed_at, qm::time_text::Offset::z));
        else
            body += "null";
        body += ",\n      \"file_offsets\": ";
        append_path_map(body, t.file_offsets,
                        [](std::string& out, std::uint64_t offset) { out += std::to_string(offset); });
        // Written only when there is something: older readers pass the member over anyway.
        if (!t.confirmed_beyond.empty()) {
            body += ",\n      \"confirmed_beyond\": ";
            append_path_map(body, t.confirmed_beyond, [](std::string& out, const std::set<std::uint64_t>& ends) {
                out += '[';
                std::size_t n = 0;
                for (auto end : ends) {
                    if (n++) out += ", ";
                    out += std::to_string(end);
                }
                out += ']';
            });
        }
        body += "\n    }";
    }
    body += topics.empty() ? "}" : "\n  }";
    if (!files.empty()) {
        body += ",\n  \"files\": {";
        std::size_t k = 0;
        for (const auto& [path, id] : files) {
            body += k++ ? ",\n    " : "\n    ";
            append_string(body, path);
            body += fmt::format(": {{\"device\": {}, \"inode\": {}, \"head\": \"{}:{:016x}\"}}", id.device, id.inode,
                                id.head_bytes, id.head_hash);
        }
        body += "\n  }";
    }
    if (!open_calls.empty()) {
        body += ",\n  \"open_tool_calls\": {";
        std::size_t k = 0;
        for (const auto& [path, offset] : open_calls) {
            if (k++) body += ',';
            append_string(body, path);
            body += ':' + std::to_string(offset);
        }
        body += '}';
    }
    return body + "\n}";
}

qm::Result<BackfillState> BackfillState::load(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(st)) return BackfillState{};
    auto text = fs_util::read_text(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = from_json_text(*text);
    if (!parsed) return qm::fail("Failed to load " + path.string(), parsed.error().message);
    return parsed;
}

qm::Result<BackfillState> BackfillState::load_for_delivery(const std::filesystem::path& path) {
    auto s = load(path);
    if (s) return s;
    return qm::fail(s.error().message +
                    ". Nothing is delivered while this file is damaged, and it was left as it is: repair it, or "
                    "remove it to start over (every source is then sent again from its start)");
}

qm::Result<void> BackfillState::save(const std::filesystem::path& path) const {
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return qm::fail("Failed to create " + path.parent_path().string(), ec.message());
    auto tmp = path;
    tmp.replace_extension("json.tmp");
    // Synced before and after the rename: a state file emptied by a crash would stop delivery.
    return qm::write_file_atomic(path, to_json_text(), {.temp_path = tmp});
}

std::uint64_t BackfillState::offset_for(std::string_view topic, std::string_view path) const {
    auto t = topics.find(std::string(topic));
    if (t == topics.end()) return 0;
    auto p = t->second.file_offsets.find(std::string(path));
    return p == t->second.file_offsets.end() ? 0 : p->second;
}

void BackfillState::set_offset(std::string_view topic, std::string_view path, std::uint64_t offset) {
    topics[std::string(topic)].file_offsets[std::string(path)] = offset;
}

namespace {

// A topic with nothing left in it goes.
void drop_if_empty(std::map<std::string, TopicState>& topics, std::map<std::string, TopicState>::iterator t) {
    const TopicState& ts = t->second;
    if (ts.file_offsets.empty() && ts.confirmed_beyond.empty() && !ts.backfill_complete && !ts.backfill_completed_at)
        topics.erase(t);
}

}  // namespace

void BackfillState::erase_offset(std::string_view topic, std::string_view path) {
    auto t = topics.find(std::string(topic));
    if (t == topics.end()) return;
    t->second.file_offsets.erase(std::string(path));
    drop_if_empty(topics, t);
}

const std::set<std::uint64_t>* BackfillState::confirmed_beyond(std::string_view topic, std::string_view path) const {
    auto t = topics.find(std::string(topic));
    if (t == topics.end()) return nullptr;
    auto p = t->second.confirmed_beyond.find(std::string(path));
    return p == t->second.confirmed_beyond.end() ? nullptr : &p->second;
}

void BackfillState::set_confirmed_beyond(std::string_view topic, std::string_view path, std::set<std::uint64_t> ends) {
    if (!ends.empty()) {
        topics[std::string(topic)].confirmed_beyond[std::string(path)] = std::move(ends);
        return;
    }
    auto t = topics.find(std::string(topic));
    if (t == topics.end()) return;
    t->second.confirmed_beyond.erase(std::string(path));
    drop_if_empty(topics, t);
}

std::filesystem::path lock_path(const std::filesystem::path& state_path) {
    auto p = state_path;
    p.replace_extension("lock");
    return p;
}

namespace {

qm::Result<qm::UniqueFd> open_lock_file(const std::filesystem::path& state_path) {
    auto p = lock_path(state_path);
    std::error_code ec;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return qm::fail("Failed to create " + p.parent_path().string(), ec.message());
    qm::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) return qm::fail("Failed to open " + p.string(), std::strerror(errno));
    return fd;
}

}  // namespace

qm::Result<StateLock> StateLock::lock(const std::filesystem::path& state_path) {
    auto fd = open_lock_file(state_path);
    if (!fd) return std::unexpected(fd.error());
    int rc;
    do rc = ::flock(fd->get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return qm::fail("Failed to acquire state lock", std::strerror(errno));
    return StateLock(std::move(*fd));
}

qm::Result<std::optional<StateLock>> StateLock::try_lock(const std::filesystem::path& state_path) {
    auto fd = open_lock_file(state_path);
    if (!fd) return std::unexpected(fd.error());
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::optional<StateLock>{};
        return qm::fail("Failed to acquire state lock", std::strerror(errno));
    }
    return std::optional<StateLock>(StateLock(std::move(*fd)));
}

}  // namespace sessionferry::state
