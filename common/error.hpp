#pragma once
// Error values of both programs: what failed, ": ", and the cause.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

struct Error {
    std::string message;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}

    // "what: cause"
    static Error wrap(std::string_view what, std::string_view cause) {
        std::string m;
        m.reserve(what.size() + 2 + cause.size());
        m.append(what).append(": ").append(cause);
        return Error(std::move(m));
    }
    static Error wrap(std::string_view what, const Error& cause) { return wrap(what, cause.message); }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string msg) {
    return std::unexpected(Error(std::move(msg)));
}
inline std::unexpected<Error> fail(std::string_view what, std::string_view cause) {
    return std::unexpected(Error::wrap(what, cause));
}

}  // namespace qm
