/*
 * Turns the TLS layers of one packet walk into the packet's TLS record. During the walk,
 * stash_tls_layer moves each TLS layer's fields into a stash keyed by protocol name and raises the
 * stashed flag. After the walk, build_tls_info reads the record, handshake, hello and certificate
 * maps from that stash. A "tls_stream" layer whose records were merged carries "_tls_" keys
 * instead, which fill_tls_from_merged copies or moves into the record.
 */
#include "engine/tls_records.hpp"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/tls_merge.hpp"

namespace {

const std::string kRecord = "tls_record";
const std::string kHandshake = "tls_handshake";
const std::string kClientHello = "tls_client_hello";
const std::string kServerHello = "tls_server_hello";
const std::string kCertificate = "tls_certificate";

// Null when the walk stashed no layer of that name.
FieldMap* stashed(TlsStash& stash, const std::string& name) {
    auto it = stash.find(name);
    return it == stash.end() ? nullptr : &it->second;
}

// A list of the stated kind replaces the member; another kind is ignored.
template <class List>
void take_list(FieldValue& v, List& member) {
    if (auto* list = std::get_if<List>(&v)) member = std::move(*list);
}

void take_record(FieldMap& m, NativeTLSInfo& tls) {
    // Both version parts start at zero, so a missing part counts as absent; for example, major 3
    // and minor 3 give "3.3".
    std::int64_t major = 0, minor = 0;
    for (auto& [key, v] : m) {
        if (key == "content_type") tls.content_type = field_as_i64(v);
        else if (key == "record_length") tls.record_length = field_as_i64(v);
        else if (key == "version_major") major = field_as_i64(v);
        else if (key == "version_minor") minor = field_as_i64(v);
    }
    // SSL 3.0 (minor 0) and an absent part give no version text.
    if (major != 0 && minor != 0) tls.version = std::to_string(major) + "." + std::to_string(minor);
}

// The extension keys are "<extension protocol>.<field>" keys of the hello's
// typed extension list.
void take_hello(FieldMap& m, NativeTLSInfo& tls, bool client) {
    // One pass over the hello's fields. The client flag picks either the offered cipher suite list
    // or the single chosen suite, so a key of the other side's kind is skipped.
    for (auto& [key, v] : m) {
        if (key == "tls_ext_sni.server_name") tls.sni = take_field_text(v);
        else if (key == "tls_ext_alpn.protocols") take_list(v, tls.alpn);
        else if (key == "tls_ext_supported_groups.groups") take_list(v, tls.supported_groups);
        else if (key == "tls_ext_signature_algorithms.algorithms") take_list(v, tls.signature_algorithms);
        else if (client && key == "cipher_suites") take_list(v, tls.cipher_suites);
        else if (!client && key == "cipher_suite") tls.cipher_suite = field_as_i64(v);
    }
}

// The merged integers went through a 64-bit field; the record keeps their low
// 32 bits as a signed value.
std::int64_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

template <class Map>
void fill_from_merged(Map& fields, NativeParsedPacket& pkt) {
    // Without the marker the map holds no merged run, and has_tls and the record stay as they
    // were.
    if (fields.find(tls_key::repeat_merged) == fields.end()) return;
    pkt.has_tls = true;
    NativeTLSInfo& tls = pkt.tls;

    // The value under `key` when it holds alternative T, else null.
    auto get = [&fields]<class T>(const std::string& key, std::type_identity<T>) {
        auto it = fields.find(key);
        return it == fields.end() ? nullptr : std::get_if<T>(&it->second);
    };
    auto take = [](auto& value) -> decltype(auto) {
        // A const map is copied from; a non-const one has its texts and lists moved out.
        if constexpr (std::is_const_v<Map>) return value;
        else return std::move(value);
    };
    auto text = [&](const std::string& key, std::string& member) {
        // Empty texts and lists, like a missing key or a value of another kind, leave the member
        // unchanged.
        if (auto* s = get(key, std::type_identity<std::string>{}); s && !s->empty()) member = take(*s);
    };
    auto integer = [&](const std::string& key, std::int64_t& member, std::int64_t min) {
        // Values below min are the "not seen" values and leave the member alone; record length
        // must be at least 1. For example, 0x100000005 is kept as 5 and 0xFFFFFFFF as -1.
        if (auto* i = get(key, std::type_identity<std::int64_t>{}); i && *i >= min) member = low32(*i);
    };
    auto list = [&]<class List>(const std::string& key, List& member) {
        if (auto* l = get(key, std::type_identity<List>{}); l && !l->empty()) member = take(*l);
    };

    text(tls_key::version, tls.version);
    integer(tls_key::content_type, tls.content_type, 0);
    integer(tls_key::handshake_type, tls.handshake_type, 0);
    text(tls_key::sni, tls.sni);
    list(tls_key::cipher_suites, tls.cipher_suites);
    integer(tls_key::cipher_suite, tls.cipher_suite, 0);
    integer(tls_key::record_length, tls.record_length, 1);
    list(tls_key::alpn, tls.alpn);
    list(tls_key::signature_algorithms, tls.signature_algorithms);
    list(tls_key::supported_groups, tls.supported_groups);
    list(tls_key::handshake_types, tls.handshake_types);
    list(tls_key::certificates, tls.certificates);
}

}  // namespace

void stash_tls_layer(ProtocolEngine::SlowFillContext& ctx) {
    *ctx.tls_stashed = true;
    (*ctx.tls_stash)[*ctx.protocol] = std::move(*ctx.fields);
    // The moved-from map is cleared so it is left empty. A second layer of the same name in one
    // walk replaces the first stash entry.
    ctx.fields->clear();
}

void build_tls_info(NativeParsedPacket& pkt, TlsStash& stash) {
    // Set regardless of what the stash holds, since the walk calls this only once a layer was
    // stashed.
    pkt.has_tls = true;
    NativeTLSInfo& tls = pkt.tls;
    if (FieldMap* m = stashed(stash, kRecord)) take_record(*m, tls);
    if (FieldMap* m = stashed(stash, kHandshake)) {
        auto it = m->find("handshake_type");
        if (it != m->end()) tls.handshake_type = field_as_i64(it->second);
    }
    // A decoded message body names its type, over what the handshake header
    // said; of several, the last in this order decides.
    if (FieldMap* m = stashed(stash, kClientHello)) {
        tls.handshake_type = 1;
        take_hello(*m, tls, true);
    }
    if (FieldMap* m = stashed(stash, kServerHello)) {
        tls.handshake_type = 2;
        take_hello(*m, tls, false);
    }
    if (FieldMap* m = stashed(stash, kCertificate)) {
        tls.handshake_type = 11;
        auto it = m->find("certificates");
        if (it != m->end()) take_list(it->second, tls.certificates);
    }
}

// The context's map is not const, so the moving overload is chosen and the layer's values are
// taken.
void fill_tls_stream(ProtocolEngine::SlowFillContext& ctx) { fill_tls_from_merged(*ctx.fields, *ctx.packet); }

// Copies, leaving the caller's map intact.
void fill_tls_from_merged(const FieldMap& fields, NativeParsedPacket& pkt) { fill_from_merged(fields, pkt); }
void fill_tls_from_merged(FieldMap& fields, NativeParsedPacket& pkt) { fill_from_merged(fields, pkt); }
