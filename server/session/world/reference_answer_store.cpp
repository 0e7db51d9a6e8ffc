/*
 * Holds each answer in one table and its key in a list per player, a list per known address block
 * and one list for all. remember appends to them and then calls forget for each bound exceeded;
 * forget unlinks the key everywhere through the iterators stored in the answer, without searching
 * a list.
 */
#include "session/world/reference_answer_store.hpp"

#include "session/core/block_shares.hpp"

namespace vyr::server {

const protocol::ReferenceIdentity* ReferenceAnswerWindow::find(protocol::PlayerId player,
                                                               std::uint64_t operation_id) const {
    const auto it = answers_.find(Key{player, operation_id});
    return it == answers_.end() ? nullptr : &it->second.reference;
}

void ReferenceAnswerWindow::remember(protocol::PlayerId player, const AddressBlock& block, std::uint64_t operation_id,
                                     const protocol::ReferenceIdentity& reference) {
    const Key key{player, operation_id};
    // A repeated operation replaces only the reference: the answer keeps its age and the block it
    // was first charged to.
    if (const auto it = answers_.find(key); it != answers_.end()) {
        it->second.reference = reference;
        return;
    }
    Order& of_player = by_player_[player];
    Answer answer{reference, block, of_player.insert(of_player.end(), key), {}, all_.insert(all_.end(), key)};
    Order* of_block = nullptr;
    if (block.known()) {
        of_block = &by_block_[block];
        answer.in_block = of_block->insert(of_block->end(), key);
    }
    answers_.emplace(key, std::move(answer));
    // Each loop forgets at most one answer: the one just added is the newest.
    if (of_player.size() > window_) forget(of_player.front());
    // The block's list still exists here: the new key is in it, and the forget above took the
    // player's oldest, which with a window of at least 1 is another key.
    if (of_block != nullptr && of_block->size() > window_ * players_per_address_block) forget(of_block->front());
    // Checked last, since either forget above may already have made room.
    if (all_.size() > max_answers_) forget(all_.front());
}

void ReferenceAnswerWindow::forget(Key key) {
    const auto it = answers_.find(key);
    if (it == answers_.end()) return;
    // Refers into the table entry, so that entry is erased last.
    const Answer& answer = it->second;
    all_.erase(answer.in_all);
    if (const auto of_player = by_player_.find(key.first); of_player != by_player_.end()) {
        of_player->second.erase(answer.in_player);
        // Dropping emptied lists keeps the map to players with answers.
        if (of_player->second.empty()) by_player_.erase(of_player);
    }
    // in_block is set only for a known block and must not be used otherwise.
    if (answer.block.known()) {
        if (const auto of_block = by_block_.find(answer.block); of_block != by_block_.end()) {
            of_block->second.erase(answer.in_block);
            if (of_block->second.empty()) by_block_.erase(of_block);
        }
    }
    answers_.erase(it);
}

std::size_t ReferenceAnswerWindow::kept_for(protocol::PlayerId player) const {
    const auto it = by_player_.find(player);
    return it == by_player_.end() ? 0 : it->second.size();
}

std::size_t ReferenceAnswerWindow::kept_for_block(const AddressBlock& block) const {
    const auto it = by_block_.find(block);
    return it == by_block_.end() ? 0 : it->second.size();
}

}  // namespace vyr::server
