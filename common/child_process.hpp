#pragma once
// Runs a program to completion and collects what it writes. The child starts in a process
// group of its own, with no blocked signals and every signal at its default action, so that
// whatever the caller's threads blocked or ignored does not leak into it, and so that a
// time-out or a stop ends the child together with everything it started.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace qm::child_process {

// Standard input of the child.
struct Stdin {
    enum class Kind { null, inherit, file, bytes };
    Kind kind = Kind::null;
    std::filesystem::path path;  // Kind::file
    std::string bytes;           // Kind::bytes: written through a pipe, which is then closed

    static Stdin null() { return {}; }
    static Stdin inherit() { return {Kind::inherit, {}, {}}; }
    static Stdin file(std::filesystem::path p) { return {Kind::file, std::move(p), {}}; }
    static Stdin text(std::string b) { return {Kind::bytes, {}, std::move(b)}; }
};

// Where standard output and standard error go.
enum class Sink { capture, discard, inherit };

struct Options {
    Stdin stdin_from = Stdin::null();
    Sink stdout_to = Sink::capture;
    Sink stderr_to = Sink::capture;
    // Bytes kept per captured stream; the rest is read and dropped, so the child never
    // blocks on a full pipe.
    std::size_t capture_limit = 16u << 20;
    // Past it the child's group is killed.
    std::optional<std::chrono::milliseconds> timeout;
    // A stop request kills the child's group too.
    std::stop_token stop;
    std::optional<std::filesystem::path> working_dir;
    // When set, standard output goes here as it arrives instead of into `stdout_text`.
    std::function<void(std::string_view chunk)> on_stdout;
    // The child's group is killed also when the caller dies without waiting for it (kill -9
    // included), and what is left of the group once the child has exited is killed too. A
    // small process of the caller's, in the child's group, waits for that.
    bool end_group_with_caller = false;
    // Changes to the inherited environment: set a variable, or unset it with an empty value.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

struct Output {
    std::optional<int> exit_code;  // when it exited
    std::optional<int> signal;     // when a signal ended it
    bool timed_out = false;
    bool stopped = false;
    std::string stdout_text;
    std::string stderr_text;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    // Reading a stream or awaiting the exit failed: what was read may be cut short, and the
    // exit status may be unknown.
    std::optional<std::string> io_error;

    bool succeeded() const { return exit_code == 0; }
};

// `argv[0]` is looked up in PATH unless it holds a '/'. Output is read until both pipes close
// or the child has exited and nothing more is waiting in them, so a background process that
// keeps a pipe open does not hold the call. Only the child itself is waited for (by its pid).
// Fails only when the program cannot be started (an argument holding a NUL cannot be passed);
// a later failure to read or wait is `Output::io_error`.
Result<Output> run(const std::vector<std::string>& argv, const Options& options = {});

// The operating system's reason in an error of `run` for a program that did not start.
std::string_view start_failure_cause(const Error& e, std::string_view program);

}  // namespace qm::child_process
