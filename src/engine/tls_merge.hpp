// Merging the TLS information of several records (or handshake messages) of
// one TCP payload, and the "_tls_" keys that carry the merged result in the
// "tls_stream" layer's field map.
#pragma once

#include <string>

#include "engine/field_value.hpp"
#include "engine/packet.hpp"

// The keys, in the order they are written.
namespace tls_key {
inline const std::string repeat_merged = "_tls_repeat_merged";
inline const std::string version = "_tls_version";
inline const std::string content_type = "_tls_content_type";
inline const std::string handshake_type = "_tls_handshake_type";
inline const std::string sni = "_tls_sni";
inline const std::string cipher_suites = "_tls_cipher_suites";
inline const std::string cipher_suite = "_tls_cipher_suite";
inline const std::string record_length = "_tls_record_length";
inline const std::string alpn = "_tls_alpn";
inline const std::string signature_algorithms = "_tls_signature_algorithms";
inline const std::string supported_groups = "_tls_supported_groups";
inline const std::string handshake_types = "_tls_handshake_types";
inline const std::string certificates = "_tls_certificates";
}  // namespace tls_key

// Merges one record's information into the accumulator: every handshake type
// is appended (the latest is the current one); for everything else the first
// record that supplies a value wins.
void merge_tls_info(NativeTLSInfo& acc, const NativeTLSInfo& record);

// Writes the "_tls_" keys of the merged information into `map` (each by
// assignment), "_tls_repeat_merged" = 1 first; members at their "not seen"
// value get no key. The accumulator's lists are moved out.
void store_merged_tls_keys(NativeTLSInfo&& acc, FieldMap& map);
