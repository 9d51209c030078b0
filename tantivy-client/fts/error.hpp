/*
 * Failures travel as values: a function returns LibResult, holding either its result or a LibError
 * with a kind and a message. The kind decides the wording that to_string puts around the message.
 */
#pragma once
// The full-text core's error: a kind and a message, shown as the core shows it.
#include <expected>
#include <string>

namespace tantivy_client::fts {

struct LibError {
    enum class Kind { InvalidArgument, Internal, OpenDirectory, OpenRead, Io, Data, Schema };
    Kind kind = Kind::Internal;
    std::string message;

    static LibError invalid_argument(std::string m) { return {Kind::InvalidArgument, std::move(m)}; }
    static LibError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

    // "An invalid argument was passed: '<message>'", "Internal error: '<message>'", ...
    std::string to_string() const {
        switch (kind) {
            case Kind::InvalidArgument:
                return "An invalid argument was passed: '" + message + "'";
            case Kind::Internal:
                return "Internal error: '" + message + "'";
            case Kind::Io:
                return "An IO error occurred: '" + message + "'";
            case Kind::Data:
                return "Data corrupted: '" + message + "'";
            case Kind::Schema:
                return "Schema error: '" + message + "'";
            // These messages are shown bare, so whoever builds one must write the full sentence,
            // as FolderDirectory::open does.
            case Kind::OpenDirectory:
            case Kind::OpenRead:
                return message;
        }
        // Reached only if kind holds a value outside the enum.
        return message;
    }
};

template <class T>
using LibResult = std::expected<T, LibError>;

// Returns the unexpected wrapper, so it converts to a LibResult of any value type.
inline std::unexpected<LibError> invalid_argument(std::string m) {
    return std::unexpected(LibError::invalid_argument(std::move(m)));
}

}  // namespace tantivy_client::fts
