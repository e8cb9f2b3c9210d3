#include "flow/native_pipeline.hpp"

#include <utility>

#include "engine/native_parser.hpp"
#include "filter/native_filter.hpp"
#include "python/packet_converter.hpp"

namespace py = pybind11;

NativePipeline::NativePipeline(std::string path, const NativeParser& parser, const NativeFilter* filter,
                               bool save_raw_bytes, std::int32_t app_layer_mode)
    : reader(std::move(path)),
      engine(&parser.engine),
      filter(filter),
      raw_filter(filter != nullptr && filter->can_match_raw()),
      save_raw_bytes(save_raw_bytes),
      app_layer_mode(app_layer_mode) {}

py::object NativePipeline::next() {
    for (;;) {
        auto record = reader.next_packet();
        if (!record) throw py::stop_iteration();
        const std::uint8_t* bytes = record->data;
        const std::size_t caplen = record->caplen;
        const auto link_type = static_cast<std::int32_t>(record->link_type);

        // A raw-capable filter costs no decoding for the records it rejects.
        if (filter && raw_filter && !filter->matches_raw(bytes, caplen, record->link_type)) continue;

        NativeParsedPacket packet =
            engine->parse_packet_struct(bytes, caplen, link_type, save_raw_bytes, app_layer_mode);

        if (filter && !raw_filter) {
            // Only the filter reads this dict: undecodable text is replaced,
            // so that a record the filter rejects never fails. The packet
            // handed out below keeps strict text.
            auto parsed = py::reinterpret_steal<py::dict>(
                engine->parse_packet(bytes, caplen, link_type, save_raw_bytes, DictText::replace));
            if (!filter->matches(parsed)) continue;
        }

        // A copy: the mapping goes away when the reader closes.
        py::bytes raw(reinterpret_cast<const char*>(bytes), caplen);
        reader.check_not_shrunk();  // nothing cut while it was read is handed out
        return zelvorin::python::native_packet_to_python(packet, raw, link_type, static_cast<std::int32_t>(caplen),
                                                         static_cast<std::int32_t>(record->wirelen),
                                                         record->timestamp);
    }
}
