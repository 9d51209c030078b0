#pragma once
// The refresh-token file through which a signed-in session survives a restart: one compact
// JSON object, written owner-only to a temporary file and renamed into place, read without
// following links.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace duckdb {

struct RefreshTokenRecord {
    std::vector<uint8_t> refresh_token;  // 32 bytes
    std::string endpoint_url;
    std::string region;
    int64_t expires_at = 0;  // seconds since the epoch
};

// "%Y-%m-%dT%H:%M:%SZ" read loosely (any one separator between the numbers); nullopt when
// it does not parse or a field is out of its range (years 1970 to 9999).
std::optional<int64_t> ParseExpiresAt(const std::string& text);
std::string FormatExpiresAt(int64_t seconds);

// The compact JSON text of a record, members in the file's order.
std::string RefreshTokenJson(const RefreshTokenRecord& record);

// Creates the folder (0700) when missing and replaces the file; IOException on failure.
void WriteRefreshTokenFile(const std::string& folder, const std::string& path, const RefreshTokenRecord& record);

// nullopt when there is no file. A file that is not a regular owner-only file of at most
// 64 KiB, is malformed, or has expired is removed and gives nullopt. A refresh_token that is
// not Base64 throws IOException and leaves the file in place.
std::optional<RefreshTokenRecord> ReadRefreshTokenFile(const std::string& path, int64_t now_seconds);

void RemoveRefreshTokenFile(const std::string& path);

}  // namespace duckdb
