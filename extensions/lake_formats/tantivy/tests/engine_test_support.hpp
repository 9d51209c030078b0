#pragma once
// What the engine-level full-text tests share: statements on a connection, and the engine's
// command-line program run as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "duckdb.hpp"

extern char** environ;

namespace tantivy_test {

// A statement that must succeed.
inline void expect_ok(duckdb::Connection& con, const std::string& sql) {
    auto r = con.Query(sql);
    ASSERT_FALSE(r->HasError()) << sql << ": " << r->GetError();
}

// The first value a statement gives, "NULL", "no rows", or "error: " and its error.
inline std::string first_value(duckdb::Connection& con, const std::string& sql) {
    auto r = con.Query(sql);
    if (r->HasError()) return "error: " + r->GetError();
    if (r->RowCount() == 0) return "no rows";
    return r->GetValue(0, 0).IsNull() ? "NULL" : r->GetValue(0, 0).ToString();
}

// The program `cli` with `options`, then each statement given with -c; its standard output on
// `out` (/dev/null when -1) and its standard input from `in` when given, where it runs each
// statement once its ";" has arrived and prints that statement's result before reading on. Its
// process id, or -1.
inline pid_t spawn_cli(const std::string& cli, const std::vector<std::string>& options,
                       const std::vector<std::string>& statements, int out = -1, int in = -1) {
    std::vector<std::string> args = {cli};
    args.insert(args.end(), options.begin(), options.end());
    for (const auto& st : statements) {
        args.push_back("-c");
        args.push_back(st);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out < 0)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace tantivy_test
