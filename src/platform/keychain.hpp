#pragma once
// The system keychain: generic password items addressed by a service and an account name.
// On Linux it is the Secret Service (default collection) through libsecret.
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace platform::keychain {

struct Failure {
    enum class Kind {
        cannot_address,  // the name cannot address an item (an empty account name)
        other,
    };
    Kind kind;
    std::string message;
};

template <class T>
using Outcome = std::expected<T, Failure>;

class Keychain {
   public:
    virtual ~Keychain() = default;
    // A missing item is absent, not a failure.
    virtual Outcome<std::optional<std::string>> get(const std::string& service, const std::string& account) = 0;
    virtual Outcome<void> set(const std::string& service, const std::string& account, const std::string& secret) = 0;
    // Whether an item was there to remove.
    virtual Outcome<bool> remove(const std::string& service, const std::string& account) = 0;
};

// The Secret Service of the session bus.
std::shared_ptr<Keychain> system_keychain();

}  // namespace platform::keychain
