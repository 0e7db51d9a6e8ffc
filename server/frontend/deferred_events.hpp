// The peer events of changes whose client left while they waited for a save.
//
// A change is told to its peers only once a save holding it is on disk. A
// stream whose change waits for a broken disk stops waiting when its
// connection ends (so a gone client's tasks end), but its change is still
// in the session and goes into the next successful write: its peers must
// still hear of it then. The stream hands its outbound messages here; one
// task waits for a write that succeeds after them and then dispatches them,
// in the order they were handed over.
//
// Bounded: at most `max_deferred_changes` changes wait. One change's
// messages share one payload of at most one client message (64 KiB) plus
// what the session derived from it, so 256 waiting changes hold about
// 256 x 64 KiB = 16 MiB at worst. Only clients that leave while the disk is
// broken fill it; past the bound a change's peers are not told (one WARN a
// streak), as their client already was not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "frontend/transport_state.hpp"
#include "runtime/runtime.hpp"

namespace vyr::server {

inline constexpr std::size_t max_deferred_changes = 256;

// Takes over `result`'s messages (an accepted change whose save
// `result.save` has not succeeded) to be dispatched once a save of that kind
// succeeds, to those of their targets still connected then (the requester,
// gone, is told nothing). Starts the dispatching task on the state's
// executor when none runs; the task shares the state.
void defer_peer_events(const std::shared_ptr<TransportState>& state, TickResult& result);

}  // namespace vyr::server
