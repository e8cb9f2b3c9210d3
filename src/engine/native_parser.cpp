#include "engine/native_parser.hpp"

#include <stdexcept>

NativeParser::NativeParser(const std::string& protocols_dir) : loader(), engine(loader) {
    loader.load_directory(protocols_dir);
}

void NativeParser::load_extra_file(const std::string& file_path) { loader.load_file(file_path); }

void NativeParser::add_protocol_routing(const std::string& parent_proto, std::int32_t value,
                                        const std::string& target_proto) {
    auto it = loader.protocols.find(parent_proto);
    if (it == loader.protocols.end()) throw std::runtime_error("Protocol not found: " + parent_proto);
    auto& next = it->second.next_protocol;
    if (!next) next.emplace();
    next->mapping[value] = target_proto;
}
