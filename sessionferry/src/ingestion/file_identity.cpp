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
                     std::uint64_t size, std::uint64_t read_so_far) {
    Continuity out;
    auto now = identify(fd, size);
    if (!now) return out;  // unreadable now: the read that follows reports it
    std::uint64_t furthest = std::max(progress.furthest(s, key), read_so_far);
    auto known = s.files.find(key);
    if (known != s.files.end()) {
        // Cut below what was read of it with its first bytes kept, it is the same content,
        // shorter: it is left alone until it grows past that place.
        bool head_kept = known->second.head_bytes <= size && same_head(fd, known->second);
        if (!head_kept && size < furthest) {
            qm::log::warn(kIdentityLog, fmt::format("{} is shorter than what was read of it; reading it again from "
                                                    "the start",
                                                    log_safe(key)));
            out.replaced = true;
        } else if (!head_kept) {
            qm::log::warn(kIdentityLog, fmt::format("{} was replaced (its first bytes changed); reading it again from "
                                                    "the start",
                                                    log_safe(key)));
            out.replaced = true;
        } else if (size < furthest) {
            qm::log::info(kIdentityLog, fmt::format("{} is shorter than what was read of it; it is left as it is "
                                                    "until it grows past byte {}",
                                                    log_safe(key), furthest));
        }
    } else if (size < furthest) {
        // Offsets from before identities were kept: the length is all there is to go by.
        qm::log::warn(
            kIdentityLog,
            fmt::format("{} is shorter than what was read of it; reading it again from the start", log_safe(key)));
        out.replaced = true;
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
            if (!same_file(old_key, id)) {
                progress.reset(s, old_key);
                s.files.erase(it);
            }
            break;
        }
    }
    if (out.replaced) progress.reset(s, key);
    auto& kept = s.files[key];
    out.changed = out.replaced || out.moved_from || kept != *now;
    kept = *now;
    return out;
}

}  // namespace sessionferry::ingestion
