/*
 * Numbers events per domain and keeps the newest in a fixed ring. A commit takes the domain's next
 * number, builds one shared message, puts it in the ring and returns it. Cell counters live in a
 * table paired with a list in order of use; each entry holds its place in the list, so the two
 * must change together.
 */
#include "session/core/event_log_store.hpp"

#include <algorithm>

#include "session/core/session_log.hpp"

namespace vyr::server {

// Zero is raised to one: the ring index is taken modulo the ring's size, and cell_counter needs a
// front entry to forget once the table is full.
EventLog::EventLog(std::size_t capacity, std::size_t max_cell_counters)
    : ring_(capacity == 0 ? 1 : capacity), max_cell_counters_(max_cell_counters == 0 ? 1 : max_cell_counters) {}

SharedMessage EventLog::commit_global(protocol::ServerEvent event) {
    const std::uint64_t sequence = next_global_sequence_++;
    SharedMessage committed =
        share_message(protocol::CommittedEvent{protocol::EventDomain::global(), sequence, std::move(event)});
    keep(committed);
    if (slog::enabled(slog::Level::Trace, slog::event_log)) {
        slog::trace(slog::event_log, "global event committed", slog::field("sequence", sequence),
                    slog::field("committed", protocol::to_debug_string(committed_event(committed))),
                    slog::field("event_log_len", kept_));
    }
    return committed;
}

SharedMessage EventLog::commit_cell(const protocol::CellId& cell, protocol::ServerEvent event) {
    const std::uint64_t sequence = cell_counter(cell)++;
    SharedMessage committed =
        share_message(protocol::CommittedEvent{protocol::EventDomain::of_cell(cell), sequence, std::move(event)});
    keep(committed);
    if (slog::enabled(slog::Level::Trace, slog::event_log)) {
        slog::trace(slog::event_log, "cell event committed", slog::field("cell_id", cell),
                    slog::field("sequence", sequence),
                    slog::field("committed", protocol::to_debug_string(committed_event(committed))),
                    slog::field("event_log_len", kept_));
    }
    return committed;
}

std::uint64_t& EventLog::cell_counter(const protocol::CellId& cell) {
    if (const auto known = cell_sequences_.find(cell); known != cell_sequences_.end()) {
        // Splicing moves the node itself, so the iterator stored in `used` stays valid.
        cell_order_.splice(cell_order_.end(), cell_order_, known->second.used);
        return known->second.next;
    }
    if (cell_sequences_.size() >= max_cell_counters_) {
        const auto oldest = cell_sequences_.find(cell_order_.front());
        // Raised before the counter is erased: with a start of 5 and a forgotten next number of 8,
        // new counters start at 8. The maximum keeps a quieter cell's lower number from pulling it
        // back.
        first_cell_sequence_ = std::max(first_cell_sequence_, oldest->second.next);
        cell_sequences_.erase(oldest);
        cell_order_.pop_front();
    }
    const auto used = cell_order_.insert(cell_order_.end(), cell);
    return cell_sequences_.emplace(cell, CellCounter{first_cell_sequence_, used}).first->second.next;
}

// Shares commit_global's counter: if 7 is committed and 8 only numbered, the next commit is 9 and
// the log skips 8.
SharedMessage EventLog::number_global(protocol::ServerEvent event) {
    const std::uint64_t sequence = next_global_sequence_++;
    return share_message(protocol::CommittedEvent{protocol::EventDomain::global(), sequence, std::move(event)});
}

std::optional<std::uint64_t> EventLog::next_cell_sequence(const protocol::CellId& cell) const {
    const auto it = cell_sequences_.find(cell);
    if (it == cell_sequences_.end()) return std::nullopt;
    return it->second.next;
}

std::vector<SharedMessage> EventLog::entries() const {
    std::vector<SharedMessage> out;
    out.reserve(kept_);
    // The ring's size is added first so the unsigned subtraction cannot wrap. With four slots and
    // six commits, head_ is 2 and kept_ is 4, so the oldest entry is at (2 + 4 - 4) % 4 = 2.
    const std::size_t start = (head_ + ring_.size() - kept_) % ring_.size();
    for (std::size_t i = 0; i < kept_; ++i) out.push_back(ring_[(start + i) % ring_.size()]);
    return out;
}

void EventLog::keep(const SharedMessage& committed) {
    ring_[head_] = committed;
    head_ = (head_ + 1) % ring_.size();
    if (kept_ < ring_.size()) ++kept_;
}

}  // namespace vyr::server
