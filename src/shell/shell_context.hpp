#pragma once
// The shell's constant settings: identity, the one window, the page policy and the
// capability of the window's own pages.
#include <string>
#include <string_view>

namespace shell {

struct ShellContext {
    std::string product_name = "Quillmarsh-Zazerariroza";
    std::string version = "1.0.0";
    std::string identifier = "com.quillmarsh.intelligence";
    std::string window_label = "main";
    std::string title = "Quillmarsh Zazerariroza";
    int width = 1400, height = 900, min_width = 800, min_height = 600;
    bool dark = true;
    std::string origin = "qm://app";  // where our pages come from
    std::string start_path = "/index.html";
    std::string dev_url;  // set only in a development build
    std::string csp;
};

// Built once, on a thread with an 8 MiB stack.
ShellContext build_shell_context();

// Plugin commands the window's own pages may call.
bool plugin_allowed(std::string_view command);

// Whether `uri` is one of our own pages (the built-in origin, or the development server).
bool is_our_page(std::string_view uri, const ShellContext& ctx);

enum class Navigation { load, open_in_browser, refuse };

// What the web view does with a request to go to `uri`: only our pages load, and only in
// the one window; a clicked link to the web goes to the browser; anything else is refused.
Navigation decide_navigation(std::string_view uri, bool new_window, bool link_clicked, const ShellContext& ctx);

}  // namespace shell
