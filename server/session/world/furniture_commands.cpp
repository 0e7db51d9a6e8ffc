// Furniture seats: one player per seat and one seat per player. The players
// near the one who sits down or stands up are told, wherever the furniture
// is; a claim on a taken seat is refused to the claimer alone.
#include "session/world/furniture_commands.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

SessionError not_connected(PlayerId player) { return session_errors::PlayerNotConnected{player}; }

}  // namespace

std::vector<PlayerId> peers_interested_in(const Session& session, PlayerId player) {
    const PlayerSet& peers = session.interest.peers_of(player);
    return {peers.begin(), peers.end()};
}

// A refusal is an event sent to the claimer, not a session error; the error is kept for a player
// who is not connected. The taken seat is checked before anything changes, so a refused claimer
// keeps the seat it already had.
SessionResult claim_furniture(Session& session, PlayerId player,
                              const protocol::ReliableClientMessage::ClaimFurniture& m) {
    const protocol::FurnitureClaim& claim = m.claim;
    if (!session.players.contains(player)) return std::unexpected(not_connected(player));

    if (const std::optional<PlayerId> occupant = session.furniture.occupant_of(claim)) {
        // A repeated claim on one's own seat succeeds silently: no event, and the time of the last
        // seat change is not renewed.
        if (*occupant == player) return Messages{};
        slog::info(slog::top, "furniture claim refused", slog::field("player_id", player),
                   slog::field("occupant", *occupant), slog::field("reference", claim.reference),
                   slog::field("marker", claim.marker));
        return outbox::number_global(session.event_log, player,
                                     Ev{Ev::FurnitureClaimRejected{claim.reference, claim.marker, *occupant}});
    }

    // Leaving the old seat first keeps the player to one seat and puts the vacated event ahead of
    // the occupied one. A player moving from marker 0 to marker 1 of the same bench is seen to
    // stand up, then sit down.
    Messages out = vacate_held_seat(session, player, "reseated");
    session.furniture.occupy(claim, player);
    // Recorded whether or not peers are near, because disable_is_explained_by_occupancy reads it
    // later.
    session.furniture.note_change(claim.reference, player, session.clock());
    slog::info(slog::top, "furniture occupied", slog::field("player_id", player),
               slog::field("reference", claim.reference), slog::field("marker", claim.marker));
    const PlayerSet& peers = session.interest.peers_of(player);
    if (!peers.empty()) {
        outbox::number_global(out, session.event_log, peers, Ev{Ev::RemoteFurnitureOccupied{player, claim}});
    }
    return out;
}

SessionResult release_furniture(Session& session, PlayerId player,
                                const protocol::ReliableClientMessage::ReleaseFurniture& m) {
    const protocol::ReferenceIdentity& reference = m.reference;
    if (!session.players.contains(player)) return std::unexpected(not_connected(player));
    const protocol::FurnitureClaim* seat = session.furniture.seat_of(player);
    // Only the reference is compared, as a release names no marker. If a player has moved from
    // chair A to chair B, a late release of A is ignored and B stays taken.
    if (seat == nullptr || seat->reference != reference) {
        slog::debug(slog::top, "furniture release ignored: not the occupant", slog::field("player_id", player),
                    slog::field("reference", reference));
        return Messages{};
    }
    return vacate_held_seat(session, player, "released");
}

// Shared by release and reseating; the reason goes only to the log. A player without a seat gets
// an empty result, so claim_furniture can call this without checking first.
Messages vacate_held_seat(Session& session, PlayerId player, std::string_view reason) {
    const std::optional<protocol::FurnitureClaim> seat = session.furniture.vacate(player);
    if (!seat) return {};
    // Works from the claim that vacate handed back, since the player's seat is already gone from
    // the table.
    session.furniture.note_change(seat->reference, player, session.clock());
    slog::info(slog::top, "furniture vacated", slog::field("player_id", player),
               slog::field("reference", seat->reference), slog::field("marker", seat->marker),
               slog::field("reason", reason));
    Messages out;
    const PlayerSet& peers = session.interest.peers_of(player);
    if (!peers.empty()) {
        outbox::number_global(out, session.event_log, peers, Ev{Ev::RemoteFurnitureVacated{player, seat->reference}});
    }
    return out;
}

// The two tests differ in whom they cover: a seat taken by anybody explains the disable, but a
// recent change counts only if the reporting player made it. Another player who stood up a moment
// ago explains nothing once the furniture is empty.
bool disable_is_explained_by_occupancy(const Session& session, PlayerId player,
                                       const protocol::ReferenceIdentity& reference) {
    // Anyone seated on it, or the reporter's own seat change moments ago:
    // the game disables furniture while it is used and a little after.
    return session.furniture.seat_taken(reference) ||
           session.furniture.changed_recently_by(reference, player, session.clock());
}

}  // namespace vyr::server
