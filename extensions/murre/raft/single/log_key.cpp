/*
 * Stateless text helpers: one hashes a labelled payload, one quotes text for SQL and one trims the
 * line ending from a log key.
 */
#include "extensions/murre/raft/single/log_key.hpp"

#include <openssl/evp.h>

#include "common/hex.hpp"
#include "common/sql_quote.hpp"
#include "duckdb/common/exception.hpp"

namespace duckdb {

std::string MurreLabeledSha256Digest(const std::string& label, const std::string& payload) {
    if (payload.empty()) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    auto* ctx = EVP_MD_CTX_new();
    // The chain stops at the first failure, so a null context never reaches the digest calls.
    const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, label.data(), label.size()) == 1 &&
                    EVP_DigestUpdate(ctx, payload.data(), payload.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest, &length) == 1;
    // Runs before the throw so that a failed digest does not leak the context; OpenSSL accepts
    // null here.
    EVP_MD_CTX_free(ctx);
    if (!ok) throw IOException("SHA-256 is not available");
    // SHA-256 yields 32 bytes, so the result is 7 + 64 = 71 characters long.
    return "sha256:" + qm::hex::encode(digest, length);
}

std::string MurreSqlStringLiteral(const std::string& text) {
    return qm::sql::literal(text);
}

std::string MurreNormalizeLogEncryptionKey(const std::string& key) {
    // Only the tail is trimmed: for "k" followed by CR and LF, `end` goes from 3 to 1.
    auto end = key.size();
    while (end > 0 && (key[end - 1] == '\r' || key[end - 1] == '\n')) --end;
    if (end == 0) throw InvalidInputException("DuckDB Raft log encryption key must not be empty");
    return key.substr(0, end);
}

}  // namespace duckdb
