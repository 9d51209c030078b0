// The page's rules for a view that appears or goes, as a copy without a window applies them.
#include <gtest/gtest.h>

#include "common/testing/scoped.hpp"
#include "src/views/builtin_views.hpp"
#include "src/views/nav_pins.hpp"

namespace {

using nlohmann::json;

json stock_nav() {
    return json::parse(builtin_views::default_nav_text());
}

// The table runs pin_view through the cases where it adds the id and those where it must answer
// nothing: already pinned, already in a space, classic tabs, no spaces, and a document that is no
// object.
TEST(NavPins, AViewOfNoSpaceIsPinnedOnce) {
    json def = stock_nav();
    json pinned_one = def;
    // A braced list with one string builds a JSON array, so this is ["mine"] and not the bare
    // string.
    pinned_one["pinned"] = {"mine"};
    json classic = def;
    classic["classic_tabs"] = true;
    json no_spaces = {{"tabs", json::array()}};
    struct Case {
        const char* what;
        json nav;
        const char* id;
        std::optional<json> pinned;  // the pinned list after, or nothing when unchanged
    } cases[] = {
        {"new view", def, "mine", json{"mine"}},
        {"after those pinned", pinned_one, "other", json{"mine", "other"}},
        {"already pinned", pinned_one, "mine", std::nullopt},
        {"in a space", def, "cost-analytics", std::nullopt},
        {"classic tabs", classic, "mine", std::nullopt},
        {"no spaces", no_spaces, "mine", std::nullopt},
        {"not an object", json::array(), "mine", std::nullopt},
    };
    for (const auto& c : cases) {
        auto out = view_store::pin_view(c.nav, c.id);
        ASSERT_EQ(out.has_value(), c.pinned.has_value()) << c.what;
        if (!out) continue;
        EXPECT_EQ((*out)["pinned"], *c.pinned) << c.what;
        // With the pinned list taken out of both sides, the remaining members must be equal, which
        // catches an edit that touches spaces or tabs on the way.
        json rest = *out;
        rest.erase("pinned");
        json before = c.nav;
        before.erase("pinned");
        EXPECT_EQ(rest, before) << c.what << ": only the pinned list changes";
    }
}

// The id is put in the three places a navigation can hold it, so one call has to clear them
// together.
TEST(NavPins, ADeletedViewLeavesSpacesTabsAndPins) {
    json nav = stock_nav();
    nav["pinned"] = {"mine", "other"};
    json mine = {{"label", "Mine"}, {"view_id", "mine"}};
    nav["spaces"][1]["tabs"].push_back(mine);
    nav["tabs"].push_back(mine);
    auto out = view_store::drop_view(nav, "mine");
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["pinned"], json({"other"}));
    for (const auto& space : (*out)["spaces"])
        for (const auto& t : space["tabs"]) EXPECT_NE(t["view_id"], "mine");
    // The flat list must equal the stock one again, so dropping the added tab neither reorders nor
    // removes its neighbours.
    EXPECT_EQ((*out)["tabs"], stock_nav()["tabs"]);
    EXPECT_FALSE(view_store::drop_view(*out, "mine")) << "held nowhere: no change";
}

TEST(NavPins, ChangesStartFromTheDefaultWhereNoneIsStored) {
    qm::testing::TempDir dir("qm-nav-pins");
    auto held = view_store::lock_nav(dir.path());
    ASSERT_TRUE(held);
    auto pin = [](const json& nav) { return view_store::pin_view(nav, "mine"); };
    ASSERT_EQ(view_store::change_nav(dir.path(), *held, pin), true);
    // The expected document is the stock one plus the pin: loading reconciles, and that must leave
    // a pinned id standing in no space alone.
    json expected = stock_nav();
    expected["pinned"] = {"mine"};
    EXPECT_EQ(view_store::load_nav(dir.path(), *held), expected);
    // The stored document now pins the id, so pin_view answers nothing and change_nav reports
    // false.
    EXPECT_EQ(view_store::change_nav(dir.path(), *held, pin), false) << "nothing to write";
}

}  // namespace
