// raft_sim: the deterministic Raft simulation's command line.
#include "extensions/murre/testing/sim/sim_cli.hpp"

int main(int argc, char** argv) {
    return murre::sim::run_sim_cli(argc, argv);
}
