// The highest server reference id that saved state names. A restored
// session rebuilds its counter from these: the next id it hands out must lie
// above every id a saved record names, or a new reference would take the
// identity of a saved one, and above the counter the file kept (from
// version 14), or it would take the id of one whose records were given up.
#pragma once

#include <optional>
#include <span>

#include "persistence/server_save_game.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/world_values.hpp"

namespace vyr::server {

// Over the records' references and spline endpoints; none when no record
// names a server-created reference.
std::optional<protocol::ServerRefId> highest_server_ref_id(std::span<const protocol::WorldMutationRecord> records);

// Over the world-mutation records and every container identity: container
// snapshots and the snapshots inside container operation records.
std::optional<protocol::ServerRefId> highest_server_ref_id(const ServerSaveGame& save);

// The id to hand out after `highest`: one more, 1 when there is none, and
// the largest id itself when it is taken (the counter then stops rather than
// wrapping to an id that is in use; its user refuses to hand it out twice).
protocol::ServerRefId next_server_ref_id_after(std::optional<protocol::ServerRefId> highest);

}  // namespace vyr::server
