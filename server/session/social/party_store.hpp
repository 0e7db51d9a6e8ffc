// Parties of at most four players: who belongs to which party, the invites
// still pending, and the members of each party. A plain value that sends and
// logs nothing; the party operations of the session turn its results into
// log lines and events.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "protocol/identifiers.hpp"
#include "session/core/id_sets.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

enum class PartyFormError : std::uint8_t { TooManyMembers, AlreadyInParty };

// Why an invite or its acceptance was refused.
enum class PartyError : std::uint8_t { SelfInvite, AlreadyMember, AlreadyInParty, PartyFull, NoSuchInvite };

// The variant name, as log lines carry it.
std::string_view to_string(PartyError error);

class PartyRegistry {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    static constexpr std::size_t max_members = 4;

    // Records an invite of `invitee` by `inviter`; the party itself is only
    // made when the invite is accepted.
    std::expected<void, PartyError> invite(protocol::PlayerId inviter, protocol::PlayerId invitee);
    // Joins the invitee to the inviter's party (made now for an inviter in
    // none) and returns the members after the join. A refusal after the
    // invite was found consumes the invite, and a party made for it stays.
    std::expected<PlayerSet, PartyError> accept(protocol::PlayerId invitee, protocol::PlayerId inviter);
    // Drops the invite, if there is one.
    void decline(protocol::PlayerId invitee, protocol::PlayerId inviter);
    // Takes the player out of its party and returns the players whose party
    // changed besides it: the members who stay, or the one left alone when
    // the party dissolves. Empty for a player in no party.
    PlayerSet leave(protocol::PlayerId player);
    // `leave` for a disconnecting player, which also drops every invite to
    // it and from it.
    PlayerSet forget(protocol::PlayerId player);

    // A new party of exactly these players; none of them may be in a party.
    std::expected<std::uint64_t, PartyFormError> form(const PlayerSet& members);

    // The player's party, the player included; empty when in no party.
    PlayerSet members_of(protocol::PlayerId player) const;
    // `members_of` without the player.
    PlayerSet peers_of(protocol::PlayerId player) const;
    bool same_party(protocol::PlayerId a, protocol::PlayerId b) const;
    bool in_party(protocol::PlayerId player) const { return party_of_.contains(player); }
    // Whether `invitee` holds a pending invite from `inviter`.
    bool has_invite(protocol::PlayerId invitee, protocol::PlayerId inviter) const;
    // The id of the player's party, for tests of the numbering.
    std::optional<std::uint64_t> party_id_of(protocol::PlayerId player) const;

private:
    // Removes `inviter` from the invitee's pending set, dropping an emptied entry.
    void consume_invite(protocol::PlayerId invitee, protocol::PlayerId inviter);

    std::unordered_map<protocol::PlayerId, std::uint64_t> party_of_;
    std::unordered_map<protocol::PlayerId, PlayerSet> invites_;  // invitee -> inviters
    std::map<std::uint64_t, PlayerSet> parties_;
    std::uint64_t next_party_id_ = 0;
};

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::PartyError> : fmt::formatter<std::string_view> {
    auto format(vyr::server::PartyError e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vyr::server::to_string(e), ctx);
    }
};
