/*
 * Finds, downloads and installs signed program updates over HTTPS. The calls go in order: check()
 * fetches the manifest and returns an offer if its version is newer, download() fetches that
 * offer's package and verifies its signature, and install() unpacks the verified bytes into the
 * install folder. Data passes between the steps as values, and Settings supplies the endpoint,
 * key, folder and current version. Errors come back as text at each step.
 */
#include "src/updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "common/json_strict.hpp"
#include "src/updater/minisign.hpp"

#ifndef QM_UPDATE_ENDPOINT
#define QM_UPDATE_ENDPOINT ""
#endif
#ifndef QM_UPDATE_PUBKEY
#define QM_UPDATE_PUBKEY ""
#endif

namespace updater {
namespace fs = std::filesystem;

namespace {

// 1 MiB for a manifest and 1 GiB for a package. Responses are held in memory, so these limits also
// bound what a fetch can use.
constexpr std::size_t kManifestLimit = 1u << 20;
constexpr std::size_t kPackageLimit = 1u << 30;
// The programs a package may replace; anything else in it refuses the package.
constexpr std::array<std::string_view, 2> kPrograms = {"quillmarsh-desktop", "sessionferry"};

// Collects one response. `overflow` lets fetch() tell an oversized body from other transfer
// errors.
struct Sink {
    std::string body;
    std::size_t limit;
    bool overflow = false;
};

// Called by curl for each piece of the body. Returning fewer bytes than were offered makes curl
// abort the transfer, so a piece that would pass the limit is dropped whole. A body of exactly
// `limit` bytes is accepted.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    if (sink->body.size() + size * n > sink->limit) {
        sink->overflow = true;
        return 0;
    }
    sink->body.append(data, size * n);
    return size * n;
}

std::expected<std::string, std::string> fetch(const std::string& url, std::size_t limit, long seconds) {
    if (!url.starts_with("https://")) return std::unexpected("refusing a URL that is not https: " + url);
    // A function-local static runs the global setup once, even if several threads get here
    // together.
    static const bool inited = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)inited;
    CURL* h = curl_easy_init();
    if (!h) return std::unexpected("the HTTP client could not start");
    Sink sink{{}, limit};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are followed, so they need the same restriction; the prefix check above sees only
    // the first URL.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // Limits the whole transfer, not just idle time, so a large package needs a far larger value
    // than a manifest.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, seconds);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Quillmarsh-Zazerariroza/1.0.0");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // The usual OpenSSL variable names another trust store (a private update server).
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    // Tested before `rc`, because an aborted write also sets `rc` and would hide the clearer
    // message.
    if (sink.overflow) return std::unexpected("the response from " + url + " is too large");
    if (rc != CURLE_OK) return std::unexpected("fetching " + url + " failed: " + curl_easy_strerror(rc));
    // curl reports success for a 404 that arrived intact, so the status needs its own test.
    if (status != 200) return std::unexpected("fetching " + url + " failed: HTTP " + std::to_string(status));
    return std::move(sink.body);
}

struct Version {
    std::array<unsigned long, 3> core{};
    bool prerelease = false;
};

std::optional<Version> parse_version(std::string_view v) {
    if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
    Version out;
    if (auto dash = v.find('-'); dash != std::string_view::npos) {
        out.prerelease = true;
        v = v.substr(0, dash);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out.core[i]);
        if (ec != std::errc{} || p == v.data()) return std::nullopt;
        v.remove_prefix(static_cast<std::size_t>(p - v.data()));
        if (i < 2) {
            if (v.empty() || v.front() != '.') return std::nullopt;
            v.remove_prefix(1);
        }
    }
    if (!v.empty()) return std::nullopt;
    return out;
}

// Removes the temporary files of an install that did not finish.
struct TempFiles {
    std::vector<fs::path> paths;
    ~TempFiles() {
        std::error_code ec;
        for (const auto& p : paths) fs::remove(p, ec);
    }
};

}  // namespace

Settings build_settings() {
    Settings s;
    s.endpoint = QM_UPDATE_ENDPOINT;
    s.public_key_b64 = QM_UPDATE_PUBKEY;
    std::error_code ec;
    // Linux keeps a link to the running program here, so updates land in the folder it was started
    // from. If the link cannot be read, the folder is left empty.
    s.install_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    return s;
}

// The numbers compare from left to right, so 1.10.0 is newer than 1.9.9. With equal numbers, a
// release beats a pre-release, and two pre-releases such as 1.0.0-rc.1 and 1.0.0-rc.2 count as
// equal.
std::optional<bool> version_newer(std::string_view a, std::string_view b) {
    auto va = parse_version(a), vb = parse_version(b);
    if (!va || !vb) return std::nullopt;
    if (va->core != vb->core) return va->core > vb->core;
    return !va->prerelease && vb->prerelease;
}

