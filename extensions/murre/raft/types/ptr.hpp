#pragma once
// Shared ownership is the norm for every Raft object; these two names keep call sites short.
#include <cstdint>
#include <memory>
#include <utility>

namespace nuraft {

using byte = std::uint8_t;
using ulong = std::uint64_t;

template <typename T>
using ptr = std::shared_ptr<T>;

template <typename T, typename... Args>
ptr<T> cs_new(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace nuraft
