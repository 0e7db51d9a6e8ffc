/*
 * Keeps each player's peers as a set in one map, entering a linked pair from both sides and
 * dropping a set once it empties, so a player without peers has no entry.
 */
#include "session/core/interest_store.hpp"

namespace vyr::server {

namespace {

const PlayerSet no_peers;

}  // namespace

const PlayerSet& InterestStore::peers_of(protocol::PlayerId player) const {
    // The reference may point into the map, so it dies when the player's last peer is unlinked.
    const auto it = sets_.find(player);
    return it == sets_.end() ? no_peers : it->second;
}

void InterestStore::link(protocol::PlayerId a, protocol::PlayerId b) {
    sets_[a].insert(b);
    sets_[b].insert(a);
}

void InterestStore::unlink(protocol::PlayerId a, protocol::PlayerId b) {
    remove_one_way(a, b);
    remove_one_way(b, a);
}

void InterestStore::remove_one_way(protocol::PlayerId from, protocol::PlayerId peer) {
    const auto it = sets_.find(from);
    if (it == sets_.end()) return;
    it->second.erase(peer);
    // An empty set would outlive every peer for as long as the player stays.
    if (it->second.empty()) sets_.erase(it);
}

PlayerSet InterestStore::forget_player(protocol::PlayerId player) {
    const auto entry = sets_.find(player);
    if (entry == sets_.end()) return {};
    // Moved out first, so the ids survive the erase and can be walked and returned.
    PlayerSet peers = std::move(entry->second);
    sets_.erase(entry);
    for (const protocol::PlayerId peer : peers) remove_one_way(peer, player);
    return peers;
}

}  // namespace vyr::server
