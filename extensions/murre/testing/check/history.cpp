/*
 * Turns operation histories into JSON and back, for a checker that looks for impossible orders of
 * reads and writes. Parsing walks the array once, checks the shape of each event and stops at the
 * first error, which names the event's index. Whether completions match their invocations is left
 * to check_history. One pair of name tables serves both directions, so a name that is written can
 * also be read.
 */
#include "extensions/murre/testing/check/history.hpp"

#include "common/file_read.hpp"
#include "common/json_strict.hpp"

namespace murre::check {

using qm::json::Json;

namespace {

constexpr std::pair<const char*, EventType> kTypes[] = {
    {"invoke", EventType::invoke}, {"ok", EventType::ok}, {"fail", EventType::fail}, {"info", EventType::info}};
constexpr std::pair<const char*, OpKind> kKinds[] = {{"put", OpKind::put}, {"get", OpKind::get}, {"cas", OpKind::cas}};

template <typename E, std::size_t N>
const char* name_in(const std::pair<const char*, E> (&table)[N], E v) {
    // A linear scan suffices for three or four entries; a value outside the table gives "?", which
    // value_in would not accept back.
    for (const auto& [name, e] : table)
        if (e == v) return name;
    return "?";
}

template <typename E, std::size_t N>
std::optional<E> value_in(const std::pair<const char*, E> (&table)[N], const std::string& name) {
    for (const auto& [n, e] : table)
        if (name == n) return e;
    return std::nullopt;
}

}  // namespace

const char* event_type_name(EventType t) {
    return name_in(kTypes, t);
}

const char* op_kind_name(OpKind k) {
    return name_in(kKinds, k);
}

namespace {

qm::Result<std::optional<std::int64_t>> int_or_null(const Json& v, std::size_t i) {
    // Null is a successful result holding an empty optional, which callers must keep apart from a
    // failed result.
    if (v.is_null()) return std::optional<std::int64_t>{};
    if (v.is_number_integer() || v.is_number_unsigned()) {
        // The conversion below is to a signed type, so 9223372036854775808, one above INT64_MAX,
        // is refused here instead of turning negative.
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
    // Each pass either appends one event or returns, so i is also the event's index in h.events.
    std::size_t i = 0;
    for (const Json& ev : *doc) {
        const std::string where = "event " + std::to_string(i);
        if (!ev.is_object()) return qm::fail(where, "not an object");
        HistoryEvent e;
        auto process = qm::json::opt_int(ev, "process");
        if (!process) return qm::fail(where, process.error().message);
        if (!*process) return qm::fail(where, "missing process");
        e.process = **process;
        auto type = qm::json::opt_string(ev, "type");
        // A failed read and an absent field are reported alike here, unlike process and time,
        // which pass on the reader's message.
        if (!type || !*type) return qm::fail(where, "missing type");
        auto t = value_in(kTypes, **type);
        if (!t) return qm::fail(where, "unknown type \"" + **type + "\"");
        e.type = *t;
        auto f = qm::json::opt_string(ev, "f");
        if (!f || !*f) return qm::fail(where, "missing f");
        auto k = value_in(kKinds, **f);
        if (!k) return qm::fail(where, "unknown operation \"" + **f + "\"");
        e.f = *k;
        auto key = qm::json::opt_string(ev, "key");
        if (!key || !*key) return qm::fail(where, "missing key");
        e.key = **key;
        auto time = qm::json::opt_int(ev, "time");
        if (!time) return qm::fail(where, time.error().message);
        // Without a time the event takes its index, so the third event gets 2 and untimed events
        // still increase in order.
        e.time = *time ? static_cast<std::uint64_t>(**time) : i;
        if (const Json* v = qm::json::get(ev, "value")) {
            // Only a cas may carry a boolean; on a put or get it falls through to int_or_null and
            // is refused. True leaves compare_failed unset, the same as giving no value.
            if (e.f == OpKind::cas && v->is_boolean()) {
                if (e.type != EventType::ok) return qm::fail(where, "only an ok cas says whether it swapped");
                e.compare_failed = !v->get<bool>();
            } else if (e.f == OpKind::cas && v->is_array()) {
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
        // Tested before the pair, because an event has one "value" field and false must win even
        // if operands are set.
        if (e.f == OpKind::cas && e.compare_failed) {
            j["value"] = false;
        } else if (e.f == OpKind::cas && (e.value || e.value2)) {
            j["value"] =
                Json::array({e.value ? Json(*e.value) : Json(nullptr), e.value2 ? Json(*e.value2) : Json(nullptr)});
        } else if (e.f == OpKind::put || (e.f == OpKind::get && e.type == EventType::ok)) {
            j["value"] = e.value ? Json(*e.value) : Json(nullptr);
        }
        arr.push_back(std::move(j));
    }
    return arr.dump(1);
}

}  // namespace murre::check
