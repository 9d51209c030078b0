#include "sessionferry/src/commands.hpp"

namespace sessionferry::commands {

qm::Error not_built(std::string_view name) {
    return qm::Error(std::string(name) + " is not built yet in this version of sessionferry");
}

}  // namespace sessionferry::commands
