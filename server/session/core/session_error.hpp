// The error of every `Session` operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "protocol/error_format.hpp"
#include "protocol/identifiers.hpp"
#include "session/core/environment_store.hpp"
#include "session/world/actor_roster_store.hpp"
#include "session/world/world_mutation_store.hpp"
#include "session/world/world_object_store.hpp"

namespace vyr::server {

namespace session_errors {

using protocol::PlayerId;

struct PlayerNotConnected {
    PlayerId player_id;
    friend bool operator==(const PlayerNotConnected&, const PlayerNotConnected&) = default;
};
struct ServerFull {
    std::uint16_t max_players = 0;
    friend bool operator==(const ServerFull&, const ServerFull&) = default;
};
struct PlayerNotInCell {
    PlayerId player_id;
    friend bool operator==(const PlayerNotInCell&, const PlayerNotInCell&) = default;
};
struct SnapshotPlayerMismatch {
    PlayerId expected;
    PlayerId actual;
    friend bool operator==(const SnapshotPlayerMismatch&, const SnapshotPlayerMismatch&) = default;
};
struct SnapshotCellMismatch {
    PlayerId player_id;
    protocol::CellId expected;
    protocol::CellId actual;
    friend bool operator==(const SnapshotCellMismatch&, const SnapshotCellMismatch&) = default;
};
struct StaleSnapshot {
    PlayerId player_id;
    friend bool operator==(const StaleSnapshot&, const StaleSnapshot&) = default;
};
struct UnknownCell {
    friend bool operator==(const UnknownCell&, const UnknownCell&) = default;
};
struct NotCellAuthority {
    PlayerId player_id;
    std::optional<PlayerId> simulator;
    friend bool operator==(const NotCellAuthority&, const NotCellAuthority&) = default;
};
struct StaleAuthorityGeneration {
    PlayerId player_id;
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
    friend bool operator==(const StaleAuthorityGeneration&, const StaleAuthorityGeneration&) = default;
};
struct ActorRoster {
    ActorRosterError error;
    friend bool operator==(const ActorRoster&, const ActorRoster&) = default;
};
struct UnsupportedReferenceIdentity {
    friend bool operator==(const UnsupportedReferenceIdentity&, const UnsupportedReferenceIdentity&) = default;
};
struct Environment {
    EnvironmentReportError error;
    friend bool operator==(const Environment&, const Environment&) = default;
};
// Every server reference id has been handed out: the counter stops at its
// largest value rather than wrapping to ids that are in use.
struct ServerReferenceIdsExhausted {
    friend bool operator==(const ServerReferenceIdsExhausted&, const ServerReferenceIdsExhausted&) = default;
};
// Every player id has been handed out (only a hand-made save gets there):
// a new identity is refused rather than given 0 or an id already held.
struct PlayerIdsExhausted {
    friend bool operator==(const PlayerIdsExhausted&, const PlayerIdsExhausted&) = default;
};
// A world change would pass one of the bounds on the world-mutation records
// (world_mutation_store.hpp); what is stored stays.
struct WorldMutationBoundReached {
    WorldMutationBound bound = WorldMutationBound::Server;
    friend bool operator==(const WorldMutationBoundReached&, const WorldMutationBoundReached&) = default;
};

// A created world object or actor that its table, or the creator's share
// of it or its network's, has no room for (world_object_store.hpp).
struct CreationBoundReached {
    CreationRoom bound = CreationRoom::TableFull;
    friend bool operator==(const CreationBoundReached&, const CreationBoundReached&) = default;
};

// A new identity the identity table has no room for, or whose address
// block made its share of new identities this hour (player_store.hpp).
struct NewIdentityRefused {
    bool address_block_share = false;  // false: the table is full
    friend bool operator==(const NewIdentityRefused&, const NewIdentityRefused&) = default;
};

}  // namespace session_errors

using SessionError =
    std::variant<session_errors::PlayerNotConnected, session_errors::ServerFull, session_errors::PlayerNotInCell,
                 session_errors::SnapshotPlayerMismatch, session_errors::SnapshotCellMismatch,
                 session_errors::StaleSnapshot, session_errors::UnknownCell, session_errors::NotCellAuthority,
                 session_errors::StaleAuthorityGeneration, session_errors::ActorRoster,
                 session_errors::UnsupportedReferenceIdentity, session_errors::Environment,
                 session_errors::ServerReferenceIdsExhausted, session_errors::PlayerIdsExhausted,
                 session_errors::WorldMutationBoundReached, session_errors::NewIdentityRefused,
                 session_errors::CreationBoundReached>;

}  // namespace vyr::server

// "{:?}" gives the variant name and its fields, as log lines show a failed
// command: `NotCellAuthority { player_id: 3, simulator: Some(4) }`. No display
// text is defined yet, so "{}" does not compile.
template <>
struct fmt::formatter<vyr::server::SessionError> : vyr::protocol::DebugOnlyErrorSpec {
    format_context::iterator format(const vyr::server::SessionError& e, format_context& ctx) const;
};
