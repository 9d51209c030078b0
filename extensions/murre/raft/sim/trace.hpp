#pragma once
// One line per simulation event, "t=<us> n<node> <kind> key=value...", folded into an FNV-1a
// digest. The last 200 lines are kept for failure reports; all of them go to a file when one
// is given.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/fnv1a.hpp"

namespace murre::sim {

class Trace {
   public:
    static constexpr std::size_t kept_lines = 200;

    Trace() = default;
    ~Trace();
    Trace(const Trace&) = delete;
    Trace& operator=(const Trace&) = delete;

    // Writes every line to `path` as well; false when it cannot be opened.
    bool open_file(const std::string& path);

    // Builds one line in place; `end` commits it.
    class Line {
       public:
        Line& kv(std::string_view key, std::uint64_t v);
        Line& kv_signed(std::string_view key, std::int64_t v);
        Line& kv(std::string_view key, std::string_view v);
        Line& word(std::string_view w);
        void end();

       private:
        friend class Trace;
        explicit Line(Trace& t) : t_(t) {}
        void put(std::string_view s);
        Trace& t_;
    };
    Line begin(std::uint64_t time_us, int node, std::string_view kind);

    std::uint64_t digest() const { return digest_.value(); }
    std::uint64_t lines() const { return count_; }
    std::vector<std::string> last_lines() const;

   private:
    void commit();

    std::string buf_;
    qm::Fnv1a64 digest_;
    std::uint64_t count_ = 0;
    std::vector<std::string> ring_ = std::vector<std::string>(kept_lines);  // reused slots
    std::FILE* file_ = nullptr;
};

}  // namespace murre::sim
