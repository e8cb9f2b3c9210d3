/*
 * Turns YAML definition files into the loader's two tables: link_types, integer to name, and
 * protocols, a ProtocolDef per name. load_directory collects the .yaml and .yml entries, sorts
 * them, loads the first link_types file and then every other file through load_file. load_file
 * parses a whole protocol through parse_protocol, which calls parse_field for each field entry and
 * parse_next_protocol, before either table changes. get_protocol answers name lookups through the
 * memo index_, which remembers misses as well as hits. Errors are thrown as std::runtime_error or
 * std::invalid_argument, or pass through from yaml-cpp.
 */
#include "engine/yaml_loader.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>
#include <yaml-cpp/yaml.h>

#include "engine/expression.hpp"

// Every lookup goes through const nodes: the non-const operator[] of yaml-cpp
// inserts missing keys instead of reporting them. yaml-cpp's own exceptions
// (invalid node, bad subscript, bad conversion, bad file, parser errors) are
// the loader's error reports and pass through untouched.

namespace {

// Compared against file_stem, so "link_types.yaml" and "link_types.yml" both match, in any
// directory.
constexpr const char* kLinkTypesStem = "link_types";

// Every conversion goes through yaml-cpp's as<>, which throws when the node's text does not
// convert to the asked type.
std::string as_text(const YAML::Node& n) { return n.as<std::string>(); }
std::int32_t as_i32(const YAML::Node& n) { return n.as<int>(); }
std::uint64_t as_u64(const YAML::Node& n) { return n.as<unsigned long>(); }

// Integer-to-name pairs: the value converts before the key, and a repeated
// integer replaces the earlier pair.
std::map<std::int32_t, std::string> read_pairs(const YAML::Node& n) {
    std::map<std::int32_t, std::string> out;
    for (auto it = n.begin(); it != n.end(); ++it) {
        std::string name = as_text(it->second);
        out[as_i32(it->first)] = std::move(name);
    }
    return out;
}

// Each item must be a scalar; a nested map or sequence item throws from the text conversion.
std::vector<std::string> read_texts(const YAML::Node& n) {
    std::vector<std::string> out;
    for (const auto& item : n) out.push_back(as_text(item));
    return out;
}

// Text after the last "/" or "\".
std::string_view last_component(std::string_view path) {
    // Both separators count, so "defs/tcp.yaml" and "defs\tcp.yaml" both give "tcp.yaml"; a path
    // ending in a separator gives empty text.
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Only the last extension counts and the comparison is case-sensitive: "tcp.yaml" and "a.b.yml"
// qualify, while "tcp.yaml.bak", "TCP.YAML" and a dotless "README" do not; "." and ".." from
// readdir fall out here too.
bool is_definition_entry(std::string_view entry) {
    const std::string_view name = last_component(entry);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view ext = name.substr(dot);
    return ext == ".yaml" || ext == ".yml";
}

PrimitiveType primitive_type(const std::string& text) {
    // A linear, case-sensitive scan, so "Fixed" is not "fixed" and takes the throw below.
    static const std::pair<const char*, PrimitiveType> kTypes[] = {
        {"fixed", PrimitiveType::fixed},
        {"bitfield", PrimitiveType::bitfield},
        {"length_prefixed", PrimitiveType::length_prefixed},
        {"computed", PrimitiveType::computed},
        {"tlv", PrimitiveType::tlv},
        {"counted_list", PrimitiveType::counted_list},
        {"rest", PrimitiveType::rest},
        {"hardcoded", PrimitiveType::hardcoded},
        {"prefixed_list", PrimitiveType::prefixed_list},
        {"repeat", PrimitiveType::repeat},
    };
    for (const auto& [name, type] : kTypes)
        if (text == name) return type;
    // The exception aborts the whole file; because load_file builds the definition before storing
    // it, neither table changes.
    throw std::runtime_error("Unknown primitive type: " + text);
}

// The kinds are tried in a fixed order, so an entry holding both byte_eq and byte_in becomes
// byte_eq and the other key is ignored; offset is optional and left at the struct's default when
// absent.
HeuristicCondition parse_condition(const YAML::Node& entry, const std::string& protocol) {
    HeuristicCondition c;
    if (const YAML::Node n = entry["offset"]) c.offset = as_u64(n);
    if (const YAML::Node n = entry["byte_eq"]) {
        c.kind = ConditionKind::byte_eq;
        // Read as int and narrowed to uint8_t, so only the low byte is kept: 0x1FF gives 0xFF.
        c.byte_eq = static_cast<std::uint8_t>(as_i32(n));
    } else if (const YAML::Node n = entry["byte_le"]) {
        c.kind = ConditionKind::byte_le;
        c.byte_le = static_cast<std::uint8_t>(as_i32(n));
    } else if (const YAML::Node n = entry["byte_in"]) {
        c.kind = ConditionKind::byte_in;
        // An empty byte_in sequence still sets the kind, with an empty list of bytes.
        for (const auto& item : n) c.byte_in.push_back(static_cast<std::uint8_t>(as_i32(item)));
    } else if (const YAML::Node n = entry["prefix_in"]) {
        c.kind = ConditionKind::prefix_in;
        c.prefix_in = read_texts(n);
    } else {
        // Such an entry would have no defined meaning; refuse it rather than
        // guess whether it should always or never match.
        throw std::runtime_error(
            "Heuristic condition without byte_eq, byte_le, byte_in or prefix_in in protocol: " +
            protocol);
    }
    return c;
}

// "field" may be one name or a sequence of names; either way field_names ends up a list, and the
// other three keys are optional.
NextProtocolDef parse_next_protocol(const YAML::Node& n, const std::string& protocol) {
    NextProtocolDef np;
    if (const YAML::Node f = n["field"]) {
        if (f.IsSequence())
            np.field_names = read_texts(f);
        else
            np.field_names.push_back(as_text(f));
    }
    if (const YAML::Node m = n["mapping"]) np.mapping = read_pairs(m);
    if (const YAML::Node d = n["default"]) np.default_protocol = as_text(d);
    if (const YAML::Node hs = n["heuristics"]) {
        for (const auto& h : hs) {
            HeuristicDef def;
            // protocol is required: a heuristic without it throws from the conversion, whereas
            // min_length and conditions may be left out; heuristics keep their file order.
            def.protocol = as_text(h["protocol"]);
            if (const YAML::Node ml = h["min_length"]) def.min_length = as_u64(ml);
            if (const YAML::Node cs = h["conditions"])
                for (const auto& c : cs) def.conditions.push_back(parse_condition(c, protocol));
            np.heuristics.push_back(std::move(def));
        }
    }
    return np;
}

// The system calls would stop at an embedded NUL and read another path.
void refuse_embedded_nul(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
}

}  // namespace

// The dot is searched only in the last component: "dir/link_types.yaml" gives "link_types",
// "a.b.yml" gives "a.b", "dir.d/tcp" gives "tcp", and ".yaml" gives empty text.
std::string file_stem(const std::string& path) {
    std::string_view name = last_component(path);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) name = name.substr(0, dot);
    return std::string(name);
}

