/*
 * Keeps each notebook session as one JSON file in the sessions folder. Reading is all or nothing:
 * a missing or mistyped field makes the whole session unreadable. Appending a message and setting
 * the Claude session id both take the session's lock, read the file afresh, change it and replace
 * it. save_session takes no lock itself, so whoever changes an existing session must hold one from
 * the read to the save. Plain loads and listings read without the lock.
 */
#include "src/notebook/session_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/atomic_file.hpp"
#include "common/json_strict.hpp"
#include "common/line_reader.hpp"
#include "common/time_text.hpp"
#include "common/utf8.hpp"

namespace session_store {

namespace fs = std::filesystem;

namespace {

// Counted in bytes, and the "..." comes on top, so a shortened title can reach 63 bytes.
constexpr std::size_t kTitleBytes = 60;

// A reading rule was broken somewhere in the file: the whole session is unreadable.
struct Unreadable {};

// Returns a reference into the document, valid only as long as that document lives. A null value
// counts as present and is left to the caller's type check.
const Json& required(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) throw Unreadable{};
    return *it;
}

std::string required_string(const Json& obj, const char* key) {
    const Json& v = required(obj, key);
    if (!v.is_string()) throw Unreadable{};
    return v.get<std::string>();
}

// Null and absent are the same here, but a value of another type still makes the session
// unreadable.
std::optional<std::string> optional_string(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Unreadable{};
    return it->get<std::string>();
}

// Only the keys read here survive: anything else in a message is gone after the session's next
// save. A new field must therefore be added both here and in to_json.
ChatMessage read_message(const Json& m) {
    if (!m.is_object()) throw Unreadable{};
    ChatMessage out;
    out.id = required_string(m, "id");
    out.role = required_string(m, "role");
    out.ts = required_string(m, "ts");
    out.content = optional_string(m, "content");
    if (auto it = m.find("blocks"); it != m.end() && !it->is_null()) {
        // Blocks are decoded strictly and the reason for a failure is dropped, so one bad block
        // makes the whole session unreadable. An empty array stays a present, empty list.
        auto blocks = MessageBlock::deserialize(*it);
        if (!blocks) throw Unreadable{};
        out.blocks = std::move(*blocks);
    }
    out.component_id = optional_string(m, "componentId");
    out.component_title = optional_string(m, "componentTitle");
    out.engine = optional_string(m, "engine");
    return out;
}

// An absent value leaves its key out, which the reading side treats like null.
void put_optional(OrderedJson& o, const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
}

// Blocks the calling thread until the lock is held; EINTR is retried.
int flock_exclusive(int fd) {
    int rc;
    do rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    return rc;
}

// The id is checked first, so one that would lead outside the folder never reaches the file
// system.
bool session_file_exists(const fs::path& data_dir, std::string_view id) {
    struct stat st {};
    return is_valid_id(id) && ::stat(session_path(data_dir, id).c_str(), &st) == 0;
}

// A lock belongs to the opened file and not to its name, so it sits on a file of its own that
// saves do not touch. The name does not end in ".json", which keeps it out of list_summaries.
fs::path lock_path(const fs::path& data_dir, std::string_view id) {
    return sessions_dir(data_dir) / ("." + std::string(id) + ".lock");
}

}  // namespace

// OrderedJson keeps the order of insertion, so the order of these assignments is the order in the
// file.
OrderedJson to_json(const MessageBlock& b) {
    OrderedJson o = OrderedJson::object();
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, MessageBlock::Text>) {
                o["type"] = "text";
                o["content"] = v.content;
            } else if constexpr (std::is_same_v<T, MessageBlock::Widget>) {
                o["type"] = "widget";
                OrderedJson c = OrderedJson::object();
                c["type"] = v.config.type;
                // The source object is already sorted by key, so the contents of props and data
                // are written in sorted order, unlike the keys around them.
                c["props"] = OrderedJson(v.config.props);
                c["data"] = OrderedJson(v.config.data);
                o["config"] = std::move(c);
            } else {
                // Takes whatever is neither text nor widget, which must be an action. A further
                // alternative in the variant needs its own branch above.
                o["type"] = "action";
                o["tool"] = v.tool;
                o["args"] = OrderedJson(v.args);
                if (v.result) o["result"] = *v.result;
            }
        },
        b.value);
    return o;
}

