// Signed updates against a loopback HTTPS peer, with keys and signatures made by minisign.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "common/s3/testing/s3_fake.hpp"
#include "common/testing/scoped.hpp"
#include "src/updater/minisign.hpp"
#include "src/updater/updater.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;

// Binary mode keeps the bytes as they are on disk, which the signature checks depend on. A file
// that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
}

// Gives back the status from std::system, where 0 means the command ran and succeeded. The
// command's output is discarded, so a failed assertion shows only the status.
int sh(const std::string& cmd) {
    return std::system((cmd + " > /dev/null 2>&1").c_str());
}

// Keys, a package and its signatures, and an HTTPS server that hands them out.
class UpdatePeer : public ::testing::Test {
   protected:
    // Runs once for the whole suite, because making keys, archives and certificates starts many
    // processes. The tests share the results and change only what the server hands out.
    static void SetUpTestSuite() {
        tmp_ = new TempDir("qm-update");
        const fs::path d = tmp_->path();
        // -W creates the key without a password, so neither this command nor the signing below
        // stops at a prompt.
        ASSERT_EQ(sh("minisign -G -W -p " + (d / "good.pub").string() + " -s " + (d / "good.key").string()), 0);
        ASSERT_EQ(sh("minisign -G -W -p " + (d / "other.pub").string() + " -s " + (d / "other.key").string()), 0);
        fs::create_directories(d / "pkg");
        write(d / "pkg" / "quillmarsh-desktop", "new desktop\n");
        write(d / "pkg" / "sessionferry", "new ferry\n");
        ASSERT_EQ(sh("tar -cf " + (d / "pkg.tar").string() + " -C " + (d / "pkg").string() +
                     " quillmarsh-desktop sessionferry"),
                  0);
        // The transform puts "../" before the entry name, so the archive holds
        // "../quillmarsh-desktop".
        ASSERT_EQ(sh("tar -cf " + (d / "evil.tar").string() + " -C " + (d / "pkg").string() +
                     " --transform "
                     "s,^,../, quillmarsh-desktop"),
                  0);
        // Without -x, minisign writes the signature beside its input, which is where the tests
        // later read pkg.tar.minisig and evil.tar.minisig.
        for (const char* f : {"pkg.tar", "evil.tar"})
            ASSERT_EQ(sh("minisign -S -s " + (d / "good.key").string() + " -m " + (d / f).string()), 0);
        // -l asks for the legacy form, which signs the message itself instead of its hash. This
        // gives verify_minisign() an "Ed" signature to go with the "ED" ones.
        ASSERT_EQ(sh("minisign -S -l -s " + (d / "good.key").string() + " -m " + (d / "pkg.tar").string() + " -x " +
                     (d / "legacy.minisig").string()),
                  0);
        ASSERT_EQ(sh("minisign -S -s " + (d / "other.key").string() + " -m " + (d / "pkg.tar").string() + " -x " +
                     (d / "other.minisig").string()),
                  0);
        certs_ = new qm::s3::testing::TestCertificates(qm::s3::testing::make_test_certificates(d.string()));

        server_ = new httplib::SSLServer(certs_->server_cert.c_str(), certs_->server_key.c_str());
        server_->Get("/binaries/qmi_update.json", [](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lk(mu_);
            res.set_content(manifest_, "application/json");
        });
        server_->Get(R"(/files/(.+))", [](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu_);
            // The captured part after /files/ is the map key, so a request for /files/pkg.tar
            // looks up "pkg.tar".
            auto it = files_.find(req.matches[1]);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        // Binding comes before the thread starts, so port_ is final by the time base() builds a
        // URL from it.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = new std::thread([] { server_->listen_after_bind(); });
        // A server that cannot listen leaves its thread at once; the tests then fail to connect.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!server_->is_running() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    static void TearDownTestSuite() {
        // stop() makes listen_after_bind() return, which lets join() finish. The server may be
        // deleted only after that, because the thread uses it until then.
        server_->stop();
        thread_->join();
        delete thread_;
        delete server_;
        delete certs_;
        delete tmp_;
    }
    static fs::path dir() { return tmp_->path(); }
    static std::string base() { return "https://127.0.0.1:" + std::to_string(port_); }
    static std::string endpoint() { return base() + "/binaries/qmi_update.json"; }

    // Serves `package` as pkg.tar with `signature` (.minisig text) in the manifest.
    static void offer(const std::string& version, const std::string& package, const std::string& signature) {
        // One lock covers both assignments, so no request sees the new package with the old
        // manifest. The signature is encoded because parse_manifest() expects Base64 around the
        // whole .minisig text.
        std::lock_guard lk(mu_);
        files_["pkg.tar"] = package;
        manifest_ = json{{"version", version},
                         {"notes", "Fixes"},
                         {"url", base() + "/files/pkg.tar"},
                         {"signature", updater::base64_encode(signature)}}
                        .dump();
    }
    static void set_manifest(const std::string& text) {
        std::lock_guard lk(mu_);
        manifest_ = text;
    }

    // current_version keeps its default. The tests count on 1.0.1 being newer than it and 1.0.0
    // not being newer.
    updater::Settings settings(const fs::path& install) const {
        updater::Settings s;
        s.endpoint = endpoint();
        s.public_key_b64 = updater::base64_encode(read(dir() / "good.pub"));
        s.install_dir = install;
        return s;
    }

    // Restores a valid 1.0.1 offer before each test, since the manifest and files are static and
    // keep whatever the previous test put there.
    void SetUp() override { offer("1.0.1", read(dir() / "pkg.tar"), read(dir() / "pkg.tar.minisig")); }

    // fetch() reads this variable and hands the path to curl, which is how the test server's
    // certificate gets accepted. Certificates are made in SetUpTestSuite(), so certs_ is already
    // set when a fixture object is constructed.
    ScopedEnv ca_{"SSL_CERT_FILE", certs_->ca_cert};

    // Owned by the suite: SetUpTestSuite() allocates these objects and TearDownTestSuite() deletes
    // them.
    static inline TempDir* tmp_ = nullptr;
    static inline qm::s3::testing::TestCertificates* certs_ = nullptr;
    static inline httplib::SSLServer* server_ = nullptr;
    static inline std::thread* thread_ = nullptr;
    static inline int port_ = 0;
    // Guards manifest_ and files_, which the server's threads read while a test replaces them.
    static inline std::mutex mu_;
    static inline std::string manifest_;
    static inline std::map<std::string, std::string> files_;
};

TEST_F(UpdatePeer, SignaturesVerifyOnlyForTheRightKeyAndBytes) {
    const std::string pub = read(dir() / "good.pub");
    const std::string pkg = read(dir() / "pkg.tar");
    std::string changed = pkg;
    // Flips a single bit and keeps the length, so only the content differs from what was signed.
    changed[changed.size() / 2] ^= 1;
    std::string sig = read(dir() / "pkg.tar.minisig");
    std::string comment_changed = sig;
    // The search text is 18 characters long, newline included, so this overwrites the first
    // character of the comment itself. The leading newline keeps the match off the "untrusted
    // comment: " line at the top.
    comment_changed.replace(comment_changed.find("\ntrusted comment: ") + 18, 1, "X");
    struct Case {
        const char* what;
        std::string key, signature, message;
        bool ok;
    };
    // The last two cases fail on line counts: the garbage signature has 2 lines where 4 are
    // needed, and the garbage key has 1 where 2 are needed. The changed comment leaves the package
    // signature valid, so only the second signature check can refuse it.
    const Case cases[] = {
        {"prehashed", pub, sig, pkg, true},
        {"legacy", pub, read(dir() / "legacy.minisig"), pkg, true},
        {"one changed byte", pub, sig, changed, false},
        {"another key's signature", pub, read(dir() / "other.minisig"), pkg, false},
        {"the wrong public key", read(dir() / "other.pub"), sig, pkg, false},
        {"changed trusted comment", pub, comment_changed, pkg, false},
        {"garbage signature", pub, "untrusted comment: x\nAAAA\n", pkg, false},
        {"garbage key", "nonsense", sig, pkg, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updater::verify_minisign(c.key, c.signature, c.message).has_value(), c.ok) << c.what;
}

TEST_F(UpdatePeer, ManifestsOfferOnlyNewerVersions) {
    TempDir install("qm-update-install");
    struct Case {
        const char* what;
        std::string manifest;  // empty: the fixture's offer of 1.0.1
        std::string expect;    // "offer", "none", or the start of the error
    };
    const std::string good_sig = updater::base64_encode(read(dir() / "pkg.tar.minisig"));
    auto manifest = [&](const std::string& version, const std::string& url) {
        return json{{"version", version}, {"notes", "n"}, {"url", url}, {"signature", good_sig}}.dump();
    };
    // The "newer" case has to stay first. It relies on the offer from SetUp(), and a manifest set
    // by a later case stays in place. "1.0.0-rc.1" has the same three numbers as 1.0.0 but ranks
    // below it, so it yields no offer.
    const Case cases[] = {
        {"newer", "", "offer"},
        {"same version", manifest("1.0.0", base() + "/files/pkg.tar"), "none"},
        {"older", manifest("0.9.9", base() + "/files/pkg.tar"), "none"},
        {"pre-release of the same", manifest("1.0.0-rc.1", base() + "/files/pkg.tar"), "none"},
        {"http package", manifest("2.0.0", "http://127.0.0.1/files/pkg.tar"), "the update manifest's url is not https"},
        {"bad version", manifest("2.x", base() + "/files/pkg.tar"), "the update manifest's version does not parse"},
        {"not JSON", "{", "the update manifest is not a JSON object"},
        {"no signature", json{{"version", "2.0.0"}, {"url", base()}}.dump(), "the update manifest has no text"},
    };
    for (const auto& c : cases) {
        if (!c.manifest.empty()) set_manifest(c.manifest);
        auto r = updater::check(settings(install.path()));
        // check() has three outcomes: an error, a value holding an offer, and a value holding
        // nothing, which means there is no newer version.
        std::string got = !r ? r.error() : (*r ? "offer" : "none");
        // Only the start is compared, because some errors end with details such as the version
        // text or the name of the key.
        EXPECT_TRUE(got.starts_with(c.expect)) << c.what << ": " << got;
    }
    updater::Settings unconfigured = settings(install.path());
    // An empty key is reported before anything is fetched, even though the endpoint is valid.
    unconfigured.public_key_b64.clear();
    EXPECT_EQ(updater::check(unconfigured).error(), updater::kNotConfigured);
    updater::Settings plain = settings(install.path());
    // Host, port and path are the real ones; the scheme alone makes fetch() refuse it before
    // connecting.
    plain.endpoint = "http://127.0.0.1:" + std::to_string(port_) + "/binaries/qmi_update.json";
    EXPECT_FALSE(updater::check(plain).has_value());
}

TEST_F(UpdatePeer, InstallsAVerifiedPackageAndLeavesFilesAloneOtherwise) {
    TempDir install("qm-update-install");
    write(install / "quillmarsh-desktop", "old desktop\n");
    write(install / "sessionferry", "old ferry\n");
    // The count of 2 also shows that no temporary file was left in the folder.
    auto unchanged = [&] {
        EXPECT_EQ(read(install / "quillmarsh-desktop"), "old desktop\n");
        EXPECT_EQ(read(install / "sessionferry"), "old ferry\n");
        EXPECT_EQ(std::distance(fs::directory_iterator(install.path()), fs::directory_iterator()), 2);
    };
    const updater::Settings s = settings(install.path());

    std::string changed = read(dir() / "pkg.tar");
    changed[100] ^= 1;
    offer("1.0.1", changed, read(dir() / "pkg.tar.minisig"));
    // The first star unwraps the expected and the second the optional, so this relies on check()
    // succeeding with an offer.
    auto refused = updater::download(s, **updater::check(s));
    EXPECT_TRUE(!refused && refused.error().starts_with("The update package was refused")) << refused.error();
    unchanged();

    // Signed, but it would write outside the folder.
    offer("1.0.1", read(dir() / "evil.tar"), read(dir() / "evil.tar.minisig"));
    // The download succeeds because the signature is genuine. install() is the step that refuses,
    // as "../quillmarsh-desktop" is not one of the names it accepts.
    auto evil = updater::download(s, **updater::check(s));
    ASSERT_TRUE(evil) << evil.error();
    EXPECT_FALSE(updater::install(s, *evil).has_value());
    unchanged();

    offer("1.0.1", read(dir() / "pkg.tar"), read(dir() / "pkg.tar.minisig"));
    auto package = updater::download(s, **updater::check(s));
    ASSERT_TRUE(package) << package.error();
    ASSERT_TRUE(updater::install(s, *package).has_value());
    EXPECT_EQ(read(install / "quillmarsh-desktop"), "new desktop\n");
    EXPECT_EQ(read(install / "sessionferry"), "new ferry\n");
    // Still 2 entries: the temporary files were renamed onto the old programs, not added beside
    // them.
    EXPECT_EQ(std::distance(fs::directory_iterator(install.path()), fs::directory_iterator()), 2);
}

TEST_F(UpdatePeer, HarnessUpdateInstallsAndRefusesAChangedByte) {
    TempDir install("qm-update-harness");
    write(install / "quillmarsh-desktop", "old desktop\n");
    // Runs the update through the separate harness program, which takes the endpoint, the public
    // key file and the install folder. Its exit status is the result, and error output is dropped.
    const std::string cmd = std::string(QM_BUILD_DIR) + "/qm-harness update " + endpoint() + " " +
                            (dir() / "good.pub").string() + " " + install.path().string() + " 2>/dev/null";
    std::string changed = read(dir() / "pkg.tar");
    changed[200] ^= 1;
    offer("1.2.0", changed, read(dir() / "pkg.tar.minisig"));
    // A non-zero status alone could come from a harness that failed to start, so the file is
    // checked too, and the same command must succeed once the package is intact.
    EXPECT_NE(std::system(cmd.c_str()), 0);
    EXPECT_EQ(read(install / "quillmarsh-desktop"), "old desktop\n");
    offer("1.2.0", read(dir() / "pkg.tar"), read(dir() / "pkg.tar.minisig"));
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(read(install / "quillmarsh-desktop"), "new desktop\n");
}

}  // namespace
