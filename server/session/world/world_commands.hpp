// The world family: durable changes players' games make to the shared world,
// checked against the cell's simulator and the first writer, recorded and
// relayed to the players who can see the reference.
#pragma once

#include "log/log.hpp"
#include "session/core/command_family.hpp"
#include "session/core/request_answer.hpp"
#include "session/core/session.hpp"
#include "session/world/created_reference_commands.hpp"

namespace vyr::server {

SessionResult report_world_mutation(Session& session, PlayerId reporter, protocol::WorldMutation mutation,
                                    std::uint64_t authority_generation);

// The latest record of each reference and axis filed under the cell, with
// respawned ones left out, in ascending sequence.
std::vector<protocol::WorldMutationRecord> world_mutations_for_cell(const Session& session, const SyncCellId& cell);

// Whether the record's change has worn off: a kill, pick-up or detonation
// at least the respawn interval old.
bool has_respawned(const Session& session, const protocol::WorldMutationRecord& record, std::uint64_t now);

struct WorldCommands {
    using M = protocol::ReliableClientMessage;
    using R = protocol::ClientRequest;
    using serves = kinds<M::ReportWorldMutation>;
    // Both the save file and the legacy snapshot keep world mutations.
    using durable = saved<SaveAfter::SaveFileOrLegacySnapshot, M::ReportWorldMutation>;
    using answers = kinds<R::WorldMutationsForCell, R::CreateWorldReference, R::CreateActorReference>;
    // A created world reference is recorded; actor ids are not saved.
    using durable_answers = kinds<R::CreateWorldReference>;

    static SessionResult on(Session& session, PlayerId actor, const M::ReportWorldMutation& m) {
        return report_world_mutation(session, actor, m.mutation, m.authority_generation);
    }

    static RequestAnswer answer(Session& session, PlayerId requester, const R::WorldMutationsForCell& asked) {
        auto records = world_mutations_for_cell(session, asked.cell);
        if (records.size() > protocol::max_list_elements) {
            // The answer counts its records with 16 bits; the newest past
            // that count are left out, and the operator should know.
            VYR_LOG_WARN("vyr_server", "world mutations for cell answer dropped records past its 16-bit count")
                .field("player_id", requester.value)
                .field("cell", protocol::to_string(asked.cell))
                .field("dropped", records.size() - protocol::max_list_elements);
            records.resize(protocol::max_list_elements);
        }
        const std::size_t count = records.size();
        return RequestAnswer{
            .response = protocol::ServerResponse{protocol::ServerResponse::WorldMutationsForCell{std::move(records)}},
            .response_count = count};
    }
    static RequestAnswer answer(Session& session, PlayerId requester, const R::CreateWorldReference& asked) {
        auto created = create_world_reference(session, requester, asked.request);
        if (!created) return request_answers::refused("rejected world reference create", created.error());
        // A replay changed nothing, so it has nothing to save.
        const bool save = !created->answer.replayed;
        return RequestAnswer{.response = request_answers::created_response(created->answer),
                             .response_count = 1,
                             .outbound = std::move(created->outbound),
                             .save = save};
    }
    static RequestAnswer answer(Session& session, PlayerId requester, const R::CreateActorReference& asked) {
        // Nothing durable: actor ids are not saved, and the counter is
        // rebuilt from the saved records at start-up.
        auto created = create_actor_reference(session, requester, asked.request);
        if (!created) return request_answers::refused("rejected actor reference create", created.error());
        return RequestAnswer{.response = request_answers::created_response(*created), .response_count = 1};
    }
};

}  // namespace vyr::server
