// The world family: durable changes players' games make to the shared world,
// checked against the cell's simulator and the first writer, recorded and
// relayed to the players who can see the reference.
#pragma once

#include "session/command_family.hpp"
#include "session/session.hpp"

namespace vyr::server {

struct WorldCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::ReportWorldMutation>;

    static SessionResult on(Session& session, PlayerId actor, const M::ReportWorldMutation& m) {
        return session.report_world_mutation(actor, m.mutation, m.authority_generation);
    }
};

}  // namespace vyr::server
