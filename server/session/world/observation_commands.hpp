// The observation family: what players' games see of a reference's open,
// lock, harvest or destruction state, reconciled with the world record.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// Records the simulator's observation as a world mutation, passes anyone
// else's change request to the simulator, and corrects a contradiction of
// the record (or of the pristine state) until the same player has
// contradicted it three times, when its state is recorded instead.
SessionResult report_reference_state_observed(Session& session, PlayerId reporter,
                                              const protocol::ReliableClientMessage::ReportReferenceStateObserved& m);

// Records what the reporter keeps observing over the record with
// `conceded_sequence` (none: over the pristine state) and tells the
// reference's other peers.
Messages concede_contested_reference_state(Session& session, PlayerId reporter,
                                           const protocol::ReferenceStateObservation& observation,
                                           std::optional<std::uint64_t> conceded_sequence);

struct ObservationCommands {
    using M = protocol::ReliableClientMessage;
    using serves = handlers<&report_reference_state_observed>;
    // A reconciled observation is a world mutation: both files keep it.
    using durable = saved<SaveAfter::SaveFileOrLegacySnapshot, M::ReportReferenceStateObserved>;
};

}  // namespace vyr::server
