// The shell tests invoke commands by name, as the window does once the program has started.
#include <gtest/gtest.h>

#include "src/commands/registry.hpp"

namespace {

struct RegisteredCommands : ::testing::Environment {
    void SetUp() override { commands::register_all(); }
};

const auto* environment = ::testing::AddGlobalTestEnvironment(new RegisteredCommands);

}  // namespace
