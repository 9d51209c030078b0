#pragma once
// How the agents' log times are read: only "T" (or "t") between date and time, and the
// "...Z" pattern at fixed field widths.
#include "common/time_text.hpp"

namespace ingest {

inline constexpr qm::time_text::LogTimeOptions log_time_options{{.space_separator = false},
                                                                qm::time_text::Widths::fixed};

}  // namespace ingest
