// Interest sets: who sees whom, kept symmetric, and bringing a new peer up to
// date with a player's current state.
#include "session/interest.hpp"

#include "session/session.hpp"

namespace vyr::server {

namespace {

using Ev = protocol::ServerEvent;

// An empty set with static lifetime, so `interest_set` can return a reference even for a player
// who has no entry.
const PlayerSet no_peers;

// The position comes from the latest snapshot and stays empty until the player has sent one. The
// cell is taken from the player state itself, so a place can have a cell and no position.
InterestPlace place_of(const PlayerState& state) {
    InterestPlace place{state.cell, std::nullopt};
    if (state.latest_snapshot) place.position = state.latest_snapshot->movement.position;
    return place;
}

}  // namespace

// A lookup that never adds an entry: an unknown player and a player with no peers both read as the
// empty set. The reference points into `interest_sets` when an entry exists, so it must not be
// kept past the erasure of that entry in `clear_interest_impl`.
const PlayerSet& Session::interest_set(PlayerId player) const {
    const auto it = interest_sets.find(player);
    return it == interest_sets.end() ? no_peers : it->second;
}

std::vector<PlayerId> Session::collect_other_player_ids(PlayerId subject) const {
    std::vector<PlayerId> others;
    others.reserve(players.size());
    for (const auto& [id, state] : players) {
        if (id != subject) others.push_back(id);
    }
    return others;
}

// Both values are empty for an unknown player. For a known one the position can still be empty, as
// in `place_of`.
std::pair<std::optional<CellId>, std::optional<protocol::Vec3>> Session::player_cell_and_position(
    PlayerId player_id) const {
    const PlayerState* state = player(player_id);
    if (state == nullptr) return {std::nullopt, std::nullopt};
    const InterestPlace place = place_of(*state);
    return {place.cell, place.position};
}

// Compares the subject with every other player and acts only on pairs whose state changed, so a
// second call with nothing moved returns no messages. Each change is written to both players' sets
// in the same step, which keeps the relation symmetric: if A holds B, B holds A.
Messages Session::refresh_interest(PlayerId subject) {
    Messages out;
    const PlayerState* subject_state = player(subject);
    const InterestPlace here = subject_state ? place_of(*subject_state) : InterestPlace{};
    // Computed once, before the loop, because the radius is the same for every candidate.
    const float limit_squared = interest_limit_squared(interest_radius_meters);

    for (const auto& [candidate, candidate_state] : players) {
        if (candidate == subject) continue;
        const bool wanted = in_interest(here, place_of(candidate_state), limit_squared);
        const auto mine = interest_sets.find(subject);
        // Only the subject's side is read. That is enough because both sides are always changed
        // together.
        const bool present = mine != interest_sets.end() && mine->second.contains(candidate);
        // Present and wanted, or absent and not wanted: the pair is already as it should be and
        // nothing is sent.
        if (present == wanted) continue;

        if (present) {
            interest_sets[subject].erase(candidate);
            interest_sets[candidate].erase(subject);
            out.push_back({subject, number_global(protocol::ServerEvent{Ev::PlayerLeftInterest{candidate}})});
            out.push_back({candidate, number_global(protocol::ServerEvent{Ev::PlayerLeftInterest{subject}})});
        } else {
            interest_sets[subject].insert(candidate);
            interest_sets[candidate].insert(subject);
            // Each side is told of the new peer first and then receives that peer's state, so a
            // state message never precedes the entry it belongs to. Numbers are drawn in the order
            // the messages are pushed, so these lines also fix the numbering.
            out.push_back({subject, number_global(protocol::ServerEvent{Ev::PlayerEnteredInterest{candidate}})});
            push_player_interest_state(out, subject, candidate);
            out.push_back({candidate, number_global(protocol::ServerEvent{Ev::PlayerEnteredInterest{subject}})});
            push_player_interest_state(out, candidate, subject);
        }
    }
    return out;
}

// Removes the player from every peer's set and tells each peer. With `notify_player` set, the
// player also gets one leave message per peer: three peers give six messages instead of three. A
// player without an entry yields nothing.
Messages Session::clear_interest_impl(PlayerId player_id, bool notify_player) {
    Messages out;
    const auto entry = interest_sets.find(player_id);
    if (entry == interest_sets.end()) return out;
    // The set is moved out before its entry is erased, so the loop below walks a local copy that
    // no change to `interest_sets` can disturb.
    const PlayerSet peers = std::move(entry->second);
    interest_sets.erase(entry);
    for (const PlayerId peer : peers) {
        // Looked up with `find` rather than `[]`, so a peer without an entry does not gain an
        // empty one.
        if (const auto theirs = interest_sets.find(peer); theirs != interest_sets.end()) theirs->second.erase(player_id);
        out.push_back({peer, number_global(protocol::ServerEvent{Ev::PlayerLeftInterest{player_id}})});
        if (notify_player) {
            out.push_back({player_id, number_global(protocol::ServerEvent{Ev::PlayerLeftInterest{peer}})});
        }
    }
    return out;
}

// Asks the presentation rules about a single recipient: they get the source's party peers and a
// set holding just the recipient, and the answer is whether the recipient is still in the set they
// return.
bool Session::vitals_audience_admits(PlayerId source, PlayerId recipient) const {
    return presentation.vitals_audience(party.peers_of(source), PlayerSet{recipient}).contains(recipient);
}

// Appends what the session holds about `source` for `recipient`, one block per table. A table
// without an entry for the source adds no message, so a recipient may get anything from nothing to
// the full set.
void Session::push_player_interest_state(Messages& out, PlayerId recipient, PlayerId source) {
    const PlayerState* state = player(source);
    // The stored snapshot is passed on as it is, through `share_message`, and takes no global
    // number, unlike the event messages below.
    if (state != nullptr && state->latest_snapshot) {
        out.push_back({recipient, share_message(*state->latest_snapshot)});
    }
    if (const auto it = player_equipment.find(source); it != player_equipment.end()) {
        out.push_back({recipient, number_global(protocol::ServerEvent{Ev::RemoteEquipment{source, it->second}})});
    }
    if (const auto it = player_appearance.find(source); it != player_appearance.end()) {
        out.push_back({recipient, number_global(protocol::ServerEvent{Ev::RemoteAppearance{source, it->second}})});
    }
    // Nametag-governed state goes only where the presentation rules allow.
    std::optional<bool> admitted;
    // The answer is worked out on first use and reused by the three blocks below. Each block tests
    // its table before calling this, so a source without vitals, attention or followers costs no
    // lookup of the audience.
    const auto admits = [&] {
        if (!admitted) admitted = vitals_audience_admits(source, recipient);
        return *admitted;
    };
    if (const auto it = player_vitals.find(source); it != player_vitals.end() && admits()) {
        out.push_back(
            {recipient, number_global(protocol::ServerEvent{Ev::PlayerVitalsUpdated{source, it->second}})});
    }
    // `Playing` is left out, so a recipient who gets no attention message has to take the source
    // as playing.
    if (const auto it = player_attention.find(source);
        it != player_attention.end() && it->second != protocol::PlayerAttention::Playing && admits()) {
        out.push_back(
            {recipient, number_global(protocol::ServerEvent{Ev::PlayerAttentionUpdated{source, it->second}})});
    }
    if (const auto it = player_followers.find(source); it != player_followers.end() && admits()) {
        out.push_back(
            {recipient, number_global(protocol::ServerEvent{Ev::PlayerFollowerUpdated{source, it->second}})});
    }
    if (const auto it = player_lights.find(source); it != player_lights.end()) {
        out.push_back({recipient, number_global(protocol::ServerEvent{Ev::PlayerLightUpdated{source, it->second}})});
    }
    // The table is keyed by object, so finding what the source holds means walking all of it. A
    // source holding several objects gets a pair of messages for each.
    for (const auto& [reference, holder] : held_objects) {
        if (holder != source) continue;
        const auto latest = held_object_transforms.find(reference);
        // The grab message is built from the last transform, so an object without one is passed
        // over.
        if (latest == held_object_transforms.end()) continue;
        const protocol::HeldObjectTransform& transform = latest->second;
        out.push_back({recipient, number_global(protocol::ServerEvent{Ev::RemoteHeldObjectGrabbed{
                                      source, protocol::HeldObjectGrab{transform.reference, transform.position,
                                                                       transform.rotation}}})});
        // The transform follows its grab, so the recipient knows who holds the object before the
        // object is moved.
        out.push_back({recipient, share_message(transform)});
    }
    for (const auto& [seat, occupant] : furniture_occupants) {
        if (occupant != source) continue;
        out.push_back({recipient, number_global(protocol::ServerEvent{Ev::RemoteFurnitureOccupied{source, seat}})});
        // A player sits on one seat at most, so the search ends at the first match.
        break;
    }
}

}  // namespace vyr::server
