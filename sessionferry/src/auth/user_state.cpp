#include "sessionferry/src/auth/user_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/json_strict.hpp"
#include "common/local_user.hpp"
#include "sessionferry/src/config.hpp"

namespace sessionferry::auth::user_management {

namespace fs = std::filesystem;

namespace {

constexpr const char* kKeys[] = {"email", "session_cookie", "mfa_secret", "assigned_roles", "password"};

std::string os_error(std::string_view what, const fs::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

qm::Result<std::string> take_string(const nlohmann::json& obj, const char* key) {
    const auto& v = obj.at(key);
    if (!v.is_string()) return qm::fail(std::string("invalid type for field \"") + key + "\": expected a string");
    return v.get<std::string>();
}

}  // namespace

fs::path state_dir() {
    fs::path rel = fs::path(".quillmarsh") / "sessionferry";
    if (auto home = qm::local_user::home_dir()) return *home / rel;
    return rel;
}

fs::path user_state_path(std::string_view email) {
    std::string name;
    for (char c : email) {
        if (c == '@')
            name += "_at_";
        else
            name += c;
    }
    return state_dir() / (name + ".json");
}

std::string user_state_to_json(const UserState& s) {
    nlohmann::ordered_json j;
    j["email"] = s.email;
    j["session_cookie"] = s.session_cookie;
    j["mfa_secret"] = s.mfa_secret;
    j["assigned_roles"] = s.assigned_roles;
    j["password"] = s.password;
    return j.dump(2);
}

qm::Result<UserState> user_state_from_json(std::string_view text) {
    // A repeated top-level key of the state is an error, not "last wins".
    auto known = [](std::string_view key) {
        return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
    };
    auto parsed = qm::json::parse_reporting(text, {qm::json::Repeats::Scope::top_level, known});
    if (!parsed) return qm::fail(parsed.error().message);
    if (parsed->repeated_key) return qm::fail("duplicate field \"" + *parsed->repeated_key + "\"");
    nlohmann::json& j = parsed->value;
    if (!j.is_object()) return qm::fail("invalid type: expected a JSON object for the user state");
    for (const char* k : kKeys)
        if (!j.contains(k)) return qm::fail(std::string("missing field \"") + k + "\"");

    UserState s;
    for (auto [field, key] : {std::pair{&s.email, "email"}, std::pair{&s.session_cookie, "session_cookie"},
                              std::pair{&s.mfa_secret, "mfa_secret"}, std::pair{&s.password, "password"}}) {
        auto v = take_string(j, key);
        if (!v) return std::unexpected(v.error());
        *field = std::move(*v);
    }
    const auto& roles = j.at("assigned_roles");
    if (!roles.is_array()) return qm::fail("invalid type for field \"assigned_roles\": expected an array of strings");
    for (const auto& r : roles) {
        if (!r.is_string()) return qm::fail("invalid type for field \"assigned_roles\": expected an array of strings");
        s.assigned_roles.push_back(r.get<std::string>());
    }
    return s;
}

qm::Result<std::optional<UserState>> load_user_state(std::string_view email) {
    fs::path path = user_state_path(email);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<UserState>{};
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    if (!in || !(buf << in.rdbuf()) || fs::is_directory(path, ec))
        return qm::fail("Failed to read user state " + path.string());
    auto state = user_state_from_json(buf.str());
    if (!state) return qm::fail("Failed to parse user state " + path.string(), state.error().message);
    return std::optional<UserState>(std::move(*state));
}

qm::Result<void> save_user_state(std::string_view email, const UserState& state) {
    std::error_code ec;
    fs::create_directories(state_dir(), ec);
    if (ec) return qm::fail("Failed to create " + state_dir().string(), ec.message());
    fs::path path = user_state_path(email);
    std::string text = user_state_to_json(state);

    // A file left at 0400 by the last save must become writable again, by its owner only.
    if (fs::exists(fs::symlink_status(path, ec)) && ::chmod(path.c_str(), 0600) != 0)
        return qm::fail(os_error("Failed to set permissions of", path));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return qm::fail(os_error("Failed to open", path));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = os_error("Failed to write", path);
            ::close(fd);
            return qm::fail(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return qm::fail(os_error("Failed to write", path));
    if (::chmod(path.c_str(), 0400) != 0) return qm::fail(os_error("Failed to set permissions of", path));
    return {};
}

}  // namespace sessionferry::auth::user_management
