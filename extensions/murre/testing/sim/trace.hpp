#pragma once
// One record per simulation event, shown as "t=<us> n<node> <kind> key=value...", and folded
// into a digest as it is made. The records keep their values, not their text: the last 200
// are kept for failure reports and written out only when asked for, and all of them go to a
// file when one is given. Kinds and keys are string literals; values are copied.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

    // Builds one record in place; `end` commits it.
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
        Trace& t_;
    };
    Line begin(std::uint64_t time_us, int node, std::string_view kind);

    std::uint64_t digest() const { return digest_; }
    std::uint64_t lines() const { return count_; }
    std::vector<std::string> last_lines() const;

   private:
    enum class Type : std::uint8_t { unsigned_number, signed_number, text, word };
    struct Field {
        std::string_view key;
        Type type = Type::word;
        std::uint64_t number = 0;
        std::string text;
    };
    struct Record {
        std::uint64_t time = 0;
        int node = 0;
        std::string_view kind;
        std::vector<Field> fields;  // the first `used` are this record's
        std::size_t used = 0;
    };
    Field& add_field(std::string_view key, Type type);
    void mix(std::uint64_t v) {
        digest_ = (digest_ ^ v) * 0x100000001b3ULL;
        digest_ ^= digest_ >> 29;
    }
    void mix(std::string_view s);
    void commit();
    static std::string format(const Record& r);

    std::uint64_t digest_ = 0xcbf29ce484222325ULL;
    std::uint64_t count_ = 0;
    std::vector<Record> ring_ = std::vector<Record>(kept_lines);  // reused slots
    std::FILE* file_ = nullptr;
};

}  // namespace murre::sim
