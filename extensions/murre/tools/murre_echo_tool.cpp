/*
 * Runs an HTTP server whose dispatch returns the request body, with a few bodies that delay, fail
 * or stop it. The tool optionally sets the handler limit on an in-memory database, builds the
 * server on that database, prints the port and then obeys commands from standard input. Request
 * handlers reach the server through an atomic pointer, because the dispatch callback has to exist
 * before the server does.
 */
#include "extensions/murre/tools/murre_echo_tool.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "duckdb/main/connection.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/net/http_murre_server.hpp"

namespace duckdb {
namespace {

// Echoes the body; "sleep:MS..." waits first, "throw..." fails the request, "stop" stops the
// server from inside its own handler.
std::string EchoDispatch(std::atomic<HttpMurreServer*>& server, const std::string& body) {
    // A prefix test, so any body starting with "throw" fails, whatever follows.
    if (body.rfind("throw", 0) == 0) throw std::runtime_error("echo dispatch was asked to throw");
    if (body == "stop") {
        // The pointer is null until the constructor has returned, so a request arriving earlier
        // skips the stop. The body is echoed in either case.
        if (auto* self = server.load()) self->StopAccepting();
    }
    if (body.rfind("sleep:", 0) == 0) {
        // Parsing stops at the first non-digit, so "sleep:200abc" waits 200 ms and the whole body
        // is still returned.
        const long ms = std::strtol(body.c_str() + 6, nullptr, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    return body;
}

}  // namespace

int MurreEchoTool(const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fprintf(stderr, "usage: murre-echo CERTDIR [--max-handlers N]\n");
        return 2;
    }
    const std::string dir = args[0];
    std::string max_handlers;
    for (size_t i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--max-handlers") max_handlers = args[i + 1];
    }
    try {
        DuckDB db(nullptr);
        if (!max_handlers.empty()) {
            Connection con(db);
            // Only digits or NULL reach the statement.
            if (max_handlers != "NULL" && max_handlers.find_first_not_of("0123456789") != std::string::npos) {
                std::fprintf(stderr, "--max-handlers takes a number or NULL\n");
                return 2;
            }
            auto result = con.Query("SET GLOBAL murre_http_max_active_handlers = " + max_handlers);
            if (result->HasError()) {
                std::fprintf(stderr, "%s\n", result->GetError().c_str());
                return 1;
            }
        }
        MurreTlsOptions tls{dir + "/n0.pem", dir + "/n0.key", dir + "/ca.pem", true};
        std::atomic<HttpMurreServer*> self{nullptr};
        HttpMurreServer server(db.instance, MurreUri("murre:127.0.0.1:0", true), tls,
                               [&self](const std::string& body) { return EchoDispatch(self, body); });
        // Published only after construction, so handlers do not see a half-built server through
        // it.
        self = &server;
        // The server was asked for port 0, so the caller learns the real port from this line; the
        // flush gets it through a pipe at once.
        std::printf("PORT=%u\n", static_cast<unsigned>(server.ListenUri().port));
        std::fflush(stdout);
        std::string line;
        // End of input acts like "quit". After "stop" the loop goes on, so "status" can still be
        // asked.
        while (std::getline(std::cin, line)) {
            if (line == "status") {
                MurreStatusRows rows;
                server.AppendServerStatusInfo(rows);
                for (auto& [key, value] : rows) std::printf("%s\t%s\n", key.c_str(), value.c_str());
            } else if (line == "stop") {
                server.StopAccepting();
                std::printf("stopped\n");
            } else if (line == "quit") {
                break;
            } else {
                std::printf("unknown command: %s\n", line.c_str());
            }
            std::fflush(stdout);
        }
        // Handlers use the server and the pointer in this scope, so they are waited for before
        // either is destroyed.
        server.Close();
        server.WaitForHandlers();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

}  // namespace duckdb
