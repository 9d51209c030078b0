/*
 * Renders a DirectoryError as message text chosen by its kind, with the path in double quotes;
 * only IoError reads `io`.
 */
#include "tantivy-client/fts/directory.hpp"

namespace tantivy_client::fts {

std::string DirectoryError::to_string() const {
    switch (kind) {
        case Kind::FileDoesNotExist:
            return "File does not exist: \"" + path.string() + "\"";
        case Kind::FileAlreadyExists:
            return "File already exists: \"" + path.string() + "\"";
        case Kind::IoError:
            return "An IO error occurred: '" + io.message + "' while accessing \"" + path.string() + "\"";
    }
    // Reached only when `kind` holds none of the enumerators, since each case returns.
    return {};
}

}  // namespace tantivy_client::fts
