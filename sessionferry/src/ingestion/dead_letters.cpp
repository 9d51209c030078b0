#include "sessionferry/src/ingestion/dead_letters.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "common/unique_fd.hpp"
#include "sessionferry/src/arrow_convert.hpp"
#include "sessionferry/src/log_text.hpp"
#include "sessionferry/src/record_columns.hpp"

namespace sessionferry::ingestion {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kDeadLetterLog = "sessionferry::ingestion::dead_letters";

json record_object(const records::ParsedRecord& record) {
    return std::visit(
        [](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            json o = json::object();
            records::for_each_column<R>([&](const auto& c) {
                const auto& v = r.*(c.member);
                using M = std::decay_t<decltype(v)>;
                std::string name(c.name);
                if constexpr (std::is_same_v<M, records::UtcTime>)
                    o[name] = arrow_convert::to_micros(v);
                else if constexpr (std::is_arithmetic_v<M> || std::is_same_v<M, std::string>)
                    o[name] = v;
                else
                    o[name] = v ? json(*v) : json(nullptr);
            });
            return o;
        },
        record.value());
}

qm::Result<void> append_line(const fs::path& path, const std::string& line) {
    qm::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return qm::fail(std::strerror(errno));
    // A file made by someone else, or left wider, is narrowed to the owner.
    (void)::fchmod(fd.get(), 0600);
    std::size_t done = 0;
    while (done < line.size()) {
        auto n = ::write(fd.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return qm::fail(std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::string record_json(const records::ParsedRecord& record) {
    return record_object(record).dump(-1, ' ', false, json::error_handler_t::replace);
}

DeadLetters::DeadLetters(const fs::path& state_path) : path_(path_for(state_path)) {}

fs::path DeadLetters::path_for(const fs::path& state_path) {
    return state_path.parent_path() / "dead_letters.jsonl";
}

void DeadLetters::put(const records::ParsedRecord& record, const Origin& origin, const DeliveryError& why) {
    json entry = {{"topic", record.topic()},
                  {"source", origin.file ? json(origin.file->key) : json(nullptr)},
                  {"offset", origin.file ? json(origin.start) : json(nullptr)},
                  {"reason", why.message},
                  {"record", record_object(record)}};
    std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard lk(mu_);
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    auto size = fs::file_size(path_, ec);
    if (!ec && size + line.size() > kMaxBytes) {
        auto older = path_;
        older += ".1";
        fs::rename(path_, older, ec);
    }
    auto written =
        line.size() > kMaxBytes ? qm::fail("the record alone exceeds the file's bound") : append_line(path_, line);
    ++count_;
    std::string where = origin.file ? fmt::format("{} at byte {}", log_safe(origin.file->key), origin.start)
                                    : std::string("no source file");
    if (written)
        qm::log::warn(kDeadLetterLog, fmt::format("A record of {} from {} cannot be sent ({}); it was set aside in {}",
                                                  record.topic(), where, log_safe(why.message), path_.string()));
    else
        qm::log::error(
            kDeadLetterLog,
            fmt::format("A record of {} from {} cannot be sent ({}) and could not be set aside in {}: {}",
                        record.topic(), where, log_safe(why.message), path_.string(), written.error().message));
}

}  // namespace sessionferry::ingestion
