#include "flow/packet_list.hpp"

#include <cstring>
#include <utility>

#include "flow/page_prefault.hpp"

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
        prefault_pages(blocks_.back().get(), size);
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
    forms_.reserve(other.forms_.size());
    NativeParsedPacket scratch;
    try {
        // The copy's compact forms are made from the originals' so that
        // they, too, tell what each packet was when it was stored.
        for (std::size_t i = 0; i < other.forms_.size(); ++i) {
            decode_compact(other.forms_[i], other.addresses_, scratch);
            append(scratch, scratch.is_client_to_server, scratch.packet_index);
        }
        if (!other.full_.empty()) {
            full_.assign(forms_.size(), nullptr);
            for (std::size_t i = 0; i < other.full_.size(); ++i)
                if (other.full_[i] != nullptr) full_[i] = new NativeParsedPacket(*other.full_[i]);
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
    : forms_(std::move(other.forms_)),
      full_(std::move(other.full_)),
      arena_(std::move(other.arena_)),
      addresses_(std::exchange(other.addresses_, {})) {
    other.forms_.clear();
    other.full_.clear();
}

PacketList& PacketList::operator=(PacketList&& other) noexcept {
    if (this != &other) {
        release();
        forms_ = std::move(other.forms_);
        other.forms_.clear();
        full_ = std::move(other.full_);
        other.full_.clear();
        arena_ = std::move(other.arena_);
        addresses_ = std::exchange(other.addresses_, {});
    }
    return *this;
}

PacketList::~PacketList() { release(); }

void PacketList::release() {
    // Only the full records are freed one by one; the compact forms go
    // with their arena.
    for (NativeParsedPacket* p : full_) delete p;
    full_.clear();
    forms_.clear();
}

void PacketList::append(const NativeParsedPacket& packet, bool is_client_to_server, std::int64_t packet_index,
                        std::uint64_t layers) {
    // One buffer per thread takes the encoded part of each form before it
    // is copied to its place, so no packet allocates on its own; the byte
    // members go to their place straight from the record.
    thread_local FormBuffer form;
    form.clear();
    FormBlobs blobs;
    encode_compact(packet, {is_client_to_server, packet_index}, layers, addresses_, form, blobs);
    if (!arena_) arena_ = std::make_shared<PacketArena>();
    // The form is placed only when its slots are sure.
    if (forms_.size() == forms_.capacity()) forms_.reserve(forms_.empty() ? 4 : 2 * forms_.size());
    if (!full_.empty() && full_.size() == full_.capacity()) full_.reserve(forms_.capacity());
    std::uint8_t* place = arena_->allocate(form.size() + blobs.size());
    std::memcpy(place, form.data(), form.size());
    blobs.copy_to(place + form.size());
    forms_.push_back(place);
    if (!full_.empty()) full_.push_back(nullptr);
}

NativeParsedPacket& PacketList::full_record(std::size_t i) const {
    if (full_.empty()) full_.assign(forms_.size(), nullptr);
    NativeParsedPacket*& slot = full_[i];
    if (slot != nullptr) return *slot;
    auto record = std::make_unique<NativeParsedPacket>();
    decode_compact(forms_[i], addresses_, *record);
    slot = record.release();
    return *slot;
}

const NativeParsedPacket& PacketList::get(std::size_t i, NativeParsedPacket& scratch) const {
    if (is_materialised(i)) return *full_[i];
    decode_compact(forms_[i], addresses_, scratch);
    return scratch;
}
