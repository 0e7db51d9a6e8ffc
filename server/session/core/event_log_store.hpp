// Event numbering and the log of committed events.
//
// The Global domain has one counter, shared by committed events and by events
// that take a number without being logged. Each cell has its own counter,
// created at 1 on the cell's first committed event and kept for the life of
// the process. The log itself is a bounded tail: nothing reads it back, and an
// unbounded history would grow with every routed input for as long as the
// server runs.
#pragma once

#include <cstddef>
#include <cstdint>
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

    explicit EventLog(std::size_t capacity = default_capacity);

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
    // The kept entries, oldest first.
    std::vector<SharedMessage> entries() const;

private:
    void keep(const SharedMessage& committed);

    std::vector<SharedMessage> ring_;
    std::size_t head_ = 0;  // slot of the next entry
    std::size_t kept_ = 0;
    std::uint64_t next_global_sequence_ = 1;
    std::unordered_map<protocol::CellId, std::uint64_t> cell_sequences_;
};

}  // namespace vyr::server
