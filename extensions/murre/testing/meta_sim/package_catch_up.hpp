#pragma once

// The scenario meta-package-catch-up: seeded runs of metadata nodes that catch a follower up by
// snapshot packages. Reads the command line (--scenario, --seeds, --seed, --bug) and answers
// the exit code.
int RunMetaPackageCatchUp(int argc, char** argv);
