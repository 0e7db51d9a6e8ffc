#include "net/send_batch.hpp"

#include <algorithm>
#include <cstring>

namespace vyr::server::net {

std::uint8_t* SendBatch::room(std::size_t bytes) {
    if (used_ + bytes > capacity_) {
        const std::size_t capacity = std::max({used_ + bytes, 2 * capacity_, std::size_t{65'536}});
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        // What was written past the committed end is kept too: a packet that
        // could not join the burst before it waits there to open the next.
        if (buffer_) std::memcpy(grown.get(), buffer_.get(), std::min(capacity_, used_ + reserved_));
        buffer_ = std::move(grown);
        capacity_ = capacity;
    }
    reserved_ = bytes;
    return buffer_.get() + used_;
}

void SendBatch::commit(const asio::ip::udp::endpoint& remote, std::size_t length, std::size_t segment) {
    messages_.push_back({remote, used_, length, length > segment ? segment : 0});
    used_ += length;
    reserved_ = reserved_ > length ? reserved_ - length : 0;
}

void SendBatch::append(const asio::ip::udp::endpoint& remote, const std::uint8_t* bytes, std::size_t length,
                       std::size_t segment) {
    std::memcpy(room(length), bytes, length);
    commit(remote, length, segment);
}

void SendBatch::drop_front(std::size_t count) {
    if (count >= messages_.size()) {
        messages_.clear();
        used_ = 0;
        reserved_ = 0;
        return;
    }
    messages_.erase(messages_.begin(), messages_.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace vyr::server::net
