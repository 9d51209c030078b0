/*
 * Turns each event into one text line and passes it to the terminal logger, an optional file and a
 * capture buffer. install() parses the filter and builds the loggers; event() then asks the
 * filter, formats the line once and hands it on. Before the first install() only a capture can
 * receive lines. One State is shared by all of this, and event() holds its mutex until the line is
 * written, so threads cannot interleave their lines. The file gets only what passes the terminal's
 * filter.
 */
#include "common/logging.hpp"

#include "common/white_space.hpp"

#include <fmt/chrono.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace qm::log {

namespace {

// Letter case is ignored. An empty result is not an error by itself: Filter then reads a bare word
// as a target, and drops a "target=word" directive.
std::optional<Level> parse_level(std::string_view s) {
    std::string l;
    for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (l == "trace") return Level::trace;
    if (l == "debug") return Level::debug;
    if (l == "info") return Level::info;
    if (l == "warn" || l == "warning") return Level::warn;
    if (l == "error") return Level::error;
    if (l == "off") return Level::off;
    return std::nullopt;
}

// A directive's target matches itself and every target below it ("a" matches "a::b").
bool target_matches(std::string_view directive, std::string_view target) {
    // The empty target comes from a bare level such as "info" and serves as the default for every
    // target.
    if (directive.empty()) return true;
    if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
    // Directive "a" does not match target "ab": what follows the prefix is "b", not "::".
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// Every name is padded to five characters, which aligns the columns; event() relies on that width
// when it cuts the name off.
const char* level_name(Level l) {
    switch (l) {
        case Level::trace:
            return "TRACE";
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return " INFO";
        case Level::warn:
            return " WARN";
        case Level::error:
            return "ERROR";
        default:
            return "  OFF";
    }
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::trace:
            return "\x1b[35m";
        case Level::debug:
            return "\x1b[34m";
        case Level::info:
            return "\x1b[32m";
        case Level::warn:
            return "\x1b[33m";
        default:
            return "\x1b[31m";
    }
}

bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    for (char c : v)
        if (c == ' ' || c == '"' || c == '=' || c == '\n' || c == '\t') return true;
    return false;
}

// The value a "b" is written as key="a \"b\"", and an empty one as key="". A newline becomes a
// backslash and an n, so the event stays on one line.
void append_fields(std::string& out, std::initializer_list<Field> fields) {
    for (const auto& f : fields) {
        out.push_back(' ');
        out.append(f.key).push_back('=');
        if (needs_quotes(f.value)) {
            out.push_back('"');
            for (char c : f.value) {
                if (c == '"' || c == '\\') out.push_back('\\');
                if (c == '\n') {
                    out.append("\\n");
                    continue;
                }
                out.push_back(c);
            }
            out.push_back('"');
        } else {
            out.append(f.value);
        }
    }
}

std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    // The whole seconds are split off first and the rest is padded to six digits: 42 microseconds
    // past the second gives ".000042Z".
    auto secs = std::chrono::floor<std::chrono::seconds>(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", secs, micros);
}

struct State {
    std::mutex mu;
    Filter filter{""};
    bool colour = false;
    std::shared_ptr<spdlog::logger> terminal;
    std::shared_ptr<spdlog::logger> file;
    // Capture for tests.
    bool capturing = false;
    Filter capture_filter{""};
    std::vector<std::string> captured;
};

State& state() {
    static State s;
    return s;
}

}  // namespace

