// Drives one stream's send-side bookkeeping with arbitrary writes and
// acknowledgements, as a peer's ACK frames would reach it through the QUIC
// library: the acknowledged offset never passes what was queued or moves
// back, every byte is counted as newly acknowledged exactly once, and the
// chunks kept are exactly those not yet fully acknowledged.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>

#include "net/connection_state.hpp"

using vyr::server::net::detail::StreamState;

namespace {

struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint64_t next(unsigned bytes) {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < bytes && at < size; ++i) value = (value << 8) | data[at++];
        return value;
    }
};

void check(const StreamState& s, std::uint64_t counted) {
    if (s.acked_offset > s.queued_offset || counted != s.acked_offset) std::abort();
    std::uint64_t kept = 0;
    for (const auto& chunk : s.chunks) kept += chunk->size();
    if (s.front_offset + kept != s.queued_offset) std::abort();
    if (!s.chunks.empty() && s.front_offset + s.chunks.front()->size() <= s.acked_offset) std::abort();
    if (s.front_offset > s.acked_offset) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context io;
    StreamState s(0, io.get_executor());
    Reader in{data, size};
    std::uint64_t counted = 0;
    while (in.more()) {
        switch (in.next(1) % 4) {
        case 0: {  // queue a chunk, as a write does
            if (s.fin_queued) break;
            const std::size_t length = 1 + in.next(1) % 64;
            s.chunks.push_back(std::make_shared<const std::vector<std::uint8_t>>(length, std::uint8_t{0}));
            s.queued_offset += length;
            break;
        }
        case 1:  // the library was fed the bytes and took them for sending
            s.sent_offset = s.fed_offset = s.queued_offset;
            if (s.fin_queued) s.fin_sent = true;
            break;
        case 2:  // the end of the stream is queued
            s.fin_queued = true;
            s.fin_with_data = (in.next(1) & 1) != 0;
            break;
        default: {  // an acknowledgement of any range, sent or not
            const std::uint64_t offset = in.next(2);
            const std::uint64_t length = in.next(2);
            counted += s.on_acked(offset, length);
            break;
        }
        }
        check(s, counted);
    }
    return 0;
}
