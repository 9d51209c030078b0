#pragma once
// I/O errors of the storage layer: a kind and a text.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tantivy_client {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    Unsupported,
    Other
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;

    // The system's text for `err`, as "<strerror> (os error N)", with the kind it implies.
    static IoError from_errno(int err);
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(IoErrorKind kind, std::string message) {
    return std::unexpected(IoError{kind, std::move(message)});
}
inline std::unexpected<IoError> io_fail_errno(int err) {
    return std::unexpected(IoError::from_errno(err));
}

using Bytes = std::vector<std::uint8_t>;

}  // namespace tantivy_client
