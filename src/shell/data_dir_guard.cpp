/*
 * Decides whether the configured data directory may be worked on, narrows its permissions, and
 * carries out a database reset in two steps across a restart. request_database_reset only leaves a
 * marker file in a directory that ensure_data_dir accepted; apply_pending_db_reset finds it at a
 * later start and deletes the database files. That second step relies on its caller for the
 * directory check, so pass it the path ensure_data_dir returned.
 */
#include "src/shell/data_dir_guard.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/local_user.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "src/config.hpp"

namespace config {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMarker = ".pending-db-reset";
constexpr const char* kProtected = "Refusing to operate: data_dir resolves to a protected location";

// status() follows links, so a dangling link counts as missing, like an entry that cannot be
// examined.
bool exists_followed(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

}  // namespace

std::expected<fs::path, std::string> ensure_data_dir() {
    fs::path dir = data_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("Failed to create data_dir: " + ec.message());
    // canonical() needs an existing path, hence the creation first. It resolves links, so a
    // data_dir that is a link to "/" is caught by the next comparison.
    fs::path canonical = fs::canonical(dir, ec);
    if (ec) return std::unexpected("data_dir canonicalize failed: " + ec.message());
    if (canonical == fs::path("/")) return std::unexpected(kProtected);
    if (auto home = qm::local_user::home_dir()) {
        fs::path home_canonical = fs::canonical(*home, ec);
        if (!ec && canonical == home_canonical) return std::unexpected(kProtected);
    }
    // One of these names is enough. A directory created just above is empty, and stays refused
    // until something puts one of them there.
    for (const char* name : {"nav.json", "sessions", "views", "config.toml", "quillmarsh.duckdb"})
        if (exists_followed(canonical / name)) return canonical;
    return std::unexpected("Refusing to operate: data_dir does not look like a Quillmarsh directory");
}

void make_data_private(const fs::path& dir) {
    std::error_code ec;
    auto tighten = [](const fs::path& p, fs::perms to) {
        std::error_code e;
        const fs::file_status st = fs::symlink_status(p, e);
        if (e || fs::is_symlink(st) || (st.permissions() & fs::perms::mask) == to) return;
        if (fs::is_directory(st) || fs::is_regular_file(st)) fs::permissions(p, to, e);
        if (e) qm::log::warn("quillmarsh_desktop", "Failed to make a data file private", {{"path", p.string()}});
    };
    tighten(dir, fs::perms::owner_all);
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        // A folder gets its mode before the iterator moves on and descends into it, so one at
        // 0600, which its owner could not enter, is 0700 in time.
        if (fs::is_directory(st))
            tighten(it->path(), fs::perms::owner_all);
        else if (fs::is_regular_file(st))
            tighten(it->path(), fs::perms::owner_read | fs::perms::owner_write);
    }
}

void apply_pending_db_reset(const fs::path& dir) {
    const fs::path marker = dir / kMarker;
    std::error_code ec;
    (void)fs::symlink_status(marker, ec);
    // Without a marker symlink_status() sets ec, which is the ordinary start: nothing is deleted.
    if (ec) return;
    qm::log::warn("quillmarsh_desktop", "Pending DB reset marker found — deleting quillmarsh.duckdb*");
    fs::directory_iterator it(dir, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path path = it->path();
            // The prefix also takes in files DuckDB keeps beside the database, such as
            // quillmarsh.duckdb.wal; the marker's own name does not match it.
            if (!qm::utf8::lossy(path.filename().string()).starts_with("quillmarsh.duckdb")) continue;
            // A link is removed itself: following one would empty a folder elsewhere.
            std::error_code rm;
            const fs::file_status st = fs::symlink_status(path, rm);
            if (!rm && fs::is_directory(st))
                fs::remove_all(path, rm);
            else if (!rm)
                fs::remove(path, rm);
            if (!rm)
                qm::log::info("quillmarsh_desktop", "Deleted DuckDB artifact",
                              {{"file", qm::utf8::lossy(path.string())}});
        }
    }
    // The marker goes last: if the process dies during the deletions, it is still there and the
    // next start repeats them.
    fs::remove(marker, ec);
}

std::expected<void, std::string> request_database_reset() {
    auto dir = ensure_data_dir();
    if (!dir) return std::unexpected(dir.error());
    const fs::path marker = *dir / kMarker;
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("Failed to write reset marker: " + std::string(std::strerror(errno)));
    // Closing flushes the buffer, so a write error may show only now; hence the second test before
    // success is reported.
    out.close();
    if (!out) return std::unexpected("Failed to write reset marker: " + std::string(std::strerror(errno)));
    qm::log::info("quillmarsh_desktop", "Database reset requested for next start",
                  {{"marker", qm::utf8::lossy(marker.string())}});
    return {};
}

}  // namespace config
