/*
 * Stores messages and tracks each until its stream closes. queue() copies the bytes into a block
 * and appends a record; next_unopened() and open_next() give the oldest waiting record its stream;
 * find() maps a stream ID back to the record that on_acked() and on_closed() update. Two indexes
 * split records_: opened records run from head_ to first_unopened_, waiting ones from there to the
 * end.
 */
#include "net/one_shot_streams.hpp"

#include <algorithm>
#include <cstring>

namespace vyr::server::net {

namespace {

// Server-opened unidirectional stream IDs step by 4 (RFC 9000, 2.1).
constexpr std::int64_t stream_id_step = 4;

}  // namespace

OneShotStreams::Block& OneShotStreams::block_for(std::size_t length) {
    if (!blocks_.empty()) {
        auto& newest = blocks_.back();
        // A message is never split: with 4000 of 4096 bytes used, one of 200 starts a new block
        // and the last 96 stay unused.
        if (newest.used + length <= newest.capacity) return newest;
        if (newest.live == 0 && newest.capacity == block_size && length <= block_size) {
            newest.used = 0;
            return newest;
        }
        if (newest.live == 0) newest = Block{};  // no longer the newest: never reused
    }
    const std::size_t capacity = std::max(block_size, length);
    blocks_.push_back(Block{std::make_unique_for_overwrite<std::uint8_t[]>(capacity), capacity, 0, 0});
    return blocks_.back();
}

void OneShotStreams::queue(std::span<const std::uint8_t> bytes) {
    auto& block = block_for(bytes.size());
    Message message;
    message.data = block.bytes.get() + block.used;
    message.length = bytes.size();
    // An absolute number, since indexes shift when release() pops the front: with first_block_ at
    // 3 and two blocks this is 4, and after one pop it maps to index 4 - 4 = 0.
    message.block = first_block_ + (blocks_.size() - 1);
    if (!bytes.empty()) std::memcpy(block.bytes.get() + block.used, bytes.data(), bytes.size());
    block.used += bytes.size();
    ++block.live;
    records_.push_back(message);
    ++live_;
}

OneShotStreams::Message* OneShotStreams::next_unopened() {
    return first_unopened_ < records_.size() ? &records_[first_unopened_] : nullptr;
}

// A waiting message must exist, and IDs must rise by 4 from call to call, or the arithmetic in
// find() misses.
OneShotStreams::Message& OneShotStreams::open_next(std::int64_t stream_id) {
    auto& message = records_[first_unopened_++];
    message.stream_id = stream_id;
    return message;
}

OneShotStreams::Message* OneShotStreams::find(std::int64_t stream_id) {
    if (head_ >= first_unopened_) return nullptr;
    const std::int64_t first = records_[head_].stream_id;
    if (stream_id < first || (stream_id - first) % stream_id_step != 0) return nullptr;
    // With head_ at 2 holding stream 11, stream 19 gives index 2 + 8 / 4 = 4.
    const auto index = head_ + static_cast<std::size_t>((stream_id - first) / stream_id_step);
    if (index >= first_unopened_) return nullptr;
    auto& message = records_[index];
    return message.stream_id == stream_id && !message.done ? &message : nullptr;
}

std::uint64_t OneShotStreams::on_acked(Message& message, std::uint64_t offset, std::uint64_t length) {
    // With 40 of 100 bytes acknowledged, a report of 40 bytes from offset 30 reaches 70 and
    // returns 30.
    const std::uint64_t acked_to = std::min(offset + length, message.length);
    if (acked_to <= message.acked) return 0;
    const std::uint64_t delta = acked_to - message.acked;
    message.acked = acked_to;
    return delta;
}

std::uint64_t OneShotStreams::on_closed(Message& message) {
    if (message.done) return 0;
    message.done = true;
    --live_;
    // Read, like message.block, before the erase below invalidates `message`.
    const std::uint64_t unacked = message.length - std::min(message.acked, message.length);
    release(message.block);
    while (head_ < first_unopened_ && records_[head_].done) ++head_;
    // Drop the closed prefix once it is the larger part of the table.
    if (head_ >= 64 && head_ * 2 >= records_.size()) {
        records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(head_));
        first_unopened_ -= head_;
        head_ = 0;
    }
    return unacked;
}

void OneShotStreams::release(std::uint64_t number) {
    auto& block = blocks_[static_cast<std::size_t>(number - first_block_)];
    if (--block.live > 0) return;
    // Frees the storage but keeps the slot, as an older block may still be live; the loop below
    // pops it once it is at the front.
    if (&block != &blocks_.back()) block = Block{};
    while (blocks_.size() > 1 && blocks_.front().live == 0) {
        blocks_.pop_front();
        ++first_block_;
    }
    auto& newest = blocks_.back();
    if (newest.live > 0) return;
    if (newest.capacity == block_size) {
        newest.used = 0;  // the newest block is refilled from its start
        return;
    }
    // A long message's own block is not kept for reuse.
    blocks_.pop_back();
}

std::size_t OneShotStreams::storage_bytes() const {
    std::size_t total = 0;
    for (const auto& block : blocks_) total += block.bytes ? block.capacity : 0;
    return total;
}

void OneShotStreams::clear() {
    // Swapping with an empty vector gives back the capacity, which clear() on the vector would
    // keep.
    std::vector<Message>().swap(records_);
    head_ = 0;
    first_unopened_ = 0;
    live_ = 0;
    blocks_.clear();
    first_block_ = 0;
}

}  // namespace vyr::server::net
