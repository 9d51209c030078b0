// Prompt history, task, todo and plan files.
#include "common/utf8.hpp"
#include "common/white_space.hpp"
#include "sessionferry/src/fs_util.hpp"
#include "sessionferry/src/parser/files.hpp"
#include "sessionferry/src/parser/json.hpp"
#include "sessionferry/src/parser/time.hpp"

namespace sessionferry::parser {

using namespace records;
using json::Element;

std::string name_or_unknown(const fs::path& name) {
    std::string s = name.string();
    if (s.empty() || !qm::utf8::is_valid(s)) return "unknown";
    return s;
}

std::string file_stem_or_unknown(const fs::path& path) {
    if (!path.has_filename()) return "unknown";
    return name_or_unknown(path.filename().stem());
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::optional<ParsedRecord> parse_history_line(std::string_view line, std::string_view user_id) {
    line = qm::text::trim(line);
    if (line.empty()) return std::nullopt;
    auto doc = json::parse(line);
    if (!doc) return std::nullopt;
    auto display = json::str(*doc, "display");
    auto ms = json::i64(*doc, "timestamp");
    if (!display || !ms) return std::nullopt;
    // Whole milliseconds must fit the nanosecond clock.
    if (*ms > 9'223'372'036'854LL || *ms < -9'223'372'036'854LL) return std::nullopt;
    PromptRecord p;
    p.ts = UtcTime(std::chrono::milliseconds(*ms));
    p.prompt_text = std::string(*display);
    p.prompt_length = static_cast<std::int64_t>(display->size());
    p.project_path = json::text(*doc, "project");
    if (auto pasted = json::member(*doc, "pastedContents"))
        p.has_pasted_content = pasted->is_object() && simdjson::dom::object(*pasted).size() > 0;
    p.user_id = std::string(user_id);
    return p;
}

namespace {

std::optional<Element> read_json_file(const fs::path& path, std::string& storage) {
    auto text = fs_util::read_text(path);
    if (!text) return std::nullopt;
    storage = std::move(*text);
    return json::parse_document(storage);
}

template <class F>
void for_each_item(Element doc, F&& f) {
    if (doc.is_array()) {
        for (Element item : simdjson::dom::array(doc)) f(item);
    } else {
        f(doc);
    }
}

// The first key whenever it exists; a wrong type gives the fallback.
std::string first_key_text(Element item, std::string_view a, std::string_view b, std::string_view fallback) {
    if (json::has(item, a)) return std::string(json::str(item, a).value_or(fallback));
    if (json::has(item, b)) return std::string(json::str(item, b).value_or(fallback));
    return std::string(fallback);
}

OptText array_json(Element item, std::string_view key) {
    auto m = json::member(item, key);
    if (!m || !m->is_array()) return std::nullopt;
    return json::compact(*m);
}

}  // namespace

std::vector<ParsedRecord> parse_task_file(const fs::path& path, std::string_view user_id) {
    std::vector<ParsedRecord> out;
    std::string storage;
    auto doc = read_json_file(path, storage);
    if (!doc) return out;
    std::string session = path.has_parent_path() && path.parent_path().has_filename()
                              ? name_or_unknown(path.parent_path().filename())
                              : "unknown";
    UtcTime ts = file_mtime(path);
    for_each_item(*doc, [&](Element item) {
        TaskRecord t;
        t.session_id = session;
        if (auto id = json::str(item, "id"))
            t.task_id = std::string(*id);
        else if (auto tid = json::str(item, "task_id"))
            t.task_id = std::string(*tid);
        else
            t.task_id = "unknown";
        t.ts = ts;
        t.source_type = "task";
        t.title = first_key_text(item, "subject", "title", "untitled");
        t.description = json::text(item, "description");
        t.status = json::text(item, "status");
        t.blocks = array_json(item, "blocks");
        t.blocked_by = json::has(item, "blockedBy") ? array_json(item, "blockedBy") : array_json(item, "blocked_by");
        t.user_id = std::string(user_id);
        out.emplace_back(std::move(t));
    });
    return out;
}

std::vector<ParsedRecord> parse_todo_file(const fs::path& path, std::string_view user_id) {
    std::vector<ParsedRecord> out;
    std::string storage;
    auto doc = read_json_file(path, storage);
    if (!doc) return out;
    std::string stem = file_stem_or_unknown(path);
    std::string session = stem.substr(0, stem.find("-agent-"));
    UtcTime ts = file_mtime(path);
    for_each_item(*doc, [&](Element item) {
        std::optional<std::string_view> title =
            json::has(item, "content") ? json::str(item, "content") : json::str(item, "title");
        if (!title || title->empty()) return;
        TaskRecord t;
        t.session_id = session;
        t.task_id = json::text(item, "id").value_or(stem);
        t.ts = ts;
        t.source_type = "todo";
        t.title = std::string(*title);
        t.status = json::text(item, "status");
        t.priority = json::text(item, "priority");
        t.user_id = std::string(user_id);
        out.emplace_back(std::move(t));
    });
    return out;
}

std::vector<ParsedRecord> parse_plan_file(const fs::path& path, std::string_view user_id) {
    std::vector<ParsedRecord> out;
    auto text = fs_util::read_text(path);
    if (!text) return out;
    std::string stem = file_stem_or_unknown(path);
    std::optional<std::string> title;
    for (std::string_view line : split_lines(*text)) {
        if (line.size() >= 2 && line.starts_with("# ")) {
            while (line.starts_with("# ")) line.remove_prefix(2);
            title = std::string(line);
            break;
        }
    }
    if (!title) {
        title = stem;
        std::replace(title->begin(), title->end(), '-', ' ');
    }
    TaskRecord t;
    t.session_id = "plans";
    t.task_id = stem;
    t.ts = file_mtime(path);
    t.source_type = "plan";
    t.title = std::move(*title);
    t.description = std::move(*text);
    t.user_id = std::string(user_id);
    out.emplace_back(std::move(t));
    return out;
}

}  // namespace sessionferry::parser
