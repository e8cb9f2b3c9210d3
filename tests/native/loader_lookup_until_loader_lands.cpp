// Exact lookup of a definition, for the test binary until the loader's own
// sources are in the engine library.
#include "engine/yaml_loader.hpp"

const ProtocolDef* YamlLoader::get_protocol(const std::string& name) const {
    auto it = protocols.find(name);
    return it == protocols.end() ? nullptr : &it->second;
}
