/*
 * Converts operation histories between JSON text and a list of events, strictly on the way in. A
 * file is read under a size cap, parsed under a depth limit, and then checked event by event in
 * array order. The first bad event ends the parse with an error that names its position, so a
 * caller gets a whole history or none. Writing uses the same type and operation names that parsing
 * accepts, so those names must change together in both directions.
 */
#include "extensions/murre/raft/check/history.hpp"

#include "common/file_read.hpp"
#include "common/json_strict.hpp"

namespace murre::check {

using qm::json::Json;

const char* event_type_name(EventType t) {
    switch (t) {
        case EventType::invoke:
            return "invoke";
        case EventType::ok:
            return "ok";
        case EventType::fail:
            return "fail";
        case EventType::info:
            return "info";
    }
    // Reached only by a value outside the enumerators; parse_history rejects this name.
    return "?";
}

const char* op_kind_name(OpKind k) {
    switch (k) {
        case OpKind::put:
            return "put";
        case OpKind::get:
            return "get";
        case OpKind::cas:
            return "cas";
    }
    return "?";
}

namespace {

// Separates three outcomes: an integer, an empty optional for null, and an error for anything
// else, including fractions. The index i serves only the error text.
qm::Result<std::optional<std::int64_t>> int_or_null(const Json& v, std::size_t i) {
    if (v.is_null()) return std::optional<std::int64_t>{};
    if (v.is_number_integer() || v.is_number_unsigned()) {
        // The cast below would turn a larger unsigned value negative: 9223372036854775808 is one
        // past INT64_MAX and is refused here.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return qm::fail("event " + std::to_string(i), "value out of range");
        return std::optional<std::int64_t>(v.get<std::int64_t>());
    }
    return qm::fail("event " + std::to_string(i), "value must be an integer or null");
}

}  // namespace

qm::Result<History> parse_history(std::string_view json_text) {
    auto doc = qm::json::parse_bounded(json_text, kHistoryJsonDepth);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->is_array()) return qm::fail("history must be a JSON array of events");
    History h;
    h.events.reserve(doc->size());
    std::size_t i = 0;
    for (const Json& ev : *doc) {
        const std::string where = "event " + std::to_string(i);
        if (!ev.is_object()) return qm::fail(where, "not an object");
        HistoryEvent e;
        // The outer result reports a failed read, the inner optional an absent field, hence two
        // checks and two dereferences.
        auto process = qm::json::opt_int(ev, "process");
        if (!process) return qm::fail(where, process.error().message);
        if (!*process) return qm::fail(where, "missing process");
        e.process = **process;
        auto type = qm::json::opt_string(ev, "type");
        if (!type || !*type) return qm::fail(where, "missing type");
        if (**type == "invoke")
            e.type = EventType::invoke;
        else if (**type == "ok")
            e.type = EventType::ok;
        else if (**type == "fail")
            e.type = EventType::fail;
        else if (**type == "info")
            e.type = EventType::info;
        else
            return qm::fail(where, "unknown type \"" + **type + "\"");
        auto f = qm::json::opt_string(ev, "f");
        if (!f || !*f) return qm::fail(where, "missing f");
        if (**f == "put")
            e.f = OpKind::put;
        else if (**f == "get")
            e.f = OpKind::get;
        else if (**f == "cas")
            e.f = OpKind::cas;
        else
            return qm::fail(where, "unknown operation \"" + **f + "\"");
        auto key = qm::json::opt_string(ev, "key");
        if (!key || !*key) return qm::fail(where, "missing key");
        e.key = **key;
        auto time = qm::json::opt_int(ev, "time");
        if (!time) return qm::fail(where, time.error().message);
        // Without a time, the event's position stands in: the third event gets 2, which keeps
        // array order.
        e.time = *time ? static_cast<std::uint64_t>(**time) : i;
        // An absent value is no error and leaves both operands empty.
        if (const Json* v = qm::json::get(ev, "value")) {
            // A cas pair such as [null, 3] fills value and value2. A cas with a bare integer or
            // null takes the other branch and sets value alone.
            if (e.f == OpKind::cas && v->is_array()) {
                if (v->size() != 2) return qm::fail(where, "cas value must be [expected, new]");
                auto a = int_or_null((*v)[0], i);
                auto b = int_or_null((*v)[1], i);
                if (!a) return std::unexpected(a.error());
                if (!b) return std::unexpected(b.error());
                e.value = *a;
                e.value2 = *b;
            } else {
                auto a = int_or_null(*v, i);
                if (!a) return std::unexpected(a.error());
                e.value = *a;
            }
        }
        h.events.push_back(std::move(e));
        ++i;
    }
    return h;
}

qm::Result<History> read_history_file(const std::string& path) {
    auto text = qm::read_regular_file(path, kHistoryFileCap);
    if (!text) return std::unexpected(text.error());
    return parse_history(*text);
}

std::string history_to_json(const History& h) {
    Json arr = Json::array();
    for (const auto& e : h.events) {
        Json j = {{"process", e.process},
                  {"type", event_type_name(e.type)},
                  {"f", op_kind_name(e.f)},
                  {"key", e.key},
                  {"time", e.time}};
        // A cas with both operands empty gets no value field, which parses back to the same empty
        // operands. With one set, the other is written as null to keep the pair at two elements.
        if (e.f == OpKind::cas && (e.value || e.value2)) {
            j["value"] =
                Json::array({e.value ? Json(*e.value) : Json(nullptr), e.value2 ? Json(*e.value2) : Json(nullptr)});
        } else if (e.f == OpKind::put || (e.f == OpKind::get && e.type == EventType::ok)) {
            // A put writes its value even when empty, as null. A get does so only on ok, where
            // null records a read that returned no value; on other get events a stored value is
            // left out.
            j["value"] = e.value ? Json(*e.value) : Json(nullptr);
        }
        arr.push_back(std::move(j));
    }
    return arr.dump(1);
}

}  // namespace murre::check
