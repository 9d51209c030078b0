// raft_check FILE: reads a JSON history and prints "linearizable", "not linearizable" with
// the key and the shortest failing window, or "unknown" when the search gave up.
#include <cstdio>

#include "extensions/murre/testing/check/linearizability.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: raft_check HISTORY.json\n");
        return 2;
    }
    auto h = murre::check::read_history_file(argv[1]);
    if (!h) {
        std::fprintf(stderr, "%s\n", h.error().message.c_str());
        return 2;
    }
    auto r = murre::check::check_history(*h);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().message.c_str());
        return 2;
    }
    std::printf("%s\n", murre::check::describe(*r, *h).c_str());
    switch (r->verdict) {
        case murre::check::Verdict::linearizable:
            return 0;
        case murre::check::Verdict::not_linearizable:
            return 1;
        case murre::check::Verdict::unknown:
            return 3;
    }
    return 3;
}
