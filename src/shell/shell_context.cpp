/*
 * Supplies the shell's settings and decides what pages may do: which plugin commands they may call
 * and where the web view may go. The build picks the development or the production page policy.
 * The navigation decision rests on is_our_page, which compares against the origin and dev_url of
 * the context passed in.
 */
#include "src/shell/shell_context.hpp"

#include <array>

namespace shell {
namespace {

constexpr const char* kProductionCsp =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: blob:; font-src 'self' data:; worker-src 'self'; connect-src 'self' ipc: http://ipc.localhost "
    "ws://localhost:* https: wss:; object-src 'none'; base-uri 'none'; frame-src 'none'; frame-ancestors 'none'; "
    "form-action 'none'; manifest-src 'none'";
// Looser than the production policy: it also admits inline and eval scripts, blob workers and HTTP
// connections to localhost.
constexpr const char* kDevelopmentCsp =
    "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; worker-src 'self' blob:; connect-src 'self' "
    "ipc: http://ipc.localhost http://localhost:* ws://localhost:* https: wss:; object-src 'none'; base-uri 'none'";

// Matched whole and case-sensitively. Keep the size equal to the number of names: a larger one
// compiles and adds empty entries, which would match an empty command.
constexpr std::array<std::string_view, 12> kAllowedPlugins = {
    "plugin:updater|check",          "plugin:updater|download",
    "plugin:updater|install",        "plugin:updater|download_and_install",
    "plugin:process|restart",        "plugin:webview|set_zoom",
    "plugin:window|title",           "plugin:window|inner_size",
    "plugin:window|theme",           "plugin:window|is_maximized",
    "plugin:window|toggle_maximize", "plugin:window|scale_factor",
};

}  // namespace

ShellContext build_shell_context() {
    ShellContext c;
#ifdef QM_FRONTEND_DEV_URL
    c.dev_url = QM_FRONTEND_DEV_URL;
    c.csp = kDevelopmentCsp;
#else
    (void)kDevelopmentCsp;
    c.csp = kProductionCsp;
#endif
    return c;
}

bool plugin_allowed(std::string_view command) {
    for (auto c : kAllowedPlugins)
        if (c == command) return true;
    return false;
}

bool is_our_page(std::string_view uri, const ShellContext& ctx) {
    if (!ctx.dev_url.empty() && uri.starts_with(ctx.dev_url)) return true;
    return uri.starts_with(ctx.origin) && uri.substr(ctx.origin.size()).starts_with('/');
}

Navigation decide_navigation(std::string_view uri, bool new_window, bool link_clicked, const ShellContext& ctx) {
    const bool ours = is_our_page(uri, ctx);
    // Tested before the web schemes, so a development page served over http loads here and is not
    // sent to the browser.
    if (ours) return new_window ? Navigation::refuse : Navigation::load;
    // The click is required: a script or redirect leading to an https address is refused, and so
    // is a clicked "mailto:" link.
    if (link_clicked && (uri.starts_with("http://") || uri.starts_with("https://"))) return Navigation::open_in_browser;
    return Navigation::refuse;
}

}  // namespace shell
