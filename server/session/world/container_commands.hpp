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

// A container's first contents from a player who observes it; a corpse's
// first contents only from the cell authority.
ContainerSeedAnswer seed_container_snapshot_if_absent(Session& session, PlayerId player,
                                                      protocol::ContainerSnapshot snapshot);

ContainerTransactionAnswer apply_container_transaction_for_player(Session& session, PlayerId player,
                                                                  protocol::ContainerTransaction transaction);

void hold_container_seed_for_killed_reference(Session& session, const protocol::ReferenceIdentity& reference);

// A server-created actor named by its cell's roster (seeded or changed by
// the cell authority) whose id was handed out before this process began:
// actor ids are not saved, so after a restart the roster is where its
// reference is learnt again, and its container works as before.
void adopt_restored_server_actor(Session& session, PlayerId simulator, const protocol::ReferenceIdentity& reference);

// A server-created actor died: its runtime container starts over.
void reset_runtime_actor_container_for_death(Session& session, protocol::ServerRefId server_id);

struct ContainerCommands {
    using R = protocol::ClientRequest;
    using serves = kinds<>;
    using answers = kinds<R::ContainerSnapshot, R::ContainerTransaction, R::SeedContainerSnapshot>;
    using durable_answers = kinds<R::ContainerTransaction, R::SeedContainerSnapshot>;

    static RequestAnswer answer(Session& session, PlayerId, const R::ContainerSnapshot& asked) {
        protocol::ContainerSnapshot snapshot = container_snapshot_for(session, asked.container);
        const std::size_t count = snapshot.entries.size();
        return RequestAnswer{
            .response = protocol::ServerResponse{protocol::ServerResponse::ContainerSnapshot{std::move(snapshot)}},
            .response_count = count};
    }
    static RequestAnswer answer(Session& session, PlayerId requester, const R::ContainerTransaction& asked) {
        ContainerTransactionAnswer applied =
            apply_container_transaction_for_player(session, requester, asked.transaction);
        const std::size_t count = applied.result.snapshot.entries.size();
        // Only a committed transaction changed anything worth saving; a
        // remembered answer repeated is saved again, which writes nothing new.
        const bool save = applied.result.status == protocol::ContainerTransactionStatus::Committed;
        return RequestAnswer{
            .response =
                protocol::ServerResponse{protocol::ServerResponse::ContainerTransaction{std::move(applied.result)}},
            .response_count = count,
            .outbound = std::move(applied.outbound),
            .save = save,
            .refusal = request_answers::bound_refusal(applied.refused_by)};
    }
    static RequestAnswer answer(Session& session, PlayerId requester, const R::SeedContainerSnapshot& asked) {
        ContainerSeedAnswer seeded = seed_container_snapshot_if_absent(session, requester, asked.snapshot);
        const std::size_t count = seeded.result.snapshot.entries.size();
        const bool save = seeded.result.status == protocol::ContainerSeedStatus::Accepted;
        return RequestAnswer{
            .response =
                protocol::ServerResponse{protocol::ServerResponse::SeedContainerSnapshot{std::move(seeded.result)}},
            .response_count = count,
            .outbound = std::move(seeded.outbound),
            .save = save,
            .refusal = request_answers::bound_refusal(seeded.refused_by)};
    }
};

}  // namespace vyr::server
