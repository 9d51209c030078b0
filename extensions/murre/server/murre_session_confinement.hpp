#pragma once
// What a remote session may do on the server: files only below the served database's folder,
// no remote paths, no extension code, no ATTACH or DETACH, only the functions and settings of
// the classes a remote session may use (engine/confinement), and no change to the functions
// the server's settings name.
#include <string>
#include <vector>

#include "duckdb/main/client_context.hpp"
#include "duckdb/parser/sql_statement.hpp"

namespace duckdb {

// The server's own files, which a session never reaches even inside the served folder: its TLS
// material and its Raft logs. The files of every attached database (with their write-ahead logs
// and spill folders) are found when a path is checked.
struct MurreServerOwnFiles {
    std::vector<std::string> files;
    std::vector<std::string> folders;  // each with everything below it
};

// Gives the connection a file system that refuses every path outside `folder` (none at all when
// `folder` is empty, as for an in-memory database) and every one of the server's own files.
void MurreConfineFileAccess(ClientContext& context, const std::string& folder, MurreServerOwnFiles own = {});

// The folder of the connection's default database, symbolic links resolved; empty in memory.
std::string MurreServedDatabaseFolder(ClientContext& context);

// The refusal of a statement a remote session may not run, empty when it may.
std::string MurreRemoteStatementRefusal(ClientContext& context, const SQLStatement& statement);

// Whether `path` lies at or below `folder` once made absolute and its symbolic links resolved.
bool MurrePathWithinFolder(const std::string& path, const std::string& folder);

}  // namespace duckdb
