/*
 * Starts one cluster node inside this process and then acts as a line-driven console for it. The
 * options are checked first, the process-wide sources and the scripted service are set before the
 * database is opened, and a prepared murre_cluster_serve query starts the node. After the
 * connection details are printed, each input line goes to the status rows, to a membership
 * operation or to SQL, and its output is flushed before the next line is read. Wrong usage returns
 * 2, a failure to start returns 1 and the end of input returns 0.
 */
#include "extensions/murre/testing/cluster/cluster_serve_tool.hpp"

#include <cstdio>
#include <iostream>
#include <sstream>

#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "duckdb/main/materialized_query_result.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/runtime/follower_lease.hpp"
#include "extensions/murre/runtime/test_hooks.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/testing/cluster/scripted_cluster_service.hpp"

namespace duckdb {
namespace {

uint64_t Number(const std::string& text) {
    // stoull throws when the text does not start with a number or the number is too large; Admin
    // catches this and prints it as an ERROR line.
    return std::stoull(text);
}

// One membership operation by name; "unknown_operation" for any other name.
std::string RunAdmin(MurreClusterNode& node, const std::vector<std::string>& a) {
    // Needs at least one word, which Admin has checked. The remaining words are arguments by
    // position, counted from 1.
    const auto& op = a[0];
    auto arg = [&](size_t i) -> const std::string& {
        // Throwing here lets the calls below name their arguments without checking the count
        // first; extra words are ignored.
        if (i >= a.size()) throw std::invalid_argument("missing argument");
        return a[i];
    };
    if (op == "add_learner") return node.AddRaftLearner(arg(1), arg(2), Number(arg(3)));
    if (op == "add_configured_learner") return node.AddConfiguredRaftLearner(arg(1));
    if (op == "promote_learner") return node.PromoteRaftLearner(arg(1), Number(arg(2)));
    if (op == "promotion_readiness") {
        return node.RaftPromotionReadiness(arg(1), arg(2), Number(arg(3)), Number(arg(4)), Number(arg(5)));
    }
    if (op == "promote_learner_with_readiness") {
        return node.PromoteRaftLearnerWithReadiness(arg(1), Number(arg(2)), Number(arg(3)), Number(arg(4)), arg(5));
    }
    if (op == "remove_server") return node.RemoveRaftServer(arg(1), Number(arg(2)));
    if (op == "remove_configured_server") return node.RemoveConfiguredRaftServer(arg(1));
    if (op == "promote_configured_server") return node.PromoteConfiguredRaftServer(arg(1));
    return "unknown_operation";
}

void Admin(MurreServerRegistry& registry, const std::string& line) {
    // The caller has matched the prefix "!admin ", which is seven characters long. "!admin
    // remove_server n3 3 --as n1" leaves the words remove_server, n3 and 3, with n1 as the peer.
    std::istringstream in(line.substr(7));
    std::vector<std::string> words;
    std::string word, as;
    while (in >> word) {
        // The option may stand anywhere in the line, and the last one wins. Without a name after
        // it the read fails, "--as" is kept as an ordinary word and the loop ends.
        if (word == "--as" && in >> as) continue;
        words.push_back(word);
    }
    if (words.empty()) {
        std::printf("ERROR usage: !admin OP ARGS... --as NODE\n");
        return;
    }
    std::string answer;
    // The peer is set for this thread just around the call. Exceptions are caught below and turned
    // into an answer, so that the clearing line is still reached and the identity does not carry
    // over to the next input line.
    MurreSetThreadAdminVerifiedPeer(as);
    try {
        // False means there was no cluster node to hand to the callback, so answer was not filled
        // in.
        if (!registry.WithClusterServer([&](MurreClusterNode& node) { answer = RunAdmin(node, words); })) {
            answer = "raft_not_started";
        }
    } catch (const std::exception& e) {
        answer = std::string("ERROR ") + e.what();
    }
    MurreClearThreadAdminVerifiedPeer();
    std::printf("%s\n", answer.c_str());
}

}  // namespace

int MurreClusterServeTool(const std::vector<std::string>& args) {
    const char* usage = "usage: murre-cluster-serve DB CERTDIR --node N --peers P [--script F] [--allow IDS]\n";
    if (args.size() < 2) {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    const std::string& path = args[0];
    const std::string& dir = args[1];
    std::string node, peers, script, allow;
    for (size_t i = 2; i < args.size(); ++i) {
        // Moves i on to the value, so the loop does not read the value as an option. When the
        // option is the last argument, i stays put and the result is false.
        auto take = [&](std::string& into) {
            if (i + 1 >= args.size()) return false;
            into = args[++i];
            return true;
        };
        bool ok = (args[i] == "--node" && take(node)) || (args[i] == "--peers" && take(peers)) ||
                  (args[i] == "--script" && take(script)) || (args[i] == "--allow" && take(allow));
        // Reached for an unknown option and also for a known one without its value; in both cases
        // args[i] still names the option.
        if (!ok) {
            std::fprintf(stderr, "unknown option: %s\n%s", args[i].c_str(), usage);
            return 2;
        }
    }
    if (node.empty() || peers.empty()) {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    try {
        MurreSetRaftResponderStampSource(&MurreFollowerReadLeaseResponderStamp);
        MurreSetRevocationAckDropSource(&MurreFollowerReadLeaseRevocationAckDropForTesting);
        // Has to come before the serve query, since the factory it installs is what makes the
        // scripted service for a new node.
        if (!script.empty()) MurreInstallScriptedClusterService(ReadMurreClusterScript(script));
        DuckDB db(path);
        murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
        Connection con(db);
        std::string sql =
            "FROM murre_cluster_serve('murre:localhost:0', cert_file := $1, key_file := $2, client_ca_file := $3, "
            "require_client_cert := true, node_id := $4, role := 'voter', peers := $5";
        // The order follows the placeholders $1 to $5. With CERTDIR certs and node n1 the files
        // are certs/n1.pem, certs/n1.key and certs/ca.pem.
        vector<Value> values = {Value(dir + "/" + node + ".pem"), Value(dir + "/" + node + ".key"),
                                Value(dir + "/ca.pem"), Value(node), Value(peers)};
        // The sixth placeholder and its value are added together, because the number of values
        // must match the statement.
        if (!allow.empty()) {
            sql += ", membership_allowed_node_ids := $6";
            values.emplace_back(allow);
        }
        sql += ")";
        auto prepared = con.Prepare(sql);
        if (prepared->HasError()) {
            std::fprintf(stderr, "%s\n", prepared->GetError().c_str());
            return 1;
        }
        // False turns off streaming, so the result is materialized and the cast on the next line
        // is valid.
        auto served = prepared->Execute(values, false);
        auto& rows = served->Cast<MaterializedQueryResult>();
        if (rows.HasError()) {
            std::fprintf(stderr, "%s\n", rows.GetError().c_str());
            return 1;
        }
        std::printf("URI=%s\nURL=%s\nTOKEN=%s\n", rows.GetValue(0, 0).ToString().c_str(),
                    rows.GetValue(1, 0).ToString().c_str(), rows.GetValue(2, 0).ToString().c_str());
        // Output to a pipe is held back in a buffer, so a program waiting for the token would not
        // see it without this flush. The same goes for the flush after each answer below.
        std::fflush(stdout);
        auto& registry = MurreServerRegistry::GetState(*db.instance);
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            if (line == "!raft-info") {
                for (auto& [key, value] : registry.RaftInfo(false)) std::printf("%s=%s\n", key.c_str(), value.c_str());
            } else if (line.rfind("!admin ", 0) == 0) {
                Admin(registry, line);
            } else {
                // A failed statement is reported on standard output like any other answer, and the
                // loop goes on with the next line.
                auto result = con.Query(line);
                if (result->HasError()) {
                    std::printf("ERROR %s\n", result->GetError().c_str());
                } else {
                    std::printf("%s", result->ToString().c_str());
                }
            }
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace duckdb
