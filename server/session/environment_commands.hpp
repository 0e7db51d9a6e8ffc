// The environment family: weather and game time reported by each scope's
// simulator, kept per scope and copied to the other players in the scope.
#pragma once

#include "session/command_family.hpp"
#include "session/session.hpp"

namespace vyr::server {

struct EnvironmentCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::ReportEnvironmentSnapshot>;

    static SessionResult on(Session& session, PlayerId actor, const M::ReportEnvironmentSnapshot& m) {
        return session.report_environment_snapshot(actor, m.snapshot);
    }
};

}  // namespace vyr::server
