#include "session/core/shared_records.hpp"

#include <utility>

namespace vyr::server {

std::size_t SharedRecordTable::add(SharedRecord record) {
    std::size_t slot = 0;
    if (!free_slots_.empty()) {
        slot = free_slots_.back();
        free_slots_.pop_back();
    } else {
        const std::size_t slots = chunks_.empty() ? 0 : (chunks_.size() - 1) * slots_per_chunk + chunks_.back()->size();
        if (chunks_.empty() || chunks_.back()->size() == slots_per_chunk) {
            chunks_.push_back(std::make_shared<SharedRecordChunks::Chunk>());
            chunks_.back()->reserve(slots_per_chunk);
        }
        // The open chunk may be shared with a save: grow a copy then.
        if (chunks_.back().use_count() > 1)
            chunks_.back() = std::make_shared<SharedRecordChunks::Chunk>(*chunks_.back());
        chunks_.back()->emplace_back();
        slot = slots;
    }
    writable(slot) = std::move(record);
    ++size_;
    return slot;
}

void SharedRecordTable::set(std::size_t slot, SharedRecord record) { writable(slot) = std::move(record); }

void SharedRecordTable::remove(std::size_t slot) {
    writable(slot).reset();
    free_slots_.push_back(slot);
    --size_;
}

void SharedRecordTable::put(std::optional<std::size_t>& slot, SharedRecord record) {
    if (slot) {
        set(*slot, std::move(record));
    } else {
        slot = add(std::move(record));
    }
}

void SharedRecordTable::clear(std::optional<std::size_t>& slot) {
    if (slot) remove(*slot);
    slot.reset();
}

SharedRecordChunks SharedRecordTable::chunks() const {
    SharedRecordChunks out;
    out.chunks.assign(chunks_.begin(), chunks_.end());
    out.size = size_;
    return out;
}

SharedRecord& SharedRecordTable::writable(std::size_t slot) {
    ++changes_;
    std::shared_ptr<SharedRecordChunks::Chunk>& chunk = chunks_[slot / slots_per_chunk];
    // A count of 1 cannot rise behind our back: only this table hands out
    // copies, under the same lock. A stale count above 1 costs a needless
    // copy, never a write into a chunk a save reads.
    if (chunk.use_count() > 1) chunk = std::make_shared<SharedRecordChunks::Chunk>(*chunk);
    return (*chunk)[slot % slots_per_chunk];
}

}  // namespace vyr::server
