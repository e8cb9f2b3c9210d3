#include "flow/compact_packet.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <functional>  // std::ref
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/address_text.hpp"
#include "engine/packet_layers.hpp"
#include "engine/text_compare.hpp"

namespace {

// Address members, stored as bytes when their text is the canonical form.
enum class AddrKind { ipv4, ipv6, mac };

template <AddrKind K, class S>
struct Addr {
    S& text;
};

template <AddrKind K, class S>
Addr<K, S> addr(S& s) {
    return {s};
}

// The CRYPTO fragments of a QUIC record.
template <class V>
struct Fragments {
    V& items;
};

template <class V>
Fragments<V> fragments(V& v) {
    return {v};
}

// Every member of each layer record, in declaration order. One list serves
// encoding, decoding and the test for a layer left at its defaults.
#define M(name) std::ref(r.name)
#define MEMBERS(Type, ...)                                            \
    template <class T>                                                \
        requires std::is_same_v<std::remove_const_t<T>, Type>         \
    auto members(T& r) {                                              \
        return std::make_tuple(__VA_ARGS__);                          \
    }

MEMBERS(NativeEthernetInfo, addr<AddrKind::mac>(r.src), addr<AddrKind::mac>(r.dst), M(type))
MEMBERS(NativeIPInfo, M(version), addr<AddrKind::ipv4>(r.src), addr<AddrKind::ipv4>(r.dst), M(proto), M(ttl),
        M(len), M(id), M(flags), M(offset), M(options))
MEMBERS(NativeIP6Info, M(version), addr<AddrKind::ipv6>(r.src), addr<AddrKind::ipv6>(r.dst), M(next_header),
        M(hop_limit), M(flow_label), M(len), M(ext_headers))
MEMBERS(NativeTCPInfo, M(sport), M(dport), M(seq), M(ack_num), M(flags), M(win), M(urgent), M(options))
MEMBERS(NativeUDPInfo, M(sport), M(dport), M(len))
MEMBERS(NativeTLSInfo, M(version), M(content_type), M(handshake_type), M(sni), M(cipher_suites), M(cipher_suite),
        M(record_length), M(alpn), M(signature_algorithms), M(supported_groups), M(handshake_types),
        M(certificates))
MEMBERS(NativeDNSInfo, M(queries), M(response_code), M(question_count), M(answer_count), M(authority_count),
        M(additional_count), M(flags))
MEMBERS(NativeARPInfo, M(hw_type), M(proto_type), M(opcode), addr<AddrKind::mac>(r.sender_mac),
        addr<AddrKind::ipv4>(r.sender_ip), addr<AddrKind::mac>(r.target_mac), addr<AddrKind::ipv4>(r.target_ip))
MEMBERS(NativeICMPInfo, M(type), M(code), M(checksum), M(rest_data))
MEMBERS(NativeICMP6Info, M(type), M(code), M(checksum), M(rest_data))
MEMBERS(NativeVLANInfo, M(vlan_id), M(priority), M(dei), M(ether_type))
MEMBERS(NativeSLLInfo, M(packet_type), M(arphrd_type), M(addr), M(protocol))
MEMBERS(NativeSLL2Info, M(protocol_type), M(interface_index), M(arphrd_type), M(packet_type), M(addr))
MEMBERS(NativeGREInfo, M(flags), M(protocol_type), M(checksum), M(key), M(sequence), M(has_checksum), M(has_key),
        M(has_sequence))
MEMBERS(NativeVXLANInfo, M(flags), M(vni))
MEMBERS(NativeMPLSInfo, M(label), M(tc), M(ttl), M(stack_depth), M(bottom_of_stack))
MEMBERS(NativeDHCPInfo, M(op), M(htype), M(xid), addr<AddrKind::ipv4>(r.ciaddr), addr<AddrKind::ipv4>(r.yiaddr),
        addr<AddrKind::ipv4>(r.siaddr), addr<AddrKind::ipv4>(r.giaddr), M(chaddr), M(options_raw))
MEMBERS(NativeDHCPv6Info, M(msg_type), M(transaction_id), M(options_raw))
MEMBERS(NativeQUICInfo, M(is_long_header), M(packet_type), M(version), M(dcid), M(scid), M(dcid_len), M(scid_len),
        M(token), M(token_len), M(spin_bit), M(sni), M(alpn), M(cipher_suites), M(version_str),
        M(packet_type_str), fragments(r.crypto_fragments))

#undef MEMBERS
#undef M

template <class Layer>
constexpr std::size_t member_count = std::tuple_size_v<decltype(members(std::declval<Layer&>()))>;

// The most members any layer has: the longest run of scalars the writer
// may write without a check.
constexpr std::size_t kMostLayerMembers = []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t most = 0;
    ((most = std::max(most, member_count<std::remove_cvref_t<decltype(NativeParsedPacket{}.*
                                                                        std::get<I>(kLayerMembers).first)>>)),
     ...);
    return most;
}(std::make_index_sequence<kLayerCount>{});

