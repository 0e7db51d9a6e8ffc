// World-mutation reports: whether a player's change to the shared world
// counts, the record it leaves, who hears of it, and the answer of a cell's
// current changes.
//
// Every check before the record is a lookup: the cell mapping, the cell's
// authority, and at most three latest-record lookups in the store's
// (reference, axis) index. So a report costs the same with a hundred records
// as with a hundred thousand; only its relay grows, with the audience.
#include <optional>
#include <string>

#include "log/line_limiter.hpp"
#include "protocol/debug_format.hpp"
#include "session/core/audiences.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"
#include "session/world/container_commands.hpp"
#include "session/world/furniture_commands.hpp"
#include "session/world/world_commands.hpp"

namespace vyr::server {

namespace {

using protocol::ReferenceRemovalReason;
using protocol::WorldMutationAxis;
using protocol::WorldMutationKind;
using protocol::WorldMutationRecord;
using Ev = protocol::ServerEvent;

// The label of a kind that only the cell's simulator may report; null for
// the kinds any observing player may report.
const char* simulator_only_label(const WorldMutationKind& kind) {
    if (kind.is<WorldMutationKind::HarvestStateChanged>()) return "harvest";
    if (kind.is<WorldMutationKind::DestructionChanged>()) return "destruction";
    if (kind.is<WorldMutationKind::ActorKilled>()) return "actor kill";
    if (kind.is<WorldMutationKind::TrapArmedChanged>()) return "trap armed state";
    return nullptr;
}

bool is_removal(const WorldMutationKind& kind, ReferenceRemovalReason reason) {
    const auto* removed = kind.get_if<WorldMutationKind::ReferenceRemoved>();
    return removed != nullptr && removed->reason == reason;
}

bool claims_harvest(const WorldMutationKind& kind) {
    const auto* harvest = kind.get_if<WorldMutationKind::HarvestStateChanged>();
    return harvest != nullptr && harvest->harvested;
}

std::string simulator_text(const CellAuthority* authority) {
    return authority == nullptr ? std::string() : fmt::format("{}", authority->simulator);
}

// One report on its way through the checks.
struct Report {
    PlayerId reporter;
    const protocol::WorldMutation& mutation;
    std::uint64_t authority_generation;
    SyncCellId current_cell;       // where the reference is now
    const CellId* cell = nullptr;  // its mapping, once checked
};

// The reporter is connected, the reference's current cell is mapped, the
// mutation is filed under a cell the checks vouch for, and the reporter's
// game reaches that cell: it stands in it or simulates it, or stands in an
// exterior grid neighbour of it. A game that only loads the cell changes
// nothing there: else a client standing in a made-up cell could load an
// honest player's cell and open its doors or take its objects out.
std::optional<SessionError> refuse_unplaced(const Session& session, Report& report) {
    const PlayerId reporter = report.reporter;
    const protocol::ReferenceIdentity& reference = report.mutation.reference;
    if (!session.players.contains(reporter)) return SessionError{session_errors::PlayerNotConnected{reporter}};
    report.cell = reference_cell_id(session, reference);
    if (report.cell == nullptr) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "world mutation rejected: portable cell id is not mapped to a known cell",
                       slog::field("player_id", reporter), slog::field("cell", report.current_cell),
                       slog::field("reference", reference));
        }
        return SessionError{session_errors::UnknownCell{}};
    }
    // The record is filed, and answered, under the mutation's own cell. It
    // must be a cell the checks below vouch for, or a client could file
    // records under cells it does not observe.
    if (report.mutation.cell != report.current_cell && report.mutation.cell != reference.cell) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top,
                       "world mutation rejected: the mutation's cell is neither the reference's current cell nor the "
                       "cell its identity names",
                       slog::field("player_id", reporter), slog::field("cell", report.mutation.cell),
                       slog::field("reference", reference));
        }
        return SessionError{session_errors::UnknownCell{}};
    }
    if (!reaches_cell(session, reporter, *report.cell)) {
        if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            slog::warn(slog::top, "world mutation rejected: reporter is not observing the mutation's cell",
                       slog::field("player_id", reporter), slog::field("cell", report.current_cell),
                       slog::field("reference", reference));
        }
        return SessionError{session_errors::PlayerNotInCell{reporter}};
    }
    return std::nullopt;
}