void YamlLoader::load_directory(const std::string& dir) {
    refuse_embedded_nul(dir);
    DIR* d = opendir(dir.c_str());
    if (!d) throw std::runtime_error("Protocol directory not found: " + dir);
    std::vector<std::string> paths;
    // Names are collected under a try so that anything thrown while building the list still closes
    // the directory handle before rethrowing.
    try {
        while (const dirent* e = readdir(d))
            if (is_definition_entry(e->d_name)) paths.push_back(dir + "/" + e->d_name);
    } catch (...) {
        closedir(d);
        throw;
    }
    closedir(d);
    std::sort(paths.begin(), paths.end());  // char_traits<char> compares bytes as unsigned

    // The link-type table first, from the first such file only; a second
    // link_types file is read neither as table nor as protocol.
    for (const auto& p : paths) {
        if (file_stem(p) == kLinkTypesStem) {
            load_file(p);
            break;
        }
    }
    // Protocol files follow the table; when two files declare the same protocol name, the one
    // whose path sorts later replaces the earlier.
    for (const auto& p : paths)
        if (file_stem(p) != kLinkTypesStem) load_file(p);
}

void YamlLoader::load_file(const std::string& path) {
    refuse_embedded_nul(path);
    // Reading a FIFO would wait for a writer; a missing file is left to the
    // YAML library's own error.
    struct stat st {};
    // stat failing (a missing file) falls through on purpose; only an existing non-regular entry
    // is refused here.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw std::runtime_error("Not a regular file: " + path);
    const YAML::Node root = YAML::LoadFile(path);
    // Everything is read and converted before a table changes, so a failing
    // file leaves both tables as they were.
    if (file_stem(path) == kLinkTypesStem) {
        std::map<std::int32_t, std::string> table;
        // A link_types file without a top-level "link_types" key leaves table empty, and the move
        // below then empties the loader's table.
        if (const YAML::Node lt = root["link_types"]) table = read_pairs(lt);
        link_types = std::move(table);
        return;
    }
    ProtocolDef def = parse_protocol(root);
    auto it = protocols.find(def.name);
    if (it == protocols.end()) {
        // The key is a separate copy: passing std::move(def.name) alongside std::move(def) would
        // leave the stored definition's name empty.
        std::string key = def.name;
        protocols.emplace(std::move(key), std::move(def));
    } else {
        it->second = std::move(def);  // in place: pointers handed out stay valid
    }
}

