/*
 * Turns an errno value into an IoError: several codes fold into one kind, so ENOTDIR counts as
 * NotFound and EPERM as PermissionDenied, unlisted codes stay Other, and the text keeps the
 * number.
 */
#include "tantivy-client/src/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace tantivy_client {

IoError IoError::from_errno(int err) {
    IoErrorKind kind = IoErrorKind::Other;
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            kind = IoErrorKind::NotFound;
            break;
        case EACCES:
        case EPERM:
            kind = IoErrorKind::PermissionDenied;
            break;
        case EEXIST:
            kind = IoErrorKind::AlreadyExists;
            break;
        case EINVAL:
            kind = IoErrorKind::InvalidInput;
            break;
        default:
            break;
    }
    return IoError{kind, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
}

}  // namespace tantivy_client
