// The lines written when a client reaches one of the bounds on what it can
// make the server keep (cells it names, cells it loads, references it moves,
// objects it holds or owns, actors it creates, actors it
// lists in rosters, world changes it reports, containers it brings into
// being).
//
// A client that reaches a bound on purpose meets it again on every message,
// so each kind writes at most one line a minute, server-wide: the first
// refusal of a minute is written with the number of refusals of that kind
// held back since the previous line, and the rest are only counted. A flood
// kept up for a day writes 13 kinds x 1,440 lines at most.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "log/line_limiter.hpp"

namespace vyr::server {

enum class BoundNotice : std::uint8_t {
    KnownCells,
    CellNames,
    LoadedCells,
    MovedReferences,
    HeldObjects,
    OwnedObjects,
    CreatedActors,
    WorldMutations,
    // A cell restored holding more than one answer carries.
    WorldMutationAnswer,
    RosterEntries,
    // Records given up to make room in a full cell.
    WorldMutationRoom,
    // Containers forgotten to make room in a full store.
    ContainerRoom,
    // Records given up to make room in a full world-mutation store.
    WorldMutationServerRoom,
    // Roster entries given up to make room in full rosters.
    RosterRoom,
};
inline constexpr std::size_t bound_notice_kinds = 14;

class BoundNotices {
public:
    // When a line of `kind` may be written at `now_secs` (session clock
    // seconds): the number of refusals held back before it. None: count this
    // one and write nothing.
    std::optional<std::uint64_t> admit(BoundNotice kind, std::uint64_t now_secs) {
        const auto now = log::LineLimiter<bound_notice_kinds>::time_point(std::chrono::seconds(now_secs));
        const auto verdict = limiter_.admit(static_cast<std::size_t>(kind), now);
        if (!verdict.write) return std::nullopt;
        return verdict.suppressed_before;
    }

private:
    log::LineLimiter<bound_notice_kinds> limiter_{log::LineBudget{1, std::chrono::seconds(60)}};
};

}  // namespace vyr::server
