// The world family: durable changes players' games make to the shared world,
// checked against the cell's simulator and the first writer, recorded and
// relayed to the players who can see the reference.
#pragma once

#include <optional>
#include <span>

#include "log/log.hpp"
#include "session/core/command_family.hpp"
#include "session/core/request_answer.hpp"
#include "session/core/session.hpp"
#include "session/world/created_reference_commands.hpp"

namespace vyr::server {

SessionResult report_world_mutation(Session& session, PlayerId reporter,
                                    const protocol::ReliableClientMessage::ReportWorldMutation& m);

// A sweep's most respawned records taken out of the store: each costs a few
// index updates, O(log n), so a batch stays well under a millisecond of the
// runtime lock. The sweep runs before every record's bound check and after
// every tick, so it keeps ahead of what can respawn: each record adds at
// most one.
inline constexpr std::size_t respawned_drops_per_call = 64;

// Takes out of the store at most `respawned_drops_per_call` records that
// have respawned (none when the respawn interval is 0: nothing respawns), so
// that they count against no bound and later saves lack them. Returns how
// many it took out.
std::size_t drop_respawned_world_mutations(Session& session);

// Records `mutation` for `reporter`, charged to its address block and marked
// a loader's when it does not simulate the cell the record is filed under
// (world_mutation_store.hpp). The bounds were checked before.
const protocol::WorldMutationRecord& store_world_mutation(Session& session, PlayerId reporter,
                                                          protocol::WorldMutation mutation,
                                                          std::uint64_t authority_generation, std::uint64_t now);

// The error for recording `mutations` by `reporter` when that would pass a
// bound on the world-mutation records (world_mutation_store.hpp), after one
// WARN line a minute server-wide; none when they fit, after room was made
// for them in a full cell (a WARN line a minute). Respawned records are
// swept out first.
std::optional<SessionError> refuse_past_record_bounds(Session& session, PlayerId reporter,
                                                      std::span<const protocol::WorldMutation> mutations);

// The latest record of each reference and axis filed under the cell, with
// respawned ones left out, in ascending sequence; from the store's per-cell
// index, so it costs what the cell holds.
std::vector<protocol::WorldMutationRecord> world_mutations_for_cell(const Session& session, const SyncCellId& cell);

// Whether the record's change has worn off: a kill, pick-up or detonation
// at least the respawn interval old.
bool has_respawned(const Session& session, const protocol::WorldMutationRecord& record, std::uint64_t now);

RequestAnswer answer_world_mutations_for_cell(Session& session, PlayerId requester,
                                              const protocol::ClientRequest::WorldMutationsForCell&);
RequestAnswer answer_create_world_reference(Session& session, PlayerId requester,
                                            const protocol::ClientRequest::CreateWorldReference&);
RequestAnswer answer_create_actor_reference(Session& session, PlayerId requester,
                                            const protocol::ClientRequest::CreateActorReference&);

struct WorldCommands {
    using M = protocol::ReliableClientMessage;
    using R = protocol::ClientRequest;
    using serves = handlers<&report_world_mutation>;
    // Both the save file and the legacy snapshot keep world mutations.
    using durable = saved<SaveAfter::SaveFileOrLegacySnapshot, M::ReportWorldMutation>;
    using answers =
        handlers<&answer_world_mutations_for_cell, &answer_create_world_reference, &answer_create_actor_reference>;
    // A created world reference is recorded, a created actor kept in the
    // save's actor section.
    using durable_answers = kinds<R::CreateWorldReference, R::CreateActorReference>;
};

}  // namespace vyr::server
