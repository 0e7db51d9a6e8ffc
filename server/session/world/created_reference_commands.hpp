// References the server names: world objects players place and actors the
// cell simulators spawn.
#pragma once

#include "session/core/session.hpp"

namespace vyr::server {

// A world object a player placed or dropped in a cell it observes: a new
// id, recorded as a world mutation and told to the reference's peers. A
// repeated operation id gets its first answer again, without any check.
std::expected<WorldReferenceCreation, SessionError> create_world_reference(
    Session& session, PlayerId creator, const protocol::CreateWorldReferenceRequest& request);

// An actor the cell's simulator spawned: only named, nothing recorded or
// sent. Uses the request's operation id, base and cell.
std::expected<CreatedReference, SessionError> create_actor_reference(
    Session& session, PlayerId creator, const protocol::CreateWorldReferenceRequest& request);

}  // namespace vyr::server
