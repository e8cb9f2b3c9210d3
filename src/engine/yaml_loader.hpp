// Loads protocol definitions and the link-type table from YAML files.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "engine/protocol_def.hpp"
#include "engine/protocol_index.hpp"

namespace YAML {
class Node;
}

class YamlLoader {
public:
    // Loads every definition file of a directory: the link-type file first,
    // then the others in byte order of their paths.
    void load_directory(const std::string& dir);
    // One file: a file whose stem is "link_types" replaces the link-type
    // table, any other adds or replaces one protocol. Tables are unchanged
    // when it throws.
    void load_file(const std::string& path);

    // The definition stored under exactly this name, or null. The pointer
    // stays valid while the loader lives.
    const ProtocolDef* get_protocol(const std::string& name) const;

    ProtocolDef parse_protocol(const YAML::Node& root) const;
    FieldDef parse_field(const YAML::Node& entry) const;

    // Definitions are added, or replaced in place, and never removed: the
    // pointers handed out stay valid, and the engine's name index counts on
    // a name gaining a definition only when the table grows.
    std::map<std::string, ProtocolDef> protocols;
    std::map<std::int32_t, std::string> link_types;

private:
    // A memo of get_protocol: the fast parsers look their own definition up
    // for every packet, and nested layers by name. Lookups run under the
    // interpreter lock, one at a time.
    mutable ProtocolIndex<const ProtocolDef*> index_;
};

// The path's last component without its last extension.
std::string file_stem(const std::string& path);
