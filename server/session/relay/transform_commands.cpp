// Actor and loose-object transforms: whose report of a moving thing counts,
// and who sees it. Actors are believed from their cell's simulator (a
// transform never moves an actor into another cell: a roster listing it
// does, world/actor_roster_commands.cpp); a loose object from the player who
// threw it until it rests, else from the simulator of the cell it lies in,
// or from the simulator of an exterior grid neighbour of that cell the
// report names. A transform takes an object into another cell only over
// such a border: an object rolls over a seamless exterior edge, never
// through a door (a carried one follows its holder, held_object_commands).
// Knocks by other players whose games reach the cell go to the simulator,
// whose game simulates the push.
//
// The two transforms arrive as datagrams at the games' frame rates, so their
// relays look records up by hash, fan one shared payload out over the
// audience's sets without building the audience (core/audiences.hpp), and
// allocate the payload and the message list only.
#include "session/relay/transform_commands.hpp"
#include "session/core/audiences.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

SessionError not_connected(PlayerId player) { return session_errors::PlayerNotConnected{player}; }

bool simulates(const Session& session, PlayerId player, const CellId& cell) {
    const CellAuthority* authority = session.cells.authority_of(cell);
    return authority != nullptr && authority->simulator == player;
}

// Where an unowned object's transform naming `named` (as `named_id`) puts
// the object, as against the cell it lies in (`current`, null when its id
// names no cell now, judged by the ids then).
enum class Named : std::uint8_t { Elsewhere, InPlace, OverBorder };
Named where_named(const Session& session, const protocol::ReferenceIdentity& reference, const SyncCellId& named,
                  const CellId& named_id, const CellId* current) {
    if (current == nullptr)
        return exterior_grid_neighbours(named, reference_cell(session, reference)) ? Named::OverBorder
                                                                                   : Named::Elsewhere;
    if (*current == named_id) return Named::InPlace;
    return exterior_grid_neighbours(named_id, *current) ? Named::OverBorder : Named::Elsewhere;
}

}  // namespace

SessionResult update_actor_transform(Session& session, PlayerId, const protocol::ActorTransform& transform) {
    const PlayerId sender = transform.authority;
    if (!session.players.contains(sender)) return std::unexpected(not_connected(sender));

    const CellId* cell = session.cells.cell_of(transform.cell);
    if (cell == nullptr) {
        slog::debug_deferred(slog::top, "actor transform dropped: portable cell id is not mapped",
                             slog::field("authority", sender), slog::field("cell", transform.cell));
        return Messages{};
    }
    const CellAuthority* authority = session.cells.authority_of(*cell);
    if (authority == nullptr || authority->simulator != sender) {
        slog::debug_deferred(slog::top, "actor transform dropped: sender is not cell authority",
                             slog::field("authority", sender), slog::field("cell", transform.cell),
                             slog::field("reference", transform.reference));
        return Messages{};
    }
    if (session.actor_rosters.reference_is_dead(transform.cell, transform.reference)) {
        slog::debug_deferred(slog::top, "actor transform dropped: roster marks actor dead",
                             slog::field("authority", sender), slog::field("cell", transform.cell),
                             slog::field("reference", transform.reference),
                             slog::field("sequence", transform.sequence));
        return Messages{};
    }

    Messages out;
    push_message_per_union_member(out, cell_peer_sets(session, *cell), sender,
                                  [&] { return share_message(transform); });
    return out;
}