// Nonzero when a member differs from its default. Every default list and
// text is empty, so a container differs exactly when it has elements; the
// bits are gathered without a branch per member, which made the test for
// the absent layers of every packet several times cheaper.
template <class T>
std::uint64_t difference(const T& member, const T& default_value) {
    if constexpr (std::is_integral_v<T>)
        return static_cast<std::uint64_t>(member ^ default_value);
    else
        return member.size();
}
template <AddrKind K, class S>
std::uint64_t difference(const Addr<K, S>& member, const Addr<K, S>&) {
    return member.text.size();
}
template <class V>
std::uint64_t difference(const Fragments<V>& member, const Fragments<V>&) {
    return member.items.size();
}

template <class Tuple, std::size_t... I>
bool differs(const Tuple& a, const Tuple& b, std::index_sequence<I...>) {
    return ((difference(std::get<I>(a), std::get<I>(b))) | ...) != 0;
}
template <class Tuple>
bool differs(const Tuple& a, const Tuple& b) {
    return differs(a, b, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Flags of the members outside the layers.
constexpr std::uint64_t kClientToServer = 1;
constexpr std::uint64_t kRawData = 2;
constexpr std::uint64_t kRawFrame = 8;
constexpr std::uint64_t kExtraLayers = 16;
constexpr std::uint64_t kRareCounters = 32;  // flow_index or tls_bytes_consumed away from its default

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case is not what the formatter writes
}

// Accepts exactly the texts format_ipv4 writes: four decimal numbers up to
// 255 without leading zeros.
bool parse_ipv4(const std::string& t, std::uint8_t* b) {
    std::size_t i = 0;
    const std::size_t n = t.size();
    for (int k = 0; k < 4; ++k) {
        if (k != 0) {
            if (i >= n || t[i] != '.') return false;
            ++i;
        }
        const std::size_t start = i;
        unsigned v = 0;
        while (i < n && is_digit(t[i]) && i - start < 3) v = v * 10 + static_cast<unsigned>(t[i++] - '0');
        const std::size_t len = i - start;
        if (len == 0 || v > 255 || (len > 1 && t[start] == '0')) return false;
        b[k] = static_cast<std::uint8_t>(v);
    }
    return i == n;
}

// Accepts exactly the texts format_mac writes: six lower-case hex pairs.
bool parse_mac(const std::string& t, std::uint8_t* b) {
    if (t.size() != 17) return false;
    for (int k = 0; k < 6; ++k) {
        if (k != 0 && t[3 * k - 1] != ':') return false;
        const int hi = hex_value(t[3 * k]), lo = hex_value(t[3 * k + 1]);
        if (hi < 0 || lo < 0) return false;
        b[k] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// IPv6 texts have several spellings; only the one format_ipv6 gives back
// is stored as bytes.
bool parse_ipv6(const std::string& t, std::uint8_t* b) {
    if (t.size() < 2 || t.size() > 45 || t.find(':') == std::string::npos) return false;
    char buf[46];
    std::memcpy(buf, t.data(), t.size());
    buf[t.size()] = '\0';
    if (inet_pton(AF_INET6, buf, b) != 1) return false;
    return format_ipv6(b) == t;
}

// Tags of a stored address: its text follows, its bytes follow, or (from
// kBookEntry on) it is that entry of the book.
constexpr std::uint8_t kAddrText = 0;
constexpr std::uint8_t kAddrBytes = 1;
constexpr std::uint8_t kBookEntry = 2;

// An address not in the book yet: its bytes when its text is the
// canonical spelling (false: kept as text), and it joins the book.
template <AddrKind K>
[[gnu::noinline]] bool new_address(AddressBook& book, const std::string& text, std::uint8_t* b) {
    const bool canonical = K == AddrKind::ipv4 ? parse_ipv4(text, b)
                           : K == AddrKind::mac ? parse_mac(text, b)
                                                : parse_ipv6(text, b);
    book.add(text);
    return canonical;
}

// Writes a form. A scalar (an integer, flag, double or address) takes at
// most kScalarRoom bytes and is written without a check of its own. The
// rule that keeps that sound: every room(n) leaves n bytes for what its
// caller writes next *and* kTail bytes beyond them, and kTail covers the
// scalars of the largest layer. A layer starts with room(0); a text, byte
// string or list asks room for its own bytes, and so still leaves kTail for
// the scalars the layer writes after it. No run of unchecked scalars is
// longer than one layer's.
class Writer {
public:
    static constexpr std::size_t kScalarRoom = 17;  // an address's tag and 16 bytes
    static constexpr std::size_t kTail = kMostLayerMembers * kScalarRoom;
    // The head: three masks, the timestamp and at most twelve numbers.
    static constexpr std::size_t kHeadRoom = 3 * 10 + 8 + 12 * 10;

    Writer(FormBuffer& out, AddressBook& book) : out_(out), book_(book) {
        out_.reserve(out_.size() + kHeadRoom + kTail);
        p_ = out_.data() + out_.size();
        end_ = out_.data() + out_.capacity();
    }
    // The form's length, once every member is written.
    void finish() {
        assert(p_ <= end_ && "a form was written past its buffer");
        out_.set_size(static_cast<std::size_t>(p_ - out_.data()));
    }

    // Room for `n` more bytes and kTail beyond them. Compared as signed, so
    // a cursor past the end could never pass as room to spare.
    [[gnu::always_inline]] void room(std::size_t n) {
        assert(p_ <= end_ && "a form was written past its buffer");
        if (end_ - p_ >= static_cast<std::ptrdiff_t>(n + kTail)) [[likely]]
            return;
        const auto used = static_cast<std::size_t>(p_ - out_.data());
        grow(out_, used, n + kTail);
        p_ = out_.data() + used;
        end_ = out_.data() + out_.capacity();
    }
    // Room for the scalars of one layer of `count` members; a text, byte
    // string or list among them makes room for itself.
    template <std::size_t count>
    [[gnu::always_inline]] void room_for_scalars() {
        static_assert(count * kScalarRoom <= kTail);
        room(0);
    }

    [[gnu::always_inline]] void varint(std::uint64_t v) {
        while (v >= 0x80) {
            *p_++ = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        *p_++ = static_cast<std::uint8_t>(v);
    }
    [[gnu::always_inline]] void byte(std::uint8_t b) { *p_++ = b; }
    [[gnu::always_inline]] void raw(const void* data, std::size_t len) {
        if (len != 0) std::memcpy(p_, data, len);
        p_ += len;
    }
    // A length and its bytes, with room made for both.
    [[gnu::always_inline]] void bytes(const void* data, std::size_t len) {
        room(10 + len);
        varint(len);
        raw(data, len);
    }

    [[gnu::always_inline]] void put(std::int64_t v) {  // zigzag: small negative numbers stay short
        varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
    }
    [[gnu::always_inline]] void put(std::uint64_t v) { varint(v); }
    [[gnu::always_inline]] void put(bool v) { byte(v ? 1 : 0); }
    [[gnu::always_inline]] void put(double v) { raw(&v, sizeof v); }
    [[gnu::always_inline]] void put(const std::string& s) { bytes(s.data(), s.size()); }
    [[gnu::always_inline]] void put(const std::vector<std::uint8_t>& v) { bytes(v.data(), v.size()); }
    [[gnu::always_inline]] void put(const std::vector<std::int64_t>& v) {
        room(10 * (v.size() + 1));
        varint(v.size());
        for (std::int64_t x : v) put(x);
    }
    [[gnu::always_inline]] void put(const std::vector<std::string>& v) {
        room(10);
        varint(v.size());
        for (const std::string& s : v) put(s);
    }
    void put(const FieldValue& v) {
        room(1 + kScalarRoom);
        byte(static_cast<std::uint8_t>(v.index()));
        std::visit(
            [&](const auto& x) {
                if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(x)>, std::monostate>) put(x);
            },
            v);
    }
    void put(const std::map<std::string, FieldMap>& layers) {
        room(10);
        varint(layers.size());
        // The fields reach Python in the map's own order. A map built with
        // the same bucket count, its fields put in back to front, iterates
        // in the order this one does, so the count goes with them.
        thread_local std::vector<const FieldMap::value_type*> order;
        for (const auto& [name, fields] : layers) {
            put(name);
            room(20);
            varint(fields.size());
            if (fields.empty()) continue;
            varint(fields.bucket_count());
            order.clear();
            for (const auto& entry : fields) order.push_back(&entry);
            for (auto it = order.rbegin(); it != order.rend(); ++it) {
                put((*it)->first);
                put((*it)->second);
            }
        }
    }
    template <class V>
    [[gnu::always_inline]] void put(const Fragments<V>& f) {
        room(10);
        varint(f.items.size());
        for (const CryptoFragment& c : f.items) {
            room(10);
            put(c.offset);
            put(c.data);
        }
    }
    template <AddrKind K, class S>
    [[gnu::always_inline]] void put(const Addr<K, S>& a) {
        for (std::size_t i = 0; i < book_.count; ++i)
            if (same_text(book_.text(i), a.text)) {
                byte(static_cast<std::uint8_t>(kBookEntry + i));
                return;
            }
        std::uint8_t b[16];
        const bool canonical = new_address<K>(book_, a.text, b);
        byte(canonical ? kAddrBytes : kAddrText);
        if (canonical)
            raw(b, K == AddrKind::ipv4 ? 4 : K == AddrKind::mac ? 6 : 16);
        else
            put(a.text);
    }

private:
    // The hot members are inlined and the cursor's growth is a call that is
    // not given the writer, so the cursor can live in a register.
    [[gnu::noinline]] static void grow(FormBuffer& out, std::size_t used, std::size_t n) {
        out.set_size(used);  // what reserve carries over
        out.reserve(2 * (used + n));
    }

    FormBuffer& out_;
    AddressBook& book_;
    std::uint8_t* p_;
    std::uint8_t* end_;
};

// Reads back what Writer wrote; the form is ours, not packet bytes.
class Reader {
public:
    Reader(const std::uint8_t* in, const AddressBook& book) : p_(in), book_(book) {}
    const std::uint8_t* position() const { return p_; }

    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const std::uint8_t b = *p_++;
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (b < 0x80) return v;
        }
    }
    const char* take(std::size_t len) {
        const char* s = reinterpret_cast<const char*>(p_);
        p_ += len;
        return s;
    }

    void get(std::int64_t& v) {
        const std::uint64_t z = varint();
        v = static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
    }
    void get(std::uint64_t& v) { v = varint(); }
    void get(bool& v) { v = *p_++ != 0; }
    void get(double& v) { std::memcpy(&v, take(sizeof v), sizeof v); }
    void get(std::string& s) {
        const std::size_t len = varint();
        s.assign(take(len), len);
    }
    void get(std::vector<std::uint8_t>& v) {
        const std::size_t len = varint();
        const auto* s = reinterpret_cast<const std::uint8_t*>(take(len));
        v.assign(s, s + len);
    }
    void get(std::vector<std::int64_t>& v) {
        v.resize(varint());
        for (std::int64_t& x : v) get(x);
    }
    void get(std::vector<std::string>& v) {
        v.resize(varint());
        for (std::string& s : v) get(s);
    }
    void get(FieldValue& v) {
        switch (*p_++) {
            case 0: v = std::monostate{}; return;
            case 1: return get(v.emplace<1>());
            case 2: return get(v.emplace<2>());
            case 3: return get(v.emplace<3>());
            case 4: return get(v.emplace<4>());
            case 5: return get(v.emplace<5>());
            case 6: return get(v.emplace<6>());
            default: return get(v.emplace<7>());
        }
    }
    void get(std::map<std::string, FieldMap>& layers) {
        layers.clear();
        for (std::uint64_t n = varint(); n > 0; --n) {
            std::string name;
            get(name);
            FieldMap& fields = layers[std::move(name)];
            const std::uint64_t count = varint();
            if (count != 0) fields.rehash(varint());
            for (std::uint64_t k = count; k > 0; --k) {
                std::string field;
                get(field);
                get(fields[std::move(field)]);
            }
        }
    }
    template <class V>
    void get(Fragments<V> f) {
        f.items.resize(varint());
        for (CryptoFragment& c : f.items) {
            get(c.offset);
            get(c.data);
        }
    }
    template <AddrKind K, class S>
    void get(Addr<K, S> a) {
        const std::uint8_t tag = *p_++;
        if (tag >= kBookEntry) {
            a.text = book_.text(tag - kBookEntry);
            return;
        }
        if (tag == kAddrText) return get(a.text);
        const auto* b = reinterpret_cast<const std::uint8_t*>(take(K == AddrKind::ipv4 ? 4 : K == AddrKind::mac ? 6 : 16));
        a.text = K == AddrKind::ipv4 ? format_ipv4(b) : K == AddrKind::mac ? format_mac(b) : format_ipv6(b);
    }

private:
    const std::uint8_t* p_;
    const AddressBook& book_;
};

bool rare_counters(const NativeParsedPacket& p) { return p.flow_index != -1 || p.tls_bytes_consumed != 0; }

// The TCP members of a packet that has the layer: flags and window are in
// the form's head, beside the other values a flow's sequences take.
template <class T>
auto tcp_body(T& r) {
    return std::make_tuple(std::ref(r.sport), std::ref(r.dport), std::ref(r.seq), std::ref(r.ack_num),
                           std::ref(r.urgent), std::ref(r.options));
}

template <class Layer>
constexpr bool is_tcp = std::is_same_v<std::remove_cvref_t<Layer>, NativeTCPInfo>;

constexpr int kTcpBit = layer_bit<NativeTCPInfo>();

}  // namespace

