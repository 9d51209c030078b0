/*
 * Checks how stored file snapshots become edit rows: the name gives hash and version, the text
 * gives a guessed extension, and the previous version in the same directory gives the added and
 * removed lines. Names and guesses are tested directly on strings. The row tests write real files
 * into a temporary tree, because parse_snapshot takes a path and finds the earlier version on disk
 * itself.
 */
#include "src/ingest/file_edit_parser.hpp"

#include <gtest/gtest.h>

#include "src/ingest/tests/temp_tree.hpp"

namespace ingest::file_edit_parser {
namespace {

// After "@v" there must be digits up to the end, with one optional plus sign. The twenty nines
// exceed the largest 64-bit value, 18446744073709551615, and must be refused rather than wrapped.
// The version 0 of the refused names is a filler that isn't compared.
TEST(FileEditParser, SnapshotNames) {
    struct Case {
        const char* name;
        bool ok;
        std::uint64_t version;
    } cases[] = {{"3f9a@v1", true, 1},  {"3f9a@v+4", true, 4},  {"3f9a@v-4", false, 0},
                 {"3f9a@v", false, 0},  {"3f9a@x1", false, 0},  {"3f9a", false, 0},
                 {"3f9a@v+", false, 0}, {"3f9a@v2x", false, 0}, {"3f9a@v99999999999999999999", false, 0}};
    for (const auto& c : cases) {
        auto n = parse_snapshot_name(c.name);
        ASSERT_EQ(n.has_value(), c.ok) << c.name;
        if (n) {
            EXPECT_EQ(n->version, c.version) << c.name;
            EXPECT_EQ(n->hash, "3f9a");
        }
    }
}

// An interpreter line gives an extension only for known interpreters, so deno yields none. An
// import line without further signs is taken as .ts; a def or class after it turns the guess into
// .py. "fn " is enough with three characters, and a CRLF ending doesn't disturb the match.
TEST(FileEditParser, ExtensionGuesses) {
    struct Case {
        const char* text;
        const char* ext;  // null: no guess
    } cases[] = {
        {"#!/usr/bin/env python3\nprint(1)\n", ".py"},
        {"#!/bin/zsh\necho\n", ".sh"},
        {"#!/usr/bin/env node\n", ".js"},
        {"#!/usr/bin/env deno\n", nullptr},
        {"fn ", ".rs"},
        {"fn main() {}\n", ".rs"},
        {"use std::io;\r\n", ".rs"},
        {"from x import y\nz = 1\n", ".ts"},
        {"from x import y\ndef f(): pass\n", ".py"},
        {"import os\nclass A: pass\n", ".py"},
        {"import React from 'react'\n", ".ts"},
        {"ab\n", nullptr},
        {"hello world\n", nullptr},
    };
    for (const auto& c : cases) {
        auto ext = guess_extension(c.text);
        // A null ext can't be compared as a string, so the cases without a guess take their own
        // branch.
        if (c.ext)
            EXPECT_EQ(ext, c.ext) << c.text;
        else
            EXPECT_FALSE(ext.has_value()) << c.text;
    }
}

// The last line counts although no newline ends it: "a\nb\nc" is 3 lines in 5 bytes. The row's
// file_path is the snapshot's own file name, and project_path stays unset.
TEST(FileEditParser, FirstVersionCountsItsLines) {
    ingest_test::TempTree t;
    auto p = t.write("s1/3f9a@v1", "a\nb\nc");
    auto row = parse_snapshot(p, "s1", "alice");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->file_path, "3f9a@v1");
    EXPECT_EQ(row->file_hash, "3f9a");
    EXPECT_EQ(row->version, 1);
    EXPECT_EQ(row->lines_added, 3);
    EXPECT_EQ(row->lines_removed, 0);
    EXPECT_EQ(row->file_size_bytes, 5);
    EXPECT_EQ(row->session_id, "s1");
    EXPECT_FALSE(row->project_path);
    EXPECT_GT(row->ts.time_since_epoch().count(), 0);
}

TEST(FileEditParser, LaterVersionsCompareLineSets) {
    ingest_test::TempTree t;
    // Version 1 has to be on disk before version 2 is parsed, because only the path of version 2
    // is passed in. Of the three lines only the middle one differs, which gives 1 added and 1
    // removed.
    t.write("s/h@v1", "fn main() {\n  a();\n}\n");
    auto v2 = t.write("s/h@v2", "fn main() {\n  b();\n}\n");
    auto row = parse_snapshot(v2, "s", "u");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->lines_added, 1);
    EXPECT_EQ(row->lines_removed, 1);
    EXPECT_EQ(row->file_extension, ".rs");
    EXPECT_EQ(row->language, "Rust");

    // Moves and duplicates of existing lines count as nothing; each copy of a new line counts.
    t.write("m/h@v1", "x\ny\n");
    // Both x lines and the y are found in version 1, so only the two z lines count. Each group
    // uses its own directory, so that the versions of h don't mix.
    auto moved = parse_snapshot(t.write("m/h@v2", "y\nx\nx\nz\nz\n"), "m", "u");
    EXPECT_EQ(moved->lines_added, 2);
    EXPECT_EQ(moved->lines_removed, 0);

    // Without the previous version every line is new.
    auto alone = parse_snapshot(t.write("n/h@v3", "a\nb\n"), "n", "u");
    EXPECT_EQ(alone->lines_added, 2);
    EXPECT_EQ(alone->lines_removed, 0);
}

// Counts that can't be worked out are left unset instead of 0. A first version still has 0 removed
// lines, since nothing came before it; for a later version both counts are unknown.
TEST(FileEditParser, InvalidUtf8StillGivesARow) {
    ingest_test::TempTree t;
    auto first = parse_snapshot(t.write("s/h@v1", "\xff\xfe\n"), "s", "u");
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->lines_added);
    EXPECT_EQ(first->lines_removed, 0);
    EXPECT_FALSE(first->file_extension);

    auto later = parse_snapshot(t.write("s/h@v2", "\xff\n"), "s", "u");
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->lines_added);
    EXPECT_FALSE(later->lines_removed);
    EXPECT_FALSE(later->language);

    // A file name without a version marker is no snapshot, so it gives no row at all.
    EXPECT_FALSE(parse_snapshot(t.write("s/plain", "x"), "s", "u"));
}

}  // namespace
}  // namespace ingest::file_edit_parser
