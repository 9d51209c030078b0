#pragma once
// The saved account state: lets a later setup sign in again with nothing but the e-mail
// address. The file holds the account password and the TOTP secret, so it is owner-only.
#include "common/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sessionferry::auth::user_management {

struct UserState {
    std::string email;
    std::string session_cookie;  // first set-cookie of the latest login, attributes included
    std::string mfa_secret;      // base32
    std::vector<std::string> assigned_roles;
    std::string password;

    bool operator==(const UserState&) const = default;
};

// ~/.quillmarsh/sessionferry (relative to the working directory without a home directory).
std::filesystem::path state_dir();

// state_dir() / the address with every "@" written "_at_" + ".json".
std::filesystem::path user_state_path(std::string_view email);

// None when nothing exists at the path.
qm::Result<std::optional<UserState>> load_user_state(std::string_view email);
qm::Result<void> save_user_state(std::string_view email, const UserState& state);

std::string user_state_to_json(const UserState& state);
qm::Result<UserState> user_state_from_json(std::string_view text);

}  // namespace sessionferry::auth::user_management
