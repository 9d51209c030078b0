/*
 * Runs an opener program as a child process in two ways: open_folder blocks and returns an error
 * text, while LinkOpener::open returns at once and only logs failures. In both, the child's output
 * is discarded and a time-out bounds the run.
 */
#include "src/platform/opener.hpp"

#include <chrono>
#include <csignal>
#include <cstring>

#include "common/child_process.hpp"
#include "common/logging.hpp"
#include "common/percent_encode.hpp"

namespace platform {
namespace {

constexpr const char* kOpener = "xdg-open";

}  // namespace

std::string file_uri(const std::filesystem::path& absolute) {
    return "file://" + qm::url::percent_encode(absolute.string(), "/");
}

std::expected<void, std::string> open_folder(const std::filesystem::path& absolute) {
    qm::child_process::Options opts;
    opts.stdout_to = qm::child_process::Sink::discard;
    opts.stderr_to = qm::child_process::Sink::discard;
    opts.timeout = std::chrono::seconds(10);
    auto out = qm::child_process::run({kOpener, file_uri(absolute)}, opts);
    if (!out) return std::unexpected("Failed to open file manager: " + out.error().message);
    // Tested before the signal and exit code, so a run that was cut off is reported as a time-out
    // whatever status it ended with.
    if (out->timed_out) return std::unexpected("File manager did not exit within 10 seconds");
    if (out->signal)
        return std::unexpected("File manager exited with status signal: " + std::to_string(*out->signal) + " (" +
                               sigabbrev_np(*out->signal) + ")");
    if (!out->succeeded())
        return std::unexpected("File manager exited with status exit status: " +
                               std::to_string(out->exit_code.value_or(-1)));
    return {};
}

void LinkOpener::open(const std::string& url) {
    // url is captured by copy because open may return before the thread uses it. this stays valid
    // since threads_ is declared after options_ and so is destroyed first.
    const bool started = threads_.spawn([this, url](const qm::StopSignal&) {
        qm::child_process::Options opts;
        opts.stdout_to = qm::child_process::Sink::discard;
        opts.stderr_to = qm::child_process::Sink::discard;
        opts.timeout = options_.timeout;
        auto out = qm::child_process::run({options_.program, url}, opts);
        if (!out || !out->succeeded())
            qm::log::warn("quillmarsh_desktop", "could not hand a link to the browser", {{"url", url}});
    });
    if (!started) qm::log::warn("quillmarsh_desktop", "could not start the link opener", {{"url", url}});
}

}  // namespace platform
