#include "src/ingest/tasks_parser.hpp"

#include "common/json_strict.hpp"
#include "common/utf8.hpp"
#include "src/ingest/parse_util.hpp"

namespace ingest::orchestrator {

namespace {

using nlohmann::json;

std::optional<std::string> string_member(const json& obj, const char* key) {
    return qm::json::get_string(obj, key);
}

// The value of the first of two keys that is present, whatever its type.
const json* first_present(const json& obj, const char* a, const char* b) {
    // A value of the wrong type under `a` still hides `b`: {"subject": 5, "title": "x"} yields the
    // 5, and the task stays "untitled". The pointer refers into `obj`, which must outlive it.
    if (auto it = obj.find(a); it != obj.end()) return &*it;
    if (auto it = obj.find(b); it != obj.end()) return &*it;
    return nullptr;
}

OptText array_text(const json* v) {
    // A null pointer stands for a missing key. An empty array is not treated as missing.
    if (!v || !v->is_array()) return std::nullopt;
    return qm::json::dump(*v);
}

std::optional<std::vector<json>> read_items(const std::filesystem::path& path) {
    auto text = parse_util::read_utf8_file(path);
    if (!text) return std::nullopt;
    auto doc = qm::json::try_parse(*text);
    if (!doc) return std::nullopt;
    if (doc->is_array()) return doc->get<std::vector<json>>();
    // A lone value counts as a list of one, so a file holding just {"id": "1"} gives one item.
    return std::vector<json>{std::move(*doc)};
}

std::string stem_or_unknown(const std::filesystem::path& path) {
    return parse_util::file_stem(path).value_or("unknown");
}

TaskRow base_row(std::string session_id, Timestamp ts, const char* source_type, const std::string& user_id) {
    TaskRow row;
    row.session_id = std::move(session_id);
    row.ts = ts;
    row.source_type = source_type;
    row.user_id = user_id;
    return row;
}

template <class Items>
std::vector<ParsedRow> collect(Items items) {
    std::vector<ParsedRow> rows;
    while (auto r = items.next()) rows.emplace_back(std::move(*r));
    return rows;
}

}  // namespace

Timestamp file_modified_utc(const std::filesystem::path& path) {
    return parse_util::modified_utc(path).value_or(parse_util::epoch());
}

TaskItems::TaskItems(std::vector<json> items, std::string session_id, Timestamp ts, std::string user_id)
    : items_(std::move(items)), session_id_(std::move(session_id)), user_id_(std::move(user_id)), ts_(ts) {}

std::optional<TaskRow> TaskItems::next() {
    if (pos_ >= items_.size()) return std::nullopt;
    // The position moves on before the item is examined, so an early return cannot hand out the
    // same item again.
    const json& item = items_[pos_++];
    TaskRow row = base_row(session_id_, ts_, "task", user_id_);
    row.task_id = "unknown";
    row.title = "untitled";
    // An item that is not an object still yields a row with the two placeholders, so three items
    // give three rows.
    if (!item.is_object()) return row;

    if (auto id = string_member(item, "id"))
        row.task_id = std::move(*id);
    else if (auto tid = string_member(item, "task_id"))
        row.task_id = std::move(*tid);
    if (const json* t = first_present(item, "subject", "title"); t && t->is_string()) row.title = t->get<std::string>();
    row.description = string_member(item, "description");
    row.status = string_member(item, "status");
    // operator[] on a const object must not be given a missing key, hence the contains() test.
    row.blocks = array_text(item.contains("blocks") ? &item["blocks"] : nullptr);
    row.blocked_by = array_text(first_present(item, "blockedBy", "blocked_by"));
    return row;
}

TodoItems::TodoItems(std::vector<json> items, std::string default_task_id, std::string session_id, Timestamp ts,
                     std::string user_id)
    : items_(std::move(items)),
      default_task_id_(std::move(default_task_id)),
      session_id_(std::move(session_id)),
      user_id_(std::move(user_id)),
      ts_(ts) {}

std::optional<TaskRow> TodoItems::next() {
    while (pos_ < items_.size()) {
        const json& item = items_[pos_++];
        if (!item.is_object()) continue;
        const json* text = first_present(item, "content", "title");
        if (!text || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;

        TaskRow row = base_row(session_id_, ts_, "todo", user_id_);
        row.task_id = string_member(item, "id").value_or(default_task_id_);
        row.title = text->get<std::string>();
        row.status = string_member(item, "status");
        row.priority = string_member(item, "priority");
        return row;
    }
    return std::nullopt;
}

std::string todo_session_id(const std::string& stem) {
    // The stem a1-agent-b2 gives a1; a stem without the marker is the session id as it stands.
    auto pos = stem.find("-agent-");
    return pos == std::string::npos ? stem : stem.substr(0, pos);
}

std::vector<ParsedRow> parse_tasks_file(const std::filesystem::path& path, const std::string& user_id) {
    auto items = read_items(path);
    if (!items) return {};
    std::string folder = path.parent_path().filename().native();
    // A folder name is raw bytes on Linux and need not be UTF-8, so it is checked before it
    // becomes a session id.
    std::string session_id = !folder.empty() && qm::utf8::is_valid(folder) ? folder : "unknown";
    return collect(TaskItems(std::move(*items), session_id, file_modified_utc(path), user_id));
}

std::vector<ParsedRow> parse_todos_file(const std::filesystem::path& path, const std::string& user_id) {
    auto items = read_items(path);
    if (!items) return {};
    std::string stem = stem_or_unknown(path);
    return collect(TodoItems(std::move(*items), stem, todo_session_id(stem), file_modified_utc(path), user_id));
}

std::vector<ParsedRow> parse_plan_file(const std::filesystem::path& path, const std::string& user_id) {
    auto text = parse_util::read_utf8_file(path);
    if (!text) return {};
    std::string stem = stem_or_unknown(path);
    TaskRow row = base_row("plans", file_modified_utc(path), "plan", user_id);
    row.task_id = stem;
    std::optional<std::string> title;
    for (auto line : parse_util::split_lines(*text)) {
        // "## Steps" does not match, since its second character is not a space. The first match
        // wins.
        if (line.starts_with("# ")) {
            title = std::string(line.substr(2));
            break;
        }
    }
    if (!title) {
        title = stem;
        // The stem my-big-plan becomes the title "my big plan", while task_id keeps the hyphens.
        for (char& c : *title) c = c == '-' ? ' ' : c;
    }
    row.title = std::move(*title);
    // Moved only now, because the loop above reads `text` line by line.
    row.description = std::move(*text);
    return {ParsedRow(std::move(row))};
}

}  // namespace ingest::orchestrator
