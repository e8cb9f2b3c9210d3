// Returning a packet record to its defaults while keeping the capacity of its
// texts, byte strings, lists and the blocks they own, so that a record reused
// across packets allocates only for contents longer than it held before.
#pragma once

#include "engine/packet.hpp"

// Every member as a default-constructed record has it: texts and lists
// empty (capacity kept), scalars at their default initialisers, the
// `extra_layers` map empty.
void reset_packet(NativeParsedPacket& pkt);
