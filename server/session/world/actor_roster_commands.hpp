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
// answered and kept. Sends nothing: the answer stays in the session, and any
// client asks for the roster with a request.
std::expected<ActorRosterSeedResult, SessionError> seed_actor_roster(
    Session& session, PlayerId player, const protocol::ReliableClientMessage::SeedActorRoster& m);

// One change from the simulator, told to the cell's other watchers (and
// back to the reporter when a dead entry overrode it).
std::expected<ActorRosterChangeReport, SessionError> report_actor_roster_change(
    Session& session, PlayerId player, const protocol::ReliableClientMessage::ReportActorRosterChange& m);

RequestAnswer answer_actor_roster_snapshot(Session& session, PlayerId requester,
                                           const protocol::ClientRequest::ActorRosterSnapshot&);

struct ActorRosterCommands {
    using serves = handlers<&seed_actor_roster, &report_actor_roster_change>;
    using answers = handlers<&answer_actor_roster_snapshot>;
};

}  // namespace vyr::server
