// The packet's TLS record, built either from the TLS layers a walk decoded one
// by one from their definitions, or from the merged "_tls_" keys of a
// "tls_stream" layer.
#pragma once

#include "engine/field_value.hpp"
#include "engine/packet.hpp"
#include "engine/protocol_engine.hpp"

// Filler of "tls_record", "tls_handshake", "tls_client_hello",
// "tls_server_hello" and "tls_certificate": moves the layer's map into the
// walk's stash under the layer's name (a later layer of that name replaces
// it) and sets the stash flag.
void stash_tls_layer(ProtocolEngine::SlowFillContext& ctx);

// Sets has_tls and fills the tls record from the stashed layers, in the fixed
// order record, handshake, client hello, server hello, certificate. The
// stash's values are taken.
void build_tls_info(NativeParsedPacket& pkt, TlsStash& stash);

// Filler of "tls_stream": the merged keys of its map into the tls record.
void fill_tls_stream(ProtocolEngine::SlowFillContext& ctx);

// Copies the "_tls_" keys into the tls record and sets has_tls; a map without
// "_tls_repeat_merged" changes nothing. The overload on a mutable map takes
// the values out of it instead of copying them.
void fill_tls_from_merged(const FieldMap& fields, NativeParsedPacket& pkt);
void fill_tls_from_merged(FieldMap& fields, NativeParsedPacket& pkt);
