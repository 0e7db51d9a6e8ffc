// Interest sets: who sees whom, kept symmetric, and bringing a new peer up to
// date with a player's current state.
#include "session/core/interest_rules.hpp"

#include "session/core/interest_commands.hpp"
#include "session/core/outbox.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

}  // namespace

// Keeps the order of the player table. A subject that is not in the table excludes nobody.
std::vector<PlayerId> collect_other_player_ids(const Session& session, PlayerId subject) {
    std::vector<PlayerId> others;
    others.reserve(session.players.size());
    for (const auto& [id, state] : session.players) {
        if (id != subject) others.push_back(id);
    }
    return others;
}

// Takes the place from interest_place, the same source the interest tests below use; an unknown
// player gives two empty values.
std::pair<std::optional<CellId>, std::optional<protocol::Vec3>> player_cell_and_position(const Session& session,
                                                                                         PlayerId player_id) {
    const PlayerState* state = session.players.find(player_id);
    if (state == nullptr) return {std::nullopt, std::nullopt};
    const InterestPlace place = interest_place(*state);
    return {place.cell, place.position};
}

// Walks the whole player table and compares the link each pair should have with the one it has.
// Only a difference changes a link or numbers an event, so a second call with nothing moved
// returns no messages. A subject missing from the table is tested with an empty place.
Messages refresh_interest(Session& session, PlayerId subject) {
    Messages out;
    const PlayerState* subject_state = session.players.find(subject);
    const InterestPlace here = subject_state ? interest_place(*subject_state) : InterestPlace{};
    const float limit_squared = interest_limit_squared(session.interest.radius_meters());

    for (const auto& [candidate, candidate_state] : session.players) {
        if (candidate == subject) continue;
        const bool wanted = in_interest(here, interest_place(candidate_state), limit_squared);
        const bool present = session.interest.linked(subject, candidate);
        if (present == wanted) continue;

        if (present) {
            session.interest.unlink(subject, candidate);
            outbox::number_global(out, session.event_log, subject, Ev{Ev::PlayerLeftInterest{candidate}});
            outbox::number_global(out, session.event_log, candidate, Ev{Ev::PlayerLeftInterest{subject}});
        } else {
            // Each side is told that the other entered before it receives the other's state, so no
            // state arrives ahead of its announcement.
            session.interest.link(subject, candidate);
            outbox::number_global(out, session.event_log, subject, Ev{Ev::PlayerEnteredInterest{candidate}});
            push_player_interest_state(session, out, subject, candidate);
            outbox::number_global(out, session.event_log, candidate, Ev{Ev::PlayerEnteredInterest{subject}});
            push_player_interest_state(session, out, candidate, subject);
        }
    }
    // Done after every full walk, even one that changed nothing, because
    // refresh_interest_after_move asks interest_edges which peers still need checking.
    session.interest_edges.anchor(subject, session.players, limit_squared);
    return out;
}

// The cheap path for movement: tests only the peers interest_edges names and leaves the full walk
// to refresh_interest. It changes no link and numbers no event itself, so falling back halfway
// through the list repeats nothing.
Messages refresh_interest_after_move(Session& session, PlayerId subject) {
    const PlayerState* subject_state = session.players.find(subject);
    const InterestPlace here = subject_state ? interest_place(*subject_state) : InterestPlace{};
    const float limit_squared = interest_limit_squared(session.interest.radius_meters());
    const auto near_edge = session.interest_edges.peers_to_check(subject, here, limit_squared);
    // No list means the full walk is needed; an empty list is an answer too, and ends below with
    // no messages. A listed peer that has left the player table counts as not wanted.
    if (!near_edge) return refresh_interest(session, subject);
    for (const PlayerId peer : *near_edge) {
        const PlayerState* peer_state = session.players.find(peer);
        const bool wanted = peer_state != nullptr && in_interest(here, interest_place(*peer_state), limit_squared);
        // A change is told in the order of the full walk, which the walk
        // alone knows.
        if (wanted != session.interest.linked(subject, peer)) return refresh_interest(session, subject);
    }
    return {};
}

