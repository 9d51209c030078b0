/*
 * Runs one node's cluster Raft service in one of two ways, chosen by whether a listen URI was
 * given. Without one, Start, Stop and With act directly on the local service object. With one,
 * Start launches a server through SQL and keeps the URI it returns; Stop and With later use that
 * URI to find the server in the registry. A non-empty stored URI therefore marks the node as being
 * served.
 */
#include "extensions/murre/tools/served_node.hpp"

#include "duckdb/common/string_util.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"

namespace duckdb {
namespace {

// Keeps an error within one line of output, so "a\nb" becomes "a b".
std::string ErrorOnOneLine(std::string text) {
    for (auto& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace

MurreRaftServiceNode::MurreRaftServiceNode(DuckDB& db, MurreClusterOptions options, std::string listen,
                                           std::string peers_text)
    : db_(db),
      options_(std::move(options)),
      listen_(std::move(listen)),
      peers_text_(std::move(peers_text)),
      local_(*db.instance, options_) {}

std::string MurreRaftServiceNode::Start() {
    if (listen_.empty()) {
        local_.Start();
        return "ok";
    }
    // A second Start while served changes nothing, so the stored URI of the running server is not
    // lost.
    if (!served_.empty()) return "ok";
    Connection con(db_);
    std::string sql =
        "FROM murre_cluster_serve($1, cert_file := $2, key_file := $3, client_ca_file := $4, "
        "require_client_cert := true, node_id := $5, role := $6, peers := $7";
    vector<Value> values = {Value(listen_),           Value(options_.cert_file),
                            Value(options_.key_file), Value(options_.client_ca_file),
                            Value(options_.node_id),  Value(Role()),
                            Value(peers_text_)};
    // Appends a named argument only when it has a value. The placeholder number is the size of
    // `values` after the push, so the first one used becomes $8 after the seven fixed values, and
    // skipped ones leave no gap.
    auto optional = [&](const char* name, const std::string& value) {
        if (value.empty()) return;
        values.emplace_back(value);
        sql += StringUtil::Format(", %s := $%llu", name, (unsigned long long)values.size());
    };
    optional("raft_log_dir", options_.raft_log_dir);
    optional("group_id", options_.group_id);
    optional("raft_log_store", options_.raft_log_store);
    sql += ")";
    auto prepared = con.Prepare(sql);
    if (prepared->HasError()) return "error " + ErrorOnOneLine(prepared->GetError());
    // Passing false rules out a streaming result, which is what makes the cast to
    // MaterializedQueryResult valid.
    auto result = prepared->Execute(values, false);
    auto& rows = result->Cast<MaterializedQueryResult>();
    if (rows.HasError()) return "error " + ErrorOnOneLine(rows.GetError());
    served_ = rows.GetValue(0, 0).ToString();
    return "ok";
}

std::string MurreRaftServiceNode::Stop() {
    // Also covers a node with a listen URI that was never started or is already stopped.
    if (listen_.empty() || served_.empty()) {
        local_.Stop();
        return "ok";
    }
    MurreServerRegistry::GetState(*db_.instance).StopServer(MurreUri(served_, true));
    served_.clear();
    return "ok";
}

std::string MurreRaftServiceNode::With(const std::function<std::string(MurreSharedRuntimeClusterRaftService&)>& call) {
    // Before Start in served mode this still answers, but from the local service, which Start
    // leaves unstarted in that mode.
    if (served_.empty()) return call(local_);
    std::string answer;
    MurreUri target(served_, true);
    // `answer` is filled inside the callback. A non-empty `error` replaces it, so the caller never
    // mistakes an unfilled answer for a result.
    auto error =
        MurreServerRegistry::GetState(*db_.instance)
            .WithClusterServer(MurreClusterRoute::kByUriInSlot, &target, [&](MurreClusterNode& n) {
                // The node's service may be of another kind, in which case the cast gives null and
                // the caller gets an error text.
                auto* service = dynamic_cast<MurreSharedRuntimeClusterRaftService*>(n.Service());
                answer = service ? call(*service) : std::string("error the served node has no shared-runtime service");
            });
    return error.empty() ? answer : "error " + error;
}

std::string MurreRaftServiceNode::Role() const {
    for (const auto& peer : options_.peers) {
        if (peer.node_id == options_.node_id && !peer.role.empty()) return peer.role;
    }
    return "voter";
}

}  // namespace duckdb