void FormBlobs::copy_to(std::uint8_t* to) const {
    for (const Blob& b : parts) {
        if (b.size != 0) std::memcpy(to, b.data, b.size);
        to += b.size;
    }
}

void FormBuffer::reserve(std::size_t n) {
    if (n <= capacity_) return;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = n;
}

// The form: a head of flags and the values a flow's sequences read, the
// rest of the scalars, the layers, the lengths of the byte members and the
// definition-only layers; then the byte members themselves, copied as they
// stand (raw data, payload, frame), so the large ones are copied once, from
// the record to their place.
std::uint64_t layers_in_use(const NativeParsedPacket& p) {
    std::uint64_t mask = 0;
    int bit = 0;
    for_layers(p, [&](const auto& layer, bool has) {
        using Layer = std::remove_cvref_t<decltype(layer)>;
        if (has || differs(members(layer), members(kDefaultLayer<Layer>))) mask |= std::uint64_t{1} << bit;
        ++bit;
    });
    return mask;
}

void encode_compact(const NativeParsedPacket& p, const CompactOverrides& o, std::uint64_t layers, AddressBook& book,
                    FormBuffer& out, FormBlobs& blobs) {
    // A mask taken before the record last changed would drop a layer here,
    // or keep a stale one for the next decode to trip over.
    assert(layers == layers_in_use(p) && "the layer mask is not the record's own");
    std::uint64_t present = 0;  // has_ flags
    int bit = 0;
    for_layers(p, [&](const auto&, bool has) { present |= std::uint64_t{has} << bit++; });
    const std::uint64_t kept = layers & ~present;  // layers stored without their flag
    std::uint64_t flags = 0;
    if (o.is_client_to_server) flags |= kClientToServer;
    if (!p.raw_data.empty()) flags |= kRawData;
    if (!p.raw_frame.empty()) flags |= kRawFrame;
    if (!p.extra_layers.empty()) flags |= kExtraLayers;
    if (rare_counters(p)) flags |= kRareCounters;

    Writer w(out, book);  // it makes room for the head
    w.varint(present);
    w.varint(kept);
    w.varint(flags);
    w.put(p.timestamp);
    for (std::int64_t v : {p.wirelen, p.ip_len, p.trans_len, p.app_len}) w.put(v);
    w.varint(p.payload.size());
    if (present >> kTcpBit & 1) {
        w.put(p.tcp.flags);
        w.put(p.tcp.win);
    }
    for (std::int64_t v : {p.link_layer_type, p.caplen, o.packet_index}) w.put(v);
    if (flags & kRareCounters) {
        w.put(p.flow_index);
        w.put(p.tls_bytes_consumed);
    }
    bit = 0;
    for_layers(p, [&](const auto& layer, bool) {
        const int b = bit++;
        if (((present | kept) >> b & 1) == 0) return;
        auto put_all = [&](const auto&... m) {
            w.room_for_scalars<sizeof...(m)>();
            (w.put(m), ...);
        };
        if constexpr (is_tcp<decltype(layer)>)
            if (present >> b & 1) return std::apply(put_all, tcp_body(layer));
        std::apply(put_all, members(layer));
    });
    w.room(20);
    if (flags & kRawData) w.varint(p.raw_data.size());
    if (flags & kRawFrame) w.varint(p.raw_frame.size());
    w.finish();
    if (flags & kExtraLayers) {  // rare: a writer of its own keeps the first one in registers
        Writer extra(out, book);
        extra.put(p.extra_layers);
        extra.finish();
    }
    blobs = {{{p.raw_data.data(), p.raw_data.size()},
              {p.payload.data(), p.payload.size()},
              {p.raw_frame.data(), p.raw_frame.size()}}};
}

