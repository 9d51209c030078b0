#pragma once
// What a command may do to the window that called it.
#include <expected>
#include <string>

namespace shell {

class WindowOps {
   public:
    virtual ~WindowOps() = default;
    virtual std::expected<void, std::string> set_theme(bool dark) = 0;
};

}  // namespace shell
