#pragma once
// The served-database side of a Murre server as far as its transport needs it: the database it
// serves, its listen address, the dispatch of one request body, and the stop and status slots a
// transport overrides. A cluster node attaches its Raft side and snapshot schedule here.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "duckdb/common/shared_ptr.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {

class DatabaseInstance;
class MurreClusterNode;

struct MurreTlsOptions {
    std::string cert_file;
    std::string key_file;
    std::string client_ca_file;
    bool require_client_cert = false;
};

// One serialised request message in, one serialised response message out; may throw.
using MurreMessageDispatch = std::function<std::string(const std::string& request)>;

using MurreStatusRows = std::vector<std::pair<std::string, std::string>>;

class MurreServer {
   public:
    MurreServer(weak_ptr<DatabaseInstance> database, MurreUri listen_uri, MurreMessageDispatch dispatch,
                std::shared_ptr<MurreClusterNode> cluster = nullptr);
    virtual ~MurreServer();
    MurreServer(const MurreServer&) = delete;
    MurreServer& operator=(const MurreServer&) = delete;

    virtual void StopAccepting() {}
    virtual void Close() {}
    virtual void WaitForHandlers() {}
    virtual void WaitForClientConnections() {}
    virtual bool CurrentThreadIsHandler() const { return false; }
    // 2 entered, 1 refused (status and text set), 0 no in-process path.
    virtual int TryEnterLoopbackHandler(int&, std::string&) { return 0; }
    virtual void HandleEnteredLoopbackRequest(const std::string&, const std::string&, int&, std::string&,
                                              std::string&) {}
    virtual void ExitLoopbackHandler() {}
    virtual MurreTlsOptions GetTlsOptions() const { return {}; }
    virtual std::string CurrentVerifiedPeerNodeId() const { return {}; }
    virtual void AppendServerStatusInfo(MurreStatusRows&) {}

    std::string HandleMessage(const std::string& request) { return dispatch(request); }

    // Without a cluster node these do nothing.
    void StartRaft();
    void StartConfiguredSnapshotDRSchedule();
    void StopConfiguredSnapshotDRSchedule(uint64_t timeout_ms);
    void StopRaftListener();
    void ShutdownRaft();
    const std::shared_ptr<MurreClusterNode>& Cluster() const { return cluster; }

    const MurreUri& ListenUri() const { return listen_uri; }

   protected:
    std::vector<std::thread> listen_threads;
    weak_ptr<DatabaseInstance> database;
    MurreUri listen_uri;

   private:
    MurreMessageDispatch dispatch;
    std::shared_ptr<MurreClusterNode> cluster;
};

}  // namespace duckdb
