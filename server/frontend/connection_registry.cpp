/*
 * Ties the registry templates for looking up an owner and cleaning up after a connection to the
 * runtime and registry cells of one `TransportState`.
 */
#include "frontend/connection_registry.hpp"

#include "frontend/connection_task.hpp"
#include "frontend/transport_state.hpp"

namespace vyr::server {

asio::awaitable<std::optional<PlayerId>> active_connection_player(TransportState& state,
                                                                  AuthenticatedPlayerCell& authenticated_player,
                                                                  std::uint64_t connection_id) {
    co_return co_await owned_player(state.registry, authenticated_player, connection_id);
}

asio::awaitable<CleanupOutcome> cleanup_connection(TransportState& state, std::uint64_t connection_id,
                                                   AuthenticatedPlayerCell& authenticated_player) {
    // The clean-up is awaited in this frame, so the references it borrows last until the
    // disconnect has finished, provided the caller keeps `state` and the cell alive.
    co_return co_await cleanup_owned_player(
        state.runtime, state.registry, connection_id, authenticated_player,
        [&state, connection_id](AsyncCell<SessionRuntime>::Locked runtime, PlayerId player) {
            return disconnect_owned_player(state, connection_id, std::move(runtime), player);
        });
}

}  // namespace vyr::server
