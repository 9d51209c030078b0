#include "sessionferry/src/ingestion/file_identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fnv1a.hpp"
#include "common/logging.hpp"
#include "sessionferry/src/log_text.hpp"

namespace sessionferry::ingestion {

namespace {

constexpr std::string_view kIdentityLog = "sessionferry::ingestion::files";

std::optional<std::uint64_t> head_hash(int fd, std::uint64_t n) {
    if (n > kHeadBytes) return std::nullopt;
    auto head = bytes_at(fd, 0, n);
    if (head.size() != n) return std::nullopt;
    qm::Fnv1a64 h;
    h.add(head);
    return h.value();
}

bool same_file(const std::string& path, const state::FileIdentity& id) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == id.device &&
           static_cast<std::uint64_t>(st.st_ino) == id.inode;
}

}  // namespace

std::string bytes_at(int fd, std::uint64_t start, std::uint64_t end) {
    std::string out(end - start, '\0');
    std::uint64_t got = 0;
    while (got < out.size()) {
        ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(start + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::uint64_t>(r);
    }
    out.resize(got);
    return out;
}

std::optional<state::FileIdentity> identify(int fd, std::uint64_t size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    state::FileIdentity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.inode = static_cast<std::uint64_t>(st.st_ino);
    id.head_bytes = std::min(size, kHeadBytes);
    auto h = head_hash(fd, id.head_bytes);
    if (!h) return std::nullopt;
    id.head_hash = *h;
    return id;
}

std::string identity_text(const state::FileIdentity& id) {
    return fmt::format("{}:{}", id.device, id.inode);
}

bool same_head(int fd, const state::FileIdentity& id) {
    auto h = head_hash(fd, id.head_bytes);
    return h && *h == id.head_hash;
}

Continuity reconcile(state::BackfillState& s, const FileProgress& progress, const std::string& key, int fd,
                     std::uint64_t size, std::uint64_t read_so_far, const std::filesystem::path* lines_dir) {
    Continuity out;
    auto now = identify(fd, size);
    if (!now) return out;  // unreadable now: the read that follows reports it
    std::uint64_t furthest = std::max(progress.furthest(s, key), read_so_far);
    auto known = s.files.find(key);
    if (lines_dir) out.lines.emplace(*lines_dir, key);
    auto read_again = [&](std::string_view why) {
        qm::log::warn(kIdentityLog, fmt::format("{} {}; reading it again from the start", log_safe(key), why));
        out.replaced = true;
    };
    if (known != s.files.end()) {
        const auto& was = known->second;
        bool head_kept = was.head_bytes <= size && same_head(fd, was);
        bool lines_known = out.lines && out.lines->covered() > 0;
        std::optional<std::uint64_t> cut;
        bool gone = false;  // nothing of what was read is left
        if (!head_kept) {
            // Its first bytes changed: the lines read tell whether it still begins as they were.
            auto parts = lines_known ? out.lines->parts_at(fd) : std::optional<std::uint64_t>(0);
            if (parts == 0u)
                gone = true;
            else if (parts)
                cut = parts;
            else if (size < furthest)
                cut = size;
        } else if (size < furthest) {
            cut = out.lines ? out.lines->parts_at(fd) : std::nullopt;
            // Every line recorded is still there: it was cut where it ends now.
            if (!cut) cut = size;
        } else if (out.lines && furthest > 0) {
            auto holds = out.lines->holds_last_before(fd, furthest);
            if (holds && !*holds)
                cut = out.lines->parts_at(fd);
            else if (!holds || out.lines->covered() < furthest)
                out.lines->record_up_to(fd, furthest);  // read before its lines were kept
        }
        if (gone || cut == 0u) {
            read_again(size < furthest
                           ? "is shorter than what was read of it"
                           : (head_kept ? "no longer begins as it did" : "was replaced (its first bytes changed)"));
        } else if (cut && *cut < furthest) {
            qm::log::info(kIdentityLog, fmt::format("{} was cut at byte {} (it was read to byte {}); what is "
                                                    "written after that place is new and read from there",
                                                    log_safe(key), *cut, furthest));
            out.cut_at = *cut;
            progress.cut(s, key, *cut);
            if (out.lines) out.lines->cut(*cut);
        }
    } else if (size < furthest) {
        // Offsets from before identities were kept: the length is all there is to go by.
        read_again("is shorter than what was read of it");
    } else if (furthest == 0) {
        // New under this name: the same file under an earlier name keeps its place.
        for (auto it = s.files.begin(); it != s.files.end(); ++it) {
            const auto& [old_key, id] = *it;
            if (old_key == key || id.device != now->device || id.inode != now->inode || id.head_bytes > size ||
                !same_head(fd, id))
                continue;
            // Kept as the old name kept them: the file's own topic, and the topics apart from it.
            const std::uint64_t moved_to = progress.delivered(s, progress.file_topic(), old_key);
            if (moved_to > 0) s.set_offset(progress.file_topic(), key, moved_to);
            for (auto topic : progress.record_topics()) {
                if (auto at = progress.delivered(s, topic, old_key); topic != progress.file_topic() && at != moved_to)
                    s.set_offset(topic, key, at);
                if (const auto* beyond = s.confirmed_beyond(topic, old_key))
                    s.set_confirmed_beyond(topic, key, *beyond);
            }
            if (auto open = s.open_calls.find(old_key); open != s.open_calls.end()) s.open_calls[key] = open->second;
            out.moved_from = old_key;
            qm::log::info(kIdentityLog, fmt::format("{} is {} under a new name; going on from byte {}", log_safe(key),
                                                    log_safe(old_key), moved_to));
            // A name that no longer leads to the file is forgotten (a hard link keeps it).
            bool kept_name = same_file(old_key, id);
            if (lines_dir) {
                LineDigests::take_over(*lines_dir, old_key, key, kept_name);
                out.lines.emplace(*lines_dir, key);
            }
            if (!kept_name) {
                progress.reset(s, old_key);
                s.files.erase(it);
            }
            break;
        }
        // Records left under this name by a file read before are not this one's.
        if (!out.moved_from && out.lines) out.lines->cut(0);
    } else if (out.lines && out.lines->covered() < furthest) {
        out.lines->record_up_to(fd, furthest);  // read before its lines were kept
    }
    if (out.replaced) {
        progress.reset(s, key);
        if (out.lines) out.lines->cut(0);
    }
    auto& kept = s.files[key];
    out.changed = out.replaced || out.moved_from || out.cut_at || kept != *now;
    kept = *now;
    return out;
}

}  // namespace sessionferry::ingestion
