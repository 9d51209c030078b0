#pragma once
// A suite of node probe tests: the test gate open, the node's probe bodies installed and one set
// of test certificates for n0 shared by the suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/testing/scoped.hpp"
#include "extensions/murre/probes/runtime/node/node_probe_bodies.hpp"

class NodeProbeSuite : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
        duckdb::MurreInstallNodeProbeBodies();
        certs_ = new qm::testing::TempDir("murre-node-probe-certs");
        const auto command =
            std::string(MURRE_TESTS_DIR) + "/certs/make-certs.sh " + certs_->path().string() + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    static std::string CertsDir() { return certs_->path().string(); }

    static inline qm::testing::TempDir* certs_ = nullptr;
};
