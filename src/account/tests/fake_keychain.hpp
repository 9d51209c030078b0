/*
 * Items live in one map keyed by the pair of service and account, and a mutex is held through each
 * method, so calls from several threads run one after another. The overridden methods test for an
 * empty account before they look at the failure switches, so an empty name gives cannot_address
 * even while fail_all is set. peek skips both tests, which lets a test see what is stored while
 * the keychain refuses.
 */
#pragma once
// An in-memory keychain whose stores can be made to fail.
#include <map>
#include <mutex>
#include <utility>

#include "src/platform/keychain.hpp"

namespace qm_test {

class FakeKeychain final : public platform::keychain::Keychain {
   public:
    using Failure = platform::keychain::Failure;
    template <class T>
    using Outcome = platform::keychain::Outcome<T>;

    // Makes set fail while get and remove go on working; fail_all stops the three of them.
    bool fail_set = false;
    bool fail_all = false;

    Outcome<std::optional<std::string>> get(const std::string& s, const std::string& a) override {
        std::lock_guard lk(mu_);
        if (a.empty()) return std::unexpected(Failure{Failure::Kind::cannot_address, "empty name"});
        if (fail_all) return std::unexpected(Failure{Failure::Kind::other, "locked collection"});
        auto it = items_.find({s, a});
        // A missing item is a success without a value, not a Failure.
        if (it == items_.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    Outcome<void> set(const std::string& s, const std::string& a, const std::string& secret) override {
        std::lock_guard lk(mu_);
        if (a.empty()) return std::unexpected(Failure{Failure::Kind::cannot_address, "empty name"});
        if (fail_set || fail_all) return std::unexpected(Failure{Failure::Kind::other, "locked collection"});
        items_[{s, a}] = secret;
        return {};
    }
    Outcome<bool> remove(const std::string& s, const std::string& a) override {
        std::lock_guard lk(mu_);
        if (a.empty()) return std::unexpected(Failure{Failure::Kind::cannot_address, "empty name"});
        if (fail_all) return std::unexpected(Failure{Failure::Kind::other, "locked collection"});
        return items_.erase({s, a}) > 0;
    }
    std::optional<std::string> peek(const std::string& s, const std::string& a) {
        std::lock_guard lk(mu_);
        auto it = items_.find({s, a});
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }

   private:
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace qm_test
