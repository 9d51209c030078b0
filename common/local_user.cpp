/*
 * Looks up the home folder and login name of the effective user, expands a leading tilde and reads
 * environment variables as text. The home folder comes from HOME when that is set and not empty,
 * else from the password database, which is the only source of the login name.
 */
#include "common/local_user.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/utf8.hpp"

namespace qm::local_user {

namespace {

// getpwuid_r, so that threads do not share the library's static entry.
template <class F>
auto with_password_entry(F&& f) -> decltype(f(std::declval<const passwd&>())) {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    passwd pw{};
    passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
        // Doubles the buffer up to 1 MiB; from 4096 bytes that is eight steps. A further ERANGE
        // then counts as a failure.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found) return std::nullopt;
        // The strings in pw point into buf, which ends with this call, so f must return copies.
        return f(pw);
    }
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
    return with_password_entry([](const passwd& pw) -> std::optional<std::filesystem::path> {
        if (!pw.pw_dir || !*pw.pw_dir) return std::nullopt;
        return std::filesystem::path(pw.pw_dir);
    });
}

std::filesystem::path expand_tilde(std::string_view path) {
    // Only the bare tilde and "~/" are expanded; "~name/x" comes back unchanged.
    if (path != "~" && !path.starts_with("~/")) return std::filesystem::path(path);
    auto home = home_dir();
    if (!home) return std::filesystem::path(path);
    // "~//x" stays under the home folder: joining an absolute rest would replace it.
    if (path.size() == 1) return *home;
    auto rest = path.substr(2);
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return *home / std::filesystem::path(rest);
}

std::optional<std::string> login_name() {
    return with_password_entry([](const passwd& pw) -> std::optional<std::string> {
        if (!pw.pw_name || !*pw.pw_name) return std::nullopt;
        return std::string(pw.pw_name);
    });
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !utf8::is_valid(v)) return std::nullopt;
    // Returns a copy, since a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(v);
}

}  // namespace qm::local_user
