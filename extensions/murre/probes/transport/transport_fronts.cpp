/*
 * Connects three SQL probe functions to the C++ probes that do the work. Each body takes its
 * constant arguments if it has any, runs its probe and then writes `true`. A failing probe throws,
 * so the SQL result is an error and not `false`. InstallTransportProbeFronts has to run for the
 * names to be bound to these bodies.
 */
#include "extensions/murre/probes/transport/transport_fronts.hpp"

#include "duckdb/execution/expression_executor_state.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/probes/transport/envelope_probe.hpp"
#include "extensions/murre/probes/transport/http_send_probes.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"

namespace duckdb::murre {
namespace {

// A constant vector holds one value at index 0 that stands for every row of the chunk.
void SetTransportProbeTrue(Vector& result) {
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<bool>(result)[0] = true;
}

void TransportEnvelopeBody(DataChunk&, ExpressionState&, Vector& result) {
    MurreRunRaftEnvelopeProbe(MurreRaftEnvelopeCodec::Production());
    SetTransportProbeTrue(result);
}

void TransportHttpSendBody(DataChunk& args, ExpressionState&, Vector& result) {
    // Checked ahead of ConstantProbeArgs so that this probe refuses with its own wording, "a
    // constant URI".
    if (!args.AllConstant()) throw InvalidInputException("murre_raft_transport_http_probe expects a constant URI");
    auto values = ConstantProbeArgs("murre_raft_transport_http_probe", args, result);
    if (!values) return;
    MurreProbeTlsFiles tls;
    // The short form passes only the URI and leaves the TLS files default-constructed; the long
    // form adds certificate, key and CA.
    if (values->size() == 4) {
        tls = {(*values)[1].ToString(), (*values)[2].ToString(), (*values)[3].ToString()};
    }
    MurreRaftTransportHttpProbe((*values)[0].ToString(), tls);
    SetTransportProbeTrue(result);
}

void TransportMultiRaftRegisteredBody(DataChunk& args, ExpressionState&, Vector& result) {
    auto values = ConstantProbeArgs("murre_raft_multiraft_http_registered_probe", args, result);
    // Without values the probe is not run and `true` is not written.
    if (!values) return;
    auto text = [&](idx_t i) { return (*values)[i].ToString(); };
    MurreRaftMultiRaftHttpRegisteredProbe(text(0), text(1), text(2), {text(3), text(4), text(5)});
    SetTransportProbeTrue(result);
}

}  // namespace

void InstallTransportProbeFronts() {
    RegisterScalarBody("murre_raft_transport_probe", TransportEnvelopeBody);
    RegisterScalarBody("murre_raft_transport_http_probe", TransportHttpSendBody);
    RegisterScalarBody("murre_raft_multiraft_http_registered_probe", TransportMultiRaftRegisteredBody);
}

}  // namespace duckdb::murre
