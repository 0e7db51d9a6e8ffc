// Shared containers in front of the players: who may read, seed and change
// which container, the hold on a fresh corpse's first seeding, and who hears
// of new contents. A player's own inventory never reaches the store.
#include <limits>

#include "log/line_limiter.hpp"
#include "protocol/debug_format.hpp"
#include "session/core/audiences.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"
#include "session/world/container_commands.hpp"
#include "session/world/world_commands.hpp"

namespace vyr::server {

namespace {

using protocol::ContainerIdentity;
using protocol::ContainerSeedStatus;
using protocol::ContainerSnapshot;
using protocol::ContainerTransactionStatus;
using Ev = protocol::ServerEvent;

std::string_view to_string(ContainerSeedStatus status) {
    switch (status) {
    case ContainerSeedStatus::Accepted: return "Accepted";
    case ContainerSeedStatus::AlreadyExists: return "AlreadyExists";
    case ContainerSeedStatus::NotCellAuthority: return "NotCellAuthority";
    case ContainerSeedStatus::HeldForCellAuthority: return "HeldForCellAuthority";
    }
    // Reached only by a value outside the listed enumerators, because every case above returns.
    // With no default branch, a compiler can still warn when a new status is added and not named
    // here.
    return "Unknown";
}

std::string_view to_string(ContainerTransactionStatus status) {
    switch (status) {
    case ContainerTransactionStatus::Committed: return "Committed";
    case ContainerTransactionStatus::StaleRevision: return "StaleRevision";
    case ContainerTransactionStatus::ZeroCount: return "ZeroCount";
    case ContainerTransactionStatus::InsufficientCount: return "InsufficientCount";
    case ContainerTransactionStatus::CountOverflow: return "CountOverflow";
    }
    return "Unknown";
}

std::string_view to_string(protocol::ContainerTransferDirection direction) {
    // A two-way test, so a value other than Take reads as "Put"; a third direction would need its
    // own branch here.
    return direction == protocol::ContainerTransferDirection::Take ? "Take" : "Put";
}

std::string_view to_string(SeedGate gate) {
    switch (gate) {
    case SeedGate::Open: return "Open";
    case SeedGate::NoReference: return "NoReference";
    case SeedGate::HeldForCorpse: return "HeldForCorpse";
    case SeedGate::HeldForKill: return "HeldForKill";
    case SeedGate::NotObserving: return "NotObserving";
    }
    // This text ends up in the refused transaction's log line as the reason, so a new gate value
    // without a case would be logged as "Unknown".
    return "Unknown";
}

std::string describe(const ContainerIdentity& container) { return protocol::debug::to_debug_string(container); }

// A line when bringing a container into being made room in a full store
// (container_store.hpp), at most one a minute server-wide.
void note_room_made(Session& session, PlayerId player, const ContainerIdentity& container,
                    std::uint64_t given_up_before) {
    // The store keeps a running total, so the caller must read it before the store call and pass
    // that reading in. With 7 read before and 9 now, this call cost 2 containers.
    const std::uint64_t given_up = session.containers.containers_given_up() - given_up_before;
    if (given_up == 0) return;
    // Asked only after the zero test, so a call that gave nothing up does not use the notice's
    // allowance. The admitted value is the number of notices held back, logged as `suppressed`.
    if (const auto held_back = session.bound_notices.admit(BoundNotice::ContainerRoom, session.clock())) {
        slog::warn(slog::top, "container forgotten to make room: its network brought the most containers into being",
                   slog::field("player_id", player), slog::field("container", describe(container)),
                   slog::field("forgotten", given_up), slog::field("suppressed", *held_back));
    }
}

// Revision 0 with no entries is the same state `seed_gate` reads as an empty container, so a
// refused caller learns of no contents.
ContainerSnapshot empty_snapshot(const ContainerIdentity& container) { return ContainerSnapshot{container, 0, {}}; }

}  // namespace

ContainerSnapshot container_snapshot_for(const Session& session, const ContainerIdentity& container) {
    if (container_names_player_reference(container)) {
        // The limiter decides about the log line alone; the empty answer below is given whether or
        // not the line is admitted.
        if (log::CausedBy::admit(log::CausedLine::ContainerRefused)) {
            slog::warn(slog::top, "container snapshot refused: the identity names the player reference",
                       slog::field("container", describe(container)));
        }
        return empty_snapshot(container);
    }
    return session.containers.snapshot_for(container);
}

std::optional<protocol::ReferenceIdentity> reference_for_container(const Session& session,
                                                                   const ContainerIdentity& container) {
    // A static container carries its reference inside its identity, so no table is consulted and
    // the result is never empty on this path.
    if (const auto* placed = container.get_if<ContainerIdentity::StaticReference>()) return placed->reference;
    // What is not static must be runtime: `std::get` throws on any other alternative, so a third
    // kind of container would need its own branch before this line.
    const auto& runtime = std::get<ContainerIdentity::RuntimeReference>(container.value);
    // The lookup yields a pointer into the world objects, or null for an id without a reference.
    // The identity is returned by value, so callers do not depend on that table staying unchanged.
    if (const protocol::ReferenceIdentity* reference = session.world_objects.server_reference(runtime.id))
        return *reference;
    // The empty result has two readers: `seed_gate` turns it into `NoReference`, and a committed
    // transaction takes it to mean there is nobody to tell.
    return std::nullopt;
}

bool player_is_container_cell_authority(const Session& session, PlayerId player,
                                        const protocol::ReferenceIdentity& reference) {
    const CellId* cell = reference_cell_id(session, reference);
    // A reference with no known cell has no authority, so the answer is no for every player. The
    // corpse and kill holds in `seed_gate` then bind everyone.
    if (cell == nullptr) return false;
    const CellAuthority* authority = session.cells.authority_of(*cell);
    // A cell that nobody simulates gives a null authority and also answers no. The result holds
    // for this moment only, since it reads the current cell and its current simulator.
    return authority != nullptr && authority->simulator == player;
}

// The order of the tests decides which reason is reported: a missing reference first, then the two
// holds, then observation. The later tests dereference the reference, so the first must stay
// first. Nothing is changed here, so both seeding and a first put can ask and simply ask again on
// a later try.
SeedGate seed_gate(const Session& session, PlayerId player, const ContainerIdentity& container,
                   const std::optional<protocol::ReferenceIdentity>& reference) {
    // A runtime container of an id the server has not handed out (or a
    // reference it forgot) belongs to nobody yet: whoever could bring it
    // into being now would own the pockets of the next actor created.
    if (!reference) return SeedGate::NoReference;
    // A corpse's inventory is settled by the cell authority's game, which
    // ran the death; while the container is empty every other seeding waits.
    // A kill that has respawned counts as none, as it does once swept out.
    // A server-created actor's empty container counts as a corpse's: its
    // first contents come from the game simulating its cell, its creator's.
    const auto is_corpse = [&] {
        // Only the latest record on the life axis is looked at, so a kill followed by another kind
        // of life change no longer makes a corpse through this test.
        const protocol::WorldMutationRecord* life =
            session.world_mutations.latest_for_reference(*reference, protocol::WorldMutationAxis::ActorLife);
        if (life != nullptr && life->mutation.kind.is<protocol::WorldMutationKind::ActorKilled>() &&
            !has_respawned(session, *life, session.clock())) {
            return true;
        }
        // The rosters are a second source of deaths: a reference can be listed dead there while no
        // kill that still counts stands in the world mutations.
        if (session.actor_rosters.reference_is_dead(reference_cell(session, *reference), *reference)) return true;
        const auto* runtime = container.get_if<ContainerIdentity::RuntimeReference>();
        return runtime != nullptr && session.world_objects.is_server_actor(runtime->id);
    };
    // Being the authority lifts both holds below but not the observation test, and it cannot help
    // a container without a reference.
    const bool authority = player_is_container_cell_authority(session, player, *reference);
    // The revision is tested first, so the searches in `is_corpse` run only for a container still
    // at revision 0. Once contents have moved it past 0, a corpse's container no longer stops
    // here, and a late seeding goes on to the later tests.
    if (session.containers.snapshot_for(container).revision == 0 && is_corpse() && !authority) {
        return SeedGate::HeldForCorpse;
    }
    // This hold is separate from the corpse test: it looks at neither the revision nor the life
    // records, but at a reservation with an end time placed by
    // `hold_container_seed_for_killed_reference`.
    if (session.containers.seed_is_held_for_cell_authority(container, session.clock()) && !authority) {
        return SeedGate::HeldForKill;
    }
    // The set must contain the player itself, not merely be non-empty: other observers near the
    // reference do not entitle this one.
    if (!peers_for_reference_all_near_player(session, *reference, player).contains(player)) {
        return SeedGate::NotObserving;
    }
    return SeedGate::Open;
}

ContainerSeedAnswer seed_container_snapshot_if_absent(Session& session, PlayerId player, ContainerSnapshot snapshot) {
    // The identity is copied, not referenced, because `snapshot` is moved into the store below
    // while the container is still needed for the log lines and the room notice.
    const ContainerIdentity container = snapshot.container;
    // Counted now for the same reason: after the move the entries can no longer be relied on.
    const std::size_t entry_count = snapshot.entries.size();
    // Shapes the refusals made before the store is asked: a status and a snapshot, with no event
    // for others and no bound named.
    const auto answer = [&](ContainerSeedStatus status, ContainerSnapshot answered) {
        return ContainerSeedAnswer{protocol::ContainerSeedResult{status, std::move(answered)}, {}, {}};
    };

    if (container_names_player_reference(container)) {
        if (log::CausedBy::admit(log::CausedLine::ContainerRefused)) {
            slog::warn(slog::top, "container seed refused: the identity names the player reference",
                       slog::field("player_id", player), slog::field("container", describe(container)),
                       slog::field("entry_count", entry_count));
        }
        // `AlreadyExists` tells the player its seeding was not taken, while the snapshot stays
        // empty and the store is never consulted.
        return answer(ContainerSeedStatus::AlreadyExists, empty_snapshot(container));
    }
    const std::optional<protocol::ReferenceIdentity> reference = reference_for_container(session, container);
    // Read before the gate so that a refusal carries the container as the server has it now,
    // letting the refused player correct its own view.
    ContainerSnapshot current = session.containers.snapshot_for(container);
    switch (seed_gate(session, player, container, reference)) {
    case SeedGate::Open: break;
    case SeedGate::NoReference:
        if (log::CausedBy::admit(log::CausedLine::ContainerRefused)) {
            slog::warn(slog::top,
                       "container seed snapshot rejected: runtime container has no registered server reference",
                       slog::field("player_id", player), slog::field("container", describe(container)),
                       slog::field("entry_count", entry_count), slog::field("revision", current.revision));
        }
        // There is no status of its own for a missing reference, so it shares this one with a
        // player who cannot observe; the log text tells the two apart.
        return answer(ContainerSeedStatus::NotCellAuthority, std::move(current));
    case SeedGate::HeldForCorpse:
        slog::info(slog::top, "container seed held: corpse settlement belongs to the current cell authority",
                   slog::field("player_id", player), slog::field("container", describe(container)),
                   slog::field("entry_count", entry_count));
        return answer(ContainerSeedStatus::HeldForCellAuthority, std::move(current));
    case SeedGate::HeldForKill:
        slog::info(slog::top,
                   "container seed held: the reference was just killed and its baseline is reserved for the cell "
                   "authority",
                   slog::field("player_id", player), slog::field("container", describe(container)),
                   slog::field("entry_count", entry_count));
        // The player gets the same status as for a corpse's hold. The difference is that this hold
        // runs out with time, so a later try may pass without a change of authority.
        return answer(ContainerSeedStatus::HeldForCellAuthority, std::move(current));
    case SeedGate::NotObserving:
        if (log::CausedBy::admit(log::CausedLine::ContainerRefused)) {
            slog::warn(slog::top, "container seed snapshot rejected: reporter cannot observe reference",
                       slog::field("player_id", player), slog::field("container", describe(container)),
                       slog::field("entry_count", entry_count), slog::field("revision", current.revision));
        }
        return answer(ContainerSeedStatus::NotCellAuthority, std::move(current));
    }

    // Must be read before the store is asked, since the seeding may forget other containers to
    // make room and so raise this total.
    const std::uint64_t given_up_before = session.containers.containers_given_up();
    ContainerSeedOutcome outcome = session.containers.seed_snapshot_if_absent(
        std::move(snapshot), player, session.clock(), session.players.address_block_of(player));
    // Placed ahead of the refusal test, so containers given up are reported whichever way the
    // store answered.
    note_room_made(session, player, container, given_up_before);
    if (outcome.refused_by) {
        // A bound of the store, logged by the front end under the
        // connection's budget.
        return ContainerSeedAnswer{std::move(outcome.result), {}, outcome.refused_by};
    }
    ContainerSeedAnswer seeded{std::move(outcome.result), {}, {}};
    slog::info(slog::top, "container seed snapshot answered", slog::field("player_id", player),
               slog::field("status", to_string(seeded.result.status)),
               slog::field("revision", seeded.result.snapshot.revision), slog::field("container", describe(container)),
               slog::field("entry_count", entry_count));
    // Any other status left the container as it was, so the answer goes to the asking player
    // alone. Past this line the gate was `Open`, which guarantees that `reference` holds a value
    // for the dereference below.
    if (seeded.result.status != ContainerSeedStatus::Accepted) return seeded;
    // The seeding player hears too when it stands in or simulates the cell:
    // its game takes the server's copy as the container's contents.
    const PlayerSet audience = peers_for_reference_all_near_player(session, *reference, player);
    if (audience.empty()) return seeded;
    // The event takes a copy of the snapshot, because `seeded.result` still has to travel back as
    // the answer. An empty audience returned above, so no event is numbered for nobody.
    seeded.outbound =
        outbox::number_global(session.event_log, audience, Ev{Ev::ContainerSnapshotUpdated{seeded.result.snapshot}});
    return seeded;
}

ContainerTransactionAnswer apply_container_transaction_for_player(Session& session, PlayerId player,
                                                                  protocol::ContainerTransaction transaction) {
    // A reference into the by-value parameter, used down to the last lines. The transaction is
    // therefore passed to the store without being moved; moving it would leave this name on an
    // emptied identity.
    const ContainerIdentity& container = transaction.container;
    if (container_names_player_reference(container)) {
        if (log::CausedBy::admit(log::CausedLine::ContainerRefused)) {
            slog::warn(slog::top, "container transaction refused: the identity names the player reference",
                       slog::field("player_id", player), slog::field("operation_id", transaction.operation_id),
                       slog::field("container", describe(container)),
                       slog::field("direction", to_string(transaction.direction)),
                       slog::field("count", transaction.count));
        }
        // Refused as `StaleRevision` with an empty snapshot at revision 0, and the operation id is
        // echoed so the player can match the answer to its request. The store never sees the
        // operation.
        return ContainerTransactionAnswer{
            protocol::ContainerTransactionResult{empty_snapshot(container), transaction.operation_id,
                                                 ContainerTransactionStatus::StaleRevision},
            {},
            {}};
    }
    // A first put into a server reference's container brings it into being
    // as a seeding does, so it passes the seeding's checks: otherwise anyone
    // could fill the pockets of an actor not yet created (its id is the
    // next one handed out), or of a new actor before its cell's game seeds
    // them, and that seeding would find them taken. The refusal is not
    // remembered: a later try, once the player may, goes on.
    if (container.is<ContainerIdentity::RuntimeReference>() && !session.containers.holds(container) &&
        !session.containers.remembers(player, transaction.operation_id)) {
        // Asked only while the store neither holds the container nor remembers the operation. A
        // repeat therefore skips the gate and gets its remembered answer, even if the player has
        // since moved away and would now fail as `NotObserving`.
        const SeedGate gate = seed_gate(session, player, container, reference_for_container(session, container));
        if (gate != SeedGate::Open) {
            if (log::CausedBy::admit(log::CausedLine::ContainerRefused)) {
                slog::warn(slog::top,
                           "container transaction refused: the player may not bring the container into being",
                           slog::field("player_id", player), slog::field("operation_id", transaction.operation_id),
                           slog::field("container", describe(container)), slog::field("reason", to_string(gate)));
            }
            // Every closed gate looks the same to the player, a stale revision; which gate it was
            // appears only in the log.
            return ContainerTransactionAnswer{
                protocol::ContainerTransactionResult{empty_snapshot(container), transaction.operation_id,
                                                     ContainerTransactionStatus::StaleRevision},
                {},
                {}};
        }
    }
    const std::uint64_t given_up_before = session.containers.containers_given_up();
    // The last argument numbers the save take this change can first be part of: with `save_takes`
    // at 4, the store is given 5. For a repeated operation the outcome can name such a take in
    // `saved_in_take`, which the request answer passes on.
    ContainerTransactionOutcome outcome = session.containers.apply_transaction_for_player(
        player, transaction, session.clock(), session.players.address_block_of(player), session.save_takes + 1);
    note_room_made(session, player, container, given_up_before);
    // The result is moved out of `outcome`, whose other members are still read below. From here on
    // the snapshot must be taken from `applied`.
    ContainerTransactionAnswer applied{std::move(outcome.result), {}, outcome.refused_by};
    applied.repeat_saved_in_take = outcome.saved_in_take;
    const protocol::ContainerTransactionResult& result = applied.result;
    // Logged for every operation that reached the store, so a refusal by a bound or a stale
    // revision leaves a line as well as a commit.
    slog::info(slog::top, "container transaction answered", slog::field("player_id", player),
               slog::field("operation_id", transaction.operation_id),
               slog::field("expected_revision", transaction.expected_revision),
               slog::field("status", to_string(result.status)), slog::field("revision", result.snapshot.revision),
               slog::field("container", describe(container)),
               slog::field("direction", to_string(transaction.direction)), slog::field("count", transaction.count));
    if (result.status != ContainerTransactionStatus::Committed) return applied;
    const std::optional<protocol::ReferenceIdentity> reference = reference_for_container(session, container);
    // The commit stands without a reference; it only means there is no place from which to find
    // peers, so the requester alone is answered.
    if (!reference) return applied;
    const std::vector<PlayerId> peers = peers_for_reference(session, *reference, player);
    if (peers.empty()) return applied;
    // A repeated operation tells the peers the contents as they are now: its
    // first snapshot may be older than what they heard since, and an event
    // numbered later must not roll them back.
    ContainerSnapshot told = outcome.replayed ? session.containers.snapshot_for(container) : result.snapshot;
    // Only `told` is given away, and `applied.result` keeps the answer for the requester. If an
    // operation committed at revision 3 is repeated when the container is at 5, the requester gets
    // 3 again while the peers are told 5.
    applied.outbound =
        outbox::number_global(session.event_log, peers, Ev{Ev::ContainerSnapshotUpdated{std::move(told)}});
    return applied;
}

// Serves containers placed with a static reference. The steps run in order: drop old holds, empty
// the container, then reserve it, so that the reservation covers a container ready for its first
// seeding.
void hold_container_seed_for_killed_reference(Session& session, const protocol::ReferenceIdentity& reference) {
    const std::uint64_t now = session.clock();
    // Sweeping here, when a new hold is about to be placed, keeps holds that have run out from
    // piling up from kill to kill.
    session.containers.expire_seed_holds(now);
    // The sum is capped at the largest value instead of wrapping. At 1000 the hold ends at 1005;
    // at the maximum minus 2 a plain sum would wrap to 2, and the hold would be over before it
    // began.
    const std::uint64_t until_secs = now > std::numeric_limits<std::uint64_t>::max() - container_seed_hold_secs
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : now + container_seed_hold_secs;
    const ContainerIdentity container{ContainerIdentity::StaticReference{reference}};
    // Contents from before the death must go, or the authority's seeding would find the container
    // taken. The line is logged only when the store reports that it reset something.
    if (session.containers.reset_for_new_corpse(container)) {
        slog::info(slog::top, "container state reset for a new corpse before authority seeding",
                   slog::field("container", describe(container)));
    }
    if (session.containers.hold_seed_for_cell_authority(container, until_secs)) {
        slog::info(slog::top, "container seed reserved for the cell authority: the reference was just killed",
                   slog::field("container", describe(container)), slog::field("until_secs", until_secs));
    }
}

// Unlike a static reference's kill, this places no timed hold. None is needed to keep others out:
// `seed_gate` counts a server-created actor's empty container as a corpse's for as long as it
// stays at revision 0.
void reset_runtime_actor_container_for_death(Session& session, protocol::ServerRefId server_id) {
    const ContainerIdentity container{ContainerIdentity::RuntimeReference{server_id}};
    if (session.containers.reset_for_new_corpse(container)) {
        slog::info(slog::top, "runtime actor container state reset for death before authority seeding",
                   slog::field("server_id", server_id.value), slog::field("container", describe(container)));
    }
}

// The player is left unnamed because the answer does not depend on who asks: no distance, cell or
// authority is checked for a read.
RequestAnswer answer_container_snapshot(Session& session, PlayerId,
                                        const protocol::ClientRequest::ContainerSnapshot& asked) {
    protocol::ContainerSnapshot snapshot = container_snapshot_for(session, asked.container);
    // Counted before the snapshot is moved into the response; the same order is kept in the two
    // answers below.
    const std::size_t count = snapshot.entries.size();
    return RequestAnswer{
        .response = protocol::ServerResponse{protocol::ServerResponse::ContainerSnapshot{std::move(snapshot)}},
        .response_count = count};
}

RequestAnswer answer_container_transaction(Session& session, PlayerId requester,
                                           const protocol::ClientRequest::ContainerTransaction& asked) {
    ContainerTransactionAnswer applied = apply_container_transaction_for_player(session, requester, asked.transaction);
    const std::size_t count = applied.result.snapshot.entries.size();
    // Only a committed transaction changed anything worth saving. A
    // remembered answer repeated changed nothing: it waits only while the
    // first answer's change is not yet on disk.
    const bool save = applied.result.status == protocol::ContainerTransactionStatus::Committed;
    // `save` was settled from the status before the result is moved away here. The take number is
    // passed on only together with `save`, so an answer that changed nothing never waits for a
    // save.
    return RequestAnswer{
        .response = protocol::ServerResponse{protocol::ServerResponse::ContainerTransaction{std::move(applied.result)}},
        .response_count = count,
        .outbound = std::move(applied.outbound),
        .save = save,
        .refusal = request_answers::bound_refusal(applied.refused_by),
        .saved_in_take = save ? applied.repeat_saved_in_take : std::nullopt};
}

RequestAnswer answer_seed_container_snapshot(Session& session, PlayerId requester,
                                             const protocol::ClientRequest::SeedContainerSnapshot& asked) {
    // The request is const, so its snapshot is copied into the by-value parameter, and that copy
    // is what the seeding moves into the store.
    ContainerSeedAnswer seeded = seed_container_snapshot_if_absent(session, requester, asked.snapshot);
    // A seed past a bound is answered as other bounds are: `Rejected`,
    // naming the bound, not as a seed from a player the cell does not
    // trust.
    if (seeded.refused_by) {
        // This answer sets no entry count, event or save, since a seeding refused by a bound has
        // nothing to show, tell or keep.
        return RequestAnswer{.response = request_answers::container_bound_response(*seeded.refused_by),
                             .refusal = request_answers::bound_refusal(seeded.refused_by)};
    }
    const std::size_t count = seeded.result.snapshot.entries.size();
    // `AlreadyExists` and the held statuses leave the container unchanged, so they ask for no save
    // even when the answer carries contents.
    const bool save = seeded.result.status == protocol::ContainerSeedStatus::Accepted;
    return RequestAnswer{
        .response = protocol::ServerResponse{protocol::ServerResponse::SeedContainerSnapshot{std::move(seeded.result)}},
        .response_count = count,
        .outbound = std::move(seeded.outbound),
        .save = save,
        .refusal = request_answers::bound_refusal(seeded.refused_by)};
}

}  // namespace vyr::server
