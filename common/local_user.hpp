#pragma once
// The local user as both programs see it: the home folder, "~" in configured paths, the
// login name, and environment texts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::local_user {

// HOME when it is set and not empty, else the home folder in the password database entry of
// the effective user; empty when neither gives one. An empty HOME falls back rather than
// meaning "no home": a shell that clears it still runs as a user who has one.
std::optional<std::filesystem::path> home_dir();

// "~" and "~/rest" become the home folder and home/rest. Anything else ("~user/x", "a/~/b"),
// and everything when there is no home folder, stays as written.
std::filesystem::path expand_tilde(std::string_view path);

// The login name of the effective user in the password database.
std::optional<std::string> login_name();

// An environment variable that is set and valid UTF-8 (an empty value included).
std::optional<std::string> env_text(const char* name);

}  // namespace qm::local_user
