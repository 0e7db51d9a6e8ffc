// Per-cell simulation authority: the record of a cell's simulator and the
// world-liveness rules that decide when a simulator has stopped and who may
// take its cells. `CellAuthorityStore` keeps the records; the operations that
// change authority and tell the players are in authority_commands.cpp.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/client_messages.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/server_events.hpp"
#include "session/core/session_clock.hpp"

namespace vyr::server {

using protocol::AuthorityReason;
using protocol::WorldPauseReason;

struct CellAuthority {
    protocol::CellId cell_id;
    protocol::PlayerId simulator;
    std::uint64_t generation = 0;
    friend bool operator==(const CellAuthority&, const CellAuthority&) = default;
};

// Whether one player's world is ticking, reported stopped, or declared paused.
struct WorldLiveness {
    std::optional<std::uint64_t> recovered_at;    // start of the probation after a reported stall
    std::optional<std::uint64_t> declared_since;  // start of the current declared pause
    std::uint64_t last_world_tick_at = 0;
    std::uint32_t world_tick = 0;
    bool stall_reported = false;
    bool declared_paused = false;
    WorldPauseReason pause_reason = WorldPauseReason::Unknown;

    static WorldLiveness fresh(std::uint64_t now) {
        WorldLiveness w;
        w.last_world_tick_at = now;
        return w;
    }
};

struct StallRules {
    std::uint64_t stall_seconds = 5;  // 0 turns stall detection off
    bool honour_declared_pause = true;
};

// Whether `seconds` have certainly passed between two whole-second clock
// readings: never before, at most two seconds after.
bool full_seconds_passed(std::uint64_t now, std::uint64_t since, std::uint64_t seconds);

// A declared pause that counts as a stall on its own: at once while streaming
// cells, once it has lasted `stall_seconds` in full for the other reasons.
bool declared_pause_counts(const WorldLiveness& w, std::uint64_t stall_seconds, std::uint64_t now);

// `record` is null when the player has no liveness record.
bool world_stalled(const WorldLiveness* record, const StallRules& rules, std::uint64_t now);
bool eligible_for_stall_takeover(const WorldLiveness* record, const StallRules& rules, std::uint64_t now);

}  // namespace vyr::server