OrderedJson to_json(const ChatMessage& m) {
    OrderedJson o = OrderedJson::object();
    o["id"] = m.id;
    o["role"] = m.role;
    o["ts"] = m.ts;
    put_optional(o, "content", m.content);
    // An empty list is written as [] and stays distinct from no list when read back.
    if (m.blocks) {
        OrderedJson arr = OrderedJson::array();
        for (const auto& b : *m.blocks) arr.push_back(to_json(b));
        o["blocks"] = std::move(arr);
    }
    // These keys are in camel case while the session's own are in snake case. read_message looks
    // for exactly these spellings, so changing one here loses the value on reading.
    put_optional(o, "componentId", m.component_id);
    put_optional(o, "componentTitle", m.component_title);
    put_optional(o, "engine", m.engine);
    return o;
}

OrderedJson to_json(const NotebookSession& s) {
    OrderedJson o = OrderedJson::object();
    o["id"] = s.id;
    o["title"] = s.title;
    o["created_at"] = s.created_at;
    o["updated_at"] = s.updated_at;
    OrderedJson arr = OrderedJson::array();
    for (const auto& m : s.messages) arr.push_back(to_json(m));
    o["messages"] = std::move(arr);
    put_optional(o, "claude_session_id", s.claude_session_id);
    return o;
}

OrderedJson to_json(const SessionSummary& s) {
    OrderedJson o = OrderedJson::object();
    o["id"] = s.id;
    o["title"] = s.title;
    o["created_at"] = s.created_at;
    o["updated_at"] = s.updated_at;
    o["message_count"] = s.message_count;
    return o;
}

