// Where the web view may go: our pages load in the one window, clicked web links go to the
// browser, and nothing else leaves the window.
#include <gtest/gtest.h>

#include "src/shell/shell_context.hpp"

namespace {

using shell::Navigation;

TEST(Navigation, OnlyOurPagesLoadAndOnlyClickedWebLinksLeave) {
    shell::ShellContext ctx;  // the built-in origin qm://app
    shell::ShellContext dev;
    // With this set, port 5173 is ours and loads without a click; port 5174 is just another web
    // address and, clicked, goes to the browser.
    dev.dev_url = "http://localhost:5173";
    struct Case {
        const char* uri;
        // For a web address link decides: clicked, it leaves for the browser even when new_window
        // is set; without a click it is refused either way.
        bool new_window, link;
        Navigation expect;
        const shell::ShellContext* ctx;
    } cases[] = {
        {"qm://app/index.html", false, false, Navigation::load, &ctx},
        {"qm://app/index.html", false, true, Navigation::load, &ctx},
        {"qm://app/index.html", true, true, Navigation::refuse, &ctx},  // no second window
        {"qm://app", false, false, Navigation::refuse, &ctx},
        {"qm://apple/index.html", false, true, Navigation::refuse, &ctx},
        {"qm://app.evil/x", false, true, Navigation::refuse, &ctx},
        {"http://example.test/a", false, true, Navigation::open_in_browser, &ctx},
        {"https://example.test/a", false, true, Navigation::open_in_browser, &ctx},
        {"https://example.test/a", true, true, Navigation::open_in_browser, &ctx},  // target=_blank
        {"https://example.test/a", false, false, Navigation::refuse, &ctx},         // script or redirect
        {"https://example.test/a", true, false, Navigation::refuse, &ctx},          // window.open
        {"file:///etc/hostname", false, true, Navigation::refuse, &ctx},
        {"mailto:a@example.test", false, true, Navigation::refuse, &ctx},
        {"ftp://example.test/", false, true, Navigation::refuse, &ctx},
        {"about:blank", false, false, Navigation::refuse, &ctx},
        {"", false, false, Navigation::refuse, &ctx},
        {"http://localhost:5173/src/main.ts", false, false, Navigation::load, &dev},
        {"http://localhost:5173/src/main.ts", false, false, Navigation::refuse, &ctx},
        {"http://localhost:5174/", false, true, Navigation::open_in_browser, &dev},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell::decide_navigation(c.uri, c.new_window, c.link, *c.ctx), c.expect)
            << c.uri << " new_window=" << c.new_window << " link=" << c.link;
}

}  // namespace
