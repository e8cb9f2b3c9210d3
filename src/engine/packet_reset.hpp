// Returning a packet record to its defaults while keeping the capacity of its
// texts, byte strings, lists and the blocks they own, so that a record reused
// across packets allocates only for contents longer than it held before.
#pragma once

#include <cstdint>

#include "engine/packet.hpp"
#include "engine/packet_layers.hpp"

// Every member as a default-constructed record has it: texts and lists
// empty (capacity kept), scalars at their default initialisers, the
// `extra_layers` map empty. Only the layer records named in `layers` (a
// mask in the order of for_layers) are reset: the caller knows the others
// hold their defaults already.
void reset_packet(NativeParsedPacket& pkt, std::uint64_t layers = kAllLayers);