// A kill is recorded under the actor's reference, so the reference must be
// one that names the same actor after a restart.
std::optional<SessionError> refuse_unnameable_kill(const Report& report) {
    const protocol::ReferenceIdentity& reference = report.mutation.reference;
    if (!report.mutation.kind.is<WorldMutationKind::ActorKilled>() || !reference.is_server_created()) {
        return std::nullopt;
    }
    if (log::CausedBy::admit(log::CausedLine::ReportRejected)) {
        slog::warn(slog::top, "actor kill rejected: only a placed actor reference can be named durably",
                   slog::field("player_id", report.reporter), slog::field("cell", report.current_cell),
                   slog::field("reference", reference));
    }
    return SessionError{session_errors::UnsupportedReferenceIdentity{}};
}

// The kinds only the cell's simulator may report come from it, under the
// authority generation it holds now.
std::optional<SessionError> refuse_non_simulator(const Session& session, const Report& report) {
    const char* label = simulator_only_label(report.mutation.kind);
    if (label == nullptr) return std::nullopt;
    const PlayerId reporter = report.reporter;
    const std::uint64_t generation = report.authority_generation;
    const CellAuthority* authority = session.cells.authority_of(*report.cell);
    if (authority == nullptr || authority->simulator != reporter) {
        if (slog::enabled(slog::Level::Warn, slog::top) && log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            const std::string message = fmt::format("{} mutation rejected: reporter is not the cell authority", label);
            slog::warn(slog::top, message, slog::field("player_id", reporter), slog::field("cell", report.current_cell),
                       slog::field("simulator", simulator_text(authority)),
                       slog::field("reference", report.mutation.reference));
        }
        std::optional<PlayerId> simulator;
        if (authority != nullptr) simulator = authority->simulator;
        return SessionError{session_errors::NotCellAuthority{reporter, simulator}};
    }
    if (authority->generation != generation) {
        if (slog::enabled(slog::Level::Warn, slog::top) && log::CausedBy::admit(log::CausedLine::ReportRejected)) {
            const std::string message = fmt::format("{} mutation rejected: stale authority generation", label);
            slog::warn(slog::top, message, slog::field("player_id", reporter), slog::field("cell", report.current_cell),
                       slog::field("expected_generation", authority->generation),
                       slog::field("authority_generation", generation),
                       slog::field("reference", report.mutation.reference));
        }
        return SessionError{session_errors::StaleAuthorityGeneration{reporter, authority->generation, generation}};
    }
    if (slog::enabled(slog::Level::Trace, slog::top)) {
        const std::string message = fmt::format("{} mutation accepted from cell authority", label);
        slog::trace(slog::top, message, slog::field("player_id", reporter), slog::field("cell", report.current_cell),
                    slog::field("authority_generation", generation),
                    slog::field("reference", report.mutation.reference));
    }
    return std::nullopt;
}

// A disable of a reference the reporter occupies is its seat, not a change
// to the world: ignored without an error.
bool is_occupancy_disable(const Session& session, const Report& report) {
    if (!is_removal(report.mutation.kind, ReferenceRemovalReason::Disabled) ||
        !disable_is_explained_by_occupancy(session, report.reporter, report.mutation.reference)) {
        return false;
    }
    slog::info(slog::top,
               "reference disable ignored: the reporter is occupying it, so this is occupancy state rather than "
               "a world change",
               slog::field("player_id", report.reporter), slog::field("cell", report.current_cell),
               slog::field("reference", report.mutation.reference));
    return true;
}

