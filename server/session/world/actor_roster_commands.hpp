// The actor roster family: the cell simulator's seed of a cell's actors and
// its reports of each change, relayed to the others watching the cell.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/request_answer.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct ActorRosterCommands {
    using M = protocol::ReliableClientMessage;
    using R = protocol::ClientRequest;
    using serves = kinds<M::SeedActorRoster, M::ReportActorRosterChange>;
    using answers = kinds<R::ActorRosterSnapshot>;

    // The seed's answer stays in the session: any client asks for the roster
    // with a request, so a seed sends nothing.
    static SessionResult on(Session& session, PlayerId actor, const M::SeedActorRoster& m) {
        auto seeded = session.seed_actor_roster(actor, m.snapshot.cell, m.snapshot.entries);
        if (!seeded) return std::unexpected(std::move(seeded.error()));
        return Messages{};
    }
    static SessionResult on(Session& session, PlayerId actor, const M::ReportActorRosterChange& m) {
        auto report = session.report_actor_roster_change(actor, m.cell, m.change);
        if (!report) return std::unexpected(std::move(report.error()));
        return std::move(report->outbound);
    }

    static RequestAnswer answer(Session& session, PlayerId, const R::ActorRosterSnapshot& asked) {
        protocol::ActorRosterSnapshot roster = session.actor_roster_for(asked.cell);
        const std::size_t count = roster.entries.size();
        return RequestAnswer{
            .response = protocol::ServerResponse{protocol::ServerResponse::ActorRosterSnapshot{std::move(roster)}},
            .response_count = count};
    }
};

}  // namespace vyr::server
