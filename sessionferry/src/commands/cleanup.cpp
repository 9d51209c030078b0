#include "sessionferry/src/cleanup.hpp"
#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Result<void> cleanup(const cmd::Cleanup& args) {
    return cleanup::run_cleanup(args.all);
}

}  // namespace sessionferry::commands
