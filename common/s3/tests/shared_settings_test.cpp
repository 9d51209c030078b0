/*
 * Checks where `load_shared_settings` finds credentials, region and endpoint, and which source
 * wins. Each test starts from a `CleanChain`, writes profile files or sets variables, and loads
 * again after each change, so every load must read the current state. The order shown is
 * environment first, then the credentials file, then the config file. Unusable sources must yield
 * empty settings.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "common/s3/shared_settings.hpp"
#include "common/s3/testing/clean_env.hpp"
#include "common/testing/scoped.hpp"

using namespace qm::s3;
using qm::testing::ScopedEnv;
using qm::testing::TempDir;

namespace {

// The chain cleared, with the profile folder made.
struct CleanChain : qm::s3::testing::CleanAwsEnv {
    CleanChain() { std::filesystem::create_directories(home() / ".aws"); }
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the next load. Writing the same name again replaces the earlier contents.
    void write(const std::string& name, const std::string& text) { std::ofstream(home() / ".aws" / name) << text; }
};

}  // namespace

TEST(SharedSettings, EnvironmentComesBeforeProfileFiles) {
    CleanChain c;
    c.write("credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n");
    c.write("config", "[default]\nregion = eu-west-1\nendpoint_url = http://127.0.0.1:1\n");
    auto s = load_shared_settings();
    ASSERT_TRUE(s.credentials);
    EXPECT_EQ(s.credentials->access_key_id, "FILEKEY");
    EXPECT_FALSE(s.credentials->session_token);
    EXPECT_EQ(s.region, "eu-west-1");
    EXPECT_EQ(s.endpoint_url, "http://127.0.0.1:1");

    c.set("AWS_ACCESS_KEY_ID", "ENVKEY");
    c.set("AWS_SECRET_ACCESS_KEY", "envsecret");
    c.set("AWS_SESSION_TOKEN", "tok");
    c.set("AWS_DEFAULT_REGION", "ap-south-1");
    c.set("AWS_ENDPOINT_URL", "http://127.0.0.2:2");
    s = load_shared_settings();
    EXPECT_EQ(s.credentials->access_key_id, "ENVKEY");
    EXPECT_EQ(s.credentials->session_token, "tok");
    EXPECT_EQ(s.region, "ap-south-1");
    EXPECT_EQ(s.endpoint_url, "http://127.0.0.2:2");
    // The variables set above stay in place, so this shows that `AWS_REGION` beats
    // `AWS_DEFAULT_REGION` and the S3 endpoint variable beats the general one.
    c.set("AWS_REGION", "sa-east-1");
    c.set("AWS_ENDPOINT_URL_S3", "http://127.0.0.3:3");
    s = load_shared_settings();
    EXPECT_EQ(s.region, "sa-east-1");
    EXPECT_EQ(s.endpoint_url, "http://127.0.0.3:3");
}

TEST(SharedSettings, NamedProfileAndConfigFileCredentials) {
    CleanChain c;
    c.write("config",
            "# comment\n[default]\nregion = us-east-2\n[profile lake]\nregion = eu-north-1\n"
            "aws_access_key_id = CFGKEY\naws_secret_access_key = cfgsecret\naws_session_token = t1\n");
    // The same profile is headed `[profile lake]` in the config file but plain `[lake]` in the
    // credentials file.
    c.set("AWS_PROFILE", "lake");
    auto s = load_shared_settings();
    ASSERT_TRUE(s.credentials);
    EXPECT_EQ(s.credentials->access_key_id, "CFGKEY");
    EXPECT_EQ(s.credentials->session_token, "t1");
    EXPECT_EQ(s.region, "eu-north-1");
    // The credentials file wins over the config file for the same profile.
    c.write("credentials", "[lake]\naws_access_key_id=CREDKEY\naws_secret_access_key=credsecret\n");
    EXPECT_EQ(load_shared_settings().credentials->access_key_id, "CREDKEY");
}

TEST(SharedSettings, UnusableFilesGiveNothing) {
    CleanChain c;
    // A key without its secret is no credential.
    c.write("credentials", "[default]\naws_access_key_id = ONLYKEY\n");
    EXPECT_FALSE(load_shared_settings().credentials);
    // An over-long line makes the file unusable; so does a folder in its place.
    c.write("credentials",
            "[default]\naws_access_key_id = K\naws_secret_access_key = S\n# " + std::string(20000, 'x') + "\n");
    // The key and secret stand before the long line and are complete, yet they are dropped too:
    // the file counts as a whole or not at all.
    EXPECT_FALSE(load_shared_settings().credentials);
    // The file must go first, since a directory cannot be created over it.
    std::filesystem::remove(c.home() / ".aws" / "credentials");
    std::filesystem::create_directory(c.home() / ".aws" / "credentials");
    EXPECT_FALSE(load_shared_settings().credentials);
    // An empty variable counts as unset.
    c.set("AWS_REGION", "");
    EXPECT_FALSE(load_shared_settings().region);
}
