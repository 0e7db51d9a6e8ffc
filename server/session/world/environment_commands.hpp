// The environment family: weather and game time reported by each scope's
// simulator, kept per scope and copied to the other players in the scope.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/request_answer.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct EnvironmentCommands {
    using M = protocol::ReliableClientMessage;
    using R = protocol::ClientRequest;
    using serves = kinds<M::ReportEnvironmentSnapshot>;
    using durable = saved<SaveAfter::SaveFile, M::ReportEnvironmentSnapshot>;
    using answers = kinds<R::EnvironmentSnapshot>;

    static SessionResult on(Session& session, PlayerId actor, const M::ReportEnvironmentSnapshot& m) {
        return session.report_environment_snapshot(actor, m.snapshot);
    }

    static RequestAnswer answer(Session& session, PlayerId, const R::EnvironmentSnapshot& asked) {
        // Only a snapshot the server holds is answered; for a scope nobody
        // has reported the client keeps its own weather and time instead of
        // taking a made-up default as if someone had reported it.
        std::optional<protocol::EnvironmentSnapshot> snapshot;
        if (const protocol::EnvironmentSnapshot* stored = session.stored_environment_snapshot(asked.scope)) {
            snapshot = *stored;
        }
        const std::size_t count = snapshot ? 1 : 0;
        return RequestAnswer{
            .response = protocol::ServerResponse{protocol::ServerResponse::EnvironmentSnapshot{std::move(snapshot)}},
            .response_count = count};
    }
};

}  // namespace vyr::server
