/*
 * Builds the shared state from the start-up settings and hands out copies of the query roster. The
 * one executor is given to every lock, cell and commit queue.
 */
#include "frontend/transport_state.hpp"

namespace vyr::server {

// `settings.worker_pool` is dereferenced unconditionally, so it must be set.
TransportState::TransportState(asio::any_io_executor executor, SessionRuntime session_runtime,
                               TransportSettings settings)
    : session_executor(executor),
      runtime(executor, std::move(session_runtime)),
      registry(executor),
      save_lock(executor),
      snapshot_lock(executor),
      save_commits(executor),
      snapshot_commits(executor),
      save_game_path(std::move(settings.save_game_path)),
      world_snapshot_path(std::move(settings.world_snapshot_path)),
      identity_config(std::move(settings.identity_config)),
      attestation_keys(std::move(settings.attestation_keys)),
      server_key(settings.server_key),
      worker_pool(*settings.worker_pool),
      file_steps(settings.file_steps ? *settings.file_steps : disk_file_steps()),
      answers(executor) {}

// The returned copy is made before the lock is released.
std::vector<QueryPlayer> TransportState::copy_query_roster() {
    std::lock_guard lock(query_roster_mutex);
    return query_roster;
}

}  // namespace vyr::server
