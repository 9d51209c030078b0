/*
 * Checks which log messages a filter string lets through and how a captured line is laid out. The
 * longest matching target prefix decides, whatever the order of the directives.
 */
#include <gtest/gtest.h>

#include "common/logging.hpp"

using qm::log::Filter;
using qm::log::Level;

TEST(LogFilter, TargetPrefixesAndLevels) {
    Filter f("quillmarsh_desktop=warn,duckdb_ffi=warn,quillmarsh_desktop::db=info");
    EXPECT_FALSE(f.enabled(Level::info, "quillmarsh_desktop"));
    EXPECT_TRUE(f.enabled(Level::warn, "quillmarsh_desktop::ingest"));
    EXPECT_TRUE(f.enabled(Level::info, "quillmarsh_desktop::db"));  // the longer directive wins
    EXPECT_FALSE(f.enabled(Level::debug, "quillmarsh_desktop::db"));
    EXPECT_FALSE(f.enabled(Level::error, "quillmarsh_desktopx"));  // whole path segments only
    EXPECT_FALSE(f.enabled(Level::error, "other"));                // nothing matches: off

    Filter g("info,noisy=off");
    // A level without a target is the default for targets that no other directive matches.
    EXPECT_TRUE(g.enabled(Level::info, "anything"));
    EXPECT_FALSE(g.enabled(Level::error, "noisy::inner"));
}

TEST(LogCapture, FormatsFieldsOnOneLine) {
    qm::log::Capture cap("t=info");
    qm::log::info("t", "hello", {{"path", "/a b"}, {"ms", 12}});
    // Debug lies below the capture's info level, so only one line is kept.
    qm::log::debug("t", "hidden");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The value with a space is quoted; the number is not.
    EXPECT_EQ(lines[0], " INFO t: hello path=\"/a b\" ms=12");
}
