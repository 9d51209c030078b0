/*
 * Carries a failure as a kind plus bare text from where it happens to where it is shown. The
 * factories store the text as given, and the prefix is added only when display() runs, so text
 * passed in should not already carry one. In the exports' guard for functions with a result, the
 * display form becomes the calling thread's last error.
 */
#pragma once
// The one error value that leaves the library: a kind and its payload's text, displayed with the
// kind's prefix.
#include <string>

#include "tantivy-client/fts/error.hpp"

namespace tantivy_client::error {

struct ClientError {
    enum class Kind { Tantivy, Arrow, Io, Json, Message, IndexNotFound, SchemaMismatch, S3, Filter };
    Kind kind = Kind::Message;
    std::string text;

    static ClientError tantivy(const fts::LibError& e) { return {Kind::Tantivy, e.to_string()}; }
    static ClientError arrow(std::string t) { return {Kind::Arrow, std::move(t)}; }
    static ClientError io(std::string t) { return {Kind::Io, std::move(t)}; }
    // A reader's message; a line of 0 means the reader knows no position.
    static ClientError json(std::string t, std::size_t line = 0, std::size_t column = 0) {
        if (line != 0) t += " at line " + std::to_string(line) + " column " + std::to_string(column);
        return {Kind::Json, std::move(t)};
    }
    static ClientError message(std::string t) { return {Kind::Message, std::move(t)}; }
    static ClientError s3(std::string t) { return {Kind::S3, std::move(t)}; }

    std::string display() const {
        switch (kind) {
            case Kind::Tantivy:
                return "tantivy: " + text;
            case Kind::Arrow:
                return "arrow: " + text;
            case Kind::Io:
                return "io: " + text;
            case Kind::Json:
                return "json: " + text;
            case Kind::Message:
                return text;
            case Kind::IndexNotFound:
                return "index not found: " + text;
            case Kind::SchemaMismatch:
                return "schema mismatch: " + text;
            case Kind::S3:
                return "s3: " + text;
            case Kind::Filter:
                return "filter: " + text;
        }
        // Reached only if kind holds a value outside the enumerators.
        return text;
    }
};

}  // namespace tantivy_client::error
