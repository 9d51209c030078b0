#pragma once
// A pinned npm program installed into a folder of the build tree on first use, from the
// package.json and lock of its source folder. Not `npm ci`: a lock of a program shipped as
// native packages holds only this platform's package, and `npm ci` refuses such a lock.
#include <expected>
#include <filesystem>
#include <string>

#include "common/child_process.hpp"

namespace qm::testing {

// The program's path once `bin --version` names `version`.
inline std::expected<std::filesystem::path, std::string> install_npm_peer(const std::filesystem::path& source,
                                                                          const std::filesystem::path& dir,
                                                                          const std::string& bin,
                                                                          const std::string& version) {
    namespace fs = std::filesystem;
    const fs::path cli = dir / "node_modules" / ".bin" / bin;
    if (!fs::exists(cli)) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        for (const char* f : {"package.json", "package-lock.json"}) {
            fs::copy_file(source / f, dir / f, fs::copy_options::overwrite_existing, ec);
            if (ec) return std::unexpected("cannot copy " + (source / f).string() + ": " + ec.message());
        }
        qm::child_process::Options o;
        o.working_dir = dir;
        auto r =
            qm::child_process::run({"npm", "install", "--ignore-scripts", "--no-audit", "--no-fund", "--no-save"}, o);
        if (!r || !r->succeeded())
            return std::unexpected("npm install of " + bin + " failed in " + dir.string() + ": " +
                                   (r ? r->stderr_text : r.error().message));
    }
    auto v = qm::child_process::run({cli.string(), "--version"});
    if (!v || !v->succeeded() || v->stdout_text.find(version) == std::string::npos)
        return std::unexpected("the program in " + dir.string() + " is not " + bin + " " + version);
    return cli;
}

}  // namespace qm::testing
