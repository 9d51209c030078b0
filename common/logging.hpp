#pragma once
// One process-wide log subscriber with a `target=level` filter read from the environment.
// Events are single lines: time, level, target, message and key=value fields.
#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qm::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

struct Field {
    std::string key;
    std::string value;
    template <class V>
    Field(std::string k, const V& v) : key(std::move(k)), value(fmt::format("{}", v)) {}
};

enum class Stream { stderr_stream, stdout_stream };

struct Options {
    std::string env_var;         // variable that holds the filter
    std::string default_filter;  // used when the variable is unset or empty
    Stream stream = Stream::stderr_stream;
    std::string file_path;  // optional: plain lines are appended here too
};

// Parses directives such as "quillmarsh_desktop=warn,duckdb_ffi::ffi=debug,info".
class Filter {
   public:
    explicit Filter(std::string_view spec = "");
    bool enabled(Level level, std::string_view target) const;

   private:
    struct Directive {
        std::string target;  // empty: every target
        Level level;
    };
    std::vector<Directive> directives_;
};

// Installs the subscriber; a later call replaces it. Colour is off when NO_COLOR is set.
void install(const Options& opts);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::error, t, m, f);
}

// Tests: keeps every event that passes `filter` (plain lines) until the capture ends.
class Capture {
   public:
    explicit Capture(std::string_view filter = "trace");
    ~Capture();
    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;
};

// The plain line of one event, without time stamp (what tests compare).
std::string format_plain(Level level, std::string_view target, std::string_view message,
                         std::initializer_list<Field> fields);

}  // namespace qm::log
