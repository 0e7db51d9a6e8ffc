/*
 * Keeps datagrams in arrival order within a count and a byte limit, making room for a new one by
 * dropping old ones. Records sit in one array and are marked dead in place, so indexes stay valid
 * until the array is compacted or emptied. Records with a sender are also chained by index in hash
 * buckets, which is how a full queue finds that sender's oldest entry. While anything is queued,
 * head_ rests on the oldest live record, and the front and pop calls rely on that.
 */
#include "net/datagram_queue.hpp"

#include <algorithm>
#include <bit>

namespace vyr::server::net {

DatagramQueue::DatagramQueue(Limits limits) : limits_(limits) {}

// Needs a non-empty table whose size is a power of two, or the mask would not yield a valid index.
std::size_t DatagramQueue::bucket_of(std::uint64_t sender) const {
    // A 64-bit finaliser: player numbers are small and dense, the mask keeps
    // only low bits.
    sender ^= sender >> 33;
    sender *= 0xff51afd7ed558ccdULL;
    sender ^= sender >> 33;
    return static_cast<std::size_t>(sender) & (buckets_.size() - 1);
}

void DatagramQueue::link(std::uint32_t index) {
    // Built on first use, so a queue without senders never allocates it; a max_count of 100 gives
    // 128 buckets.
    if (buckets_.empty()) buckets_.resize(std::bit_ceil(std::max<std::size_t>(limits_.max_count, 16)));
    auto& record = records_[index];
    record.next_in_bucket = none;
    auto& bucket = buckets_[bucket_of(record.sender)];
    if (bucket.newest != none) {
        records_[bucket.newest].next_in_bucket = index;
    } else {
        bucket.oldest = index;
    }
    bucket.newest = index;
}

void DatagramQueue::unlink(std::uint32_t index) {
    auto& bucket = buckets_[bucket_of(records_[index].sender)];
    std::uint32_t previous = none;
    for (std::uint32_t at = bucket.oldest; at != none; previous = at, at = records_[at].next_in_bucket) {
        if (at != index) continue;
        const std::uint32_t next = records_[at].next_in_bucket;
        if (previous == none) {
            bucket.oldest = next;
        } else {
            records_[previous].next_in_bucket = next;
        }
        if (bucket.newest == index) bucket.newest = previous;
        return;
    }
}

std::optional<std::uint32_t> DatagramQueue::oldest_of(std::uint64_t sender) const {
    if (buckets_.empty()) return std::nullopt;
    for (std::uint32_t at = buckets_[bucket_of(sender)].oldest; at != none; at = records_[at].next_in_bucket) {
        // Senders can share a bucket, so the chain may hold other senders' records too.
        if (records_[at].sender == sender) return at;
    }
    return std::nullopt;
}

void DatagramQueue::kill(std::uint32_t index) {
    auto& record = records_[index];
    // Must come before the array is cleared below, which relies on every chain being empty by
    // then.
    if (record.has_sender) unlink(index);
    record.live = false;
    --count_;
    bytes_ -= record.payload->size();
    record.payload.reset();
    if (count_ == 0) {
        // Empty: start the array over (every chain is empty already).
        records_.clear();
        head_ = 0;
        return;
    }
    while (!records_[head_].live) ++head_;
}

std::size_t DatagramQueue::push(SharedBytes payload, std::optional<std::uint64_t> sender) {
    const std::size_t size = payload->size();
    // The refused datagram itself counts as the one dropped, and nothing queued is touched.
    if (size > limits_.max_bytes || limits_.max_count == 0) return 1;
    std::size_t dropped = 0;
    // With max_bytes 1000 and three queued datagrams of 300, pushing 500 drops two (900, 600, 300)
    // and returns 2.
    while (count_ > 0 && (count_ + 1 > limits_.max_count || bytes_ + size > limits_.max_bytes)) {
        const auto same_sender = sender ? oldest_of(*sender) : std::nullopt;
        kill(same_sender.value_or(static_cast<std::uint32_t>(head_)));
        ++dropped;
    }
    // Dead records cost a pass on compaction; squeeze them out once they
    // outnumber the live ones.
    if (records_.size() - count_ >= std::max<std::size_t>(count_, 32)) compact();
    Record& record = records_.emplace_back();
    record.payload = std::move(payload);
    record.sender = sender.value_or(0);
    record.has_sender = sender.has_value();
    record.live = true;
    ++count_;
    bytes_ += size;
    // Linked only once the sender is set, since that picks the bucket.
    if (record.has_sender) link(static_cast<std::uint32_t>(records_.size() - 1));
    return dropped;
}

std::size_t DatagramQueue::push(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> sender) {
    // Checked before the copy, so a refused datagram costs no allocation.
    if (bytes.size() > limits_.max_bytes || limits_.max_count == 0) return 1;
    return push(std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()), sender);
}

void DatagramQueue::compact() {
    std::size_t out = 0;
    for (std::size_t i = head_; i < records_.size(); ++i) {
        if (!records_[i].live) continue;
        if (out != i) records_[out] = std::move(records_[i]);
        ++out;
    }
    records_.resize(out);
    head_ = 0;
    // The chains hold indexes from before the move; relinking in ascending order makes them oldest
    // first again.
    std::fill(buckets_.begin(), buckets_.end(), Bucket{});
    for (std::size_t i = 0; i < out; ++i) {
        if (records_[i].has_sender) link(static_cast<std::uint32_t>(i));
    }
}

std::span<const std::uint8_t> DatagramQueue::front() const {
    const auto& payload = *records_[head_].payload;
    return {payload.data(), payload.size()};
}

std::optional<std::uint64_t> DatagramQueue::front_sender() const {
    const auto& record = records_[head_];
    return record.has_sender ? std::optional(record.sender) : std::nullopt;
}

// The reference points into the array, so it must not be kept across a push, pop or clear.
const SharedBytes& DatagramQueue::front_payload() const { return records_[head_].payload; }

void DatagramQueue::pop() { kill(static_cast<std::uint32_t>(head_)); }

void DatagramQueue::clear() {
    // Swapping with an empty vector gives the memory back, which clear() on the vector would not.
    std::vector<Record>().swap(records_);
    std::vector<Bucket>().swap(buckets_);
    head_ = 0;
    count_ = 0;
    bytes_ = 0;
}

}  // namespace vyr::server::net
