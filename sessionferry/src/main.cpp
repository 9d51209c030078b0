#include "sessionferry/src/dispatch.hpp"

int main(int argc, char** argv) {
    return sessionferry::run_main(argc, argv);
}
