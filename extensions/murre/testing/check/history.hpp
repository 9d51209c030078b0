#pragma once
// Histories of client operations on key-value registers: invocations and their outcomes,
// in the order they happened.
//
// JSON form: an array of events, each
//   {"process": 3, "type": "invoke"|"ok"|"fail"|"info", "f": "put"|"get"|"cas",
//    "key": "x", "value": ..., "time": 12345}
// where value is a put's value, a get's result (null: the key is absent; absent on the
// invocation), or a compare-and-set's [expected, new]. "fail" means the operation certainly
// did not take effect, "info" that its outcome is unknown. A compare-and-set completed "ok"
// with "value": false ran but found another value than expected (true or no value: it
// swapped). "time" is optional.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace murre::check {

enum class EventType { invoke, ok, fail, info };
enum class OpKind { put, get, cas };

struct HistoryEvent {
    std::int64_t process = 0;
    EventType type = EventType::invoke;
    OpKind f = OpKind::get;
    std::string key;
    std::optional<std::int64_t> value;   // put's value, get's result, cas's expected value
    std::optional<std::int64_t> value2;  // cas's new value
    bool compare_failed = false;         // an ok cas that found another value than expected
    std::uint64_t time = 0;
};

struct History {
    std::vector<HistoryEvent> events;
};

constexpr std::uintmax_t kHistoryFileCap = 64ull << 20;
constexpr int kHistoryJsonDepth = 16;

qm::Result<History> parse_history(std::string_view json_text);
// Regular files of at most 64 MiB only.
qm::Result<History> read_history_file(const std::string& path);
std::string history_to_json(const History& h);

const char* event_type_name(EventType t);
const char* op_kind_name(OpKind k);

}  // namespace murre::check
