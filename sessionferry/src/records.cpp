#include "sessionferry/src/records.hpp"

#include <algorithm>

namespace sessionferry::records {

std::string table_name(std::string_view topic) {
    std::string t(topic);
    std::replace(t.begin(), t.end(), '.', '_');
    return t;
}

}  // namespace sessionferry::records
