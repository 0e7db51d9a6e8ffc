// Held objects: one player at a time carries a loose object. Its grab, its
// carried movement and its release reach the object's peers (the players in
// or simulating its current cell and those near the holder), and the
// releaser's game simulates the throw, owning the object until it rests.
// A grab counts only from a game that reaches the object's cell: standing
// in it or simulating it, or standing in an exterior grid neighbour of it
// (exterior cells are seamless, so an object just over the border is in
// reach). A game elsewhere, one that only loads the cell among them, cannot
// reach the object, and a grab from a made-up cell must not carry another
// player's object off. An accepted grab is the whole decision: the object
// then follows its holder into every cell the holder enters
// (core/audiences.hpp), whether or not a carried movement arrived on the
// way, and its thrower's cell until it rests.
#include "session/relay/held_object_commands.hpp"
#include "session/core/audiences.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

SessionError not_connected(PlayerId player) { return session_errors::PlayerNotConnected{player}; }

}  // namespace

SessionResult report_held_object_grabbed(Session& session, PlayerId player,
                                         const protocol::ReliableClientMessage::ReportHeldObjectGrabbed& m) {
    const protocol::HeldObjectGrab& grab = m.grab;
    const protocol::ReferenceIdentity& reference = grab.reference;
    if (!session.players.contains(player)) return std::unexpected(not_connected(player));

    if (const std::optional<PlayerId> holder = session.world_objects.holder_of(reference)) {
        if (*holder == player) return Messages{};
        slog::info(slog::top, "held object grab refused", slog::field("player_id", player),
                   slog::field("holder", *holder), slog::field("reference", reference));
        return outbox::number_global(session.event_log, player, Ev{Ev::HeldObjectGrabRejected{reference, *holder}});
    }
    if (!acts_in_reference_cell(session, reference, player)) {
        // Told as a full hand is, naming itself: the object is in a cell its
        // game does not reach, so the grab moves nothing and nobody else is
        // told.
        slog::info(slog::top, "held object grab refused: grabber is not in the object's cell",
                   slog::field("player_id", player), slog::field("reference", reference));
        return outbox::number_global(session.event_log, player, Ev{Ev::HeldObjectGrabRejected{reference, player}});
    }
    const std::size_t held = session.world_objects.held_count(player);
    if (held >= max_held_objects_per_player) {
        // The game is told as for a taken object, naming itself as the
        // holder: it already carries all it may.
        if (const auto held_back = session.bound_notices.admit(BoundNotice::HeldObjects, session.clock())) {
            slog::warn(slog::top, "held object grab refused: too many held objects", slog::field("player_id", player),
                       slog::field("held", held), slog::field("reference", reference),
                       slog::field("suppressed", *held_back));
        }
        return outbox::number_global(session.event_log, player, Ev{Ev::HeldObjectGrabRejected{reference, player}});
    }

    // A grab over an exterior border takes the object into the grabber's
    // cell: the cell it lay in hears of it too, so its simulator's game
    // stops moving it.
    PlayerSet lay_in;
    if (const CellId* cell = reference_cell_id(session, reference)) lay_in = cell_audience(session, *cell);
    session.world_objects.hold(reference, player);
    session.world_objects.record_held_transform(
        protocol::HeldObjectTransform{player, reference, 0, grab.position, grab.rotation});
    session.world_objects.clear_owner(reference);
    update_reference_cell_from_player(session, reference, player);
    slog::info(slog::top, "held object grabbed", slog::field("player_id", player), slog::field("reference", reference));

    PlayerSet audience = peers_for_reference_all_near_player(session, reference, player);
    audience.insert(lay_in.begin(), lay_in.end());
    audience.erase(player);
    const std::vector<PlayerId> peers(audience.begin(), audience.end());
    if (peers.empty()) return Messages{};
    return outbox::number_global(session.event_log, peers, Ev{Ev::RemoteHeldObjectGrabbed{player, grab}});
}

SessionResult report_held_object_released(Session& session, PlayerId player,
                                          const protocol::ReliableClientMessage::ReportHeldObjectReleased& m) {
    const protocol::HeldObjectRelease& release = m.release;
    const protocol::ReferenceIdentity& reference = release.reference;
    if (!session.players.contains(player)) return std::unexpected(not_connected(player));

    if (session.world_objects.holder_of(reference) != player) {
        slog::debug(slog::top, "held object release ignored: not the holder", slog::field("player_id", player),
                    slog::field("reference", reference));
        return Messages{};
    }
    session.world_objects.release_hold(reference);
    const std::size_t owned = session.world_objects.owned_count(player);
    if (owned < max_owned_objects_per_player) {
        session.world_objects.set_owner(reference, player);
    } else {
        if (const auto held_back = session.bound_notices.admit(BoundNotice::OwnedObjects, session.clock())) {
            slog::warn(slog::top, "held object ownership not recorded: too many owned objects",
                       slog::field("player_id", player), slog::field("owned", owned),
                       slog::field("reference", reference), slog::field("suppressed", *held_back));
        }
    }
    update_reference_cell_from_player(session, reference, player);
    slog::info(slog::top, "held object released", slog::field("player_id", player),
               slog::field("reference", reference));

    const std::vector<PlayerId> peers = peers_for_reference(session, reference, player);
    if (peers.empty()) return Messages{};
    return outbox::number_global(session.event_log, peers, Ev{Ev::RemoteHeldObjectReleased{player, release}});
}

SessionResult update_held_object_transform(Session& session, PlayerId, const protocol::HeldObjectTransform& transform) {
    const PlayerId holder = transform.holder;
    if (!session.players.contains(holder)) return std::unexpected(not_connected(holder));
    if (session.world_objects.holder_of(transform.reference) != holder) return Messages{};

    update_reference_cell_from_player(session, transform.reference, holder);
    // The latest one received, whatever its sequence: datagrams are relayed
    // as they come.
    session.world_objects.record_held_transform(transform);

    Messages out;
    push_message_per_union_member(out, reference_peer_sets(session, transform.reference, holder), holder,
                                  [&] { return share_message(transform); });
    return out;
}

Messages release_all_held_objects(Session& session, PlayerId player_id) {
    const ReleasedObjects released = session.world_objects.forget_player(player_id);
    for (const protocol::ReferenceIdentity& reference : released.owned) {
        slog::info(slog::top, "object ownership released on disconnect", slog::field("player_id", player_id),
                   slog::field("reference", reference));
    }

    Messages out;
    for (const protocol::HeldObjectTransform& latest : released.held) {
        // Runs before the player leaves its cell and its interest, so the
        // audience is the one that saw the object carried.
        const std::vector<PlayerId> peers = peers_for_reference(session, latest.reference, player_id);
        slog::info(slog::top, "held object force released", slog::field("player_id", player_id),
                   slog::field("reference", latest.reference));
        if (peers.empty()) continue;
        // The object drops where it was last seen: the holder's latest
        // transform, with no velocity (a held object's velocity is never
        // reported).
        const protocol::HeldObjectRelease release{latest.reference, latest.position, latest.rotation, {}};
        outbox::number_global(out, session.event_log, peers, Ev{Ev::RemoteHeldObjectReleased{player_id, release}});
    }
    return out;
}

}  // namespace vyr::server
