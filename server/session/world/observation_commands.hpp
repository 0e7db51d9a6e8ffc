// The observation family: what players' games see of a reference's open,
// lock, harvest or destruction state, reconciled with the world record.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

struct ObservationCommands {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::ReportReferenceStateObserved>;
    // A reconciled observation is a world mutation: both files keep it.
    using durable = saved<SaveAfter::SaveFileOrLegacySnapshot, M::ReportReferenceStateObserved>;

    static SessionResult on(Session& session, PlayerId actor, const M::ReportReferenceStateObserved& m) {
        return session.report_reference_state_observed(actor, m.observation);
    }
};

}  // namespace vyr::server
