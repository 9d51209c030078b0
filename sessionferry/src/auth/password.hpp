#pragma once
// The generated account password: the user never sees or types it.
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace sessionferry::auth {

inline constexpr std::string_view kPasswordLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kPasswordDigits = "0123456789";
inline constexpr std::string_view kPasswordSymbols = "!@#$%^&*()_+-=";

// 36 characters from the operating system's secure random source, at least two digits and
// two symbols among them. Fails only when that source fails.
qm::Result<std::string> generate_password();

}  // namespace sessionferry::auth
