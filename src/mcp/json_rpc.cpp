#include "src/mcp/json_rpc.hpp"

#include <iterator>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

namespace mcp {

using nlohmann::json;

namespace {

// An input iterator that tells how many bytes the reader has taken, so that faults the
// reader's callbacks find (depth, a repeated key) can name where they are.
class CountingIterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        ++*taken_;
        return *this;
    }
    CountingIterator operator++(int) {
        auto old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

   private:
    const char* p_ = nullptr;
    std::size_t* taken_ = nullptr;
};

class Builder {
   public:
    using Dom = nlohmann::detail::json_sax_dom_parser<json>;
    Builder(json& root, const std::size_t* taken) : dom_(root, false), taken_(taken) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
    bool string(json::string_t& v) { return dom_.string(v); }
    bool binary(json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        if (!enter()) return false;
        keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(json::string_t& k) {
        if (!keys_.back().insert(k).second) return fault("duplicate key \"" + k + "\"");
        if (depth_ == 1) top_level_keys_[k] = *taken_;
        return dom_.key(k);
    }
    bool end_object() {
        --depth_;
        keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t at, const std::string&, const Exception& ex) {
        // The reader's text leads with "[json.exception...] parse error at line 1, column N: ".
        std::string what = ex.what();
        if (auto p = what.find("column "); p != std::string::npos)
            if (auto q = what.find(": ", p); q != std::string::npos) what = what.substr(q + 2);
        error_ = what + " at byte " + std::to_string(at > 0 ? at - 1 : 0);
        return false;
    }
    const std::string& error() const { return error_; }
    // Where each member of the outermost object was read.
    const std::map<std::string, std::size_t>& top_level_keys() const { return top_level_keys_; }

   private:
    bool enter() {
        if (++depth_ <= static_cast<std::size_t>(kMaxRequestDepth)) return true;
        return fault("nesting deeper than " + std::to_string(kMaxRequestDepth) + " levels");
    }
    bool fault(std::string what) {
        error_ = what + " at byte " + std::to_string(*taken_);
        return false;
    }
    Dom dom_;
    const std::size_t* taken_;
    std::size_t depth_ = 0;
    std::vector<std::unordered_set<std::string>> keys_;
    std::map<std::string, std::size_t> top_level_keys_;
    std::string error_;
};

struct Parsed {
    json value;
    std::map<std::string, std::size_t> key_offsets;
};

qm::Result<Parsed> parse_one_value(std::string_view text) {
    json root;
    std::size_t taken = 0;
    Builder builder(root, &taken);
    CountingIterator begin(text.data(), &taken), end(text.data() + text.size(), &taken);
    bool ok = false;
    try {
        ok = json::sax_parse(begin, end, &builder);
    } catch (const json::exception& e) {
        return qm::fail(e.what());
    }
    if (!ok) return qm::fail(builder.error().empty() ? std::string("unreadable JSON") : builder.error());
    return Parsed{std::move(root), builder.top_level_keys()};
}

// `at(name)` is the byte offset to name in a fault of that field.
template <class At>
qm::Result<JsonRpcRequest> from_fields(const json* jsonrpc, const json* id, const json* method, const json* params,
                                       At at) {
    auto where = [&](const char* name) { return " at byte " + std::to_string(at(name)); };
    if (!jsonrpc) return qm::fail("missing field `jsonrpc`" + where("jsonrpc"));
    if (!jsonrpc->is_string())
        return qm::fail("invalid type for `jsonrpc`: expected a string, found " + std::string(jsonrpc->type_name()) +
                        where("jsonrpc"));
    if (!method) return qm::fail("missing field `method`" + where("method"));
    if (!method->is_string())
        return qm::fail("invalid type for `method`: expected a string, found " + std::string(method->type_name()) +
                        where("method"));
    JsonRpcRequest r;
    r.id = id ? *id : json(nullptr);
    r.method = method->get<std::string>();
    if (params && !params->is_null()) r.params = *params;
    return r;
}

}  // namespace

qm::Result<JsonRpcRequest> parse_request(std::string_view line) {
    auto parsed = parse_one_value(line);
    if (!parsed) return std::unexpected(parsed.error());
    const json& v = parsed->value;
    if (v.is_object()) {
        auto field = [&](const char* k) -> const json* {
            auto it = v.find(k);
            return it == v.end() ? nullptr : &*it;
        };
        auto at = [&](const char* k) {
            auto it = parsed->key_offsets.find(k);
            return it == parsed->key_offsets.end() ? line.size() : it->second;
        };
        return from_fields(field("jsonrpc"), field("id"), field("method"), field("params"), at);
    }
    if (v.is_array()) {
        if (v.size() != 4)
            return qm::fail("expected an object or an array of 4 elements, found an array of " +
                            std::to_string(v.size()) + " at byte 0");
        return from_fields(&v[0], &v[1], &v[2], &v[3], [](const char*) { return std::size_t{0}; });
    }
    return qm::fail(std::string("expected an object, found ") + v.type_name() + " at byte 0");
}

JsonRpcResponse error_response(json id, std::int64_t code, std::string message) {
    return JsonRpcResponse{std::move(id), std::nullopt, JsonRpcError{code, std::move(message)}};
}

JsonRpcResponse result_response(json id, json result) {
    return JsonRpcResponse{std::move(id), std::move(result), std::nullopt};
}

std::string serialize(const JsonRpcResponse& r) {
    auto dump = [](const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); };
    std::string out = "{\"jsonrpc\":\"2.0\",\"id\":" + dump(r.id);
    if (r.error) {
        json e = json::object();
        e["code"] = r.error->code;
        e["message"] = r.error->message;
        out += ",\"error\":" + dump(e);
    } else {
        out += ",\"result\":" + dump(r.result ? *r.result : json(nullptr));
    }
    out += '}';
    return out;
}

}  // namespace mcp
