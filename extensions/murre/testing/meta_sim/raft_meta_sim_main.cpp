// raft_meta_sim: the Raft simulation with the metadata node kind, and the snapshot package
// catch-up driver under its own scenario name.
#include <string>

#include "extensions/murre/testing/meta_sim/package_catch_up.hpp"
#include "extensions/murre/testing/sim/sim_cli.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--scenario" && std::string(argv[i + 1]) == "meta-package-catch-up")
            return RunMetaPackageCatchUp(argc, argv);
    return murre::sim::run_sim_cli(argc, argv);
}
