// One dispatch's sends to many connections, handed to each other transport
// thread in one piece.
//
// A send made on a Connection that another transport thread owns is one task
// in the owner's inbox: a mutex lock, a type-erased function (an allocation)
// and references to the connection and the payload. A tick's fan-out makes
// many: a snapshot to the 255 other players of a 256-player cell, on four
// transport threads, is about 3 x 255 / 4 = 191 tasks. Through a batch, a
// send to a connection of the caller's own thread still goes straight
// through, and one to another thread's connection becomes at most a 40-byte
// entry in that owner's list; flush() (or the destructor) hands each list
// over as one inbox task, which walks it in call order. The same snapshot is
// then three tasks, one per other thread.
//
// A send through the batch is the same call on the Connection, delayed:
// the same checks on the caller's thread (an end the owner published, and
// for datagrams the size against the limit it published), the same errors,
// the payload shared and not copied (a stream message is copied into the
// connection's queue on the owner, as always). What waits for one connection
// is held to its share (inbox_share.hpp): a datagram is staged there at once
// (the oldest making room), and the list gets one entry that takes the
// connection's staged datagrams, the first time it has any waiting; a stream
// message past the share is refused and closes the connection. So a
// connection's stream messages keep their order, and its datagrams theirs,
// but a datagram may reach the owner's queue before a stream message sent
// ahead of it. An entry keeps its connection's state alive, and a connection
// that ended meanwhile refuses the send on the owner as it would have
// refused the task; a list for a thread that has shut down is dropped as its
// inbox drops any task. No lock is held while the owner walks its list.
//
// Calls made straight on a Connection while a batch is open reach the owner
// before the batch's: open a batch around a run of sends that nothing else
// interleaves with, such as one dispatch. Holding a batch across a wait only
// delays its sends. A batch is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/endpoint.hpp"
#include "net/net_error.hpp"
#include "net/shared_bytes.hpp"
#include "protocol/expected.hpp"

namespace vyr::server::net {

namespace detail {

class OwnerInbox;

// One step waiting in a batch: 16 + 16 + 8 (the kind, padded) bytes.
struct FanOutEntry {
    enum class Kind : std::uint8_t { TakeDatagrams, Stream };
    std::shared_ptr<ConnectionState> to;
    SharedBytes bytes;  // stream messages only
    Kind kind = Kind::Stream;
};

}  // namespace detail

class FanOutBatch {
public:
    FanOutBatch() = default;
    // Flushes.
    ~FanOutBatch();
    FanOutBatch(const FanOutBatch&) = delete;
    FanOutBatch& operator=(const FanOutBatch&) = delete;

    // Connection::send_datagram(payload, sender), through the batch.
    std::expected<void, SendError> send_datagram(const Connection& to, SharedBytes payload, std::uint64_t sender);
    // Connection::send_on_new_stream(*message), through the batch.
    std::expected<void, SendError> send_on_new_stream(const Connection& to, const SharedBytes& message);

    // Hands every owner its list; the batch is then empty and may be used
    // again.
    void flush();

private:
    struct Owner {
        std::shared_ptr<detail::OwnerInbox> inbox;
        std::vector<detail::FanOutEntry> entries;
    };

    std::vector<detail::FanOutEntry>& entries_for(const std::shared_ptr<detail::ConnectionState>& state);

    // One per other thread reached, in the order first reached: at most 63,
    // and a handful as threads are usually counted, so a scan finds one.
    std::vector<Owner> owners_;
};

}  // namespace vyr::server::net
