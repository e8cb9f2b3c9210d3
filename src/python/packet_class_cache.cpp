#include "python/packet_class_cache.hpp"

namespace zelvorin::python {

PacketClassCache& packet_class_cache() {
    static PacketClassCache cache;
    return cache;
}

void release_packet_class_cache() {
    auto& cache = packet_class_cache();
    for (auto it = cache.slots.rbegin(); it != cache.slots.rend(); ++it) {
        Py_CLEAR(*it);
    }
    cache.ready = false;
}

}  // namespace zelvorin::python
