// Actor and loose-object transforms: whose report of a moving thing counts,
// and who sees it. Actors are believed from their cell's simulator (a
// transform never moves an actor into another cell: a roster listing it
// does, world/actor_roster_commands.cpp); a loose object from the player who threw it until it rests, else from its
// cell's simulator. Knocks by other players go to the simulator, whose game simulates the push.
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
    // report is judged in the cell the object is in, so that only that
    // cell's simulator moves it (into the cell the report names, as a
    // rolling object crosses a border); an object whose cell is not known
    // is judged in the cell the report names.
    const std::optional<PlayerId> owner = session.world_objects.owner_of(reference);
    const CellId* cell = nullptr;
    if (owner == sender) {
        update_reference_cell_from_player(session, reference, sender);
        cell = reference_cell_id(session, reference);
    } else {
        cell = session.cells.cell_of(transform.cell);
        if (cell == nullptr) return Messages{};
        if (const CellId* current = reference_cell_id(session, reference)) cell = current;
    }
    if (cell == nullptr) return Messages{};

    bool counts = false;
    if (owner) {
        counts = *owner == sender;
    } else {
        const CellAuthority* authority = session.cells.authority_of(*cell);
        counts = authority != nullptr && authority->simulator == sender;
    }
    if (!counts) {
        slog::debug_deferred(slog::top, "object transform dropped: sender does not own this object",
                             slog::field("authority", sender), slog::field("reference", reference));
        return Messages{};
    }
    // A carried object moves with its holder's reports only.
    if (session.world_objects.is_held(reference)) return Messages{};

    if (!owner && move_reference(session, reference, transform.cell, sender)) {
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
    if (!session.cells.observes(reporter, *cell)) {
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
