#pragma once
// Small texts the log stores build from keys and values.
#include <string>

namespace duckdb {

// "sha256:" and the lowercase hex SHA-256 of the label's bytes then the payload's; empty for an
// empty payload.
std::string MurreLabeledSha256Digest(const std::string& label, const std::string& payload);

// The text as a quoted SQL string literal, each single quote doubled.
std::string MurreSqlStringLiteral(const std::string& text);

// The key without its trailing CR and LF characters; an empty result throws
// InvalidInputException "DuckDB Raft log encryption key must not be empty".
std::string MurreNormalizeLogEncryptionKey(const std::string& key);

}  // namespace duckdb
