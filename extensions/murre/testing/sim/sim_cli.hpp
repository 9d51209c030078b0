#pragma once

namespace murre::sim {

// The simulator's command line: runs seeds of a scenario and prints "ok" with counts and the
// trace digest, or the first failure with its seed, check, step and last trace lines. Answers
// the process's exit code.
int run_sim_cli(int argc, char** argv);

}  // namespace murre::sim
