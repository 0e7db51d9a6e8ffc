// The session's notion of time: whole Unix seconds from an injected clock.
#pragma once

#include <cstdint>
#include <functional>

namespace vyr::server {

using SessionClock = std::function<std::uint64_t()>;

// Whole seconds since 1970-01-01 UTC from the system clock; 0 when the clock
// reads earlier than that.
std::uint64_t unix_now_secs();

// Differences of clock seconds stop at 0, so a clock that steps back reads as
// no time passing.
inline std::uint64_t secs_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace vyr::server
