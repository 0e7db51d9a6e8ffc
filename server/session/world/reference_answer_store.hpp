// The answers given to reference-creation requests, by player and
// client-chosen operation id, so that a game retrying a request it has no
// answer to gets the same reference instead of a second one.
//
// A game retries a request within seconds of sending it: at ten creations a
// second, a window of 1,000 answers still covers 100 seconds of retries. So
// each player keeps its latest `window` answers, its own oldest forgotten
// first, and an older operation id counts as a new request.
//
// The players' windows are bounded as a whole too, since keys are free: the
// answers recorded under one address block (where the player proved its
// identity from) number at most `players_per_address_block` windows, the
// block's own oldest forgotten first, so twenty keys on one address keep
// what four players would; and the server keeps at most `max_answers` of
// one kind, forgetting anyone's oldest first, which is then an answer no
// recent retry needs (262,144 answers are 262 full windows). An answer costs
// its reference identity (two plug-in names and a few numbers, some 150
// bytes), its operation id, its block and three list nodes: about 300 bytes,
// so the bound is 75 MiB per kind (150 MiB for the two kinds) at worst.
//
// Answers outlive the connection: a game that reconnects under the same
// identity keeps its player id, and its retry is answered from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

#include "base/address_key.hpp"
#include "protocol/identifiers.hpp"
#include "session/core/player_retention.hpp"

namespace vyr::server {

class ReferenceAnswerWindow {
public:
    // A reconnecting player may repeat an operation and gets its first
    // answer again.
    static constexpr PlayerRetention player_retention = PlayerRetention::KeepsAfterDisconnect;

    static constexpr std::size_t default_window = 1000;
    static constexpr std::size_t default_max_answers = 262'144;

    explicit ReferenceAnswerWindow(std::size_t window = default_window, std::size_t max_answers = default_max_answers)
        : window_(window < 1 ? 1 : window), max_answers_(max_answers < 1 ? 1 : max_answers) {}

    // The reference answered to the player's operation, or null.
    const protocol::ReferenceIdentity* find(protocol::PlayerId player, std::uint64_t operation_id) const;
    // Remembers the answer to a new operation (one `find` did not know),
    // charged to `block`, the player's address block, and forgets the
    // oldest answers past the bounds.
    void remember(protocol::PlayerId player, const AddressBlock& block, std::uint64_t operation_id,
                  const protocol::ReferenceIdentity& reference);
    // How many answers the player, the block and the server keep.
    std::size_t kept_for(protocol::PlayerId player) const;
    std::size_t kept_for_block(const AddressBlock& block) const;
    std::size_t size() const { return answers_.size(); }
    std::size_t window() const { return window_; }

private:
    using Key = std::pair<protocol::PlayerId, std::uint64_t>;
    using Order = std::list<Key>;  // oldest first
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<std::uint64_t>{}(key.first.value * 0x9e3779b97f4a7c15ull ^ key.second);
        }
    };
    struct Answer {
        protocol::ReferenceIdentity reference;
        AddressBlock block;
        Order::iterator in_player;
        Order::iterator in_block;
        Order::iterator in_all;
    };
    void forget(Key key);  // by value: callers pass a key held in a list it erases

    std::unordered_map<Key, Answer, KeyHash> answers_;
    std::unordered_map<protocol::PlayerId, Order> by_player_;
    std::unordered_map<AddressBlock, Order> by_block_;  // known blocks only
    Order all_;
    std::size_t window_;
    std::size_t max_answers_;
};

}  // namespace vyr::server
