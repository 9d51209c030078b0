// update ENDPOINT PUBKEY_FILE [DIR]: checks the manifest at ENDPOINT and, when it offers a
// newer version, downloads, verifies and installs the package into DIR (default: the
// folder of this program). Prints the offer, or null.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/json_strict.hpp"
#include "src/harness/harness.hpp"
#include "src/updater/minisign.hpp"
#include "src/updater/updater.hpp"

namespace {

int update_cmd(const std::vector<std::string>& args) {
    if (args.size() < 2 || args.size() > 3) return 2;
    std::ifstream in(args[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", args[1].c_str());
        return 2;
    }
    std::ostringstream key;
    key << in.rdbuf();
    updater::Settings s = updater::build_settings();
    s.endpoint = args[0];
    const std::string text = key.str();
    s.public_key_b64 = text.empty() ? std::string{} : updater::base64_encode(text);
    if (args.size() == 3) s.install_dir = args[2];

    auto fail = [](const std::string& why) {
        std::printf("%s\n", qm::json::dump(nlohmann::json(why)).c_str());
        return 1;
    };
    auto offer = updater::check(s);
    if (!offer) return fail(offer.error());
    if (!*offer) {
        std::printf("null\n");
        return 0;
    }
    auto package = updater::download(s, **offer);
    if (!package) return fail(package.error());
    if (auto done = updater::install(s, *package); !done) return fail(done.error());
    std::printf("%s\n",
                qm::json::dump(nlohmann::json{{"notes", (*offer)->notes}, {"version", (*offer)->version}}).c_str());
    return 0;
}

}  // namespace

void harness::register_update_command() {
    register_command("update", "ENDPOINT PUBKEY_FILE [DIR]", update_cmd);
}
