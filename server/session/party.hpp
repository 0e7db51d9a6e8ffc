// Parties of at most four players. So far only the reading side the session
// core relies on; invitations, joining and leaving belong to the party
// operations.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>

#include "protocol/identifiers.hpp"
#include "session/id_sets.hpp"

namespace vyr::server {

class PartyRegistry {
public:
    static constexpr std::size_t max_members = 4;

    std::unordered_map<protocol::PlayerId, std::uint64_t> party_of;
    std::unordered_map<protocol::PlayerId, PlayerSet> invites;  // invitee -> inviters
    std::map<std::uint64_t, PlayerSet> parties;
    std::uint64_t next_party_id = 0;

    // The player's party, the player included; empty when in no party.
    PlayerSet members_of(protocol::PlayerId player) const;
    // `members_of` without the player.
    PlayerSet peers_of(protocol::PlayerId player) const;
};

}  // namespace vyr::server
