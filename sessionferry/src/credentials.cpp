#include "sessionferry/src/credentials.hpp"

#include "common/local_user.hpp"

#include "sessionferry/src/config.hpp"
#include "sessionferry/src/fs_util.hpp"

namespace sessionferry {

std::filesystem::path Credentials::path() {
    auto home = qm::local_user::home_dir();
    return (home ? *home / ".sessionferry" : std::filesystem::path(".sessionferry")) / "credentials.json";
}

qm::Result<Credentials> Credentials::from_json_text(std::string_view text) {
    auto c = qm::sidecar::Credentials::from_json_text(text);
    if (!c) return std::unexpected(c.error());
    return Credentials(std::move(*c));
}

qm::Result<std::optional<Credentials>> Credentials::load() {
    return load_from(path());
}

qm::Result<std::optional<Credentials>> Credentials::load_from(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(st)) return std::optional<Credentials>{};
    auto text = fs_util::read_text(p);
    if (!text) return std::unexpected(text.error());
    auto c = from_json_text(*text);
    if (!c) return std::unexpected(c.error());
    return std::optional<Credentials>(std::move(*c));
}

qm::Result<void> Credentials::save() const {
    return save_to(path());
}

qm::Result<void> Credentials::save_to(const std::filesystem::path& p) const {
    std::error_code ec;
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return qm::fail("Failed to create " + p.parent_path().string(), ec.message());
    return fs_util::write_owner_only(p, to_json_text());
}

}  // namespace sessionferry
