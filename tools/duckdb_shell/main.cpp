// A small `duckdb` command-line program over the engine library:
//   duckdb [-csv|-list|-noheader] [DATABASE] [-c SQL]   |   duckdb -version
// Without -c it reads SQL from standard input and runs it one statement after another.
#include "duckdb.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
    std::fputs("duckdb: not built yet\n", stderr);
    (void)argc;
    (void)argv;
    return 1;
}
