/*
 * Keeps party membership in two maps that must agree: `party_of_` gives a player's party id and
 * `parties_` gives that id's members. Joining, forming and leaving update both, so a player is in
 * at most one party. Pending invites sit apart, keyed by invitee, and reserve no seat; `accept`
 * therefore checks capacity and membership again. Results are returned as copies, which callers
 * may keep or change without touching the registry.
 */
#include "session/social/party_store.hpp"

namespace vyr::server {

using protocol::PlayerId;

std::string_view to_string(PartyError error) {
    switch (error) {
    case PartyError::SelfInvite: return "SelfInvite";
    case PartyError::AlreadyMember: return "AlreadyMember";
    case PartyError::AlreadyInParty: return "AlreadyInParty";
    case PartyError::PartyFull: return "PartyFull";
    case PartyError::NoSuchInvite: return "NoSuchInvite";
    }
    return "PartyError";
}

std::expected<void, PartyError> PartyRegistry::invite(PlayerId inviter, PlayerId invitee) {
    if (inviter == invitee) return std::unexpected(PartyError::SelfInvite);
    // The shared party is tested first, so inviting a fellow member reports `AlreadyMember` and
    // not the `AlreadyInParty` given for someone in another party. An inviter in no party skips
    // the size check, as its party does not exist yet.
    if (const auto own = party_of_.find(inviter); own != party_of_.end()) {
        const auto theirs = party_of_.find(invitee);
        if (theirs != party_of_.end() && theirs->second == own->second) {
            return std::unexpected(PartyError::AlreadyMember);
        }
        if (parties_[own->second].size() >= max_members) return std::unexpected(PartyError::PartyFull);
    }
    if (party_of_.contains(invitee)) return std::unexpected(PartyError::AlreadyInParty);
    // Inviters form a set, so repeating an invite changes nothing, and one invitee can hold
    // invites from several players at once.
    invites_[invitee].insert(inviter);
    return {};
}

void PartyRegistry::consume_invite(PlayerId invitee, PlayerId inviter) {
    const auto pending = invites_.find(invitee);
    if (pending == invites_.end()) return;
    pending->second.erase(inviter);
    if (pending->second.empty()) invites_.erase(pending);
}

// An unknown invite is refused before anything changes. From there on each outcome uses up this
// one invite, while invites from other players stay pending.
std::expected<PlayerSet, PartyError> PartyRegistry::accept(PlayerId invitee, PlayerId inviter) {
    if (!has_invite(invitee, inviter)) return std::unexpected(PartyError::NoSuchInvite);

    auto own = party_of_.find(inviter);
    const bool created = own == party_of_.end();
    if (created) {
        const std::uint64_t party = next_party_id_++;
        parties_[party] = PlayerSet{inviter};
        own = party_of_.emplace(inviter, party).first;
    }
    // The id is copied out because the later `emplace` into `party_of_` may rehash the table and
    // invalidate `own`. The `members` reference stays good, since `std::map` does not move its
    // elements.
    const std::uint64_t party = own->second;
    PlayerSet& members = parties_[party];

    // Seats may have filled since the invite. If a party of three invites two players, both
    // invites pass; the first to accept becomes the fourth member and the second is refused here.
    // An invitee already in this party falls through to the next check.
    if (members.size() >= max_members && !members.contains(invitee)) {
        consume_invite(invitee, inviter);
        return std::unexpected(PartyError::PartyFull);
    }
    if (party_of_.contains(invitee)) {
        consume_invite(invitee, inviter);
        // A refused accept makes no party: one made above for it is undone.
        if (created) {
            parties_.erase(party);
            party_of_.erase(inviter);
            // Gives the number back, which is sound because no other id was handed out since the
            // increment above.
            --next_party_id_;
        }
        return std::unexpected(PartyError::AlreadyInParty);
    }
    members.insert(invitee);
    party_of_.emplace(invitee, party);
    consume_invite(invitee, inviter);
    return members;
}

void PartyRegistry::decline(PlayerId invitee, PlayerId inviter) { consume_invite(invitee, inviter); }

PlayerSet PartyRegistry::leave(PlayerId player) {
    const auto own = party_of_.find(player);
    if (own == party_of_.end()) return {};
    const std::uint64_t party = own->second;
    // The id was copied first, as erasing invalidates `own`.
    party_of_.erase(own);

    const auto members = parties_.find(party);
    if (members == parties_.end()) return {};
    members->second.erase(player);
    // With A, B and C, A leaving returns B and C and the party lives on. With only A and B, one is
    // left, so the code below removes the party and returns B.
    if (members->second.size() >= 2) return members->second;

    // Fewer than two left: the party dissolves, and a member left alone is
    // in no party any more.
    PlayerSet remaining = std::move(members->second);
    parties_.erase(members);
    // Without this the remaining player would still point at the erased party and be refused as
    // `AlreadyInParty` when invited.
    for (const PlayerId member : remaining) party_of_.erase(member);
    return remaining;
}

// Invites are cleared in both directions: the entry the player holds as invitee, then its id in
// the other invitees' sets. The result is that of `leave`.
PlayerSet PartyRegistry::forget(PlayerId player) {
    invites_.erase(player);
    for (auto& [invitee, inviters] : invites_) inviters.erase(player);
    return leave(player);
}

// All checks come before the first change, so a refusal leaves the registry untouched and uses no
// id. No invites are needed or consumed.
std::expected<std::uint64_t, PartyFormError> PartyRegistry::form(const PlayerSet& members) {
    if (members.size() > max_members) return std::unexpected(PartyFormError::TooManyMembers);
    for (const PlayerId member : members) {
        if (party_of_.contains(member)) return std::unexpected(PartyFormError::AlreadyInParty);
    }
    const std::uint64_t party = next_party_id_++;
    parties_.emplace(party, members);
    for (const PlayerId member : members) party_of_.emplace(member, party);
    return party;
}

PlayerSet PartyRegistry::members_of(PlayerId player) const {
    const auto party = party_of_.find(player);
    if (party == party_of_.end()) return {};
    const auto members = parties_.find(party->second);
    return members == parties_.end() ? PlayerSet{} : members->second;
}

PlayerSet PartyRegistry::peers_of(PlayerId player) const {
    PlayerSet peers = members_of(player);
    peers.erase(player);
    return peers;
}

// Two players who are both in no party do not count as sharing one, so the end checks must come
// before the ids are compared.
bool PartyRegistry::same_party(PlayerId a, PlayerId b) const {
    const auto party_a = party_of_.find(a);
    const auto party_b = party_of_.find(b);
    return party_a != party_of_.end() && party_b != party_of_.end() && party_a->second == party_b->second;
}

bool PartyRegistry::has_invite(PlayerId invitee, PlayerId inviter) const {
    const auto pending = invites_.find(invitee);
    return pending != invites_.end() && pending->second.contains(inviter);
}

std::optional<std::uint64_t> PartyRegistry::party_id_of(PlayerId player) const {
    const auto party = party_of_.find(player);
    if (party == party_of_.end()) return std::nullopt;
    return party->second;
}

}  // namespace vyr::server
