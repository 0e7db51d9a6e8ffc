/*
 * Builds a session around its clock and walks the player table to produce rows or a list of
 * recipients. A broadcast passes through the session's event log and into the caller's messages;
 * nothing is sent here.
 */
#include <algorithm>
#include <cmath>

#include "session/core/outbox.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

float effective_interest_radius(float radius_meters) {
    // `!(r > 0)` also catches NaN.
    return radius_meters > 0.0f ? radius_meters : default_interest_radius_meters;
}

Session::Session() : Session(unix_now_secs) {}

// By the time the body runs, the parameter has been moved from, so the cell store must be given
// the member `clock`.
Session::Session(SessionClock session_clock) : clock(std::move(session_clock)) { cells.set_clock(clock); }

std::vector<protocol::PlayerInfo> list_players(const Session& session) {
    std::vector<protocol::PlayerInfo> rows;
    rows.reserve(session.players.size());
    for (const auto& [id, state] : session.players) {
        rows.push_back(protocol::PlayerInfo{id, state.username, state.avatar_url, state.cell});
    }
    return rows;
}

// The sort is stable, so rows with equal user names stay in table order.
std::vector<QueryPlayer> player_roster(const Session& session) {
    std::vector<QueryPlayer> rows;
    rows.reserve(session.players.size());
    for (const auto& [id, state] : session.players) rows.push_back(QueryPlayer{state.username, state.avatar_url});
    // std::string compares as unsigned bytes (char_traits<char>::lt), so this
    // is byte order with no case folding or locale.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const QueryPlayer& a, const QueryPlayer& b) { return a.username < b.username; });
    return rows;
}

// With no players connected the event is still committed, with an empty recipient list.
std::uint64_t broadcast_global(Session& session, Messages& out, protocol::ServerEvent event) {
    std::vector<PlayerId> everyone;
    everyone.reserve(session.players.size());
    for (const auto& [id, state] : session.players) everyone.push_back(id);
    return outbox::commit_global(out, session.event_log, everyone, std::move(event));
}

}  // namespace vyr::server
