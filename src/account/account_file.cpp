/*
 * Reads and writes the JSON file that remembers the server and e-mail, and works out which server
 * URL applies. Loading turns a failure into an empty AccountFile, while saving reports its failure
 * to the caller. A stored URL is cleaned up when it is read through base_url_of, so a hand-edited
 * one is covered too.
 */
#include "src/account/account_file.hpp"

#include <nlohmann/json.hpp>

#include "common/atomic_file.hpp"
#include "common/json_strict.hpp"
#include "common/line_reader.hpp"
#include "common/white_space.hpp"

#ifndef QM_DEFAULT_ACCOUNT_URL
#define QM_DEFAULT_ACCOUNT_URL "https://accounts.quillmarsh.example"
#endif

namespace commands::account {

namespace {
constexpr const char* kFileName = "account.json";
}

std::string default_base_url() {
    return QM_DEFAULT_ACCOUNT_URL;
}

AccountFile load_account_file(const std::filesystem::path& data_dir) {
    auto text = qm::io::read_regular_file(data_dir / kFileName);
    if (!text) return {};
    auto j = qm::json::parse(*text);  // strict: duplicates, trailing text and bad UTF-8 refused
    if (!j || !j->is_object()) return {};
    auto server = qm::json::opt_string(*j, "server_url");
    auto email = qm::json::opt_string(*j, "email");
    // One field that cannot be read discards the other as well, so a half-understood file is never
    // used.
    if (!server || !email) return {};
    return AccountFile{*server, *email};
}

std::string account_file_text(const AccountFile& file) {
    nlohmann::ordered_json o;
    o["server_url"] = file.server_url ? nlohmann::ordered_json(*file.server_url) : nlohmann::ordered_json(nullptr);
    o["email"] = file.email ? nlohmann::ordered_json(*file.email) : nlohmann::ordered_json(nullptr);
    return o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

qm::Result<void> save_account_file(const std::filesystem::path& data_dir, const AccountFile& file) {
    std::error_code ec;
    // An empty data_dir gives the relative path account.json, with no folder to create. A folder
    // that already exists is not an error.
    if (!data_dir.empty()) {
        std::filesystem::create_directories(data_dir, ec);
        if (ec) return qm::fail("mkdir " + data_dir.string(), ec.message());
    }
    auto path = data_dir / kFileName;
    auto r = qm::write_file_atomic(path, account_file_text(file));
    if (!r) return qm::fail("write " + path.string(), r.error().message);
    return {};
}

std::string effective_server_url(const std::string& stored) {
    // " x// " is trimmed to "x//" and then cut to "x"; a lone "/" ends up empty and gives the
    // default.
    std::string_view s = qm::text::trim(stored);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (s.empty()) return default_base_url();
    return std::string(s);
}

std::string base_url_of(const AccountFile& file) {
    return file.server_url ? effective_server_url(*file.server_url) : default_base_url();
}

}  // namespace commands::account
