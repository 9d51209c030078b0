#pragma once
// One call of a knob: its constant arguments, typed, and the calling database. A knob body is a
// function from a call to its text (or boolean); the wrapper applies the constant-argument rule
// and writes the one answer.
#include <cstdint>
#include <string>
#include <vector>

#include "duckdb/common/types/value.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"
#include "extensions/murre/probes/knobs/knob_owners.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

namespace duckdb::murre {

struct KnobCall {
    const char* name;
    std::vector<Value> args;
    ClientContext& context;

    std::string Text(idx_t i) const { return StringValue::Get(args[i]); }
    std::uint64_t U64(idx_t i) const { return UBigIntValue::Get(args[i]); }
    std::int64_t I64(idx_t i) const { return BigIntValue::Get(args[i]); }
    bool Bool(idx_t i) const { return BooleanValue::Get(args[i]); }
    // A VARCHAR[] argument; a NULL element reads as the empty text.
    std::vector<std::string> Texts(idx_t i) const;
    DatabaseInstance& Database() const { return *context.db; }
};

using KnobTextBody = std::string (*)(KnobCall&);
using KnobBoolBody = bool (*)(KnobCall&);

void RegisterTextKnob(const char* name, KnobTextBody body);
void RegisterBoolKnob(const char* name, KnobBoolBody body);

// "true" or "false".
inline const char* KnobBool(bool value) {
    return value ? "true" : "false";
}

// Decimal text of an unsigned 64-bit number, for every value up to 2^64 - 1.
inline std::string KnobU64(std::uint64_t value) {
    return std::to_string(value);
}

// The owner's entry, or "<name> is not available in this build" when its library did not install it.
template <class Fn>
const Fn& KnobOwner(const KnobCall& call, const Fn& fn) {
    if (!fn) ThrowNotAvailable(call.name);
    return fn;
}

// The node's current multi-group runtime activation; null without one.
std::shared_ptr<MurreKnobActivation> KnobActivation();

// The Raft group id a knob's group argument names on the activation: "__base__" is the base
// group, else the catalog group's id, else the argument itself when a runtime runs under it;
// empty when none.
std::string ResolveKnobGroup(MurreKnobActivation& activation, const std::string& group);

}  // namespace duckdb::murre
