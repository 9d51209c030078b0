// The account and streaming commands join the registry with the rest of the desktop's.
#include "src/account/account_commands.hpp"
#include "src/commands/registry.hpp"
#include "src/streaming/supervisor.hpp"

namespace {

const struct AccountRegistrar {
    AccountRegistrar() {
        commands::account::register_account_commands();
        commands::streaming::register_streaming_commands();
    }
} account_registrar;

}  // namespace
