#pragma once
// account.json in the data directory: the server the user chose and the e-mail address
// last used. Secrets never go here; they live in the keychain.
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace commands::account {

struct AccountFile {
    std::optional<std::string> server_url;
    std::optional<std::string> email;
    bool operator==(const AccountFile&) const = default;
};

// The server used when none is stored; a build setting.
std::string default_base_url();

// Never fails: anything unusable reads as an empty file.
AccountFile load_account_file(const std::filesystem::path& data_dir);

// Errors: "mkdir <folder>: <cause>", "write <file>: <cause>". The file is replaced through a
// temporary file, so that two saves never interleave into a broken file.
qm::Result<void> save_account_file(const std::filesystem::path& data_dir, const AccountFile& file);

std::string account_file_text(const AccountFile& file);

// Trimmed of white space and every trailing "/"; the default when nothing is left.
std::string effective_server_url(const std::string& stored);

// The stored server, or the default when none is stored.
std::string base_url_of(const AccountFile& file);

}  // namespace commands::account
