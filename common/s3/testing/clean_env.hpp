#pragma once
// Clears every variable of the S3 settings chain for one scope and points HOME at a fresh
// folder, so that no ambient credentials or profile files reach a test.
#include <filesystem>
#include <memory>
#include <vector>

#include "common/testing/scoped.hpp"

namespace qm::s3::testing {

class CleanAwsEnv {
   public:
    CleanAwsEnv() {
        for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
                              "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE", "AWS_REGION", "AWS_DEFAULT_REGION",
                              "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_CA_BUNDLE"})
            env_.push_back(std::make_unique<qm::testing::ScopedEnv>(v, nullptr));
        env_.push_back(std::make_unique<qm::testing::ScopedEnv>("HOME", home_.path().string()));
    }
    void set(const char* name, const char* value) {
        env_.push_back(std::make_unique<qm::testing::ScopedEnv>(name, value));
    }
    const std::filesystem::path& home() const { return home_.path(); }

   private:
    qm::testing::TempDir home_{"aws-home"};
    std::vector<std::unique_ptr<qm::testing::ScopedEnv>> env_;
};

}  // namespace qm::s3::testing