// An earlier player's record that wins over this report, and the line that
// says why. The first player to take a reference out of the world keeps it,
// until a newer existence record supersedes the removal or the removal has
// respawned (after which anyone may take the reference again); likewise the
// first harvester, while growing back is never refused.
struct Conflict {
    const WorldMutationRecord* winner = nullptr;
    std::string_view message;
};
Conflict earlier_winner(const Session& session, const Report& report, std::uint64_t now) {
    const protocol::ReferenceIdentity& reference = report.mutation.reference;
    // A reference's definition is fixed once recorded: a creation report may
    // repeat it, never put another object under the same identity.
    if (const auto* created = report.mutation.kind.get_if<WorldMutationKind::ReferenceCreated>()) {
        const WorldMutationRecord* recorded = session.world_mutations.creation_of(reference);
        const auto* definition =
            recorded == nullptr ? nullptr : recorded->mutation.kind.get_if<WorldMutationKind::ReferenceCreated>();
        if (definition != nullptr && !(*definition == *created)) {
            return {recorded, "world mutation rejected: reference already created with another definition"};
        }
    }
    const WorldMutationRecord* existence =
        session.world_mutations.latest_for_reference(reference, WorldMutationAxis::Existence);
    if (existence != nullptr && existence->mutation.kind.is<WorldMutationKind::ReferenceRemoved>() &&
        existence->reporter != report.reporter && !has_respawned(session, *existence, now)) {
        return {existence, "world mutation rejected: reference already mutated by another player"};
    }
    if (claims_harvest(report.mutation.kind)) {
        const WorldMutationRecord* harvest =
            session.world_mutations.latest_for_reference(reference, WorldMutationAxis::HarvestState);
        if (harvest != nullptr && claims_harvest(harvest->mutation.kind) && harvest->reporter != report.reporter) {
            return {harvest, "world mutation rejected: harvest already claimed by another player"};
        }
    }
    return {};
}

// A second kill of a dead actor counts only once the corpse has respawned.
bool is_current_corpse(const Session& session, const Report& report, std::uint64_t now) {
    if (!report.mutation.kind.is<WorldMutationKind::ActorKilled>()) return false;
    const WorldMutationRecord* life =
        session.world_mutations.latest_for_reference(report.mutation.reference, WorldMutationAxis::ActorLife);
    if (life == nullptr || !life->mutation.kind.is<WorldMutationKind::ActorKilled>() ||
        has_respawned(session, *life, now)) {
        return false;
    }
    slog::info(slog::top, "actor kill ignored: this corpse is already current",
               slog::field("player_id", report.reporter), slog::field("sequence", life->sequence),
               slog::field("cell", report.mutation.cell), slog::field("reference", report.mutation.reference));
    return true;
}

// Records the accepted mutation and tells the players who can see the
// reference.
Messages record_and_relay(Session& session, PlayerId reporter, protocol::WorldMutation mutation,
                          std::uint64_t authority_generation, std::uint64_t now) {
    const bool removed = mutation.kind.is<WorldMutationKind::ReferenceRemoved>();
    const WorldMutationRecord& stored =
        store_world_mutation(session, reporter, std::move(mutation), authority_generation, now);
    if (slog::enabled(slog::Level::Info, slog::top)) {
        slog::info(slog::top, "world mutation recorded", slog::field("player_id", reporter),
                   slog::field("sequence", stored.sequence), slog::field("authority_generation", authority_generation),
                   slog::field("cell", stored.mutation.cell), slog::field("reference", stored.mutation.reference),
                   slog::field("kind", protocol::debug::to_debug_string(stored.mutation.kind)));
    }
    // A new corpse: its container starts over, and its first seeding waits
    // for the cell authority's game, which ran the death.
    if (stored.mutation.kind.is<WorldMutationKind::ActorKilled>()) {
        hold_container_seed_for_killed_reference(session, stored.mutation.reference);
    }

    // A reference that left the world has no holder, owner or current cell
    // any more; its holder's game dropped it with the reference itself, so
    // no release is sent.
    //
    // Its peers are taken first: a reference carried into another cell is
    // announced to the audience of the cell it was carried to, which
    // forgetting it would turn back into the cell its identity names.
    const std::vector<PlayerId> peers = peers_for_reference(session, stored.mutation.reference, reporter);
    if (removed) session.world_objects.forget_reference(stored.mutation.reference);
    if (peers.empty()) return Messages{};
    return outbox::number_global(session.event_log, peers, Ev{Ev::WorldMutationApplied{stored}});
}

}  // namespace

// Every rule that reads a record of a kind that can respawn treats a
// respawned record as absent (the existence conflict, the corpse check, the
// cell answer, a corpse's container), because `drop_respawned_world_mutations`
// takes such records out of the store in batches, and until then they are
// still there.
bool has_respawned(const Session& session, const WorldMutationRecord& record, std::uint64_t now) {
    return world_mutation_respawned(record, now, session.settings.respawn_interval_secs);
}

