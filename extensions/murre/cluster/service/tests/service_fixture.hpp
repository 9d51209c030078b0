/*
 * Installs an activator that hands the service under test a fake runtime, so the log directory in
 * the options need not exist. SetUp only installs it; Make builds a service from given options,
 * and Started also starts it, which brings the activator into play. A derived fixture can override
 * SetUp to supply another runtime.
 */
#pragma once
// One in-memory database, a service over it and a fake runtime its activator hands out.
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "extensions/murre/cluster/service/shared_runtime_service.hpp"
#include "extensions/murre/cluster/service/tests/fake_runtime.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {

inline MurreClusterOptions TestClusterOptions(const std::string& log_dir, const std::string& group = "base") {
    MurreClusterOptions options;
    options.enabled = true;
    options.group_id = group;
    options.node_id = "n0";
    options.raft_id = 1;
    options.raft_log_dir = log_dir;
    return options;
}

class ServiceFixture : public ::testing::Test {
   protected:
    void SetUp() override {
        runtime = std::make_shared<FakeClusterRuntime>();
        MurreSetClusterRuntimeActivator([this](MurreClusterRuntimeStart& start) {
            seen_log_dir = start.options.raft_log_dir;
            if (start.on_created) start.on_created(runtime);
            return runtime;
        });
    }
    void TearDown() override {
        // The service goes first, while the activator and the fixture it captures still exist.
        service.reset();
        MurreSetClusterRuntimeActivator(nullptr);
    }
    MurreSharedRuntimeClusterRaftService& Make(MurreClusterOptions options) {
        // A later call destroys the earlier service, so references returned before it are no
        // longer valid.
        service = std::make_unique<MurreSharedRuntimeClusterRaftService>(*db.instance, std::move(options));
        return *service;
    }
    MurreSharedRuntimeClusterRaftService& Started(const std::string& group = "base") {
        auto& s = Make(TestClusterOptions("/nonexistent-log-dir", group));
        s.Start();
        return s;
    }

    DuckDB db{nullptr};
    std::shared_ptr<FakeClusterRuntime> runtime;
    std::unique_ptr<MurreSharedRuntimeClusterRaftService> service;
    std::string seen_log_dir;
};

inline MurreRejection Rejection(const std::string& text) {
    return MurreExtractRejection(text);
}

}  // namespace duckdb
