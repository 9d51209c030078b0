// The web view's commands, registered from one list as each module's function names them.
#include <mutex>

#include "src/account/account_commands.hpp"
#include "src/commands/query.hpp"
#include "src/commands/registry.hpp"
#include "src/commands/sync.hpp"
#include "src/notebook/notebook_commands.hpp"
#include "src/shell/shell_commands.hpp"
#include "src/streaming/supervisor.hpp"
#include "src/views/view_commands.hpp"

namespace commands {

void register_all() {
    static std::once_flag once;
    std::call_once(once, [] {
        query::register_query_commands();
        sync::register_sync_commands();
        account::register_account_commands();
        streaming::register_streaming_commands();
        views::register_views_commands();
        ::notebook::register_notebook_commands();
        ::shell::register_shell_commands();
    });
}

}  // namespace commands