SessionResult report_world_mutation(Session& session, PlayerId reporter,
                                    const protocol::ReliableClientMessage::ReportWorldMutation& m) {
    const auto& [mutation, authority_generation] = m;
    Report report{reporter, mutation, authority_generation, reference_cell(session, mutation.reference)};
    if (auto refused = refuse_unplaced(session, report)) return std::unexpected(std::move(*refused));
    if (auto refused = refuse_unnameable_kill(report)) return std::unexpected(std::move(*refused));
    if (auto refused = refuse_non_simulator(session, report)) return std::unexpected(std::move(*refused));
    if (is_occupancy_disable(session, report)) return Messages{};

    // From here on the lines name the mutation's own cell, under which the
    // record is filed. The clock is read once: the respawn rule of the
    // conflict checks and the record's time agree.
    const std::uint64_t now = session.clock();
    if (const Conflict conflict = earlier_winner(session, report, now); conflict.winner != nullptr) {
        const WorldMutationRecord& winner = *conflict.winner;
        slog::info(slog::top, conflict.message, slog::field("player_id", reporter),
                   slog::field("winner", winner.reporter), slog::field("winning_sequence", winner.sequence),
                   slog::field("cell", mutation.cell), slog::field("reference", mutation.reference));
        return outbox::number_global(
            session.event_log, reporter,
            Ev{Ev::WorldMutationRejected{mutation.reference, winner.reporter, winner.sequence}});
    }
    if (is_current_corpse(session, report, now)) return Messages{};
    if (auto refused = refuse_past_record_bounds(session, reporter, std::span(&mutation, 1))) {
        return std::unexpected(std::move(*refused));
    }
    return record_and_relay(session, reporter, mutation, authority_generation, now);
}

std::size_t drop_respawned_world_mutations(Session& session) {
    return session.world_mutations.drop_respawned(session.clock(), session.settings.respawn_interval_secs,
                                                  respawned_drops_per_call);
}

namespace {

// Whether `reporter` simulates the cell a record filed under `filed_under`
// belongs to.
bool simulates_filed_cell(const Session& session, PlayerId reporter, const SyncCellId& filed_under) {
    const CellId* cell = session.cells.cell_of(filed_under);
    const CellAuthority* authority = cell == nullptr ? nullptr : session.cells.authority_of(*cell);
    return authority != nullptr && authority->simulator == reporter;
}

// One line a minute for each kind of room made, whoever made it.
void note_given_up(Session& session, PlayerId reporter, const std::vector<WorldMutationRecord>& given_up,
                   BoundNotice notice, std::string_view message) {
    if (given_up.empty()) return;
    const auto held_back = session.bound_notices.admit(notice, session.clock());
    if (!held_back) return;
    const WorldMutationRecord& first = given_up.front();
    slog::warn(slog::top, message, slog::field("player_id", reporter), slog::field("cell", first.mutation.cell),
               slog::field("given_up", given_up.size()), slog::field("reporter", first.reporter),
               slog::field("sequence", first.sequence), slog::field("reference", first.mutation.reference),
               slog::field("suppressed", *held_back));
}

}  // namespace

const WorldMutationRecord& store_world_mutation(Session& session, PlayerId reporter, protocol::WorldMutation mutation,
                                                std::uint64_t authority_generation, std::uint64_t now) {
    const bool loader = !simulates_filed_cell(session, reporter, mutation.cell);
    return session.world_mutations.record(std::move(mutation), reporter, authority_generation, now,
                                          session.players.address_block_of(reporter), loader);
}

