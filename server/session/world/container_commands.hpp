// The container family: a container's contents, its first seeding and the
// transactions that move items in and out, all asked as requests and
// answered on the stream.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/request_answer.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// A kill empties the actor's container and reserves its first seeding for the
// cell authority for this long.
inline constexpr std::uint64_t container_seed_hold_secs = 5;

// None of these fails: a refusal is answered with a status and logged.
// The contents, without any check; an identity naming the player
// reference answers empty at revision 0.
protocol::ContainerSnapshot container_snapshot_for(const Session& session,
                                                   const protocol::ContainerIdentity& container);

// The reference a container belongs to: its own, or the server-created
// reference of a runtime container's id.
std::optional<protocol::ReferenceIdentity> reference_for_container(const Session& session,
                                                                   const protocol::ContainerIdentity& container);

// Whether the player simulates the reference's current cell.
bool player_is_container_cell_authority(const Session& session, PlayerId player,
                                        const protocol::ReferenceIdentity& reference);

// Whether the player may bring the container into being, by a seeding or by
// a first put: the container must belong to a reference the server knows (a
// runtime container's id handed out and registered), a corpse's (a killed
// actor's, or any server-created actor's while empty) only to the game
// simulating its cell, and the player must observe the reference.
enum class SeedGate : std::uint8_t { Open, NoReference, HeldForCorpse, HeldForKill, NotObserving };
SeedGate seed_gate(const Session& session, PlayerId player, const protocol::ContainerIdentity& container,
                   const std::optional<protocol::ReferenceIdentity>& reference);

// A container's first contents from a player who observes it; a corpse's
// first contents only from the cell authority.
ContainerSeedAnswer seed_container_snapshot_if_absent(Session& session, PlayerId player,
                                                      protocol::ContainerSnapshot snapshot);

// A transaction; one that would bring a runtime container into being only
// from a player `seed_gate` lets seed it (a repeated operation is answered
// as first answered either way).
ContainerTransactionAnswer apply_container_transaction_for_player(Session& session, PlayerId player,
                                                                  protocol::ContainerTransaction transaction);

void hold_container_seed_for_killed_reference(Session& session, const protocol::ReferenceIdentity& reference);

// A server-created actor died: its runtime container starts over.
void reset_runtime_actor_container_for_death(Session& session, protocol::ServerRefId server_id);

RequestAnswer answer_container_snapshot(Session& session, PlayerId requester,
                                        const protocol::ClientRequest::ContainerSnapshot&);
RequestAnswer answer_container_transaction(Session& session, PlayerId requester,
                                           const protocol::ClientRequest::ContainerTransaction&);
RequestAnswer answer_seed_container_snapshot(Session& session, PlayerId requester,
                                             const protocol::ClientRequest::SeedContainerSnapshot&);

struct ContainerCommands {
    using R = protocol::ClientRequest;
    using serves = handlers<>;
    using answers =
        handlers<&answer_container_snapshot, &answer_container_transaction, &answer_seed_container_snapshot>;
    using durable_answers = kinds<R::ContainerTransaction, R::SeedContainerSnapshot>;
};

}  // namespace vyr::server