// Two spaces of indent, with non-ASCII characters written as they are. The replace handler puts
// U+FFFD in place of invalid UTF-8; with the default handler, dump would throw and the session
// could not be saved.
std::string to_file_text(const NotebookSession& s) {
    return to_json(s).dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// Returns nothing for any defect and does not say which. All the top-level keys are required
// except claude_session_id; an empty messages array is fine, an absent one is not.
std::optional<NotebookSession> parse_session(std::string_view text) {
    auto doc = qm::json::parse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    try {
        NotebookSession s;
        s.id = required_string(*doc, "id");
        s.title = required_string(*doc, "title");
        s.created_at = required_string(*doc, "created_at");
        s.updated_at = required_string(*doc, "updated_at");
        const Json& msgs = required(*doc, "messages");
        if (!msgs.is_array()) return std::nullopt;
        s.messages.reserve(msgs.size());
        for (const auto& m : msgs) s.messages.push_back(read_message(m));
        s.claude_session_id = optional_string(*doc, "claude_session_id");
        return s;
    } catch (const Unreadable&) {
        return std::nullopt;
    }
}

// The offset is the same for each timestamp, which matters because list_summaries orders sessions
// by comparing these texts as they stand.
std::string now_rfc3339() {
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return qm::time_text::format_rfc3339(now, qm::time_text::Offset::plus_zero);
}

// The id becomes part of a file name. A slash would lead into another folder, and a NUL byte would
// end the path early in the C calls.
bool is_valid_id(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

fs::path sessions_dir(const fs::path& data_dir) {
    return data_dir / "sessions";
}

// Does no checking of its own, so the id must have passed is_valid_id before the path is used.
fs::path session_path(const fs::path& data_dir, std::string_view id) {
    return sessions_dir(data_dir) / (std::string(id) + ".json");
}

// Waits without a time limit until the lock is held. The sessions folder must exist, since only
// the lock file itself is created here.
qm::Result<SessionLock> SessionLock::acquire(const fs::path& data_dir, std::string_view id) {
    if (!is_valid_id(id)) return qm::fail("Invalid session id");
    fs::path path = lock_path(data_dir, id);
    for (;;) {
        // O_CLOEXEC keeps the descriptor out of programs started meanwhile; an inherited copy
        // would hold the lock even after this process closes its own. O_NOFOLLOW refuses a symlink
        // in the lock's place.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return qm::fail("Failed to open " + path.string(), std::strerror(errno));
        if (flock_exclusive(fd) != 0) {
            // Saved first, because close may change errno before the message is built.
            int err = errno;
            ::close(fd);
            return qm::fail("Failed to lock " + path.string(), std::strerror(err));
        }
        // A deleting holder removes the file while it holds it; a lock on that unlinked file
        // would exclude nobody, so take the one now at the path.
        struct stat held {
        }, now{};
        // Inode numbers are unique only within one device, so both are compared. If the path is
        // gone or names another file, the descriptor is closed and the loop opens the path again.
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
            held.st_dev == now.st_dev)
            return SessionLock(fd, std::move(path));
        ::close(fd);
    }
}

// The source is left with -1, so its destructor closes nothing and the lock has exactly one owner.
SessionLock::SessionLock(SessionLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

// Closing the descriptor releases the lock. The file itself stays for the next holder, unless
// remove_file() was called.
SessionLock::~SessionLock() {
    if (fd_ >= 0) ::close(fd_);
}

// Meant to be called while the lock is held. Threads and processes already waiting on the old file
// get its lock later, see in acquire() that the path no longer leads to it, and start over.
void SessionLock::remove_file() {
    ::unlink(path_.c_str());
}

// Takes no lock and changes nothing on disk. An invalid id, a missing file and an unreadable one
// all give an empty result; a caller that must tell them apart or preserve the broken file uses
// load_for_update.
std::optional<NotebookSession> load_session(const fs::path& data_dir, std::string_view id) {
    if (!is_valid_id(id)) return std::nullopt;
    auto text = qm::io::read_regular_file(session_path(data_dir, id));
    if (!text) return std::nullopt;
    auto s = parse_session(*text);
    // The file's name is the session's id: an inner id would name another file to write.
    if (s) s->id = std::string(id);
    return s;
}

// The session's own id chooses the file, so load_session and load_for_update set it from the file
// name before anyone saves.
qm::Result<void> save_session(const fs::path& data_dir, const NotebookSession& s) {
    if (!is_valid_id(s.id)) return qm::fail("Invalid session id");
    return qm::write_file_atomic(session_path(data_dir, s.id), to_file_text(s));
}

namespace {

// "<id>.json.unreadable-20260131T120000Z", with "-2", "-3"... when taken.
fs::path set_aside_path(const fs::path& data_dir, std::string_view id) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // The stamp takes 16 characters and a terminator, as in 20260131T120000Z.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    fs::path base = sessions_dir(data_dir) / (std::string(id) + ".json.unreadable-" + std::string(stamp));
    fs::path path = base;
    std::error_code ec;
    // symlink_status looks at the entry itself, so even a dangling link counts as taken. The
    // number is always added to base, giving "-2", then "-3" and not "-2-3". If the check fails
    // with an error, the name counts as free and the loop ends.
    for (int n = 2; fs::exists(fs::symlink_status(path, ec)); ++n) path = base.string() + "-" + std::to_string(n);
    return path;
}

// The session to change, read under its lock: a file that is there but holds no session is moved
// aside, so that nothing overwrites what may still be recovered from it.
qm::Result<NotebookSession> load_for_update(const fs::path& data_dir, std::string_view id) {
    const std::string shown(qm::utf8::lossy(id));
    // Checked again although the callers already did, because the session may have been deleted
    // while they waited for the lock.
    if (!session_file_exists(data_dir, id)) return qm::fail("Session " + shown + " not found");
    auto text = qm::io::read_regular_file(session_path(data_dir, id));
    // A file that cannot be read at all stays where it is, since its content may be fine. Only one
    // that was read and holds no session is moved.
    if (!text) return qm::fail("Session " + shown + " cannot be read", text.error().message);
    if (auto s = parse_session(*text)) {
        s->id = std::string(id);
        return *s;
    }
    fs::path aside = set_aside_path(data_dir, id);
    // Once the file is moved, later changes to this id fail with "not found", because nothing is
    // left at the session's path.
    if (::rename(session_path(data_dir, id).c_str(), aside.c_str()) != 0)
        return qm::fail("Session " + shown + " is unreadable and could not be moved aside", std::strerror(errno));
    return qm::fail("Session " + shown + " is unreadable",
                    "its file was kept as " + qm::utf8::lossy(aside.filename().native()));
}

}  // namespace

// The read, the change and the write happen under one lock, so two appends at the same time both
// end up in the file. Returns the session as it was saved, with the new message last.
qm::Result<NotebookSession> append_message(const fs::path& data_dir, std::string_view id, ChatMessage message) {
    // No lock file is made for an id without a session.
    if (!session_file_exists(data_dir, id)) return qm::fail("Session " + qm::utf8::lossy(id) + " not found");
    auto lock = SessionLock::acquire(data_dir, id);
    if (!lock) return std::unexpected(lock.error());
    auto s = load_for_update(data_dir, id);
    if (!s) return s;
    bool was_empty = s->messages.empty();
    // The first message renames the session, replacing the title it was created with, but only if
    // it is a user's message with text. This must come before the push_back below, which moves the
    // content away.
    if (was_empty && message.role == "user" && message.content) {
        const std::string& c = *message.content;
        // A text of 60 bytes is used whole; one of 61 ASCII characters becomes its first 60 and
        // "...".
        if (c.size() <= kTitleBytes)
            s->title = c;
        else
            s->title = std::string(qm::utf8::truncate_bytes(c, kTitleBytes)) + "...";
    }
    s->messages.push_back(std::move(message));
    s->updated_at = now_rfc3339();
    if (auto ok = save_session(data_dir, *s); !ok) return std::unexpected(ok.error());
    return s;
}

qm::Result<void> set_claude_session_id(const fs::path& data_dir, std::string_view id,
                                       const std::string& claude_session_id) {
    if (!session_file_exists(data_dir, id)) return qm::fail("Session " + qm::utf8::lossy(id) + " not found");
    auto lock = SessionLock::acquire(data_dir, id);
    if (!lock) return std::unexpected(lock.error());
    auto s = load_for_update(data_dir, id);
    if (!s) return std::unexpected(s.error());
    // updated_at is left alone, so noting the id does not move the session up in the list.
    s->claude_session_id = claude_session_id;
    return save_session(data_dir, *s);
}

bool delete_session(const fs::path& data_dir, std::string_view id) {
    if (!is_valid_id(id)) return false;
    fs::path path = session_path(data_dir, id);
    struct stat st {};
    // Leaves early so that no lock file is created for a session that does not exist.
    if (::stat(path.c_str(), &st) != 0) return false;
    auto lock = SessionLock::acquire(data_dir, id);
    // The session file goes first and the lock file second, both while the lock is held. A waiting
    // append then gets a new lock file, finds no session under it and reports "not found", so it
    // cannot bring the session back.
    bool removed = ::unlink(path.c_str()) == 0;
    if (lock) lock->remove_file();
    return removed;
}

qm::Result<void> ensure_sessions_dir(const fs::path& data_dir) {
    std::error_code ec;
    fs::create_directories(sessions_dir(data_dir), ec);
    if (ec) return qm::fail("Failed to create " + sessions_dir(data_dir).string(), ec.message());
    // Asks for the folder itself, so success means that a folder is there and not merely something
    // of that name.
    if (!fs::is_directory(sessions_dir(data_dir), ec))
        return qm::fail("Failed to create " + sessions_dir(data_dir).string(), "Not a directory");
    return {};
}

// Parses each session file in full just to get its title, times and message count, so the cost
// grows with the whole history. Unreadable files are skipped and left where they are.
std::vector<SessionSummary> list_summaries(const fs::path& data_dir) {
    std::vector<SessionSummary> out;
    std::error_code ec;
    fs::directory_iterator it(sessions_dir(data_dir), ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An error in the middle of the folder ends the listing, and what was gathered so far is
        // still returned.
        if (ec) break;
        std::string name = qm::utf8::lossy(it->path().filename().native());
        if (!name.ends_with(".json")) continue;
        // Listed by the file's own name, so that every entry can be opened and deleted.
        std::string id = name.substr(0, name.size() - 5);
        // For "ab.json" both names are "ab". They differ when the file name is not valid UTF-8, as
        // the repaired id would not lead back to the file, and for a file called just ".json",
        // whose stem is the full name while the id is empty.
        if (id != it->path().stem().native() || !is_valid_id(id)) continue;
        auto text = qm::io::read_regular_file(it->path());
        if (!text) continue;
        auto s = parse_session(*text);
        if (!s) continue;
        out.push_back({std::move(id), s->title, s->created_at, s->updated_at, s->messages.size()});
    }
    // Newest first, by comparing the timestamps as text. Sessions with equal times keep the order
    // in which the folder listed them.
    std::stable_sort(out.begin(), out.end(),
                     [](const SessionSummary& a, const SessionSummary& b) { return a.updated_at > b.updated_at; });
    return out;
}

}  // namespace session_store
