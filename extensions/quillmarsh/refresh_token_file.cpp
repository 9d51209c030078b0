/*
 * Stores one refresh token with its endpoint, region and expiry as JSON, and reads it back under
 * strict checks. Writing goes from record to JSON text to an atomic replace; reading goes through
 * an owner-only open, a parse, member checks, Base64 decoding and an expiry test. Most failed
 * checks on reading remove the file, so that a bad one is not met again at the next start. Buffers
 * that hold the file's text are zeroed once used.
 */
#include "extensions/quillmarsh/refresh_token_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "common/json_strict.hpp"
#include "common/owner_only_file.hpp"
#include "duckdb/common/exception.hpp"

namespace duckdb {

namespace {

constexpr size_t kMaxFileBytes = 64 * 1024;
constexpr size_t kTokenBytes = 32;

std::string Base64(const std::vector<uint8_t>& bytes) {
    // The encoded length counts the closing NUL: 32 bytes need 45 characters here, and the resize
    // below leaves 44.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

enum class ReadOutcome { Missing, Refused, Text };

// Opens without following a link and takes only a regular file of the owner's alone.
ReadOutcome ReadOwnerFile(const std::string& path, std::string& text) {
    // O_NONBLOCK keeps the open from hanging on a FIFO at this path; the regular-file check below
    // then refuses it.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return ReadOutcome::Missing;
        return ReadOutcome::Refused;  // ELOOP: a planted link
    }
    struct stat st;
    // The checks run on the open descriptor, so they hold for the very file that is read. Mode
    // 0600 passes, while 0640 has a group bit set and is refused.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 && st.st_uid == ::geteuid() &&
              static_cast<size_t>(st.st_size) <= kMaxFileBytes;
    char buffer[4096];
    while (ok) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        // The file may grow after fstat, so the bound is applied again to what was really read.
        ok = text.size() <= kMaxFileBytes;
    }
    ::close(fd);
    return ok ? ReadOutcome::Text : ReadOutcome::Refused;
}

}  // namespace

std::optional<int64_t> ParseExpiresAt(const std::string& text) {
    int year, month, day, hour, minute, second;
    char s1, s2, t, s3, s4, z;
    // Widths bound every number, so that no field can overflow while it is read.
    if (std::sscanf(text.c_str(), "%4d%c%2d%c%2d%c%2d%c%2d%c%2d%c", &year, &s1, &month, &s2, &day, &t, &hour, &s3,
                    &minute, &s4, &second, &z) != 12 ||
        t != 'T' || z != 'Z') {
        return std::nullopt;
    }
    // Second 60 is let through for a leap second; timegm carries it into the next minute.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = 0;
    // timegm reads the fields as UTC, whatever the process time zone; mktime would shift the
    // result by the local offset.
    auto seconds = ::timegm(&tm);
    // With years from 1970 on, no valid time gives -1, so it can only mean failure.
    if (seconds == -1) return std::nullopt;
    return static_cast<int64_t>(seconds);
}

std::string FormatExpiresAt(int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char out[64];
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return out;
}

std::string RefreshTokenJson(const RefreshTokenRecord& record) {
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    doc["refresh_token"] = Base64(record.refresh_token);
    doc["endpoint_url"] = record.endpoint_url;
    doc["region"] = record.region;
    doc["expires_at"] = FormatExpiresAt(record.expires_at);
    try {
        // dump() throws on strings that are not valid UTF-8, such as a bad region; callers get an
        // IOException instead.
        return doc.dump();
    } catch (const std::exception&) {
        throw IOException("Failed to serialize JSON document");
    }
}

void WriteRefreshTokenFile(const std::string& folder, const std::string& path, const RefreshTokenRecord& record) {
    auto text = RefreshTokenJson(record);
    // Only the last path component is created. A missing parent fails with ENOENT and is reported,
    // while an existing folder keeps its mode.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw IOException("Cannot create folder \"%s\": %s", folder, std::strerror(errno));
    }
    auto written = qm::write_owner_only_atomic(path, text);
    sodium_memzero(text.data(), text.size());
    if (!written) throw IOException("Cannot write \"%s\": %s", path, written.error().message);
}

std::optional<RefreshTokenRecord> ReadRefreshTokenFile(const std::string& path, int64_t now_seconds) {
    std::string text;
    auto outcome = ReadOwnerFile(path, text);
    if (outcome == ReadOutcome::Missing) return std::nullopt;
    // Shared exit for unusable files: wipes the text read so far, which may be partial, and
    // deletes the file.
    auto refuse = [&]() -> std::optional<RefreshTokenRecord> {
        sodium_memzero(text.data(), text.size());
        RemoveRefreshTokenFile(path);
        return std::nullopt;
    };
    if (outcome == ReadOutcome::Refused) return refuse();
    auto parsed = qm::json::try_parse(text);
    if (!parsed || !parsed->is_object() || parsed->empty()) return refuse();
    auto& doc = *parsed;
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() != 1) return refuse();
    for (auto key : {"refresh_token", "endpoint_url", "region", "expires_at"}) {
        auto member = doc.find(key);
        if (member == doc.end() || !member->is_string() || member->get_ref<const std::string&>().empty()) {
            return refuse();
        }
    }
    auto& encoded = doc["refresh_token"].get_ref<const std::string&>();
    // Decoding never lengthens the text, so its own size is enough: 44 characters give 32 bytes.
    std::vector<uint8_t> token(encoded.size());
    size_t token_len = 0;
    if (sodium_base642bin(token.data(), token.size(), encoded.data(), encoded.size(), nullptr, &token_len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw IOException("Could not decode string \"%s\" as base64", encoded);
    }
    token.resize(token_len);
    auto expires_at = ParseExpiresAt(doc["expires_at"].get<std::string>());
    // A token that expires exactly now already counts as expired.
    if (token.size() != kTokenBytes || !expires_at || *expires_at <= now_seconds) {
        sodium_memzero(token.data(), token.size());
        return refuse();
    }
    RefreshTokenRecord record;
    record.refresh_token = std::move(token);
    record.endpoint_url = doc["endpoint_url"].get<std::string>();
    record.region = doc["region"].get<std::string>();
    record.expires_at = *expires_at;
    sodium_memzero(text.data(), text.size());
    return record;
}

void RemoveRefreshTokenFile(const std::string& path) {
    ::unlink(path.c_str());
}

}  // namespace duckdb
