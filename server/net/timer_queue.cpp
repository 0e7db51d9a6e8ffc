/*
 * Keeps one deadline per slot and hands out the slots whose time has come, earliest first, from a
 * heap. Changing a deadline does not search the heap: arm() raises the slot's generation and
 * pushes a new entry, and the old one is skipped when it reaches the top or swept out by
 * rebuild().
 */
#include "net/timer_queue.hpp"

#include <algorithm>

namespace vyr::server::net {

namespace {

// std::*_heap build max-heaps; this order puts the earliest deadline on top.
bool later(const auto& a, const auto& b) { return a.deadline > b.deadline; }

}  // namespace

TimerQueue::Slot TimerQueue::add() {
    Slot slot = 0;
    if (!free_.empty()) {
        // The generation is not reset on reuse, so entries left by the slot's former user cannot
        // match a later arm().
        slot = free_.back();
        free_.pop_back();
    } else {
        slot = static_cast<Slot>(slots_.size());
        slots_.emplace_back();
    }
    slots_[slot].in_use = true;
    return slot;
}

void TimerQueue::remove(Slot slot) {
    // Ignoring a repeated remove keeps the slot from entering free_ twice and being given to two
    // users.
    if (slot >= slots_.size() || !slots_[slot].in_use) return;
    disarm(slot);
    slots_[slot].in_use = false;
    free_.push_back(slot);
}

TimerQueue::Time TimerQueue::round_up(Time deadline) const {
    if (deadline == never || granularity_ <= 1) return deadline;
    // The addition below could overflow this close to the maximum, so such a deadline counts as
    // never.
    if (deadline > never - granularity_) return never;
    // With a granularity of 1,000, 2,001 becomes 3,000 and 3,000 stays: a timer may fire late but
    // not early.
    return (deadline + granularity_ - 1) / granularity_ * granularity_;
}

void TimerQueue::arm(Slot slot, Time deadline) {
    auto& state = slots_[slot];
    const Time rounded = round_up(deadline);
    if (rounded == state.deadline) return;
    if (state.deadline != never) --armed_;
    ++state.generation;  // the slot's entries in the heap are stale from here
    state.deadline = rounded;
    if (rounded != never) {
        ++armed_;
        heap_.push_back({rounded, slot, state.generation});
        std::push_heap(heap_.begin(), heap_.end(), later<Entry, Entry>);
    }
    // With 100 armed slots the 265th entry triggers a rebuild, which keeps only the live ones; the
    // 64 spares small queues constant rebuilding.
    if (heap_.size() > 2 * armed_ + 64) rebuild();
}

bool TimerQueue::stale(const Entry& entry) const { return slots_[entry.slot].generation != entry.generation; }

void TimerQueue::drop_stale_top() {
    while (!heap_.empty() && stale(heap_.front())) {
        std::pop_heap(heap_.begin(), heap_.end(), later<Entry, Entry>);
        heap_.pop_back();
    }
}

void TimerQueue::rebuild() {
    std::erase_if(heap_, [this](const Entry& entry) { return stale(entry); });
    std::make_heap(heap_.begin(), heap_.end(), later<Entry, Entry>);
}

TimerQueue::Time TimerQueue::next() {
    drop_stale_top();
    return heap_.empty() ? never : heap_.front().deadline;
}

void TimerQueue::take_due(Time now, std::vector<Slot>& due) {
    for (;;) {
        drop_stale_top();
        // A deadline equal to `now` is due.
        if (heap_.empty() || heap_.front().deadline > now) return;
        const Slot slot = heap_.front().slot;
        std::pop_heap(heap_.begin(), heap_.end(), later<Entry, Entry>);
        heap_.pop_back();
        disarm(slot);
        due.push_back(slot);
    }
}

}  // namespace vyr::server::net
