// The actor roster family: the cell simulator's seed of a cell's actors and
// its reports of each change, relayed to the others watching the cell.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/request_answer.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// Any cell's roster, without checking the asker.
protocol::ActorRosterSnapshot actor_roster_for(const Session& session, const SyncCellId& cell);

// The simulator's first roster of the cell; a roster already there is
// answered and kept. Sends nothing.
std::expected<ActorRosterSeedResult, SessionError> seed_actor_roster(
    Session& session, PlayerId player, const SyncCellId& cell, const std::vector<protocol::ActorRosterEntry>& entries);

// One change from the simulator, told to the cell's other watchers (and
// back to the reporter when a dead entry overrode it).
std::expected<ActorRosterChangeReport, SessionError> report_actor_roster_change(
    Session& session, PlayerId player, const SyncCellId& cell, const protocol::ActorRosterChange& change);

struct ActorRosterCommands {
    using M = protocol::ReliableClientMessage;
    using R = protocol::ClientRequest;
    using serves = kinds<M::SeedActorRoster, M::ReportActorRosterChange>;
    using answers = kinds<R::ActorRosterSnapshot>;

    // The seed's answer stays in the session: any client asks for the roster
    // with a request, so a seed sends nothing.
    static SessionResult on(Session& session, PlayerId actor, const M::SeedActorRoster& m) {
        auto seeded = seed_actor_roster(session, actor, m.snapshot.cell, m.snapshot.entries);
        if (!seeded) return std::unexpected(std::move(seeded.error()));
        return Messages{};
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportActorRosterChange& m) {
        auto report = report_actor_roster_change(session, actor, m.cell, m.change);
        if (!report) return std::unexpected(std::move(report.error()));
        return std::move(report->outbound);
    }

    static RequestAnswer answer(Session& session, PlayerId, const R::ActorRosterSnapshot& asked) {
        protocol::ActorRosterSnapshot roster = actor_roster_for(session, asked.cell);
        const std::size_t count = roster.entries.size();
        return RequestAnswer{
            .response = protocol::ServerResponse{protocol::ServerResponse::ActorRosterSnapshot{std::move(roster)}},
            .response_count = count};
    }
};

}  // namespace vyr::server
