#pragma once
// The commands the shell serves itself: the data directory, the window theme, the reset
// request and the status.
namespace shell {

void register_shell_commands();

}  // namespace shell