// Directives keep the order of the text, which enabled() needs for ties. Empty parts, as in
// "a=info,,b=warn", are skipped.
Filter::Filter(std::string_view spec) {
    while (!spec.empty()) {
        auto comma = spec.find(',');
        auto part = text::trim_ascii(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto l = parse_level(part))
                directives_.push_back({"", *l});
            else
                directives_.push_back({std::string(part), Level::trace});  // bare target: everything
            continue;
        }
        if (auto l = parse_level(text::trim_ascii(part.substr(eq + 1))))
            directives_.push_back({std::string(text::trim_ascii(part.substr(0, eq))), *l});
    }
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!target_matches(d.target, target)) continue;
        // The longest matching target wins, wherever it stands: with "a::b=debug,a=warn",
        // "a::b::c" gets debug and "a::x" gets warn. Between equal targets the later directive
        // wins, because of >=.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    // Without a matching directive nothing is enabled, so an empty filter silences every target.
    return best && best->level != Level::off && level >= best->level;
}

void install(const Options& opts) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    const char* env = opts.env_var.empty() ? nullptr : std::getenv(opts.env_var.c_str());
    s.filter = Filter(env && *env ? std::string_view(env) : std::string_view(opts.default_filter));
    s.colour = std::getenv("NO_COLOR") == nullptr;
    spdlog::sink_ptr sink;
    if (opts.stream == Stream::stdout_stream)
        sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    else
        sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s.terminal = std::make_shared<spdlog::logger>("qm-terminal", sink);
    // The line already carries its time and level, so spdlog adds nothing of its own.
    s.terminal->set_pattern("%v");
    s.terminal->set_level(spdlog::level::trace);
    s.terminal->flush_on(spdlog::level::trace);
    // Dropped before the new file is opened, so a failed open does not leave lines going to the
    // file of an earlier install().
    s.file.reset();
    if (!opts.file_path.empty()) {
        try {
            auto fsink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(opts.file_path, false);
            s.file = std::make_shared<spdlog::logger>("qm-file", fsink);
            s.file->set_pattern("%v");
            s.file->set_level(spdlog::level::trace);
            s.file->flush_on(spdlog::level::trace);
        } catch (const spdlog::spdlog_ex&) {
            // The terminal still gets every line.
        }
    }
}

// Gives the same answer as the check in event(), which repeats it under its own lock; callers need
// this only to skip costly preparation.
bool enabled(Level level, std::string_view target) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    return (s.terminal && s.filter.enabled(level, target)) || (s.capturing && s.capture_filter.enabled(level, target));
}

std::string format_plain(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields) {
    std::string out = level_name(level);
    out.push_back(' ');
    out.append(target).append(": ").append(message);
    append_fields(out, fields);
    return out;
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    auto& s = state();
    // The mutex is not recursive: code below must use the filters directly, since the free
    // enabled() would lock it again.
    std::lock_guard lk(s.mu);
    bool to_terminal = s.terminal && s.filter.enabled(level, target);
    bool to_capture = s.capturing && s.capture_filter.enabled(level, target);
    if (!to_terminal && !to_capture) return;
    std::string plain = format_plain(level, target, message, fields);
    if (to_capture) s.captured.push_back(plain);
    if (!to_terminal) return;
    std::string ts = timestamp();
    if (s.file) s.file->info("{} {}", ts, plain);
    if (s.colour) {
        // Removes the five-character level name so that it can be put back in colour; the space
        // after it stays in the body.
        std::string body = plain.substr(5);
        s.terminal->info("\x1b[2m{}\x1b[0m {}{}\x1b[0m{}", ts, level_colour(level), level_name(level), body);
    } else {
        s.terminal->info("{} {}", ts, plain);
    }
}

// The buffer belongs to the process, not to this object: a second Capture clears the lines and
// replaces the filter of the first, so keep one alive at a time.
Capture::Capture(std::string_view filter) {
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.capturing = true;
    s.capture_filter = Filter(filter);
    s.captured.clear();
}

Capture::~Capture() {
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.capturing = false;
    s.captured.clear();
}

std::vector<std::string> Capture::lines() const {
    auto& s = state();
    std::lock_guard lk(s.mu);
    // Returns a copy, so a test can go through the lines while other threads still log.
    return s.captured;
}

bool Capture::contains(std::string_view text) const {
    for (const auto& l : lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace qm::log
