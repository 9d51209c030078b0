#include "sessionferry/src/setup.hpp"
#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Result<void> setup(const cmd::Setup& args) {
    return setup::run_setup(args.insecure);
}

}  // namespace sessionferry::commands
