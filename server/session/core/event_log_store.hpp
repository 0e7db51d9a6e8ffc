// Event numbering and the log of committed events.
//
// The Global domain has one counter, shared by committed events and by events
// that take a number without being logged. Each cell has its own counter,
// created on the cell's first committed event. The log itself is a bounded
// tail: nothing reads it back, and an unbounded history would grow with every
// routed input for as long as the server runs.
//
// Clients name any cell, so the cell counters are bounded too: past
// `max_cell_counters`, the counter of the cell whose last event is oldest is
// forgotten. A client may keep a cell's last number after it leaves and
// compare later events of the cell with it, so a counter created again must
// not start below a number the cell has used: every new counter starts at
// the highest next number of any forgotten one (1 before any is forgotten).
// Numbers stay strictly increasing within each cell's domain for the life of
// the process; a player sees a gap, which it sees anyway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

#include "protocol/server_events.hpp"
#include "session/core/outbound.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

class EventLog {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::HoldsNoPlayers;

    static constexpr std::size_t default_capacity = 4096;
    // Cell counters kept at once. The cells in use number at most one per
    // player plus its loaded cells (64 players x 257 = 16,448 at the usual
    // player counts), so a counter forgotten is one of a cell nobody has
    // used for a long while. Memory: a counter with its map node and its
    // place in the order is about 128 bytes: 65,536 x 128 B = 8 MiB.
    static constexpr std::size_t default_max_cell_counters = 65'536;

    explicit EventLog(std::size_t capacity = default_capacity,
                      std::size_t max_cell_counters = default_max_cell_counters);

    // Numbers the event in its domain and keeps it in the log.
    SharedMessage commit_global(protocol::ServerEvent event);
    SharedMessage commit_cell(const protocol::CellId& cell, protocol::ServerEvent event);
    // Numbers a Global event without logging it.
    SharedMessage number_global(protocol::ServerEvent event);

    std::uint64_t next_global_sequence() const { return next_global_sequence_; }
    // The next number of the cell's domain; none before its first event.
    std::optional<std::uint64_t> next_cell_sequence(const protocol::CellId& cell) const;

    // The number of entries kept, at most the capacity.
    std::size_t size() const { return kept_; }
    std::size_t capacity() const { return ring_.size(); }
    std::size_t cell_counters() const { return cell_sequences_.size(); }
    // The kept entries, oldest first.
    std::vector<SharedMessage> entries() const;

private:
    void keep(const SharedMessage& committed);
    // The cell's counter, made (and the oldest forgotten) if need be; the
    // cell goes to the back of the order.
    std::uint64_t& cell_counter(const protocol::CellId& cell);
    struct CellCounter {
        std::uint64_t next = 1;
        std::list<protocol::CellId>::iterator used;  // place in `cell_order_`
    };

    std::vector<SharedMessage> ring_;
    std::size_t head_ = 0;  // slot of the next entry
    std::size_t kept_ = 0;
    std::uint64_t next_global_sequence_ = 1;
    std::unordered_map<protocol::CellId, CellCounter> cell_sequences_;
    // Least recently numbered first.
    std::list<protocol::CellId> cell_order_;
    std::size_t max_cell_counters_;
    // Where a new counter starts: above every number a forgotten one gave.
    std::uint64_t first_cell_sequence_ = 1;
};

}  // namespace vyr::server
