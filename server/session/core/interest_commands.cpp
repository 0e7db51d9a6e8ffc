// Interest sets: who sees whom, kept symmetric, and bringing a new peer up to
// date with a player's current state.
#include "session/core/interest_rules.hpp"

#include "session/core/session.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

}  // namespace

std::vector<PlayerId> Session::collect_other_player_ids(PlayerId subject) const {
    std::vector<PlayerId> others;
    others.reserve(players.size());
    for (const auto& [id, state] : players) {
        if (id != subject) others.push_back(id);
    }
    return others;
}

std::pair<std::optional<CellId>, std::optional<protocol::Vec3>> Session::player_cell_and_position(
    PlayerId player_id) const {
    const PlayerState* state = player(player_id);
    if (state == nullptr) return {std::nullopt, std::nullopt};
    const InterestPlace place = interest_place(*state);
    return {place.cell, place.position};
}

Messages Session::refresh_interest(PlayerId subject) {
    Messages out;
    const PlayerState* subject_state = player(subject);
    const InterestPlace here = subject_state ? interest_place(*subject_state) : InterestPlace{};
    const float limit_squared = interest_limit_squared(interest.radius_meters());

    for (const auto& [candidate, candidate_state] : players) {
        if (candidate == subject) continue;
        const bool wanted = in_interest(here, interest_place(candidate_state), limit_squared);
        const bool present = interest.linked(subject, candidate);
        if (present == wanted) continue;

        if (present) {
            interest.unlink(subject, candidate);
            out.push_back({subject, number_global(protocol::ServerEvent{Ev::PlayerLeftInterest{candidate}})});
            out.push_back({candidate, number_global(protocol::ServerEvent{Ev::PlayerLeftInterest{subject}})});
        } else {
            interest.link(subject, candidate);
            out.push_back({subject, number_global(protocol::ServerEvent{Ev::PlayerEnteredInterest{candidate}})});
            push_player_interest_state(out, subject, candidate);
            out.push_back({candidate, number_global(protocol::ServerEvent{Ev::PlayerEnteredInterest{subject}})});
            push_player_interest_state(out, candidate, subject);
        }
    }
    interest_edges.anchor(subject, players, limit_squared);
    return out;
}

Messages Session::refresh_interest_after_move(PlayerId subject) {
    const PlayerState* subject_state = player(subject);
    const InterestPlace here = subject_state ? interest_place(*subject_state) : InterestPlace{};
    const float limit_squared = interest_limit_squared(interest.radius_meters());
    const auto near_edge = interest_edges.peers_to_check(subject, here, limit_squared);
    if (!near_edge) return refresh_interest(subject);
    for (const PlayerId peer : *near_edge) {
        const PlayerState* peer_state = player(peer);
        const bool wanted = peer_state != nullptr && in_interest(here, interest_place(*peer_state), limit_squared);
        // A change is told in the order of the full walk, which the walk
        // alone knows.
        if (wanted != interest.linked(subject, peer)) return refresh_interest(subject);
    }
    return {};
}

Messages Session::clear_interest_impl(PlayerId player_id, bool notify_player) {
    interest_edges.forget(player_id);
    Messages out;
    for (const PlayerId peer : interest.forget_player(player_id)) {
        out.push_back({peer, number_global(protocol::ServerEvent{Ev::PlayerLeftInterest{player_id}})});
        if (notify_player) {
            out.push_back({player_id, number_global(protocol::ServerEvent{Ev::PlayerLeftInterest{peer}})});
        }
    }
    return out;
}

bool Session::vitals_audience_admits(PlayerId source, PlayerId recipient) const {
    return presentation.vitals_audience(party.peers_of(source), PlayerSet{recipient}).contains(recipient);
}

void Session::push_player_interest_state(Messages& out, PlayerId recipient, PlayerId source) {
    const PlayerState* state = player(source);
    if (state != nullptr && state->latest_snapshot) {
        out.push_back({recipient, share_message(*state->latest_snapshot)});
    }
    if (const auto* equipment = reports.equipment_of(source)) {
        out.push_back({recipient, number_global(protocol::ServerEvent{Ev::RemoteEquipment{source, *equipment}})});
    }
    if (const auto* appearance = reports.appearance_of(source)) {
        out.push_back({recipient, number_global(protocol::ServerEvent{Ev::RemoteAppearance{source, *appearance}})});
    }
    // Nametag-governed state goes only where the presentation rules allow.
    std::optional<bool> admitted;
    const auto admits = [&] {
        if (!admitted) admitted = vitals_audience_admits(source, recipient);
        return *admitted;
    };
    if (const auto* vitals = reports.vitals_of(source); vitals != nullptr && admits()) {
        out.push_back({recipient, number_global(protocol::ServerEvent{Ev::PlayerVitalsUpdated{source, *vitals}})});
    }
    if (const auto* attention = reports.attention_of(source);
        attention != nullptr && *attention != protocol::PlayerAttention::Playing && admits()) {
        out.push_back(
            {recipient, number_global(protocol::ServerEvent{Ev::PlayerAttentionUpdated{source, *attention}})});
    }
    if (const auto* follower = reports.follower_of(source); follower != nullptr && admits()) {
        out.push_back({recipient, number_global(protocol::ServerEvent{Ev::PlayerFollowerUpdated{source, *follower}})});
    }
    if (const auto* light = reports.light_of(source)) {
        out.push_back({recipient, number_global(protocol::ServerEvent{Ev::PlayerLightUpdated{source, *light}})});
    }
    for (const protocol::HeldObjectTransform& transform : world_objects.held_transforms_of(source)) {
        out.push_back(
            {recipient,
             number_global(protocol::ServerEvent{Ev::RemoteHeldObjectGrabbed{
                 source, protocol::HeldObjectGrab{transform.reference, transform.position, transform.rotation}}})});
        out.push_back({recipient, share_message(transform)});
    }
    if (const protocol::FurnitureClaim* seat = furniture.seat_of(source)) {
        out.push_back({recipient, number_global(protocol::ServerEvent{Ev::RemoteFurnitureOccupied{source, *seat}})});
    }
}

}  // namespace vyr::server