// Drops the player's links and tells each former peer. With three peers, six events are numbered
// when notify_player is set and three when it is not; a player without peers yields none.
Messages clear_interest_impl(Session& session, PlayerId player_id, bool notify_player) {
    session.interest_edges.forget(player_id);
    Messages out;
    for (const PlayerId peer : session.interest.forget_player(player_id)) {
        outbox::number_global(out, session.event_log, peer, Ev{Ev::PlayerLeftInterest{player_id}});
        if (notify_player) {
            outbox::number_global(out, session.event_log, player_id, Ev{Ev::PlayerLeftInterest{peer}});
        }
    }
    return out;
}

// Runs the presentation rule on a set holding just this recipient, so a single check and a whole
// audience are decided by the same code.
bool vitals_audience_admits(const Session& session, PlayerId source, PlayerId recipient) {
    return session.presentation.vitals_audience(session.party.peers_of(source), PlayerSet{recipient})
        .contains(recipient);
}

// Brings the recipient up to date with the source in one direction only; refresh_interest calls it
// once each way for a new pair. Whatever the source has not reported is skipped. The snapshot and
// the held transforms go out as they are, without a global number, while the rest are numbered
// events.
void push_player_interest_state(Session& session, Messages& out, PlayerId recipient, PlayerId source) {
    const PlayerState* state = session.players.find(source);
    if (state != nullptr && state->latest_snapshot) {
        out.push_back({recipient, share_message(*state->latest_snapshot)});
    }
    if (const auto* equipment = session.reports.equipment_of(source)) {
        outbox::number_global(out, session.event_log, recipient, Ev{Ev::RemoteEquipment{source, *equipment}});
    }
    if (const auto* appearance = session.reports.appearance_of(source)) {
        outbox::number_global(out, session.event_log, recipient, Ev{Ev::RemoteAppearance{source, *appearance}});
    }
    // Nametag-governed state goes only where the presentation rules allow.
    std::optional<bool> admitted;
    // Works out the answer on first use and keeps it for the later checks. The conditions below
    // call it last, so a source with nothing governed to show never has its audience built.
    const auto admits = [&] {
        if (!admitted) admitted = vitals_audience_admits(session, source, recipient);
        return *admitted;
    };
    if (const auto* vitals = session.reports.vitals_of(source); vitals != nullptr && admits()) {
        outbox::number_global(out, session.event_log, recipient, Ev{Ev::PlayerVitalsUpdated{source, *vitals}});
    }
    // Playing is not sent, and being tested before admits() it does not cause an audience lookup
    // either.
    if (const auto* attention = session.reports.attention_of(source);
        attention != nullptr && *attention != protocol::PlayerAttention::Playing && admits()) {
        outbox::number_global(out, session.event_log, recipient, Ev{Ev::PlayerAttentionUpdated{source, *attention}});
    }
    if (const auto* follower = session.reports.follower_of(source); follower != nullptr && admits()) {
        outbox::number_global(out, session.event_log, recipient, Ev{Ev::PlayerFollowerUpdated{source, *follower}});
    }
    if (const auto* light = session.reports.light_of(source)) {
        outbox::number_global(out, session.event_log, recipient, Ev{Ev::PlayerLightUpdated{source, *light}});
    }
    // For each held object the grab event goes first, built from the current transform, and the
    // transform itself follows, so the recipient knows who holds the object before it gets the
    // movement message.
    for (const protocol::HeldObjectTransform& transform : session.world_objects.held_transforms_of(source)) {
        outbox::number_global(
            out, session.event_log, recipient,
            Ev{Ev::RemoteHeldObjectGrabbed{
                source, protocol::HeldObjectGrab{transform.reference, transform.position, transform.rotation}}});
        out.push_back({recipient, share_message(transform)});
    }
    if (const protocol::FurnitureClaim* seat = session.furniture.seat_of(source)) {
        outbox::number_global(out, session.event_log, recipient, Ev{Ev::RemoteFurnitureOccupied{source, *seat}});
    }
}

}  // namespace vyr::server
