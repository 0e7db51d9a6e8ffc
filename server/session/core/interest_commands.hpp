// Interest: recomputing who sees whom after a player moves, and each player's
// cell and position.
#pragma once

#include "session/core/session.hpp"

namespace vyr::server {

Messages refresh_interest(Session& session, PlayerId subject);

// The same messages as `refresh_interest` after the player's new snapshot
// is stored, without the walk over every player when the move cannot
// change any pair.
Messages refresh_interest_after_move(Session& session, PlayerId subject);

Messages clear_interest_impl(Session& session, PlayerId player, bool notify_player);

std::pair<std::optional<CellId>, std::optional<protocol::Vec3>> player_cell_and_position(const Session& session,
                                                                                         PlayerId player);

// Interest and presentation.
void push_player_interest_state(Session& session, Messages& out, PlayerId recipient, PlayerId source);

std::vector<PlayerId> collect_other_player_ids(const Session& session, PlayerId subject);

bool vitals_audience_admits(const Session& session, PlayerId source, PlayerId recipient);

}  // namespace vyr::server
