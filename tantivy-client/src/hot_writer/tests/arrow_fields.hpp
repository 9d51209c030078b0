/*
 * Builds an Arrow field description from a name, a format string and optional children, leaving
 * the third member at its default so that tests state only what they vary.
 */
#pragma once
// Arrow field descriptions for the writer tests.
#include <string>
#include <utility>
#include <vector>

#include "tantivy-client/src/hot_writer/arrow_import.hpp"

namespace hot_writer_test {

inline tantivy_client::hot_writer::ArrowField field(std::string name, std::string format,
                                                    std::vector<tantivy_client::hot_writer::ArrowField> children = {}) {
    return {std::move(name), std::move(format), {}, std::move(children)};
}

}  // namespace hot_writer_test
