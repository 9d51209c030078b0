#include "src/view_copies.hpp"

#include <string>

#include "common/logging.hpp"
#include "common/sql_quote.hpp"

namespace view_copies {

namespace {

constexpr const char* kTarget = "quillmarsh_desktop::db";

// The request view aggregates every streamed assistant row; the waste views join the tool calls
// with themselves; the repricing view prices every request three times and the ledger unites the
// request and waste views. Each is read by several widgets of a page.
const std::vector<std::string_view> kViews = {
    "v_api_requests",   "v_duplicate_reads", "v_repeated_searches", "v_command_reuse",
    "v_error_retries",  "v_tool_misuse",     "v_post_edit_rereads", "v_missing_tools",
    "v_verbose_output", "v_model_routing",   "v_token_ledger",
};

std::string temp_name(std::string_view view) {
    return "temp.main." + qm::sql::identifier(view);
}

}  // namespace

const std::vector<std::string_view>& copied_views() {
    return kViews;
}

void drop(duckdb_ffi::Connection& conn) {
    for (auto v : kViews) (void)conn.execute("DROP TABLE IF EXISTS " + temp_name(v));
}

void rebuild(duckdb_ffi::Connection& conn) {
    drop(conn);
    // The view itself, named past the copy: its database's own schema.
    auto db = conn.query_rows("SELECT current_database()");
    if (!db || db->rows.empty() || db->rows[0].empty() || !db->rows[0][0].is_string()) return;
    const std::string schema = qm::sql::identifier(db->rows[0][0].get<std::string>()) + ".main.";
    for (auto v : kViews) {
        auto r = conn.execute("CREATE TEMP TABLE " + qm::sql::identifier(v) + " AS SELECT * FROM " + schema +
                              qm::sql::identifier(v));
        if (!r)
            qm::log::debug(kTarget, "View left without a copy",
                           {{"view", std::string(v)}, {"error", r.error().message}});
    }
}

}  // namespace view_copies
