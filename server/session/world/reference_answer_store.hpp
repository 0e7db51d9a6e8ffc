// The answers given to reference-creation requests, by player and
// client-chosen operation id, so that a game retrying a request it has no
// answer to gets the same reference instead of a second one.
//
// Each player keeps a window of its latest `window` operations; an older
// operation id is forgotten and would count as a new request. A game retries
// a request within seconds of sending it: at ten creations a second, a window
// of 1,000 still covers 100 seconds of retries. The bound keeps a client
// from growing memory without limit: an entry is an operation id, a reference
// identity (two plugin names and a few numbers, some 150 bytes) and its place
// in the order, so a full window is about 200 KB per player and kind.
//
// Answers outlive the connection: a game that reconnects under the same
// identity keeps its player id, and its retry is answered from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "protocol/identifiers.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

class ReferenceAnswerWindow {
public:
    // A reconnecting player may repeat an operation and gets its first
    // answer again.
    static constexpr PlayerRetention player_retention = PlayerRetention::KeepsAfterDisconnect;

    static constexpr std::size_t default_window = 1000;

    explicit ReferenceAnswerWindow(std::size_t window = default_window) : window_(window < 1 ? 1 : window) {}

    // The reference answered to the player's operation, or null.
    const protocol::ReferenceIdentity* find(protocol::PlayerId player, std::uint64_t operation_id) const;
    // Remembers the answer to a new operation (one `find` did not know),
    // forgetting the player's oldest once the window is full.
    void remember(protocol::PlayerId player, std::uint64_t operation_id, const protocol::ReferenceIdentity& reference);
    // How many answers the player has kept.
    std::size_t kept_for(protocol::PlayerId player) const;
    std::size_t window() const { return window_; }

private:
    struct PlayerAnswers {
        std::unordered_map<std::uint64_t, protocol::ReferenceIdentity> by_operation;
        std::deque<std::uint64_t> oldest_first;
    };
    std::unordered_map<protocol::PlayerId, PlayerAnswers> players_;
    std::size_t window_;
};

}  // namespace vyr::server
