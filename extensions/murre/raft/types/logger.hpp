#pragma once
// The Raft server's log sink. Every operation does nothing unless a subclass says otherwise.
#include <cstddef>
#include <string>

namespace nuraft {

class logger {
   public:
    virtual ~logger() = default;
    virtual void debug(const std::string& /*line*/) {}
    virtual void info(const std::string& /*line*/) {}
    virtual void warn(const std::string& /*line*/) {}
    virtual void err(const std::string& /*line*/) {}
    virtual void set_level(int /*level*/) {}
    virtual int get_level() { return 0; }
    virtual void put_details(int /*level*/, const char* /*source_file*/, const char* /*func_name*/,
                             std::size_t /*line_number*/, const std::string& /*line*/) {}
};

}  // namespace nuraft
