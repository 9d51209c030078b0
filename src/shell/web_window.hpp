#pragma once
// The main window: a GTK window holding the web view, which loads our pages from the
// built-in scheme, carries the bridge, and refuses every other origin.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "src/app_handle.hpp"
#include "src/commands/registry.hpp"
#include "src/shell/shell_context.hpp"
#include "src/shell/window_ops.hpp"

namespace shell {

// Runs `fn` on the main loop; callable from any thread.
void run_on_main(std::function<void()> fn);

struct Call {
    std::string name;
    nlohmann::json args;
    bool raw = false;
    // Any thread; the answer reaches the page through the main loop.
    std::function<void(commands::CommandResult)> reply;
};

class WebWindow final : public WindowOps, public app::AppHandle {
   public:
    using CallHandler = std::function<void(Call)>;
    WebWindow(const ShellContext& ctx, CallHandler on_call, std::function<void()> on_close_request);
    ~WebWindow() override;
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    void show();
    void focus();
    std::expected<void, std::string> set_theme(bool dark) override;
    void emit(std::string_view event, const nlohmann::json& payload) override;
    void set_zoom(double level);
    // Lets the page finish what it has yet to save (the events queued for it first), then calls
    // `then` on the main loop: once the page says it is done, or after `limit`, or at once when
    // the window shows no page of ours.
    void settle_page(std::chrono::milliseconds limit, std::function<void()> then);
    // Called on the main loop whenever the view starts loading a page.
    void on_page_start(std::function<void()> fn);
    // The window queries of the capability; nullopt for an unknown one.
    std::optional<nlohmann::json> window_query(std::string_view name);

    struct Impl;

   private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace shell
