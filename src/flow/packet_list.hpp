// The packets stored in a flow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/packet.hpp"
#include "flow/compact_packet.hpp"

// Memory for compact packet forms, taken in large blocks and given back
// only all at once, when the last list that stores into it is gone. A flow
// manager shares one among its flows, so destroying millions of packets is
// a few hundred frees.
class PacketArena {
public:
    PacketArena() = default;
    PacketArena(const PacketArena&) = delete;
    PacketArena& operator=(const PacketArena&) = delete;

    // `len` bytes at an even address.
    std::uint8_t* allocate(std::size_t len);

private:
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::uint8_t* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t block_size_ = 2048;  // doubles up to 1 MB
};

// Each packet is stored in its compact form, which never changes once
// written. The full record is built the first time someone asks for it by
// reference (Python's views among them) and then kept, at an address that
// never changes, for the list's life; from then on it is the packet (a
// change made through a view is the stored packet's), while the compact
// form still tells what the packet was when it was stored. Readers that
// only look go through for_each or get, which hand out the full record
// where there is one and a decoded temporary otherwise.
class PacketList {
public:
    template <class List, class Ref>
    class Iter {
    public:
        Iter(List* list, std::size_t i) : list_(list), i_(i) {}
        Ref operator*() const { return (*list_)[i_]; }
        auto* operator->() const { return &(*list_)[i_]; }
        Iter& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const Iter& o) const { return i_ == o.i_; }

    private:
        List* list_;
        std::size_t i_;
    };
    using iterator = Iter<PacketList, NativeParsedPacket&>;
    using const_iterator = Iter<const PacketList, const NativeParsedPacket&>;

    PacketList() = default;
    PacketList(const PacketList& other);  // deep: both forms copied, into an arena of its own
    PacketList& operator=(const PacketList& other);
    PacketList(PacketList&& other) noexcept;
    PacketList& operator=(PacketList&& other) noexcept;
    ~PacketList();

    // Stores into `arena` from now on (until then a list makes its own on
    // its first packet).
    void use_arena(std::shared_ptr<PacketArena> arena) { arena_ = std::move(arena); }

    // Stores the compact form of `packet` with the given direction and index;
    // `layers` is layers_in_use(packet), for a caller that has it already.
    void append(const NativeParsedPacket& packet, bool is_client_to_server, std::int64_t packet_index) {
        append(packet, is_client_to_server, packet_index, layers_in_use(packet));
    }
    void append(const NativeParsedPacket& packet, bool is_client_to_server, std::int64_t packet_index,
                std::uint64_t layers);

    std::size_t size() const { return forms_.size(); }
    bool empty() const { return forms_.empty(); }

    // The full record, built now when it was not yet.
    NativeParsedPacket& operator[](std::size_t i) { return full_record(i); }
    const NativeParsedPacket& operator[](std::size_t i) const { return full_record(i); }
    NativeParsedPacket& front() { return full_record(0); }
    const NativeParsedPacket& front() const { return full_record(0); }
    NativeParsedPacket& back() { return full_record(forms_.size() - 1); }
    const NativeParsedPacket& back() const { return full_record(forms_.size() - 1); }
    bool is_materialised(std::size_t i) const { return i < full_.size() && full_[i] != nullptr; }

    // Packet i as it stands: the full record, or `scratch` decoded from
    // the compact form.
    const NativeParsedPacket& get(std::size_t i, NativeParsedPacket& scratch) const;
    template <class F>
    void for_each(F&& f) const {
        NativeParsedPacket scratch;
        for (std::size_t i = 0; i < forms_.size(); ++i) f(get(i, scratch));
    }
    // The sequence values of packet i as it was stored, whatever was done
    // to its full record since.
    void stored_values(std::size_t i, SequenceValues& out) const { read_sequence_values(forms_[i], out); }

    iterator begin() { return {this, 0}; }
    iterator end() { return {this, forms_.size()}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, forms_.size()}; }

private:
    NativeParsedPacket& full_record(std::size_t i) const;
    void release();

    std::vector<const std::uint8_t*> forms_;
    // The full records by index; empty until the first is built, then as
    // long as forms_ (null where none was built).
    mutable std::vector<NativeParsedPacket*> full_;
    std::shared_ptr<PacketArena> arena_;
    AddressBook addresses_;
};
