// Per-second budgets of the voice-line and animation relays: how many reports
// one reporter may have relayed within one second of the session clock.
//
// A window holds the second it counts and the slots taken in it. A report in
// any other second, earlier or later, starts the window over, so a clock that
// steps back opens a fresh budget just as the next second does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "protocol/identifiers.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

struct BudgetWindow {
    std::uint64_t second = 0;
    std::uint32_t taken = 0;
};

// Grants a slot when fewer than `budget` are taken in `now`'s second; a
// refusal leaves the window as it was.
bool take_budget_slot(BudgetWindow& window, std::uint64_t now, std::uint32_t budget);

// A reporter and the cell it reported for.
struct ReporterCell {
    protocol::PlayerId reporter;
    protocol::SyncCellId cell;
    friend bool operator==(const ReporterCell&, const ReporterCell&) = default;
};

struct ReporterCellHash {
    std::size_t operator()(const ReporterCell& key) const noexcept {
        std::size_t h = std::hash<protocol::PlayerId>{}(key.reporter);
        protocol::hash_combine(h, std::hash<protocol::SyncCellId>{}(key.cell));
        return h;
    }
};

inline protocol::PlayerId reporter_of(protocol::PlayerId key) { return key; }
inline protocol::PlayerId reporter_of(const ReporterCell& key) { return key.reporter; }

// The windows of one relay, one per key, dropped with their reporter.
//
// Bound: a window of another second than the current one is started over on
// its next use, so it is worth nothing and may be dropped. Before a new
// window is made in a table of `prune_at` windows, every such window goes;
// what stays was used in the current second, by a reporter that passed the
// relay's checks in that second. The walk runs at most once a second: when
// more than `prune_at` windows are used within one second, a second walk in
// it would find nothing to drop, and each new window would cost a walk of
// the whole table.
template <class Key, class Hash = std::hash<Key>>
class BudgetWindows {
public:
    static constexpr std::size_t prune_at = 4096;

    explicit BudgetWindows(std::uint32_t budget) : budget_(budget) {}

    bool take_slot(const Key& key, std::uint64_t now) {
        auto it = windows_.find(key);
        if (it == windows_.end()) {
            if (windows_.size() >= prune_at && pruned_in_ != now) {
                std::erase_if(windows_, [now](const auto& kv) { return kv.second.second != now; });
                pruned_in_ = now;
            }
            it = windows_.emplace(key, BudgetWindow{now, 0}).first;
        }
        return take_budget_slot(it->second, now, budget_);
    }

    void forget_player(protocol::PlayerId player) {
        std::erase_if(windows_, [player](const auto& kv) { return reporter_of(kv.first) == player; });
    }
    bool holds_player(protocol::PlayerId player) const {
        for (const auto& kv : windows_) {
            if (reporter_of(kv.first) == player) return true;
        }
        return false;
    }
    std::size_t size() const { return windows_.size(); }

private:
    std::uint32_t budget_;
    std::unordered_map<Key, BudgetWindow, Hash> windows_;
    std::optional<std::uint64_t> pruned_in_;  // the second of the last walk
};

// `Budget` slots a second per reporter and cell.
template <std::uint32_t Budget>
class PerCellRelayBudget {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    static constexpr std::uint32_t budget_per_second = Budget;

    bool take_slot(protocol::PlayerId reporter, const protocol::SyncCellId& cell, std::uint64_t now) {
        return windows_.take_slot(ReporterCell{reporter, cell}, now);
    }
    void forget_player(protocol::PlayerId player) { windows_.forget_player(player); }
    bool holds_player(protocol::PlayerId player) const { return windows_.holds_player(player); }
    std::size_t size() const { return windows_.size(); }

private:
    BudgetWindows<ReporterCell, ReporterCellHash> windows_{budget_per_second};
};

// What the cell's simulator has its actors say: 12 lines a second per cell is
// several speakers talking over each other, more than any scene plays.
class ActorVoiceLineRelay : public PerCellRelayBudget<12> {};

// Animation events the simulator's actors fire: 60 a second per cell, one
// per frame at 60 frames a second.
class ActorAnimationEventRelay : public PerCellRelayBudget<60> {
public:
    // Longer names are no animation event of the game's.
    static constexpr std::size_t max_event_bytes = 96;
};

// Animations any observing player's game plays on a reference: 24 a second
// per player, whichever cells they name.
class ReferenceAnimationRelay {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    static constexpr std::uint32_t budget_per_second = 24;

    bool take_slot(protocol::PlayerId reporter, std::uint64_t now) { return windows_.take_slot(reporter, now); }
    void forget_player(protocol::PlayerId player) { windows_.forget_player(player); }
    bool holds_player(protocol::PlayerId player) const { return windows_.holds_player(player); }
    std::size_t size() const { return windows_.size(); }

private:
    BudgetWindows<protocol::PlayerId> windows_{budget_per_second};
};

}  // namespace vyr::server
