/*
 * Keeps each custom view as a JSON file under views/ and the navigation in nav.json, with the
 * built-in views taking precedence over files. Reads turn a missing or unparsable file into
 * nullopt, while saves check names and sizes and then go through write_atomic. Saving under a
 * built-in id writes a copy under a free name. Navigation reads pass through reconcile_nav, which
 * merges in the default tabs; load_nav writes a changed result back under the navigation lock, and
 * peek_nav only returns it.
 */
#include "src/views/view_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>

#include "common/atomic_file.hpp"
#include "common/json_strict.hpp"
#include "common/line_reader.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "src/views/builtin_views.hpp"

namespace view_store {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kViewStoreLog = "quillmarsh_desktop::view_store";

// Gives each write_atomic call its own number, so two threads saving the same file do not share a
// temporary file.
std::atomic<std::uint64_t> g_temp_sequence{0};

fs::path views_dir(const fs::path& data_dir) {
    return data_dir / "views";
}

// Does not check the id: callers first pass it through names_a_file or know it to be built in. The
// ending is appended, so "a.b" becomes "a.b.json".
fs::path view_file(const fs::path& data_dir, std::string_view id) {
    return views_dir(data_dir) / (std::string(id) + ".json");
}

std::optional<json> read_json_file(const fs::path& path) {
    auto text = qm::io::read_regular_file(path);
    if (!text) return std::nullopt;
    auto doc = qm::json::parse(*text);
    if (!doc) return std::nullopt;
    return std::move(*doc);
}

// The document's id when it is a string, else the file name without its ".json" endings.
std::string view_id_of(const json& doc, std::string name) {
    // The id inside the document wins over the file name. Without one, "sales.json.json" gives
    // "sales", since the loop strips repeated endings.
    if (auto id = qm::json::get_string(doc, "id")) return *id;
    while (name.size() >= 5 && name.ends_with(".json")) name.resize(name.size() - 5);
    return name;
}

// Also keeps out the files named by temp_path_for, which start with a dot and end in ".tmp".
bool is_view_file_name(const std::string& name) {
    return name.ends_with(".json") && !name.starts_with(".");
}

std::string random_uuid_v4() {
    std::random_device rd;
    unsigned char b[16];
    for (auto& c : b) c = static_cast<unsigned char>(rd());
    // Sets the version and variant bits of a version 4 UUID: 0xab becomes 0x4b here, and 0x05 in
    // byte 8 becomes 0x85.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

// Custom view files in folder order with the id each claims.
template <class F>
void for_each_view_file(const fs::path& data_dir, F&& fn) {
    std::error_code ec;
    fs::directory_iterator it(views_dir(data_dir), ec);
    // A folder that cannot be opened counts as holding no views.
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = qm::utf8::lossy(it->path().filename().native());
        if (!is_view_file_name(name)) continue;
        auto doc = read_json_file(it->path());
        // One damaged file is passed over without hiding the rest.
        if (!doc) continue;
        // The callback gets the real path, since `name` may have been altered to make it valid
        // UTF-8 and could no longer find the file.
        fn(it->path(), view_id_of(*doc, name), *doc);
    }
}

}  // namespace

// Keeps an id to a single entry of the views folder: "../nav" fails on its slash, while "a..b"
// passes. A NUL is refused because it would cut the path short where it is handed to stat or
// unlink as a C string.
bool names_a_file(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

std::string view_list_json(const std::vector<ViewSummary>& views) {
    // ordered_json keeps the record's field order.
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& v : views) {
        nlohmann::ordered_json o;
        o["id"] = v.id;
        o["title"] = v.title;
        o["is_builtin"] = v.is_builtin;
        arr.push_back(std::move(o));
    }
    // Invalid UTF-8 in a title is replaced instead of making dump throw.
    return arr.dump(2, ' ', false, json::error_handler_t::replace);
}

void ensure_views_dir(const fs::path& data_dir) {
    // The error is dropped here: a listing then shows just the built-ins, and a save reports the
    // failure of its own write.
    std::error_code ec;
    fs::create_directories(views_dir(data_dir), ec);
}