namespace {

// The layer masks and flags that open a form.
struct FormMasks {
    std::uint64_t present = 0;
    std::uint64_t kept = 0;
    std::uint64_t flags = 0;
};

// Reads the head of a form: its masks and the values the sequences take.
FormMasks read_head(Reader& r, SequenceValues& v) {
    FormMasks m;
    m.present = r.varint();
    m.kept = r.varint();
    m.flags = r.varint();
    v.client_to_server = (m.flags & kClientToServer) != 0;
    r.get(v.timestamp);
    for (std::int64_t* x : {&v.wirelen, &v.ip_len, &v.trans_len, &v.app_len}) r.get(*x);
    v.payload_len = static_cast<std::int64_t>(r.varint());
    v.has_tcp = (m.present >> kTcpBit & 1) != 0;
    v.tcp_flags = v.tcp_win = 0;
    if (v.has_tcp) {
        r.get(v.tcp_flags);
        r.get(v.tcp_win);
    }
    return m;
}

}  // namespace

const std::uint8_t* decode_compact(const std::uint8_t* in, const AddressBook& book, NativeParsedPacket& out) {
    Reader r(in, book);
    SequenceValues head;
    const FormMasks masks = read_head(r, head);
    const std::uint64_t present = masks.present, kept = masks.kept, flags = masks.flags;
    out.timestamp = head.timestamp;
    out.wirelen = head.wirelen;
    out.ip_len = head.ip_len;
    out.trans_len = head.trans_len;
    out.app_len = head.app_len;
    const auto payload_len = static_cast<std::size_t>(head.payload_len);
    for (std::int64_t* v : {&out.link_layer_type, &out.caplen, &out.packet_index}) r.get(*v);
    if (flags & kRareCounters) {
        r.get(out.flow_index);
        r.get(out.tls_bytes_consumed);
    } else {
        out.flow_index = -1;
        out.tls_bytes_consumed = 0;
    }
    out.is_client_to_server = head.client_to_server;
    int bit = 0;
    for_layers(out, [&](auto& layer, bool& has) {
        const int b = bit++;
        has = (present >> b & 1) != 0;
        if (((present | kept) >> b & 1) == 0) {
            layer = std::remove_cvref_t<decltype(layer)>{};
            return;
        }
        auto get_all = [&](auto&&... m) { (r.get(m), ...); };
        if constexpr (is_tcp<decltype(layer)>) {
            if (has) {
                std::apply(get_all, tcp_body(layer));
                layer.flags = head.tcp_flags;
                layer.win = head.tcp_win;
                return;
            }
        }
        std::apply(get_all, members(layer));
    });
    const std::size_t raw_data_len = flags & kRawData ? r.varint() : 0;
    const std::size_t raw_frame_len = flags & kRawFrame ? r.varint() : 0;
    if (flags & kExtraLayers)
        r.get(out.extra_layers);
    else
        out.extra_layers.clear();
    out.raw_data.assign(r.take(raw_data_len), raw_data_len);
    out.payload.assign(r.take(payload_len), payload_len);
    const auto* frame = reinterpret_cast<const std::uint8_t*>(r.take(raw_frame_len));
    out.raw_frame.assign(frame, frame + raw_frame_len);
    return r.position();
}

void read_sequence_values(const std::uint8_t* in, SequenceValues& out) {
    static const AddressBook no_book{};  // the head holds no address
    Reader r(in, no_book);
    read_head(r, out);
}