std::optional<SessionError> refuse_past_record_bounds(Session& session, PlayerId reporter,
                                                      std::span<const protocol::WorldMutation> mutations) {
    // What has respawned no longer counts against the bounds.
    drop_respawned_world_mutations(session);
    const AddressBlock block = session.players.address_block_of(reporter);
    // Visitors' records may fill only part of a cell (world_mutation_store.hpp).
    const WorldMutationStore::Simulates simulates_cell = [&session, reporter](const SyncCellId& filed_under) {
        return simulates_filed_cell(session, reporter, filed_under);
    };
    const std::optional<WorldMutationBound> bound =
        session.world_mutations.refusal(mutations, reporter, block, simulates_cell);
    if (!bound) {
        const WorldMutationStore::GivenUp given_up =
            session.world_mutations.make_room(mutations, reporter, block, simulates_cell);
        note_given_up(session, reporter, given_up.for_cells, BoundNotice::WorldMutationRoom,
                      "world mutation records given up to make room: their network holds the most visitors' "
                      "records in the cell");
        note_given_up(session, reporter, given_up.for_server, BoundNotice::WorldMutationServerRoom,
                      "world mutation records given up to make room: their network holds the most records on the "
                      "server");
        // A world object goes with its creation record.
        for (const WorldMutationRecord& record : given_up.for_server) {
            if (record.mutation.kind.is<protocol::world_mutation_kind::ReferenceCreated>() &&
                record.mutation.reference.is_server_created()) {
                session.world_objects.forget_world_reference(record.mutation.reference.id);
            }
        }
        return std::nullopt;
    }
    if (const auto held_back = session.bound_notices.admit(BoundNotice::WorldMutations, session.clock())) {
        const protocol::WorldMutation& first = mutations.front();
        slog::warn(slog::top, "world mutation rejected: the world-mutation records are at a bound",
                   slog::field("player_id", reporter), slog::field("bound", to_string(*bound)),
                   slog::field("cell", first.cell), slog::field("reference", first.reference),
                   slog::field("cell_records", session.world_mutations.cell_size(first.cell)),
                   slog::field("cell_player_records", session.world_mutations.cell_size_of(first.cell, reporter)),
                   slog::field("player_cost", session.world_mutations.cost_of(reporter)),
                   slog::field("cost", session.world_mutations.cost()), slog::field("suppressed", *held_back));
    }
    return SessionError{session_errors::WorldMutationBoundReached{*bound}};
}

std::vector<WorldMutationRecord> world_mutations_for_cell(const Session& session, const SyncCellId& cell) {
    const std::uint64_t now = session.clock();
    std::vector<WorldMutationRecord> out;
    out.reserve(session.world_mutations.cell_size(cell));
    session.world_mutations.for_each_in_cell(cell, [&](const WorldMutationRecord& record) {
        if (!has_respawned(session, record, now)) out.push_back(record);
    });
    return out;
}

RequestAnswer answer_world_mutations_for_cell(Session& session, PlayerId requester,
                                              const protocol::ClientRequest::WorldMutationsForCell& asked) {
    auto records = world_mutations_for_cell(session, asked.cell);
    // A cell never takes more records than one answer carries; only a save
    // written before that bound can hold more. The answer then carries the
    // oldest that fit, and the operator hears of it once a minute.
    if (records.size() > max_world_mutations_per_cell) {
        if (const auto held_back = session.bound_notices.admit(BoundNotice::WorldMutationAnswer, session.clock())) {
            slog::warn(slog::top, "world mutations for cell answer left out records past what one answer carries",
                       slog::field("player_id", requester), slog::field("cell", asked.cell),
                       slog::field("left_out", records.size() - max_world_mutations_per_cell),
                       slog::field("suppressed", *held_back));
        }
        records.resize(max_world_mutations_per_cell);
    }
    const std::size_t count = records.size();
    return RequestAnswer{
        .response = protocol::ServerResponse{protocol::ServerResponse::WorldMutationsForCell{std::move(records)}},
        .response_count = count};
}

namespace {

// The save take a repeated creation's answer waits for (none for a new one).
std::optional<std::uint64_t> replay_take(const CreatedReference& created) {
    if (!created.replayed) return std::nullopt;
    return created.saved_in_take;
}

}  // namespace

RequestAnswer answer_create_world_reference(Session& session, PlayerId requester,
                                            const protocol::ClientRequest::CreateWorldReference& asked) {
    auto created = create_world_reference(session, requester, asked.request);
    if (!created) return request_answers::refused("rejected world reference create", created.error());
    // A replay changed nothing: it waits only while the first answer's
    // creation is not yet on disk.
    return RequestAnswer{.response = request_answers::created_response(created->answer),
                         .response_count = 1,
                         .outbound = std::move(created->outbound),
                         .save = true,
                         .saved_in_take = replay_take(created->answer)};
}

RequestAnswer answer_create_actor_reference(Session& session, PlayerId requester,
                                            const protocol::ClientRequest::CreateActorReference& asked) {
    // The save keeps every actor, and the id counter is rebuilt from it: an
    // answered actor is on disk, so a restart never hands its id out again.
    // A replay changed nothing: it waits only while the first answer's
    // creation is not yet on disk.
    auto created = create_actor_reference(session, requester, asked.request);
    if (!created) return request_answers::refused("rejected actor reference create", created.error());
    return RequestAnswer{.response = request_answers::created_response(*created),
                         .response_count = 1,
                         .save = true,
                         .saved_in_take = replay_take(*created)};
}

}  // namespace vyr::server
