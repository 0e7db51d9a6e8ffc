// Where each player stood when its interest was last recomputed in full, and
// which pairs of players stand near the edge of each other's exterior radius,
// so that a snapshot that cannot change anyone's interest costs no walk over
// every other player.
//
// A player's anchor is its position at its last full refresh. While every
// player stays within `slack` of its own anchor, two players' distance differs
// from their anchors' distance by at most 2 x slack; a pair whose anchors lie
// further than that (plus a rounding margin) from the radius keeps its answer.
// Only the remaining pairs, the near-edge ones, are looked at on a snapshot,
// and a player who strays beyond its slack is recomputed in full and
// re-anchored. The slack is a sixteenth of the radius (15.6 m at 250 m), so a
// running player is re-anchored about once every two seconds, one full walk
// for some 40 snapshots at 20 a second.
//
// Only the distance case of the rule depends on positions: an interior cell,
// the grid case (a player without a snapshot) and a non-finite position (no
// distance match) keep their answers while the player stays in its cell with
// the same kind of position. Everything else, a new cell above all, is
// recomputed in full by the caller, which then anchors the player again.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "protocol/identifiers.hpp"
#include "session/core/interest_rules.hpp"
#include "session/core/player_retention.hpp"
#include "session/core/player_store.hpp"

namespace vyr::server {

class InterestEdges {
public:
    static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;

    // Records the player as it stands now, right after a full refresh of its
    // interest, and finds its near-edge pairs among the other players. A
    // player in no cell is forgotten. A new radius limit forgets everyone
    // first. Walks the player table once.
    void anchor(protocol::PlayerId subject, const PlayerTable& players, float limit_squared);
    // Drops the player and its pairs.
    void forget(protocol::PlayerId subject);

    // What a new place of an anchored player may change, with the other
    // players where they are now: nothing when the answer is an empty span;
    // at most the pairs with the players in the span, to be evaluated one by
    // one; or anything at all (none), and then the player must be recomputed
    // in full.
    std::optional<std::span<const protocol::PlayerId>> peers_to_check(protocol::PlayerId subject,
                                                                      const InterestPlace& now,
                                                                      float limit_squared) const;

    // The near-edge peers of the player, ascending; empty when not anchored.
    std::span<const protocol::PlayerId> near_edge_peers(protocol::PlayerId subject) const;

private:
    enum class Position : std::uint8_t { none, not_finite, finite };

    struct Spot {
        protocol::CellId cell;
        Position position = Position::none;
        protocol::Vec3 anchor{};
        std::vector<protocol::PlayerId> near;  // ascending
    };

    static Position position_kind(const std::optional<protocol::Vec3>& position);
    void reset(float limit_squared);
    void drop_pairs(protocol::PlayerId subject, Spot& spot);
    bool near_edge(const protocol::Vec3& a, const protocol::Vec3& b) const;
    bool within_slack(const protocol::Vec3& anchor, const protocol::Vec3& position) const;

    std::unordered_map<protocol::PlayerId, Spot> spots_;
    std::optional<float> limit_squared_;  // the limit the spots were anchored with
    // How far a player may stray from its anchor, squared; and the squared
    // distances between anchors that count as near the edge.
    double slack_squared_ = 0;
    double inner_squared_ = 0;
    double outer_squared_ = 0;
};

}  // namespace vyr::server
