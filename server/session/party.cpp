#include "session/party.hpp"

namespace vyr::server {

PlayerSet PartyRegistry::members_of(protocol::PlayerId player) const {
    const auto party = party_of.find(player);
    if (party == party_of.end()) return {};
    const auto members = parties.find(party->second);
    return members == parties.end() ? PlayerSet{} : members->second;
}

PlayerSet PartyRegistry::peers_of(protocol::PlayerId player) const {
    PlayerSet peers = members_of(player);
    peers.erase(player);
    return peers;
}

}  // namespace vyr::server
