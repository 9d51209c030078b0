// Registers the view commands at start-up until the shell lists its modules explicitly.
#include "src/views/view_commands.hpp"

namespace {
const bool registered = (commands::views::register_views_commands(), true);
}  // namespace