std::expected<Offer, std::string> parse_manifest(std::string_view text) {
    auto doc = qm::json::parse(text);
    if (!doc || !doc->is_object()) return std::unexpected("the update manifest is not a JSON object");
    Offer o;
    // Each key is paired with the Offer field it fills. All three must be present as strings;
    // `notes` below may be absent or null.
    for (auto [key, field] : {std::pair{"version", &o.version}, {"url", &o.url}, {"signature", &o.signature}}) {
        auto it = doc->find(key);
        if (it == doc->end() || !it->is_string())
            return std::unexpected(std::string("the update manifest has no text `") + key + "`");
        *field = it->get<std::string>();
    }
    if (auto it = doc->find("notes"); it != doc->end()) {
        if (!it->is_string() && !it->is_null()) return std::unexpected("the update manifest's `notes` is not text");
        if (it->is_string()) o.notes = it->get<std::string>();
    }
    if (!parse_version(o.version)) return std::unexpected("the update manifest's version does not parse: " + o.version);
    if (!o.url.starts_with("https://")) return std::unexpected("the update manifest's url is not https");
    auto sig = base64_decode(o.signature);
    if (!sig) return std::unexpected("the update manifest's signature is not Base64");
    // From here on the field holds the plain .minisig text, the form verify_minisign() takes.
    o.signature = std::move(*sig);
    return o;
}

std::expected<std::optional<Offer>, std::string> check(const Settings& s) {
    if (s.endpoint.empty() || s.public_key_b64.empty()) return std::unexpected(kNotConfigured);
    auto body = fetch(s.endpoint, kManifestLimit, 60);
    if (!body) return std::unexpected(body.error());
    auto offer = parse_manifest(*body);
    if (!offer) return std::unexpected(offer.error());
    // The offered version has already parsed, so the fallback matters only when current_version
    // does not; no update is offered then.
    if (!version_newer(offer->version, s.current_version).value_or(false)) return std::optional<Offer>{};
    return std::optional<Offer>(std::move(*offer));
}

std::expected<std::string, std::string> download(const Settings& s, const Offer& offer) {
    if (s.endpoint.empty() || s.public_key_b64.empty()) return std::unexpected(kNotConfigured);
    // Decoded before the fetch, so a bad key fails without a long download.
    auto key = base64_decode(s.public_key_b64);
    if (!key) return std::unexpected("the update public key is not Base64");
    auto package = fetch(offer.url, kPackageLimit, 1800);
    if (!package) return std::unexpected(package.error());
    // The package is returned only after this check, so a caller never receives refused bytes.
    if (auto ok = verify_minisign(*key, offer.signature, *package); !ok)
        return std::unexpected("The update package was refused: " + ok.error());
    return package;
}

// Does not check the signature itself: pass only bytes that download() returned. Nothing in the
// folder is replaced until the whole archive has been read and written to temporary files.
std::expected<void, std::string> install(const Settings& s, const std::string& package) {
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    archive_read_support_filter_all(a);
    struct Closer {
        archive* a;
        ~Closer() { archive_read_free(a); }
    } closer{a};
    if (archive_read_open_memory(a, package.data(), package.size()) != ARCHIVE_OK)
        return std::unexpected("The update package is not a tar archive");

    TempFiles temps;
    std::vector<std::pair<fs::path, fs::path>> moves;
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        // Archives made from "." name their entries "./sessionferry" and add "./" for the folder
        // itself. That one becomes empty here and is skipped below.
        if (name.starts_with("./")) name.erase(0, 2);
        if (archive_entry_filetype(entry) == AE_IFDIR && name.empty()) continue;
        bool known = false;
        // The whole name must match, so a name with any other folder part never reaches the path
        // built below. Links and other special types are refused even under a known name.
        for (auto p : kPrograms) known = known || name == p;
        if (!known || archive_entry_filetype(entry) != AE_IFREG)
            return std::unexpected("The update package holds an unexpected entry: " + name);
        fs::path target = s.install_dir / name;
        // The temporary file sits in the target's own folder, so the later rename stays on one
        // file system. mkstemp() replaces the X's inside `tmpl`, which then holds the real path.
        std::string tmpl = (s.install_dir / ("." + name + ".update-XXXXXX")).string();
        int fd = ::mkstemp(tmpl.data());
        if (fd < 0) return std::unexpected("Failed to write the update into " + s.install_dir.string());
        temps.paths.emplace_back(tmpl);
        bool ok = archive_read_data_into_fd(a, fd) == ARCHIVE_OK;
        // mkstemp() creates the file with mode 0600, which could not be run. The sync puts the
        // content on disk before the rename makes it the program.
        ok = ok && ::fchmod(fd, 0755) == 0 && ::fsync(fd) == 0;
        // close() stands first so that it runs even when an earlier step failed.
        ok = ::close(fd) == 0 && ok;
        if (!ok) return std::unexpected("Failed to write the update into " + s.install_dir.string());
        moves.emplace_back(tmpl, target);
    }
    // The loop also ends on a read error, so a truncated archive stops here, before any rename.
    if (rc != ARCHIVE_EOF) return std::unexpected("The update package is damaged");
    if (moves.empty()) return std::unexpected("The update package holds no program");
    for (const auto& [from, to] : moves) {
        std::error_code ec;
        fs::rename(from, to, ec);
        if (ec) return std::unexpected("Failed to install " + to.string() + ": " + ec.message());
    }
    // The temporary names are gone after the renames. On the earlier error returns the list is
    // still full, and its destructor deletes the files.
    temps.paths.clear();
    return {};
}

}  // namespace updater
