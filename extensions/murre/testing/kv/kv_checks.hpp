#pragma once
// Whole-process checks of key-value replicas on loopback, each started as
// `<program> raft-kv node ...`:
//   elect    a leader within 2 s, then 10,000 acknowledged writes
//   kill9    the leader is killed with SIGKILL under load and restarted; no acknowledged
//            write is lost and the history is linearizable
//   sigstop  the leader is stopped for 2 s; once resumed it serves no lease read, as a
//            new leader has committed meanwhile
//   transfer leadership handed to a named node under load moves within 1 s, and the old
//            leader serves no lease read after the hand-over
//   join     a fourth node joins as a learner under load, is promoted, and the old leader
//            hands over and is removed
//   snapshot a follower down for WRITES writes, with a snapshot every 1000 entries and
//            none kept behind it, catches up by snapshot after its restart
// Each prints what it saw and returns 0 when the check holds.
#include <filesystem>
#include <string>
#include <vector>

namespace murre::kv {

struct CheckOptions {
    std::string scenario;
    std::filesystem::path dir;  // one folder per node beneath it, and their output
    int base_port = 0;          // nodes listen on base_port + 0..2
    std::filesystem::path program;
    int writes = 10000;
    std::vector<std::string> node_options;  // passed to every node, e.g. "log=engine"
};

int run_check(const CheckOptions& options);

}  // namespace murre::kv