const ProtocolDef* YamlLoader::get_protocol(const std::string& name) const {
    // The lookup state carries the current table size, since a name can gain a definition only
    // when the table grows.
    const IndexedState state{0, 0, protocols.size()};
    // find yields a pointer to the memoised entry, which may itself hold null for a name known to
    // be missing.
    if (const ProtocolDef* const* known = index_.find(name, state)) return *known;
    const auto it = protocols.find(name);
    const ProtocolDef* def = it == protocols.end() ? nullptr : &it->second;
    // Misses are memoised too, so asking twice for an unknown name searches the map only once.
    index_.insert(name, def);
    return def;
}

ProtocolDef YamlLoader::parse_protocol(const YAML::Node& root) const {
    ProtocolDef def;
    // name is read first because parse_next_protocol needs it for its error messages; a file
    // without "name" throws before anything else is parsed.
    def.name = as_text(root["name"]);
    if (const YAML::Node fields = root["fields"])
        for (const auto& f : fields) def.fields.push_back(parse_field(f));
    if (const YAML::Node n = root["header_size_field"]) def.header_size_field = as_text(n);
    if (const YAML::Node n = root["total_length_field"]) def.total_length_field = as_text(n);
    if (const YAML::Node n = root["next_protocol"]) def.next_protocol = parse_next_protocol(n, def.name);
    return def;
}

FieldDef YamlLoader::parse_field(const YAML::Node& e) const {
    FieldDef f;
    f.name = as_text(e["name"]);
    f.type = primitive_type(as_text(e["type"]));

    // Both helpers assign only when the key is present, so a default set before the call survives
    // an absent key.
    auto opt_text = [&](const char* key, std::string& out) {
        if (const YAML::Node n = e[key]) out = as_text(n);
    };
    auto opt_i32 = [&](const char* key, std::int32_t& out) {
        if (const YAML::Node n = e[key]) out = as_i32(n);
    };

    // primitive_type only returns these ten values, so every field reaches one case.
    switch (f.type) {
        case PrimitiveType::fixed:
            f.size = as_i32(e["size"]);
            opt_text("endian", f.endian);
            // The default goes in before the optional read, so an explicit format overrides
            // "uint".
            f.format = "uint";
            opt_text("format", f.format);
            break;
        case PrimitiveType::bitfield:
            f.group_size = as_i32(e["group_size"]);
            // Bit widths are taken in file order; each sub-entry needs both name and bits.
            for (const auto& sub : e["fields"]) {
                BitfieldEntry b;
                b.name = as_text(sub["name"]);
                b.bits = as_i32(sub["bits"]);
                f.bitfield_fields.push_back(std::move(b));
            }
            break;
        case PrimitiveType::length_prefixed:
            // Unlike fixed and rest, no format default is set here, so an absent format keeps
            // FieldDef's own value.
            f.length_size = as_i32(e["length_size"]);
            opt_text("sub_protocol", f.sub_protocol);
            opt_text("format", f.format);
            break;
        case PrimitiveType::computed:
            f.expression = as_text(e["expression"]);
            // The expression text is kept next to its compiled form, compiled once while the file
            // loads.
            f.compiled = compile_expression(f.expression);
            break;
        case PrimitiveType::tlv:
            f.type_size = as_i32(e["type_size"]);
            // The YAML key "length_size" lands in tlv_length_size here, not in the length_size
            // that length_prefixed uses.
            f.tlv_length_size = as_i32(e["length_size"]);
            if (const YAML::Node n = e["type_mapping"]) f.type_mapping = read_pairs(n);
            break;
        case PrimitiveType::counted_list:
            // count_field is required, while size goes through opt_i32 and stays at its default
            // when absent.
            f.count_field = as_text(e["count_field"]);
            opt_text("item_protocol", f.item_protocol);
            opt_i32("size", f.size);
            opt_text("format", f.format);
            break;
        case PrimitiveType::rest:
            f.format = "bytes";
            opt_text("format", f.format);
            break;
        case PrimitiveType::hardcoded:
            f.parser = as_text(e["parser"]);
            break;
        case PrimitiveType::prefixed_list:
            // Only list_length_size is required; item_format defaults to "string" and the type
            // fields are optional.
            f.list_length_size = as_i32(e["list_length_size"]);
            opt_i32("item_length_size", f.item_length_size);
            f.item_format = "string";
            opt_text("item_format", f.item_format);
            opt_i32("type_size", f.type_size);
            if (const YAML::Node n = e["type_mapping"]) f.type_mapping = read_pairs(n);
            break;
        case PrimitiveType::repeat:
            // sub_protocol is required here, whereas length_prefixed treats it as optional.
            f.sub_protocol = as_text(e["sub_protocol"]);
            opt_text("merge", f.merge);
            break;
    }
    return f;
}
