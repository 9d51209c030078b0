/*
 * Opens indexes and keeps them for the whole process, so that repeated opens of one location share
 * a single OpenedIndex. A location is turned into a key, the key leads to an Entry, and the first
 * caller to find it without a result does the opening while others wait on its condition variable.
 * A local entry is compared with the file on disk at each open and replaced when that changed.
 * Failures are passed to the waiting callers but not kept. No entry mutex is held while open calls
 * into the map, because eviction locks entries from inside a walk over it.
 */
#include "tantivy-client/src/multi_index/index_cache.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "common/s3/hash.hpp"
#include "common/utf8.hpp"
#include "tantivy-client/fts/folder_directory.hpp"
#include "tantivy-client/fts/index_meta.hpp"
#include "tantivy-client/src/cache/disk_cache.hpp"
#include "tantivy-client/src/multi_index/open_bundle.hpp"

namespace tantivy_client::multi_index {

fts::LibResult<std::string> normalize_location(std::string_view location) {
    if (!qm::utf8::is_valid(location))
        return fts::invalid_argument("path contains invalid UTF-8: " + qm::utf8::lossy(location));
    // S3 locations are compared as plain text, so two spellings of one object are two keys.
    if (is_s3_location(location)) return std::string(location);
    auto canonical = current_file_access()->canonicalize(std::string(location));
    if (!canonical)
        return fts::invalid_argument("cannot canonicalize path " + std::string(location) + ": " +
                                     canonical.error().message);
    return *canonical;
}

// The presence and length prefixes keep neighbouring fields apart: "ab" then "c" hashes as
// "1:2:ab1:1:c", while "a" then "bc" gives "1:1:a1:2:bc". An absent field is "0:" and so differs
// from an empty one, "1:0:". The order of the fields is part of the result.
std::string settings_fingerprint(const s3_source::S3Config& s) {
    qm::s3::Sha256 h;
    auto field = [&](const std::optional<std::string>& v) {
        const std::string head = v ? "1:" + std::to_string(v->size()) + ":" : "0:";
        h.update(head);
        if (v) h.update(*v);
    };
    field(s.key_id);
    field(s.secret);
    field(s.session_token);
    field(s.region);
    field(s.endpoint);
    field(s.url_style);
    field(s.use_ssl ? std::optional<std::string>(*s.use_ssl ? "true" : "false") : std::nullopt);
    return qm::s3::hex(h.finish());
}

namespace {

std::string key_of(const std::string& base, std::string_view location, const s3_source::S3Config* settings) {
    // Settings do not affect how a local path is opened, so they are left out of its key.
    if (settings && is_s3_location(location)) return base + "_cred_" + settings_fingerprint(*settings);
    return base;
}

// The shape of a settings_fingerprint: 32 digest bytes as 64 lowercase hex digits. drop_location
// uses it to recognise the keys made by key_of.
bool is_hex_digest(std::string_view s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

fts::LibResult<std::string> cache_key(std::string_view location, const s3_source::S3Config* settings) {
    auto base = normalize_location(location);
    if (!base) return base;
    return key_of(*base, location, settings);
}

std::optional<OpenedIndexPtr> ReadPins::find(const std::string& key) const {
    std::lock_guard lk(mu_);
    auto it = pins_.find(key);
    if (it == pins_.end()) return std::nullopt;
    return it->second;
}

OpenedIndexPtr ReadPins::pin(const std::string& key, OpenedIndexPtr index) {
    std::lock_guard lk(mu_);
    // try_emplace leaves an existing pin alone, so when two threads open the same key, both end up
    // with the index pinned first.
    return pins_.try_emplace(key, std::move(index)).first->second;
}

void ReadPins::clear() {
    // Declared before the lock and therefore destroyed after it is released: indexes whose last
    // reference goes here are torn down outside the mutex.
    std::unordered_map<std::string, OpenedIndexPtr> gone;
    std::lock_guard lk(mu_);
    gone.swap(pins_);
}

IndexCache& IndexCache::global() {
    // Never deleted, so it can still be used while other static objects are being destroyed at
    // exit.
    static IndexCache* cache = new IndexCache();
    return *cache;
}

std::optional<std::pair<std::string, IndexCache::EntryPtr>> IndexCache::remove(const std::string& key) {
    auto e = entries_.remove(key);
    if (!e) return std::nullopt;
    return std::pair{key, std::move(*e)};
}

// Runs during an opening, when the new entry is already in the map: with a capacity of 256, the
// 257th entry makes one go. At most one is removed per call. Entries still opening or holding a
// failure are passed over, so the map can exceed its capacity for a while. Callers that hold an
// evicted index keep it alive through their shared pointer.
void IndexCache::evict_if_full() {
    if (entries_.size() <= capacity_) return;
    std::optional<std::string> victim;
    std::uint64_t oldest = UINT64_MAX;
    entries_.for_each([&](const std::string& key, const EntryPtr& e) {
        std::lock_guard lk(e->mu);
        if (!e->result || !std::holds_alternative<OpenedIndexPtr>(*e->result)) return;
        std::uint64_t t = e->last_used.load(std::memory_order_relaxed);
        if (t < oldest) {
            oldest = t;
            // Only the key is noted here; the removal waits until the walk over the map has ended.
            victim = key;
        }
    });
    if (victim) remove(*victim);
}

fts::LibResult<OpenedIndexPtr> IndexCache::open_procedure(std::string_view location, const std::string& base_key,
                                                          const s3_source::S3Config* settings) {
    evict_if_full();
    auto bundle = open_bundle_source(location, settings);
    if (!bundle) return std::unexpected(bundle.error());
    fts::DirectoryPtr dir;
    // Three outcomes: an error was returned above, a directory means a bundle, and an empty
    // optional means a plain folder.
    if (*bundle) {
        dir = **bundle;
    } else {
        // The directory stays in the cache: later reads go through the access of their own caller.
        auto folder = fts::FolderDirectory::open(base_key, calling_thread_file_access());
        if (!folder) return std::unexpected(folder.error());
        dir = *folder;
    }
    return fts::open_index_in(std::move(dir));
}

namespace {

std::optional<IndexCache::FileIdentity> identity_of(const struct stat& st) {
    IndexCache::FileIdentity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctime_ns = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

// The meta file of an index folder, else the location itself (a bundle file); none when
// neither is there.
std::optional<IndexCache::FileIdentity> local_identity(const std::string& base) {
    // The meta file is tried first. For a bundle file that path cannot exist, so the second stat
    // decides; a folder without a meta file has no identity.
    struct stat st;
    if (::stat((base + "/" + fts::kMetaFile).c_str(), &st) == 0) return identity_of(st);
    if (::stat(base.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return identity_of(st);
    return std::nullopt;
}

}  // namespace

fts::LibResult<OpenedIndexPtr> IndexCache::open(std::string_view location, const s3_source::S3Config* settings,
                                                ReadPins* pins) {
    auto base = normalize_location(location);
    if (!base) return std::unexpected(base.error());
    const std::string key = key_of(*base, location, settings);
    // Pins come before any look at the disk, so a reader keeps its commit even if the index was
    // replaced or removed since.
    if (pins)
        if (auto pinned = pins->find(key)) return *pinned;
    const bool local = !is_s3_location(location);
    EntryPtr entry;
    std::unique_lock<std::mutex> lk;
    // An entry whose index was replaced since it opened is dropped and opened afresh; a
    // location that keeps changing is served after a few tries as it was last opened.
    for (int attempt = 0;; ++attempt) {
        entry = entries_.get_or_insert(key, [&] {
            auto e = std::make_shared<Entry>();
            e->last_used = clock_.fetch_add(1);
            return e;
        });
        entry->last_used.store(clock_.fetch_add(1), std::memory_order_relaxed);
        lk = std::unique_lock(entry->mu);
        entry->cv.wait(lk, [&] { return !entry->running; });
        // Leaves the loop when this caller has to open the index itself, for S3 entries, which are
        // not checked for changes, and on the fourth try, after up to three stale entries were
        // dropped.
        if (!entry->result || !local || attempt >= 3) break;
        if (!std::holds_alternative<OpenedIndexPtr>(*entry->result) || local_identity(*base) == entry->identity) break;
        lk.unlock();
        // Another caller may have put a fresh entry under the key already; only the stale one may
        // go.
        remove_if_same(key, entry);
    }
    if (!entry->result) {
        // Set under the entry's mutex, so just one caller opens and later ones wait.
        entry->running = true;
        // Taken before the open. If a commit lands in between, the recorded identity is the older
        // one and the next open reloads; taken afterwards, it would mark an old index as current.
        if (local) entry->identity = local_identity(*base);
        // The opening must run unlocked: evict_if_full locks each entry in turn, this one
        // included.
        lk.unlock();
        std::variant<OpenedIndexPtr, std::string> result;
        try {
            auto r = open_procedure(location, *base, settings);
            if (r)
                result = *r;
            else
                result = r.error().to_string();
        } catch (...) {
            // Waiters wake to an entry without a result, and one of them then opens the index
            // itself instead of waiting forever.
            lk.lock();
            entry->running = false;
            entry->cv.notify_all();
            lk.unlock();
            remove_if_same(key, entry);
            throw;
        }
        lk.lock();
        entry->result = std::move(result);
        entry->running = false;
        entry->cv.notify_all();
    }
    auto result = *entry->result;
    lk.unlock();
    if (auto* idx = std::get_if<OpenedIndexPtr>(&result)) return pins ? pins->pin(key, *idx) : *idx;
    // Those who waited still get this failure from the entry, but the next open starts anew.
    remove_if_same(key, entry);
    return fts::invalid_argument("index open failed: " + std::get<std::string>(result));
}

void IndexCache::remove_if_same(const std::string& key, const EntryPtr& entry) {
    entries_.remove_if(key, [&](const EntryPtr& e) { return e == entry; });
}

namespace {

// The key a location was opened under, also once its folder is gone: a rewrite usually removes
// the old index first, and the entry opened from it must still be found. The nearest ancestor
// that exists is made canonical and the rest appended.
std::optional<std::string> key_base_of_dropped(std::string_view location) {
    // Example: "/data/a/idx" is dropped after "a" was removed, and "/data" links to "/mnt/d".
    // "/data/a" cannot be resolved, "/data" can, and the result is "/mnt/d/a/idx", the key it was
    // opened under.
    if (auto base = normalize_location(location)) return *base;
    if (!qm::utf8::is_valid(location) || is_s3_location(location)) return std::nullopt;
    std::error_code ec;
    auto path = std::filesystem::absolute(std::filesystem::path(location), ec).lexically_normal();
    if (ec) return std::nullopt;
    std::filesystem::path rest;
    while (!path.empty() && path.has_relative_path()) {
        const auto name = path.filename();
        path = path.parent_path();
        // A trailing slash gives an empty last name, which must not be added to the rest.
        if (!name.empty()) rest = rest.empty() ? name : name / rest;
        auto canonical = current_file_access()->canonicalize(path.string());
        if (canonical) return (std::filesystem::path(*canonical) / rest).string();
    }
    return std::nullopt;
}

}  // namespace

void IndexCache::drop_location(std::string_view location) {
    if (auto base = key_base_of_dropped(location)) {
        const std::string prefix = *base + "_cred_";
        entries_.erase_where([&](const std::string& key, const EntryPtr&) {
            return key == *base ||
                   (key.starts_with(prefix) && is_hex_digest(std::string_view(key).substr(prefix.size())));
        });
    }
    if (qm::utf8::is_valid(location) && is_s3_location(location)) {
        std::error_code ec;
        // Without this, the disk copy would remain after the entry in memory is gone. Errors are
        // ignored, as a missing folder is the usual case.
        std::filesystem::remove_all(cache::bundle_cache_folder(location), ec);
    }
}

fts::LibResult<OpenedIndexPtr> open_index(std::string_view location, const s3_source::S3Config* settings,
                                          ReadPins* pins) {
    return IndexCache::global().open(location, settings, pins);
}

}  // namespace tantivy_client::multi_index
