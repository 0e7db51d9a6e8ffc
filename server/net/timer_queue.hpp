// The deadlines of every connection of an endpoint, served by one system
// timer.
//
// Each connection owns one slot holding the moment it next needs the network
// thread: a loss or acknowledgement deadline, its idle or keep-alive time, the
// end of its closing period. Deadlines are rounded up to the queue's
// granularity (1 ms): a connection is woken at most that much late, every
// slot due within the same millisecond is served by one wake-up, and moving a
// deadline within its millisecond costs nothing.
//
// The queue is a binary min-heap with lazy deletion: arming pushes an entry
// and bumps the slot's generation, so the slot's older entries are known to be
// stale when they reach the top and are skipped there. Nothing searches the
// heap; when stale entries outnumber the armed slots it is rebuilt, so it
// holds at most 2 × armed + 64 entries.
#pragma once

#include <cstdint>
#include <vector>

namespace vyr::server::net {

class TimerQueue {
public:
    using Slot = std::uint32_t;
    using Time = std::uint64_t;  // nanoseconds on the endpoint's monotonic clock
    static constexpr Time never = UINT64_MAX;
    static constexpr Time default_granularity = 1'000'000;  // 1 ms

    explicit TimerQueue(Time granularity = default_granularity) : granularity_(granularity) {}

    // A new slot, disarmed. Slots of removed owners are reused.
    Slot add();
    // Disarms the slot and frees it for reuse.
    void remove(Slot slot);
    // Sets the slot's deadline, rounded up to the granularity; `never`
    // disarms it.
    void arm(Slot slot, Time deadline);
    void disarm(Slot slot) { arm(slot, never); }
    // The slot's rounded deadline, or never.
    Time deadline(Slot slot) const { return slots_[slot].deadline; }
    // The earliest armed deadline, or never.
    Time next();
    // Disarms every slot due at `now` and appends it to `due`, earliest first.
    void take_due(Time now, std::vector<Slot>& due);

    std::size_t armed() const { return armed_; }
    std::size_t heap_size() const { return heap_.size(); }

private:
    struct Entry {
        Time deadline;
        Slot slot;
        std::uint32_t generation;
    };
    struct SlotState {
        Time deadline = never;
        std::uint32_t generation = 0;
        bool in_use = false;
    };

    Time round_up(Time deadline) const;
    bool stale(const Entry& entry) const;
    void drop_stale_top();
    void rebuild();

    std::vector<Entry> heap_;
    std::vector<SlotState> slots_;
    std::vector<Slot> free_;
    std::size_t armed_ = 0;
    Time granularity_;
};

}  // namespace vyr::server::net
