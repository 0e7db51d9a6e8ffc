// Reference-state observations: what a player's game sees of a reference's
// open, lock, harvest or destruction state, reconciled with the record.
//
// The simulator's observation is a world mutation like any other. Anyone
// else's is checked against the latest record of its axis: a change request
// goes to the simulator, a match needs nothing, and a contradiction is
// corrected. A game may undo every correction it is sent, so a player who
// goes on contradicting the same answer is given the point on the third time
// (the contested-state table counts), and later repeats are not answered.
#include <optional>
#include <string>
#include <string_view>

#include "protocol/debug_format.hpp"
#include "session/core/audiences.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"
#include "session/world/observation_commands.hpp"
#include "session/world/world_commands.hpp"

namespace vyr::server {

namespace {

using protocol::ReferenceStateObservation;
using protocol::WorldMutationAxis;
using protocol::WorldMutationRecord;
using Ev = protocol::ServerEvent;

// The axes an observation can name; the others never reach a log line here.
std::string_view axis_name(WorldMutationAxis axis) {
    switch (axis) {
    case WorldMutationAxis::OpenState: return "OpenState";
    case WorldMutationAxis::LockState: return "LockState";
    case WorldMutationAxis::HarvestState: return "HarvestState";
    case WorldMutationAxis::Destruction: return "Destruction";
    default: return "Other";
    }
}

std::string optional_text(const std::optional<std::uint64_t>& value) {
    return value ? fmt::format("{}", *value) : std::string();
}

}  // namespace

SessionResult report_reference_state_observed(Session& session, PlayerId reporter,
                                              const protocol::ReliableClientMessage::ReportReferenceStateObserved& m) {
    const ReferenceStateObservation& observation = m.observation;
    if (!session.players.contains(reporter)) {
        return std::unexpected(SessionError{session_errors::PlayerNotConnected{reporter}});
    }
    const protocol::ReferenceIdentity& reference = observation.reference;
    const SyncCellId current_cell = reference_cell(session, reference);
    const CellId* cell = reference_cell_id(session, reference);
    if (cell == nullptr) {
        slog::debug(slog::top, "open state observation ignored: portable cell id is not mapped",
                    slog::field("reporter", reporter), slog::field("cell", current_cell),
                    slog::field("reference", reference));
        return Messages{};
    }
    // A record made from the observation (by the simulator, or by conceding)
    // is filed under the observation's own cell, so that cell must be one the
    // checks here vouch for, exactly as for a world-mutation report.
    if (observation.cell != current_cell && observation.cell != reference.cell) {
        slog::debug(slog::top,
                    "reference state observation rejected: the observation's cell is neither the reference's "
                    "current cell nor the cell its identity names",
                    slog::field("reporter", reporter), slog::field("cell", observation.cell),
                    slog::field("reference", reference));
        return std::unexpected(SessionError{session_errors::UnknownCell{}});
    }
    if (!session.cells.observes(reporter, *cell)) {
        slog::debug(slog::top, "open state observation ignored: reporter is not observing the reference's cell",
                    slog::field("reporter", reporter), slog::field("cell", current_cell));
        return Messages{};
    }

    const CellAuthority* authority = session.cells.authority_of(*cell);
    if (authority != nullptr && authority->simulator == reporter) {
        slog::debug(slog::top, "reference state observation recorded directly: reporter is the cell authority",
                    slog::field("reporter", reporter), slog::field("cell", current_cell));
        protocol::WorldMutation mutation{observation.cell, reference, observation.observed.to_mutation_kind()};
        return report_world_mutation(
            session, reporter,
            protocol::ReliableClientMessage::ReportWorldMutation{std::move(mutation), authority->generation});
    }
    // A request is the simulator's to decide, even when the record already
    // shows the requested state: its game reports the outcome.
    if (observation.player_caused) {
        if (authority == nullptr) {
            slog::debug(slog::top, "open state request dropped: no cell authority to ask",
                        slog::field("reporter", reporter), slog::field("cell", current_cell));
            return Messages{};
        }
        return outbox::number_global(
            session.event_log, authority->simulator,
            Ev{Ev::SimulateReferenceStateChange{reporter, *cell, reference, observation.observed}});
    }

    const WorldMutationAxis axis = observation.observed.axis();
    const WorldMutationRecord* latest = session.world_mutations.latest_for_reference(reference, axis);
    if (latest != nullptr && observation.observed.agrees_with(latest->mutation)) {
        session.contested_states.note_agreement(reference, axis, reporter);
        return Messages{};
    }

    const std::string observed =
        slog::enabled(slog::Level::Debug, slog::top) ? protocol::debug::to_debug_string(observation.observed) : "";
    const ContestedBaseline answer =
        latest != nullptr ? ContestedBaseline::recorded(latest->sequence) : ContestedBaseline::pristine();
    const DisagreementOutcome verdict =
        session.contested_states.note_disagreement(reference, axis, reporter, answer, session.clock());

    if (latest != nullptr) {
        const std::uint64_t authoritative = latest->sequence;
        switch (verdict) {
        case DisagreementOutcome::Correct:
            slog::debug(slog::top, "open state correction sent: peer diverged from authoritative state",
                        slog::field("reporter", reporter), slog::field("cell", current_cell),
                        slog::field("observed", observed), slog::field("authoritative_sequence", authoritative));
            return outbox::number_global(session.event_log, reporter, Ev{Ev::WorldMutationApplied{*latest}});
        case DisagreementOutcome::Withhold:
            slog::debug(slog::top, "reference state answer withheld: this argument was already conceded",
                        slog::field("reporter", reporter), slog::field("cell", current_cell),
                        slog::field("observed", observed), slog::field("authoritative_sequence", authoritative));
            return Messages{};
        case DisagreementOutcome::Concede:
            return concede_contested_reference_state(session, reporter, observation, authoritative);
        }
    }
    switch (verdict) {
    case DisagreementOutcome::Correct:
        slog::debug(slog::top, "pristine correction sent: session holds no record for this reference",
                    slog::field("reporter", reporter), slog::field("cell", current_cell),
                    slog::field("observed", observed), slog::field("axis", axis_name(axis)));
        return outbox::number_global(session.event_log, reporter, Ev{Ev::ReferenceStatePristine{reference, axis}});
    case DisagreementOutcome::Withhold:
        slog::debug(slog::top, "reference state answer withheld: this argument was already conceded",
                    slog::field("reporter", reporter), slog::field("cell", current_cell),
                    slog::field("observed", observed), slog::field("axis", axis_name(axis)));
        return Messages{};
    case DisagreementOutcome::Concede: break;
    }
    return concede_contested_reference_state(session, reporter, observation, std::nullopt);
}

Messages concede_contested_reference_state(Session& session, PlayerId reporter,
                                           const ReferenceStateObservation& observation,
                                           std::optional<std::uint64_t> conceded_sequence) {
    // None of the report checks apply: the point of conceding is that the
    // session stops arguing with what this client's game keeps showing.
    protocol::WorldMutation mutation{observation.cell, observation.reference, observation.observed.to_mutation_kind()};
    // The bounds on the records still hold: past one, nothing is recorded
    // and the client's game keeps its own state, as before the concession.
    if (refuse_past_record_bounds(session, reporter, std::span(&mutation, 1))) return Messages{};
    const WorldMutationRecord& stored =
        store_world_mutation(session, reporter, std::move(mutation), 0, session.clock());
    if (slog::enabled(slog::Level::Warn, slog::top)) {
        slog::warn(slog::top,
                   "reference state conceded: the session's answer was undone every time it was sent, so what "
                   "this client reports is now the record",
                   slog::field("reporter", reporter), slog::field("cell", stored.mutation.cell),
                   slog::field("reference", stored.mutation.reference),
                   slog::field("kind", protocol::debug::to_debug_string(stored.mutation.kind)),
                   slog::field("sequence", stored.sequence),
                   slog::field("conceded_sequence", optional_text(conceded_sequence)));
    }
    // The reporter is left out: the new record says what it reported.
    const std::vector<PlayerId> peers = peers_for_reference(session, stored.mutation.reference, reporter);
    if (peers.empty()) return Messages{};
    return outbox::number_global(session.event_log, peers, Ev{Ev::WorldMutationApplied{stored}});
}

}  // namespace vyr::server
