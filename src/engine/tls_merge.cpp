/*
 * Folds the TLS information of several records into one accumulator and writes the result as
 * "_tls_" keys of a field map. A run is merged record by record with merge_tls_info, then written
 * once by store_merged_tls_keys, which moves the accumulator's texts and lists out, so the
 * accumulator is spent afterwards.
 */
#include "engine/tls_merge.hpp"

#include <cstdint>
#include <utility>
#include <vector>

void merge_tls_info(NativeTLSInfo& acc, const NativeTLSInfo& r) {
    // A negative handshake type means none was seen. Each real one is kept in order: records of
    // types 1 then 11 give the list [1, 11] and a current type of 11.
    if (r.handshake_type >= 0) {
        acc.handshake_types.push_back(r.handshake_type);
        acc.handshake_type = r.handshake_type;
    }
    // Empty, negative or (for record length) zero is the "not seen" value, so a later record only
    // fills what earlier ones left unset. Lists are copied, since the record is const.
    if (acc.version.empty() && !r.version.empty()) acc.version = r.version;
    if (acc.content_type < 0 && r.content_type >= 0) acc.content_type = r.content_type;
    if (acc.sni.empty() && !r.sni.empty()) acc.sni = r.sni;
    if (acc.cipher_suites.empty() && !r.cipher_suites.empty()) acc.cipher_suites = r.cipher_suites;
    if (acc.cipher_suite < 0 && r.cipher_suite >= 0) acc.cipher_suite = r.cipher_suite;
    if (acc.alpn.empty() && !r.alpn.empty()) acc.alpn = r.alpn;
    if (acc.signature_algorithms.empty() && !r.signature_algorithms.empty())
        acc.signature_algorithms = r.signature_algorithms;
    if (acc.supported_groups.empty() && !r.supported_groups.empty()) acc.supported_groups = r.supported_groups;
    if (acc.certificates.empty() && !r.certificates.empty()) acc.certificates = r.certificates;
    if (acc.record_length == 0 && r.record_length > 0) acc.record_length = r.record_length;
}

namespace {

template <class List>
void store_list(FieldMap& map, const std::string& key, List& list) {
    if (!list.empty()) map[key] = std::move(list);
}

}  // namespace

void store_merged_tls_keys(NativeTLSInfo&& acc, FieldMap& map) {
    // Written even when nothing else is, so fill_tls_from_merged can tell a merged run from a map
    // without one.
    map[tls_key::repeat_merged] = std::int64_t{1};
    if (!acc.version.empty()) map[tls_key::version] = std::move(acc.version);
    if (acc.content_type >= 0) map[tls_key::content_type] = acc.content_type;
    if (acc.handshake_type >= 0) map[tls_key::handshake_type] = acc.handshake_type;
    if (!acc.sni.empty()) map[tls_key::sni] = std::move(acc.sni);
    store_list(map, tls_key::cipher_suites, acc.cipher_suites);
    if (acc.cipher_suite >= 0) map[tls_key::cipher_suite] = acc.cipher_suite;
    if (acc.record_length > 0) map[tls_key::record_length] = acc.record_length;
    store_list(map, tls_key::alpn, acc.alpn);
    store_list(map, tls_key::signature_algorithms, acc.signature_algorithms);
    store_list(map, tls_key::supported_groups, acc.supported_groups);
    store_list(map, tls_key::handshake_types, acc.handshake_types);
    store_list(map, tls_key::certificates, acc.certificates);
}
