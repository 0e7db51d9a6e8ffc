// How many handshakes the endpoint carries at once, and what an Initial
// packet that would start one more gets.
//
// A handshake in progress holds a whole connection: the QUIC state, a TLS
// session and its buffers. Measured on a release build (2,000 half-open
// handshakes held at once, RSS divided by their number), one pending
// handshake costs about 110 KiB once its first flight has gone out; it was
// 169 KiB while every connection's send buffer was sized for a 64 KiB GSO
// burst. With the default limit of 256 pending handshakes that is at most
// 256 x 110 KiB = 27.5 MiB however many Initials arrive; the default Retry
// threshold of 32 keeps a flood of sources that never answer at 32 x 110 KiB
// = 3.4 MiB.
//
// Below `retry_above` pending handshakes every Initial is accepted at once:
// an honest client pays no extra round trip when the server is quiet. From
// there on an Initial without a valid Retry token is answered with a Retry
// packet and costs nothing but that answer: a spoofed or half-open source
// never comes back and never holds state. Initials with a valid token are
// accepted until `limit` is reached; past it every new Initial is dropped
// before anything is allocated, and the client retransmits later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>

namespace vyr::server::net::detail {

enum class Admission : std::uint8_t {
    Accept,  // create the connection
    Retry,   // answer with a Retry packet, keep nothing
    Drop,    // ignore the packet
};

class HandshakeBudget {
public:
    HandshakeBudget(std::size_t limit, std::size_t retry_above) : limit_(limit), retry_above_(retry_above) {}

    // What a connection-creating Initial gets; `validated` when it carried a
    // valid Retry token (its source address is proven).
    Admission admit(bool validated) const {
        const std::size_t held = pending_.size() + reserved_;
        if (held >= limit_) return Admission::Drop;
        if (!validated && held >= retry_above_) return Admission::Retry;
        return Admission::Accept;
    }
    // The same, and an Accept holds a place until the connection is
    // started() or the place is given back (unreserve()): threads that
    // create connections at once cannot overrun the limit together.
    Admission reserve(bool validated) {
        const Admission admission = admit(validated);
        if (admission == Admission::Accept) ++reserved_;
        return admission;
    }
    void unreserve() {
        if (reserved_ > 0) --reserved_;
    }

    // A connection was created for an accepted Initial (taking its reserved
    // place, when it had one).
    void started(const void* connection) {
        unreserve();
        pending_.insert(connection);
    }
    // Its handshake completed, or it ended; nothing when it was not pending.
    void finished(const void* connection) { pending_.erase(connection); }
    bool is_pending(const void* connection) const { return pending_.contains(connection); }

    std::size_t pending() const { return pending_.size(); }

private:
    std::size_t limit_;
    std::size_t retry_above_;
    // At most `limit_` entries: admit() refuses past it.
    std::unordered_set<const void*> pending_;
    std::size_t reserved_ = 0;
};

}  // namespace vyr::server::net::detail
