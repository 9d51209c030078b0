/*
 * Runs a Node server process for a test and builds the SQL text that points at it. Construction
 * starts the child with a log file, then waits until a port shows up in that log. Uri, Tls and
 * Query combine the port with the TLS directory, while Log and Count reread the file on demand.
 */
#pragma once
// The Node Murre server peer: started with its options, stopped at the end, its request log
// read back.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/peer.hpp"

namespace murre_test {

class MurrePeer {
   public:
    explicit MurrePeer(std::vector<std::string> options = {}, const std::string& tls_dir = "") {
        dir = tls_dir.empty() ? SharedTlsDir() : tls_dir;
        // The process id and a running number keep logs apart when several peers share one
        // directory.
        log_path = dir + "/peer_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++) + ".log";
        std::vector<std::string> argv = {
            "node",    std::string(QM_SOURCE_DIR) + "/extensions/murre/tests/peers/murre_server/server.mjs",
            "--tls",   dir,
            "--token", "tok1"};
        argv.insert(argv.end(), options.begin(), options.end());
        child = std::make_unique<qm::testing::Child>(argv, std::map<std::string, std::string>{}, log_path, log_path);
        // Needs log_path set and the child started, because Log() reads the file afresh on each
        // call.
        port = qm::testing::wait_for_printed_port([&] { return Log(); });
    }
    ~MurrePeer() {
        child.reset();
        std::filesystem::remove(log_path);
    }
    std::string Log() const {
        std::ifstream in(log_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    size_t Count(const std::string& part) const {
        auto text = Log();
        size_t n = 0;
        // Moving on by one character counts overlapping matches too: "aa" is found twice in "aaa".
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    std::string Uri(const std::string& host = "127.0.0.1") const { return "murre:" + host + ":" + port; }
    // The TLS named parameters of the default client identity.
    std::string Tls(const std::string& client = "client", const std::string& ca = "ca") const {
        return "cert_file := '" + dir + "/" + client + ".pem', key_file := '" + dir + "/" + client +
               ".key', client_ca_file := '" + dir + "/" + ca + ".pem'";
    }
    // sql is pasted between single quotes as it stands, so a quote inside it must already be
    // doubled; a non-empty extra must bring its own leading comma.
    std::string Query(const std::string& sql, const std::string& extra = ", token := 'tok1'",
                      const std::string& host = "127.0.0.1") const {
        return "FROM murre_query('" + Uri(host) + "', '" + sql + "'" + extra + ", " + Tls() + ")";
    }

    std::string dir, log_path, port;

   private:
    // Certificates are made once per test process; the peer writes them on its first start.
    static std::string SharedTlsDir() {
        static const std::string path = [] {
            auto p = std::filesystem::temp_directory_path() / ("murre_peer_tls_" + std::to_string(::getpid()));
            // Drops a directory left behind by an earlier process that had the same id.
            std::filesystem::remove_all(p);
            std::filesystem::create_directories(p);
            return p.string();
        }();
        return path;
    }
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::unique_ptr<qm::testing::Child> child;
};

}  // namespace murre_test
