/*
 * Resolves credentials, region, endpoint and CA bundle by trying sources in a fixed order and
 * keeping the first usable value. load_shared_settings settles the profile name and both file
 * paths, has read_profile_section parse one section of each file, then fills the fields one after
 * another. An unreadable file, an absent section and an empty value all count as not found, so the
 * search moves on without reporting an error.
 */
#include "common/s3/shared_settings.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/utf8.hpp"

namespace qm::s3 {

namespace {

constexpr std::size_t kMaxProfileFile = 1 << 20;
constexpr std::size_t kMaxProfileLine = 16 << 10;

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    // A value that is not valid UTF-8 is treated as if the variable were unset.
    if (!v || !utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
    auto v = env(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

std::string home_dir() {
    if (auto h = env_nonempty("HOME")) return *h;
    // The password database is the fallback when HOME is unset or empty; its entry is copied into
    // the returned string.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

std::optional<std::string> read_small_regular_file(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, since the file type can
    // be checked only once there is a descriptor.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= kMaxProfileFile) {
        std::string data(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (got < data.size()) {
            ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // The file may have shrunk since fstat, so the unread tail of zero bytes is cut off.
        data.resize(got);
        out = std::move(data);
    }
    ::close(fd);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::optional<std::string> get(const std::optional<std::map<std::string, std::string>>& sec, const char* key) {
    if (!sec) return std::nullopt;
    auto it = sec->find(key);
    if (it == sec->end() || it->second.empty()) return std::nullopt;
    return it->second;
}

}  // namespace

// An absent section gives nullopt, while a header with no keys below it gives an empty map.
// Sections that repeat are merged, and a later key replaces an earlier one of the same name.
std::optional<std::map<std::string, std::string>> read_profile_section(const std::string& file,
                                                                       std::string_view section) {
    auto text = read_small_regular_file(file);
    if (!text) return std::nullopt;
    std::optional<std::map<std::string, std::string>> out;
    bool inside = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        // One over-long line discards the whole result, including keys already gathered, even if
        // it lies outside the wanted section.
        if (line.size() > kMaxProfileLine) return std::nullopt;
        line = trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        if (line.front() == '[') {
            auto close = line.find(']');
            if (close == std::string_view::npos) {
                inside = false;
                continue;
            }
            inside = trim(line.substr(1, close - 1)) == section;
            // inside becomes true only together with a map in out, which the assignment at the end
            // of the loop relies on.
            if (inside && !out) out.emplace();
            continue;
        }
        if (!inside) continue;
        // The first "=" splits the line, so "k = a=b" stores "a=b" under "k".
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        (*out)[std::string(trim(line.substr(0, eq)))] = std::string(trim(line.substr(eq + 1)));
    }
    return out;
}

SharedSettings load_shared_settings() {
    SharedSettings s;
    const std::string profile = env_nonempty("AWS_PROFILE").value_or("default");
    const std::string home = home_dir();
    const std::string cred_file =
        env_nonempty("AWS_SHARED_CREDENTIALS_FILE").value_or(home.empty() ? "" : home + "/.aws/credentials");
    const std::string config_file = env_nonempty("AWS_CONFIG_FILE").value_or(home.empty() ? "" : home + "/.aws/config");
    std::optional<std::map<std::string, std::string>> cred_sec, config_sec;
    if (!cred_file.empty()) cred_sec = read_profile_section(cred_file, profile);
    // The config file names its sections differently: profile "dev" is "[profile dev]" there but
    // "[dev]" in the credentials file; "default" is the same in both.
    if (!config_file.empty())
        config_sec = read_profile_section(config_file, profile == "default" ? "default" : "profile " + profile);

    auto key = env_nonempty("AWS_ACCESS_KEY_ID");
    auto secret = env_nonempty("AWS_SECRET_ACCESS_KEY");
    // Key and secret must come from the same source. With just one of them in the environment,
    // both are taken from a profile section, and the session token follows the pair.
    if (key && secret) {
        s.credentials = Credentials{*key, *secret, env_nonempty("AWS_SESSION_TOKEN"), "environment"};
    } else {
        for (const auto* sec : {&cred_sec, &config_sec}) {
            auto k = get(*sec, "aws_access_key_id");
            auto v = get(*sec, "aws_secret_access_key");
            if (k && v) {
                s.credentials = Credentials{*k, *v, get(*sec, "aws_session_token"), "profile " + profile};
                break;
            }
        }
    }

    // From here on the config section is the sole file source; the credentials file is not
    // consulted.
    s.region = env_nonempty("AWS_REGION");
    if (!s.region) s.region = env_nonempty("AWS_DEFAULT_REGION");
    if (!s.region) s.region = get(config_sec, "region");

    s.endpoint_url = env_nonempty("AWS_ENDPOINT_URL_S3");
    if (!s.endpoint_url) s.endpoint_url = env_nonempty("AWS_ENDPOINT_URL");
    if (!s.endpoint_url) s.endpoint_url = get(config_sec, "endpoint_url");

    s.ca_bundle = env_nonempty("AWS_CA_BUNDLE");
    if (!s.ca_bundle) s.ca_bundle = get(config_sec, "ca_bundle");
    return s;
}

}  // namespace qm::s3
