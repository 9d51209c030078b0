#pragma once
// What every exported function shares: the calling thread's last error, the conversion of
// the C settings record, and the guard that keeps C++ exceptions inside the library.
#include <exception>
#include <expected>
#include <optional>
#include <string>

#include "tantivy-client/src/error/client_error.hpp"
#include "tantivy-client/src/exports/tantivy.h"
#include "tantivy-client/src/s3_source.hpp"

namespace tantivy_client::exports {

// What an export's body returns: its value, or the error handed to the caller.
template <class T>
using Outcome = std::expected<T, error::ClientError>;

void clear_last_error();
void set_last_error(std::string message);

// Copies an owned C string for the caller to free with tantivy_free_string.
char* to_c_string(const std::string& s);

// A NUL-terminated UTF-8 argument: "null pointer" or "invalid UTF-8: ..." when it is not.
std::expected<std::string, std::string> read_text(const char* text);

// Settings only when the record is given with both key id and secret; a null region becomes
// "us-east-1". Texts that are not UTF-8 are refused.
std::expected<std::optional<s3_source::S3Config>, std::string> s3_config_from_record(const TantivyS3Config* record);

// Runs `body` (returning an std::expected with a text error) for a status result: 0, or -1
// with the message kept. Exceptions become "internal panic: <what>".
template <class F>
std::int32_t guarded_status(F body) {
    clear_last_error();
    try {
        auto r = body();
        if (r) return 0;
        set_last_error(r.error());
    } catch (const std::exception& e) {
        set_last_error(std::string("internal panic: ") + e.what());
    } catch (...) {
        set_last_error("internal panic: unknown panic");
    }
    return -1;
}

// Runs `body` (returning std::expected<R, ClientError>) for a result of family R: its value, or
// `failure` with the error's display form kept. Exceptions become "internal panic: <what>".
template <class R, class F>
R guarded(R failure, F body) noexcept {
    clear_last_error();
    try {
        auto r = body();
        if (r) return *r;
        set_last_error(r.error().display());
    } catch (const std::exception& e) {
        set_last_error(std::string("internal panic: ") + e.what());
    } catch (...) {
        set_last_error("internal panic: unknown panic");
    }
    return failure;
}

// For exports without a result: exceptions are swallowed.
template <class F>
void guarded_void(F body) noexcept {
    try {
        body();
    } catch (...) {
    }
}

}  // namespace tantivy_client::exports
