#include "sessionferry/src/cleanup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/local_user.hpp"
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "sessionferry/src/auth/user_state.hpp"
#include "sessionferry/src/config.hpp"
#include "sessionferry/src/console.hpp"
#include "sessionferry/src/credentials.hpp"

namespace sessionferry::cleanup {

namespace fs = std::filesystem;
using console::Style;
using console::styled;

namespace {

struct Candidate {
    fs::path path;
    std::string label;
};

fs::path sessionferry_dir() {
    fs::path rel = ".sessionferry";
    if (auto home = qm::local_user::home_dir()) return *home / rel;
    return rel;
}

bool metadata_readable(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

std::vector<fs::path> user_state_files() {
    std::vector<fs::path> out;
    fs::path dir = auth::user_management::state_dir();
    if (!metadata_readable(dir)) return out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".json") out.push_back(it->path());
    return out;
}

std::string shown_name(const fs::path& p) {
    std::string stem = p.stem().string();
    return qm::utf8::is_valid(stem) ? stem : "?";
}

// unlink, not fs::remove: a folder named "x.json" must fail rather than vanish.
qm::Result<void> remove_file(const fs::path& p) {
    if (::unlink(p.c_str()) != 0) return qm::fail("Failed to remove " + p.string(), std::strerror(errno));
    return {};
}

std::string lowered_trimmed(std::string_view line) {
    std::string s(qm::text::trim_ascii(line));
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

qm::Result<void> run_cleanup(bool all, std::istream& in, std::ostream& out) {
    out << styled("\n━━━ sessionferry cleanup ━━━\n", Style::bold_cyan) << "\n";

    fs::path base = sessionferry_dir();
    const Candidate fixed[] = {
        {Credentials::path(), "Credentials (server URL, tokens)"},
        {config_path(), "Config (server settings)"},
        {base / "state.json", "Backfill state (file offsets)"},
    };
    std::vector<fs::path> users = user_state_files();
    const std::string bullet = styled("•", Style::red);
    const std::string check = styled("✓", Style::green);

    if (!all) {
        out << "  Files that will be removed:\n\n";
        for (const auto& c : fixed) {
            if (!metadata_readable(c.path)) continue;
            std::error_code ec;
            auto size = fs::file_size(c.path, ec);
            double kb = ec ? 0.0 : static_cast<double>(size) / 1024.0;
            out << fmt::format("    {} {} ({}, {:.1f} KB)\n", bullet, c.label, c.path.string(), kb);
        }
        for (const auto& u : users)
            out << "    " << bullet << " User state: " << shown_name(u) << " (" << u.string() << ")\n";
        out << "\n  Proceed? [y/N]: " << std::flush;
        std::string line;
        if (!std::getline(in, line)) line.clear();  // end of input or a read error declines
        std::string answer = lowered_trimmed(line);
        if (answer.empty() || answer.front() != 'y') {
            out << "  Cancelled.\n" << std::flush;
            return {};
        }
    }

    int removed = 0;
    for (const auto& c : fixed) {
        if (!metadata_readable(c.path)) continue;
        if (auto r = remove_file(c.path); !r) return r;
        out << "  " << check << " Removed " << c.label << "\n";
        ++removed;
    }
    for (const auto& u : users) {
        if (auto r = remove_file(u); !r) return r;
        out << "  " << check << " Removed user state: " << shown_name(u) << "\n";
        ++removed;
    }
    if (removed > 0)
        out << "\n  " << check << " " << removed << " files removed. Run " << styled("sessionferry setup", Style::cyan)
            << " to start fresh.\n";
    else
        out << "  Nothing to clean up.\n";
    out << "\n" << std::flush;
    return {};
}

qm::Result<void> run_cleanup(bool all) {
    return run_cleanup(all, std::cin, std::cout);
}

}  // namespace sessionferry::cleanup
