// The packets stored in a flow.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "engine/packet.hpp"

// Each packet lives in a heap block of its own, so a stored packet never
// moves: references and Python views survive later additions. A packet
// decoded straight into its block is adopted as it is; moving the large
// record into a container was a good part of the cost of storing it.
class PacketList {
public:
    template <class Base, class Ref>
    class Iter {
    public:
        explicit Iter(Base it) : it_(it) {}
        Ref operator*() const { return **it_; }
        auto* operator->() const { return it_->get(); }
        Iter& operator++() {
            ++it_;
            return *this;
        }
        bool operator==(const Iter& o) const { return it_ == o.it_; }

    private:
        Base it_;
    };
    using Slots = std::vector<std::unique_ptr<NativeParsedPacket>>;
    using iterator = Iter<Slots::iterator, NativeParsedPacket&>;
    using const_iterator = Iter<Slots::const_iterator, const NativeParsedPacket&>;

    PacketList() = default;
    PacketList(const PacketList& other) {  // deep: every packet copied
        items_.reserve(other.items_.size());
        for (const auto& p : other.items_) items_.push_back(std::make_unique<NativeParsedPacket>(*p));
    }
    PacketList& operator=(const PacketList& other) {
        if (this != &other) {
            PacketList copy(other);
            items_.swap(copy.items_);
        }
        return *this;
    }
    PacketList(PacketList&&) noexcept = default;
    PacketList& operator=(PacketList&&) noexcept = default;

    NativeParsedPacket& adopt(std::unique_ptr<NativeParsedPacket> packet) {
        items_.push_back(std::move(packet));
        return *items_.back();
    }

    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    NativeParsedPacket& operator[](std::size_t i) { return *items_[i]; }
    const NativeParsedPacket& operator[](std::size_t i) const { return *items_[i]; }
    NativeParsedPacket& front() { return *items_.front(); }
    const NativeParsedPacket& front() const { return *items_.front(); }
    NativeParsedPacket& back() { return *items_.back(); }
    const NativeParsedPacket& back() const { return *items_.back(); }
    iterator begin() { return iterator(items_.begin()); }
    iterator end() { return iterator(items_.end()); }
    const_iterator begin() const { return const_iterator(items_.begin()); }
    const_iterator end() const { return const_iterator(items_.end()); }

private:
    Slots items_;
};
