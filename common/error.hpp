#pragma once
// Error values of both programs: what failed, ": ", and the cause.
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

struct Error {
    std::string message;
    // What kind of failure, for callers that act on it; 0 when the caller need not tell.
    int code = 0;

    Error() = default;
    // Implicit, so that a handler may answer with the text alone.
    Error(std::string msg, int c = 0) : message(std::move(msg)), code(c) {}
    Error(const char* msg) : message(msg) {}

    // "what: cause"
    // Compared and printed as its text (tests check the texts users see).
    friend bool operator==(const Error& e, std::string_view text) { return e.message == text; }
    friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message; }

    static Error wrap(std::string_view what, std::string_view cause) {
        std::string m;
        m.reserve(what.size() + 2 + cause.size());
        m.append(what).append(": ").append(cause);
        return Error(std::move(m));
    }
    static Error wrap(std::string_view what, const std::string& cause) { return wrap(what, std::string_view(cause)); }
    static Error wrap(std::string_view what, const Error& cause) { return wrap(what, std::string_view(cause.message)); }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg, int code = 0) {
    return std::unexpected(Error(std::move(msg), code));
}
inline std::unexpected<Error> fail(std::string_view what, std::string_view cause) {
    return std::unexpected(Error::wrap(what, cause));
}

}  // namespace qm

// Returns the error of a failed Result from the enclosing function (which returns a Result of
// any type). `QM_TRY(f())` is one statement; `QM_TRY(auto x, f())` declares the value in the
// enclosing block, so it takes a block of its own under an `if`.
#define QM_TRY_CONCAT_(a, b) a##b
#define QM_TRY_NAME_(line) QM_TRY_CONCAT_(qm_try_result_, line)
#define QM_TRY_CHECK_(tmp, expr) \
    if (auto tmp = (expr); !tmp) return std::unexpected(std::move(tmp).error())
#define QM_TRY_BIND_(tmp, decl, expr)                         \
    auto tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp).error()); \
    decl = std::move(*tmp)
#define QM_TRY_PICK_(_1, _2, name, ...) name
#define QM_TRY(...) QM_TRY_PICK_(__VA_ARGS__, QM_TRY_BIND_, QM_TRY_CHECK_, )(QM_TRY_NAME_(__LINE__), __VA_ARGS__)