std::vector<ViewSummary> list_views(const fs::path& data_dir) {
    ensure_views_dir(data_dir);
    std::vector<ViewSummary> out;
    std::set<std::string> seen;
    // Built-ins go first, so their ids are already in `seen` and a file claiming one of them is
    // left out below.
    for (const auto& [id, doc] : builtin_views::builtin_views()) {
        auto title = qm::json::get_string(doc, "title");
        out.push_back({id, title ? *title : id, true});
        seen.insert(id);
    }
    for_each_view_file(data_dir, [&](const fs::path&, const std::string& id, const json& doc) {
        // When two files claim the same id, the first in folder order is listed.
        if (!seen.insert(id).second) return;
        auto title = qm::json::get_string(doc, "title");
        // A UTF-8 character takes at most four bytes, so keeping a quarter of the limit in
        // characters always fits: a limit of 400 bytes would keep 100 characters.
        std::string shown = title ? *title : id;
        // A document stored before titles were bounded must not break the listing.
        if (shown.size() > kMaxTitleBytes) shown = std::string(qm::utf8::truncate_chars(shown, kMaxTitleBytes / 4));
        out.push_back({id, std::move(shown), false});
    });
    return out;
}

std::optional<json> load_view(const fs::path& data_dir, std::string_view id) {
    const auto& builtins = builtin_views::builtin_views();
    // A file with a built-in's name is never read here; the built-in document is returned in its
    // place.
    if (auto it = builtins.find(std::string(id)); it != builtins.end()) return it->second;
    if (!names_a_file(id)) return std::nullopt;
    return read_json_file(view_file(data_dir, id));
}

bool view_exists(const fs::path& data_dir, std::string_view id) {
    if (builtin_views::is_builtin_view(id)) return true;
    if (!names_a_file(id)) return false;
    struct stat st {};
    // Asks whether the name is taken, not whether the file parses, so save_view does not pick the
    // name of a damaged copy for a new one.
    return ::stat(view_file(data_dir, id).c_str(), &st) == 0;
}

// Finds the copy of a built-in with the highest number, going by the names save_view gives, not by
// file times. Files are not opened, and other ids have no copies by this scheme.
std::optional<std::string> latest_copy(const fs::path& data_dir, std::string_view id) {
    if (!builtin_views::is_builtin_view(id)) return std::nullopt;
    const std::string stem = std::string(id) + "-copy";
    std::optional<std::string> best;
    int best_n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(data_dir / "views", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(stem) || !name.ends_with(".json")) continue;
        // For the id "sales", "sales-copy.json" leaves an empty rest and "sales-copy-12.json"
        // leaves "-12". The stem cannot overlap the ending, so the length does not go below zero.
        const std::string rest = name.substr(stem.size(), name.size() - stem.size() - 5);
        int n = 0;
        if (rest.empty()) {
            // Accepts a dash and one to three digits without a leading zero, matching the numbers
            // up to 999 that save_view hands out. The length limit also keeps stoi in range and
            // leaves out copies with a UUID suffix.
            n = 1;
        } else if (rest.size() > 1 && rest.size() <= 4 && rest[0] == '-' && rest[1] != '0' &&
                   rest.find_first_not_of("0123456789", 1) == std::string::npos) {
            n = std::stoi(rest.substr(1));
        }
        if (n > best_n) {
            best_n = n;
            best = stem + rest;
        }
    }
    return best;
}

qm::Result<std::string> save_view(const fs::path& data_dir, std::string_view id, json doc) {
    ensure_views_dir(data_dir);
    std::string target(id);
    if (builtin_views::is_builtin_view(id)) {
        target = std::string(id) + "-copy";
        // Tries "-copy", then "-copy-2" up to "-copy-999", and after that a random suffix for each
        // try. An id that is not built in skips this and overwrites its own file.
        for (int n = 2; view_exists(data_dir, target); ++n)
            target = n <= 999 ? std::string(id) + "-copy-" + std::to_string(n)
                              : std::string(id) + "-copy-" + random_uuid_v4();
    }
    // The stored id must match the file name because listings trust the document. A copy still
    // carrying the built-in's id would be left out by list_views and deleted by
    // remove_stale_builtin_copies.
    if (doc.is_object()) doc["id"] = target;
    if (auto title = doc.is_object() ? qm::json::get_string(doc, "title") : std::nullopt;
        title && title->size() > kMaxTitleBytes)
        return qm::fail("view title longer than " + std::to_string(kMaxTitleBytes) + " bytes");
    // Measures the compact text; the file itself is indented and may be larger. The shift turns
    // bytes into MiB, as 4194304 >> 20 is 4.
    if (doc.dump().size() > kMaxViewBytes)
        return qm::fail("view document larger than " + std::to_string(kMaxViewBytes >> 20) + " MiB");
    // A name the listing skips (".hidden") would be saved and never shown.
    if (!names_a_file(target) || target.starts_with('.')) {
        std::string cause = "invalid view id \"" + qm::utf8::lossy(target) + "\"";
        qm::log::error(kViewStoreLog, "Failed to persist view", {{"path", qm::utf8::lossy(target)}, {"error", cause}});
        return qm::fail(cause);
    }
    fs::path path = view_file(data_dir, target);
    if (auto w = write_atomic(path, doc); !w) {
        qm::log::error(kViewStoreLog, "Failed to persist view",
                       {{"path", path.string()}, {"error", w.error().message}});
        return std::unexpected(w.error());
    }
    // The caller needs this id, since it differs from the one passed in when a copy was made.
    return target;
}

