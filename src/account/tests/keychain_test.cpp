// The Secret Service keychain, against the private gnome-keyring that tools/with-keyring starts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "src/platform/keychain.hpp"

namespace {

// The first two checks need a keyring with no item left under this name, and the test removes its
// own item at the end, so it can run again on the same keyring.
TEST(Keychain, StoresReplacesAndRemovesItems) {
    if (!std::getenv("QM_WITH_KEYRING_INNER")) GTEST_SKIP() << "needs tools/with-keyring";
    auto k = platform::keychain::system_keychain();
    const std::string service = "quillmarsh-test", account = "k@example.test";
    EXPECT_EQ(k->get(service, account).value(), std::nullopt);  // missing is absent
    // Removing what is not there succeeds and answers false.
    EXPECT_EQ(k->remove(service, account).value(), false);
    ASSERT_TRUE(k->set(service, account, "one").has_value());
    // A second set under the same address must replace the secret, neither failing nor leaving
    // "one" to be found.
    ASSERT_TRUE(k->set(service, account, "two").has_value());
    EXPECT_EQ(k->get(service, account).value(), "two");
    EXPECT_EQ(k->get(service + "-mfa", account).value(), std::nullopt);  // service is part of the address
    EXPECT_EQ(k->remove(service, account).value(), true);
    EXPECT_EQ(k->get(service, account).value(), std::nullopt);
    for (auto kind : {k->get(service, "").error().kind, k->set(service, "", "x").error().kind})
        EXPECT_EQ(kind, platform::keychain::Failure::Kind::cannot_address);
}

}  // namespace
