// The packets of one turn waiting for sendmmsg: one byte buffer that the
// connections write their packets into directly (no copy between a
// connection's buffer and the batch), and a record per system-call message
// (a packet, or a GSO burst of equal packets).
//
// A connection asks for room for a whole burst, has the QUIC library write
// packets there, and commits the finished ones; bytes written past the
// committed end stay where they are, so a packet that cannot join the burst
// before it simply opens the next one. The buffer grows by doubling and keeps
// its size between turns: one turn's packets at most, e.g. 78,672 packets a
// second at 256 players is about 400 packets of 1,252 bytes a 5 ms turn, or
// 500 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/ip/udp.hpp>

namespace vyr::server::net {

class SendBatch {
public:
    struct Message {
        asio::ip::udp::endpoint remote;
        std::size_t offset = 0;
        std::size_t length = 0;
        std::size_t segment = 0;  // GSO segment size; 0 for one packet
    };

    // Room for `bytes` more after the committed end; valid until the next
    // room() or append(). Bytes already written past the committed end (up
    // to the last room asked for) are kept when the buffer grows.
    std::uint8_t* room(std::size_t bytes);
    // The first `length` bytes past the committed end become one message.
    void commit(const asio::ip::udp::endpoint& remote, std::size_t length, std::size_t segment);
    // Commits a copy of `bytes`.
    void append(const asio::ip::udp::endpoint& remote, const std::uint8_t* bytes, std::size_t length,
                std::size_t segment);

    bool empty() const { return messages_.empty(); }
    std::size_t size() const { return messages_.size(); }
    const Message& operator[](std::size_t i) const { return messages_[i]; }
    std::uint8_t* data(const Message& message) { return buffer_.get() + message.offset; }
    // Forgets the first `count` messages (sent); all of them empties the buffer.
    void drop_front(std::size_t count);

private:
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;      // committed bytes
    std::size_t reserved_ = 0;  // bytes of the last room asked for
    std::vector<Message> messages_;
};

}  // namespace vyr::server::net