SessionResult update_object_transform(Session& session, PlayerId, const protocol::ObjectTransform& transform) {
    const PlayerId sender = transform.authority;
    const protocol::ReferenceIdentity& reference = transform.reference;
    if (!session.players.contains(sender)) return std::unexpected(not_connected(sender));

    // An owned object follows its owner from cell to cell. Anyone else's
    // report counts from the simulator of the cell the object lies in, or
    // from the simulator of the cell the report names where that is an
    // exterior grid neighbour of it (the object rolled over the border, and
    // that game took it on): so the game simulating the cell an object lies
    // in moves it, whoever is elsewhere, and a game that only loads that
    // cell does not.
    const std::optional<PlayerId> owner = session.world_objects.owner_of(reference);
    bool counts = false;
    Named named = Named::InPlace;
    if (owner == sender) {
        update_reference_cell_from_player(session, reference, sender);
        if (reference_cell_id(session, reference) == nullptr) return Messages{};
        counts = true;
    } else if (!owner) {
        const CellId* named_id = session.cells.cell_of(transform.cell);
        if (named_id == nullptr) return Messages{};
        const CellId* current = reference_cell_id(session, reference);
        named = where_named(session, reference, transform.cell, *named_id, current);
        counts = (current != nullptr && simulates(session, sender, *current)) ||
                 (named == Named::OverBorder && simulates(session, sender, *named_id));
    }
    if (!counts) {
        slog::debug_deferred(slog::top, "object transform dropped: sender does not own this object",
                             slog::field("authority", sender), slog::field("reference", reference));
        return Messages{};
    }
    // A carried object moves with its holder's reports only.
    if (session.world_objects.is_held(reference)) return Messages{};

    // The simulator of the cell an object lies in is believed there, but a
    // cell it names beyond that cell's exterior borders does not take the
    // object: no object rolls through a door.
    if (!owner && named != Named::Elsewhere && move_reference(session, reference, transform.cell, sender)) {
        slog::debug_deferred(slog::top, "object current cell updated from authority transform",
                             slog::field("authority", sender), slog::field("reference", reference),
                             slog::field("cell", transform.cell));
    }
    // The at-rest transform is the owner's last word: it is still relayed,
    // and the cell's simulator takes the object back.
    if (transform.at_rest && owner) session.world_objects.clear_owner(reference);

    Messages out;
    push_message_per_union_member(out, reference_peer_sets(session, reference, sender), sender,
                                  [&] { return share_message(transform); });
    return out;
}

SessionResult report_object_disturbed(Session& session, PlayerId reporter,
                                      const protocol::ReliableClientMessage::ReportObjectDisturbed& m) {
    const protocol::ObjectDisturbance& disturbance = m.disturbance;
    const protocol::ReferenceIdentity& reference = disturbance.reference;
    if (!session.players.contains(reporter)) return std::unexpected(not_connected(reporter));
    // Held and thrown objects are simulated by their holder or owner.
    if (session.world_objects.is_held(reference) || session.world_objects.owner_of(reference)) return Messages{};

    const CellId* cell = session.cells.cell_of(disturbance.cell);
    if (cell == nullptr) {
        slog::debug(slog::top, "object disturbance ignored: live cell is unmapped", slog::field("reporter", reporter),
                    slog::field("cell", disturbance.cell), slog::field("reference", reference));
        return Messages{};
    }
    // A knock comes from a game that reaches the cell, as a grab does: one
    // that only loads it pushes nothing there.
    if (!reaches_cell(session, reporter, *cell)) {
        slog::debug(slog::top, "object disturbance ignored: reporter does not observe live cell",
                    slog::field("reporter", reporter), slog::field("cell_id", *cell),
                    slog::field("reference", reference));
        return Messages{};
    }
    const CellAuthority* authority = session.cells.authority_of(*cell);
    if (authority == nullptr) {
        slog::debug(slog::top, "object disturbance ignored: no cell authority", slog::field("reporter", reporter),
                    slog::field("cell_id", *cell), slog::field("reference", reference));
        return Messages{};
    }
    // The simulator's own game already pushed the object.
    if (authority->simulator == reporter) return Messages{};

    const PlayerId simulator = authority->simulator;
    return outbox::number_global(session.event_log, simulator,
                                 Ev{Ev::SimulateObjectDisturbance{reporter, *cell, disturbance}});
}

}  // namespace vyr::server