bool delete_view(const fs::path& data_dir, std::string_view id) {
    if (!names_a_file(id)) return false;
    fs::path path = view_file(data_dir, id);
    struct stat st {};
    // lstat looks at the entry itself, so a link whose target is gone can still be deleted; unlink
    // removes the link and not its target.
    if (::lstat(path.c_str(), &st) != 0) return false;
    return ::unlink(path.c_str()) == 0;
}

bool reset_view(const fs::path& data_dir, std::string_view id) {
    if (!builtin_views::is_builtin_view(id)) return false;
    fs::path path = view_file(data_dir, id);
    struct stat st {};
    // With no file on disk the built-in is already in its original state, which counts as success,
    // whereas delete_view reports false for a missing file.
    if (::lstat(path.c_str(), &st) != 0) return true;
    return ::unlink(path.c_str()) == 0;
}

namespace {

bool is_tab(const json& v) {
    return v.is_object();
}

// An empty string stands for "no id", both here and in space_id; reconcile_nav relies on that to
// skip such tabs.
std::string tab_view_id(const json& tab) {
    if (!tab.is_object()) return {};
    auto id = qm::json::get_string(tab, "view_id");
    return id ? *id : std::string();
}

std::string space_id(const json& space) {
    auto id = qm::json::get_string(space, "id");
    return id ? *id : std::string();
}

// The pointer leads into `spaces` and may dangle once an element is added to that array.
json* first_space_with_id(json& spaces, const std::string& id) {
    for (auto& s : spaces)
        if (s.is_object() && space_id(s) == id) return &s;
    return nullptr;
}

json empty_tabs_copy(const json& space) {
    json s = space;
    if (s.is_object()) s["tabs"] = json::array();
    return s;
}

// A space's `tabs` as an array, replacing a value of any other kind.
json& tabs_of(json& space) {
    // Indexing creates a missing key as null, which is then replaced by an array. The space must
    // be an object, which the callers make sure of.
    if (!space["tabs"].is_array()) space["tabs"] = json::array();
    return space["tabs"];
}

}  // namespace

