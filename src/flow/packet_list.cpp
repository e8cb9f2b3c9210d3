#include "flow/packet_list.hpp"

#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kMaxBlock = std::size_t{1} << 20;

}  // namespace

std::uint8_t* PacketArena::allocate(std::size_t len) {
    len += len & 1;  // keeps every form at an even address
    if (len > left_) {
        // A form larger than a block gets a block of its own; the current
        // block keeps serving the smaller ones.
        const std::size_t size = len > block_size_ ? len : block_size_;
        blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(size));
        if (len > block_size_) return blocks_.back().get();
        next_ = blocks_.back().get();
        left_ = size;
        if (block_size_ < kMaxBlock) block_size_ *= 2;
    }
    std::uint8_t* out = next_;
    next_ += len;
    left_ -= len;
    return out;
}

PacketList::PacketList(const PacketList& other) {
    slots_.reserve(other.slots_.size());
    NativeParsedPacket scratch;
    try {
        for (std::size_t i = 0; i < other.slots_.size(); ++i) {
            if (other.is_materialised(i)) {
                slots_.push_back(reinterpret_cast<std::uintptr_t>(new NativeParsedPacket(*full(other.slots_[i]))) |
                                 kFull);
                ++materialised_;
            } else {
                const NativeParsedPacket& p = other.get(i, scratch);
                append(p, p.is_client_to_server, p.packet_index);
            }
        }
    } catch (...) {
        release();  // a destructor does not run for a half-built copy
        throw;
    }
}

PacketList& PacketList::operator=(const PacketList& other) {
    if (this != &other) *this = PacketList(other);
    return *this;
}

PacketList::PacketList(PacketList&& other) noexcept
    : slots_(std::move(other.slots_)),
      materialised_(std::exchange(other.materialised_, 0)),
      arena_(std::move(other.arena_)),
      addresses_(std::exchange(other.addresses_, {})) {
    other.slots_.clear();
}

PacketList& PacketList::operator=(PacketList&& other) noexcept {
    if (this != &other) {
        release();
        slots_ = std::move(other.slots_);
        other.slots_.clear();
        materialised_ = std::exchange(other.materialised_, 0);
        arena_ = std::move(other.arena_);
        addresses_ = std::exchange(other.addresses_, {});
    }
    return *this;
}

PacketList::~PacketList() { release(); }

void PacketList::release() {
    // Only the full records are freed one by one; the compact forms go
    // with their arena.
    if (materialised_ != 0)
        for (std::uintptr_t s : slots_)
            if (s & kFull) delete full(s);
    materialised_ = 0;
    slots_.clear();
}

void PacketList::append(const NativeParsedPacket& packet, bool is_client_to_server, std::int64_t packet_index) {
    // One buffer per thread takes each form before it is copied to its
    // place, so no packet allocates on its own.
    thread_local FormBuffer form;
    form.clear();
    encode_compact(packet, {is_client_to_server, packet_index}, addresses_, form);
    if (!arena_) arena_ = std::make_shared<PacketArena>();
    if (slots_.size() == slots_.capacity())  // the form is placed only when its slot is sure
        slots_.reserve(slots_.empty() ? 4 : 2 * slots_.size());
    std::uint8_t* place = arena_->allocate(form.size());
    std::memcpy(place, form.data(), form.size());
    slots_.push_back(reinterpret_cast<std::uintptr_t>(place));
}

NativeParsedPacket& PacketList::full_record(std::size_t i) const {
    std::uintptr_t& s = slots_[i];
    if (s & kFull) return *full(s);
    auto record = std::make_unique<NativeParsedPacket>();
    decode_compact(compact(s), addresses_, *record);
    s = reinterpret_cast<std::uintptr_t>(record.release()) | kFull;
    ++materialised_;
    return *full(s);
}

const NativeParsedPacket& PacketList::get(std::size_t i, NativeParsedPacket& scratch) const {
    const std::uintptr_t s = slots_[i];
    if (s & kFull) return *full(s);
    decode_compact(compact(s), addresses_, scratch);
    return scratch;
}
