/*
 * Keeps parties in two tables that must agree: one leads from a player to a party number, the
 * other from that number to its members. Forming a party fills both, and the readers go through
 * the first to reach the second.
 */
#include "session/party.hpp"

namespace vyr::server {

std::expected<std::uint64_t, PartyFormError> PartyRegistry::form(const PlayerSet& members) {
    // Both checks run before anything is written, so a refusal leaves the tables and the counter
    // untouched. Four members pass, five are refused.
    if (members.size() > max_members) return std::unexpected(PartyFormError::TooManyMembers);
    for (const protocol::PlayerId member : members) {
        if (party_of_.contains(member)) return std::unexpected(PartyFormError::AlreadyInParty);
    }
    const std::uint64_t party = next_party_id_++;
    parties_.emplace(party, members);
    for (const protocol::PlayerId member : members) party_of_.emplace(member, party);
    return party;
}

PlayerSet PartyRegistry::members_of(protocol::PlayerId player) const {
    const auto party = party_of_.find(player);
    if (party == party_of_.end()) return {};
    const auto members = parties_.find(party->second);
    return members == parties_.end() ? PlayerSet{} : members->second;
}

PlayerSet PartyRegistry::peers_of(protocol::PlayerId player) const {
    // `members_of` returns a copy, so erasing here leaves the stored party whole.
    PlayerSet peers = members_of(player);
    peers.erase(player);
    return peers;
}

bool PartyRegistry::same_party(protocol::PlayerId a, protocol::PlayerId b) const {
    const auto party_a = party_of_.find(a);
    const auto party_b = party_of_.find(b);
    // Two players without a party do not count as sharing one.
    return party_a != party_of_.end() && party_b != party_of_.end() && party_a->second == party_b->second;
}

}  // namespace vyr::server
