// The web view's commands, registered from one list as each module's function names them.
#include <mutex>

#include "src/commands/query.hpp"
#include "src/commands/registry.hpp"
#include "src/commands/sync.hpp"

namespace commands {

void register_all() {
    static std::once_flag once;
    std::call_once(once, [] {
        query::register_query_commands();
        sync::register_sync_commands();
    });
}

}  // namespace commands
