#pragma once
// Pretty JSON in the sidecar's file style: two spaces of indentation, ": " between key and
// value, no final line feed. `Object` keeps members in insertion order.
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace sessionferry::json_out {

// nlohmann::json sorts object members; this keeps the order given.
class Object {
   public:
    void add(std::string key, nlohmann::json value) { members_.emplace_back(std::move(key), std::move(value)); }
    std::string pretty() const;

   private:
    std::vector<std::pair<std::string, nlohmann::json>> members_;
};

// The kind of a JSON value as the sidecar's reading errors name it ("map", "sequence", ...).
const char* type_name(const nlohmann::json& value);

// Members of nested objects in the json value's own (alphabetical) order.
std::string pretty(const nlohmann::json& value);

}  // namespace sessionferry::json_out
