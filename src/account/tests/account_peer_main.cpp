// qm-account-peer: the loopback account server as a program, for tests that drive the
// desktop through qm-harness. Prints its port, then serves until standard input closes;
// at the end it prints each request as "METHOD PATH", then "confirmed SECRET" once an
// enrolment was confirmed.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "src/account/tests/account_peer.hpp"

int main(int argc, char** argv) {
    qm_test::PeerScenario sc;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--token-prefix" && i + 1 < argc) sc.token_prefix = argv[++i];
        if (a == "--topics" && i + 1 < argc) sc.topics = argv[++i];
    }
    qm_test::AccountPeer peer(sc);
    std::printf("%d\n", peer.port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    for (const auto& r : peer.requests()) std::printf("%s %s\n", r.method.c_str(), r.path.c_str());
    if (auto s = peer.confirmed_secret()) std::printf("confirmed %s\n", s->c_str());
    return 0;
}