// Merges stored navigation with the default and tells whether the result differs enough to be
// written back. Take a default space "main" with tabs a and b, and a stored file with only the
// flat tabs a and x: "main" receives a, x becomes pinned, the missing b is appended to "main", and
// the flat list is rebuilt as a, b.
Reconciled reconcile_nav(const json& stored, const json& default_nav) {
    // A stored array, number, text or boolean stands for the default navigation; the file is
    // left as it is.
    if (!stored.is_object() && !stored.is_null()) return {default_nav, false};
    const json& base = stored;
    const json empty_array = json::array();
    // Returns a reference into `doc` or to the local empty array, so neither may go away while a
    // result is in use.
    auto member_array = [&](const json& doc, const char* key) -> const json& {
        const json* v = qm::json::get(doc, key);
        return v && v->is_array() ? *v : empty_array;
    };
    const json& default_spaces = member_array(default_nav, "spaces");
    bool changed = false;

    // Maps each default view id to the id of its space; a view listed in several spaces keeps the
    // last one.
    std::map<std::string, std::string> home;
    for (const auto& space : default_spaces) {
        if (!space.is_object()) continue;
        for (const auto& tab : member_array(space, "tabs")) {
            if (!is_tab(tab) || !qm::json::get_string(tab, "view_id")) continue;
            home[tab_view_id(tab)] = space_id(space);
        }
    }

    std::vector<std::string> pinned;
    for (const auto& p : member_array(base, "pinned"))
        if (p.is_string()) pinned.push_back(p.get<std::string>());
    auto is_pinned = [&](const std::string& id) { return std::find(pinned.begin(), pinned.end(), id) != pinned.end(); };

    json spaces = json::array();
    const json& stored_spaces = member_array(base, "spaces");
    // Existing spaces are kept in the user's order. Only a document without any is built up from
    // the flat `tabs` list.
    if (!stored_spaces.empty()) {
        spaces = stored_spaces;
    } else {
        for (const auto& s : default_spaces) spaces.push_back(empty_tabs_copy(s));
        for (const auto& tab : member_array(base, "tabs")) {
            std::string vid = tab_view_id(tab);
            if (auto h = home.find(vid); h != home.end()) {
                if (json* target = first_space_with_id(spaces, h->second)) tabs_of(*target).push_back(tab);
            } else if (!vid.empty() && !is_pinned(vid)) {
                // A view the default navigation does not know has no home space, so it is pinned
                // instead of being lost.
                pinned.push_back(vid);
            }
        }
        changed = true;
    }

    std::set<std::string> present;
    for (const auto& s : spaces)
        for (const auto& tab : member_array(s, "tabs")) present.insert(tab_view_id(tab));
    present.erase(std::string());

    for (const auto& dspace : default_spaces) {
        if (!dspace.is_object()) continue;
        for (const auto& dtab : member_array(dspace, "tabs")) {
            std::string vid = tab_view_id(dtab);
            if (vid.empty() || present.count(vid)) continue;
            // Looked up again for each tab, because adding a space may move the elements of the
            // array.
            json* target = first_space_with_id(spaces, space_id(dspace));
            if (!target) {
                // The space is added without tabs, since this loop appends each missing one
                // itself; copying them too would give duplicates.
                spaces.push_back(empty_tabs_copy(dspace));
                target = &spaces.back();
            }
            tabs_of(*target).push_back(dtab);
            // Stops a view that the default lists twice from being added twice.
            present.insert(vid);
            changed = true;
        }
    }

    std::vector<std::string> kept;
    // A view that has a tab in some space is not kept as pinned as well.
    for (auto& p : pinned)
        if (!present.count(p)) kept.push_back(p);
    if (kept.size() != pinned.size()) changed = true;

    // The flat list is always derived from the spaces, which decide the order when the two
    // disagree.
    json flat = json::array();
    for (const auto& s : spaces)
        for (const auto& tab : member_array(s, "tabs")) flat.push_back(tab);

    // Catches a stale flat list: spaces giving a, b against stored tabs b, a count as a change.
    // Only view ids are compared, and tabs without one are ignored.
    if (!changed) {
        std::vector<std::string> before, after;
        for (const auto& tab : member_array(base, "tabs"))
            if (qm::json::get_string(tab, "view_id")) before.push_back(tab_view_id(tab));
        for (const auto& tab : flat)
            if (qm::json::get_string(tab, "view_id")) after.push_back(tab_view_id(tab));
        changed = before != after;
    }

    // Starting from the stored object preserves keys this function does not know.
    json out = base.is_object() ? base : json::object();
    out["spaces"] = std::move(spaces);
    // An empty `pinned` is written only if the document already had the key.
    if (!kept.empty() || (base.is_object() && base.contains("pinned"))) out["pinned"] = kept;
    out["tabs"] = std::move(flat);
    return {std::move(out), changed};
}

// Locks a file of its own, so nav.json need not exist yet. The lock belongs to the returned
// object, which must be kept for as long as the navigation is being read and changed.
qm::Result<NavLock> lock_nav(const fs::path& data_dir) {
    return qm::lock_file(data_dir / ".nav.lock");
}

namespace {

std::optional<Reconciled> read_nav(const fs::path& data_dir) {
    auto stored = read_json_file(data_dir / "nav.json");
    if (!stored) return std::nullopt;
    // If the default text does not parse, an empty object takes its place and no default tabs are
    // added.
    auto default_nav = qm::json::parse(builtin_views::default_nav_text());
    return reconcile_nav(*stored, default_nav ? *default_nav : json::object());
}

}  // namespace

// The caller's lock must cover both the read and the write-back; otherwise a save made in between
// could be overwritten with older content.
std::optional<json> load_nav(const fs::path& data_dir, const NavLock& held) {
    auto r = read_nav(data_dir);
    if (!r) return std::nullopt;
    // An unchanged document is not rewritten. A failed write does not fail the load: the merged
    // navigation is still returned.
    if (r->changed) {
        qm::log::info(kViewStoreLog, "Migrated/reconciled user nav to spaces schema");
        (void)save_nav(data_dir, r->nav, held);
    }
    return std::move(r->nav);
}

