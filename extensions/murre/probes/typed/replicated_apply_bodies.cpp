/*
 * Exposes the membership-intent protocol probe as a scalar SQL function; the installer must run
 * before the name resolves to this body.
 */
#include "extensions/murre/probes/typed/replicated_apply_bodies.hpp"

#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/common/types/vector.hpp"
#include "extensions/murre/apply/replicated/membership_intent.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

namespace duckdb {
namespace {

void MembershipIntentProtocolProbeBody(DataChunk&, ExpressionState&, Vector& result) {
    auto text = MurreMembershipIntentProtocolProbe();
    // One constant value serves the whole result, and AddString copies the text into the vector
    // because the local string dies on return.
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<string_t>(result)[0] = StringVector::AddString(result, text);
}

}  // namespace

void InstallMurreReplicatedApplyBodies() {
    murre::RegisterScalarBody("murre_membership_intent_protocol_probe", MembershipIntentProtocolProbeBody);
}

}  // namespace duckdb
