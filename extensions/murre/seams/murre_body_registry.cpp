/*
 * Keeps two process-wide maps from SQL name to body, one for scalar functions and one for table
 * function sets, behind a single mutex. Registering a name again replaces its earlier body, and a
 * lookup hands back a copy, so what a caller found stays usable after the name is replaced or
 * removed.
 */
#include "extensions/murre/seams/murre_body_registry.hpp"

#include <map>
#include <mutex>

#include "duckdb/common/exception.hpp"

namespace duckdb::murre {
namespace {

struct Bodies {
    std::mutex mutex;
    std::map<std::string, scalar_function_t> scalars;
    std::map<std::string, TableFunctionSet> tables;
};

// Built on the first call, so a static initializer in another source file can already register a
// body.
Bodies& bodies() {
    static Bodies instance;
    return instance;
}

}  // namespace

void RegisterScalarBody(const std::string& name, scalar_function_t body) {
    std::lock_guard lock(bodies().mutex);
    bodies().scalars.insert_or_assign(name, std::move(body));
}

std::optional<scalar_function_t> FindScalarBody(const std::string& name) {
    std::lock_guard lock(bodies().mutex);
    auto it = bodies().scalars.find(name);
    if (it == bodies().scalars.end()) return std::nullopt;
    return it->second;
}

void RegisterTableBody(const std::string& name, TableFunctionSet functions) {
    std::lock_guard lock(bodies().mutex);
    bodies().tables.insert_or_assign(name, std::move(functions));
}

std::optional<TableFunctionSet> FindTableBody(const std::string& name) {
    std::lock_guard lock(bodies().mutex);
    auto it = bodies().tables.find(name);
    if (it == bodies().tables.end()) return std::nullopt;
    return it->second;
}

void UnregisterBody(const std::string& name) {
    // A name may sit in both maps, so both are cleared; erasing an absent name does nothing.
    std::lock_guard lock(bodies().mutex);
    bodies().scalars.erase(name);
    bodies().tables.erase(name);
}

void ThrowNotAvailable(const std::string& name) {
    throw NotImplementedException("%s is not available in this build", name);
}

}  // namespace duckdb::murre
