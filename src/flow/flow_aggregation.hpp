// Condensing one flow into its merged TLS, DNS and QUIC records and its
// protocol labels: the per-packet records merged in order, the TCP payloads
// of both directions re-read as streams of TLS records, and the ClientHello
// rebuilt from the CRYPTO fragments of the flow's QUIC Initial packets.
#pragma once

#include "engine/protocol_engine.hpp"
#include "flow/aggregated_flow_info.hpp"
#include "flow/flow.hpp"

// Reads the flow and the engine's tables only. An exception from decoding a
// TLS record of the streams propagates; one from the QUIC ClientHello decode
// is dropped and the aggregate keeps what it had.
AggregatedFlowInfo aggregate_flow_info(const NativeFlow& flow, const ProtocolEngine& engine);
