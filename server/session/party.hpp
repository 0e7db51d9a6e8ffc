// Parties of at most four players. So far only the reading side the session
// core relies on, and forming a party whole; invitations, joining and leaving
// belong to the party operations.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <unordered_map>

#include "protocol/identifiers.hpp"
#include "session/id_sets.hpp"

namespace vyr::server {

enum class PartyFormError : std::uint8_t { TooManyMembers, AlreadyInParty };

class PartyRegistry {
public:
    static constexpr std::size_t max_members = 4;

    // A new party of exactly these players; none of them may be in a party.
    std::expected<std::uint64_t, PartyFormError> form(const PlayerSet& members);

    // The player's party, the player included; empty when in no party.
    PlayerSet members_of(protocol::PlayerId player) const;
    // `members_of` without the player.
    PlayerSet peers_of(protocol::PlayerId player) const;
    bool same_party(protocol::PlayerId a, protocol::PlayerId b) const;

private:
    std::unordered_map<protocol::PlayerId, std::uint64_t> party_of_;
    std::unordered_map<protocol::PlayerId, PlayerSet> invites_;  // invitee -> inviters
    std::map<std::uint64_t, PlayerSet> parties_;
    std::uint64_t next_party_id_ = 0;
};

}  // namespace vyr::server
