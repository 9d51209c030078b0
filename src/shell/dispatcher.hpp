#pragma once
// Routes the web view's command calls: the table's check first, then the command inline on
// the calling thread or as a task on the pool. Each call gets exactly one reply.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "common/thread_pool.hpp"
#include "src/app_handle.hpp"
#include "src/commands/registry.hpp"
#include "src/db.hpp"

namespace shell {

class WindowOps;

struct Invocation {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    bool raw = false;  // a binary payload instead of JSON arguments
    WindowOps* window = nullptr;
    // Called once, from the calling thread (inline) or a pool thread (task).
    std::function<void(commands::CommandResult)> reply;
};

class Dispatcher {
   public:
    // Every call gets a copy of `base` with the window and the event handle filled in.
    Dispatcher(commands::Context base, app::AppHandle* app, std::size_t threads);
    // False when the name is none of the 47 commands; the caller then answers not_found().
    bool handle_invoke(Invocation inv);
    static std::string not_found(const std::string& name) { return "Command " + name + " not found"; }

   private:
    commands::Context base_;
    app::AppHandle* app_;
    qm::ThreadPool pool_;
};

}  // namespace shell