std::optional<json> load_nav(const fs::path& data_dir) {
    // Without a lock file (a folder that is not there or not ours to write) nothing is written
    // either.
    auto held = lock_nav(data_dir);
    if (!held) return peek_nav(data_dir);
    return load_nav(data_dir, *held);
}

// Needs no lock because it never writes; the merge is simply repeated at the next read.
std::optional<json> peek_nav(const fs::path& data_dir) {
    auto r = read_nav(data_dir);
    return r ? std::optional(std::move(r->nav)) : std::nullopt;
}

namespace {

// The first label or title of the navigation longer than a view's title may be, at any depth.
std::optional<std::string> long_label(const json& doc) {
    if (doc.is_array()) {
        for (const auto& el : doc)
            if (auto l = long_label(el)) return l;
    } else if (doc.is_object()) {
        // Returns the key and not the text, so the error can say "label" or "title" without
        // repeating an oversized value.
        for (const auto& [key, value] : doc.items()) {
            if ((key == "label" || key == "title") && value.is_string() &&
                value.get_ref<const std::string&>().size() > kMaxTitleBytes)
                return key;
            if (auto l = long_label(value)) return l;
        }
    }
    return std::nullopt;
}

}  // namespace

qm::Result<void> save_nav(const fs::path& data_dir, const json& doc) {
    std::error_code ec;
    // The folder must exist before the lock is taken, as the lock file lies in it.
    fs::create_directories(data_dir, ec);
    auto held = lock_nav(data_dir);
    if (!held) {
        qm::log::error(kViewStoreLog, "Failed to persist nav config", {{"error", held.error().message}});
        return std::unexpected(held.error());
    }
    return save_nav(data_dir, doc, *held);
}

// The unnamed parameter only makes the caller show that it holds the lock. Code already holding it
// must use this overload, since the other one takes the lock itself.
qm::Result<void> save_nav(const fs::path& data_dir, const json& doc, const NavLock&) {
    // The limits of the views themselves: the window shows every label of it.
    if (auto key = long_label(doc))
        return qm::fail("navigation " + *key + " longer than " + std::to_string(kMaxTitleBytes) + " bytes");
    if (doc.dump().size() > kMaxViewBytes)
        return qm::fail("navigation document larger than " + std::to_string(kMaxViewBytes >> 20) + " MiB");
    fs::path path = data_dir / "nav.json";
    auto w = write_atomic(path, doc);
    if (!w)
        qm::log::error(kViewStoreLog, "Failed to persist nav config",
                       {{"path", path.string()}, {"error", w.error().message}});
    return w;
}

// For "/d/nav.json", process 41 and sequence 7 this gives "/d/.nav.json.41.7.tmp". Staying in the
// target's folder keeps both names on one filesystem, and the process id separates programs that
// write the same file.
fs::path temp_path_for(const fs::path& target, std::uint64_t sequence) {
    fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string name = target.filename().native();
    // A name that is not valid UTF-8 is replaced; the process id and sequence still keep the
    // result distinct.
    if (!qm::utf8::is_valid(name)) name = "tmp";
    return folder / ("." + name + "." + std::to_string(::getpid()) + "." + std::to_string(sequence) + ".tmp");
}

qm::Result<void> write_atomic(const fs::path& path, const json& doc) {
    std::string text;
    try {
        // Strict handling throws on invalid UTF-8, which becomes a failed result. As this happens
        // before any file is touched, the stored document stays as it was.
        text = doc.dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
        return qm::fail("Failed to serialise " + path.string(), e.what());
    }
    qm::AtomicWriteOptions opts;
    opts.temp_path = temp_path_for(path, g_temp_sequence.fetch_add(1));
    return qm::write_file_atomic(path, text, opts);
}

void remove_stale_builtin_copies(const fs::path& data_dir) {
    // Goes by the id each document claims, so a file called "other.json" that claims a built-in id
    // is removed too. list_views would leave it out anyway.
    for_each_view_file(data_dir, [&](const fs::path& path, const std::string& id, const json&) {
        if (!builtin_views::is_builtin_view(id)) return;
        std::error_code ec;
        fs::remove(path, ec);
        qm::log::info(kViewStoreLog, "removed stale on-disk copy of built-in view", {{"view_id", id}});
    });
}

}  // namespace view_store
