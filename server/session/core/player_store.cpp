/*
 * Keeps the players connected now and, apart from them, the identities that hold on to a player id
 * between connections. A new identity passes through refuse_new_identity, draw_player_id and
 * remember_new_identity; a returning one through identity_connected. When a player leaves,
 * forget_player puts its identity in a queue grouped by address block, from which room is made
 * once the table is full. Encoded save records are kept beside the entries, and a time window
 * counts the new identities charged to each block.
 */
#include "session/core/player_store.hpp"

#include "session/core/identity_save_record.hpp"
#include "session/core/player_block_record.hpp"
#include "session/core/session_clock.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_set>

namespace vyr::server {

const PlayerState* PlayerTable::find(protocol::PlayerId player) const {
    const auto it = players_.find(player);
    return it == players_.end() ? nullptr : &it->second;
}

// Answers for identities that are not connected too, which is how a returning player gets its old
// id back.
std::optional<protocol::PlayerId> PlayerTable::player_of_identity(const IdentityKey& key) const {
    const auto it = identity_sessions_.find(key);
    if (it == identity_sessions_.end()) return std::nullopt;
    return it->second.player;
}

std::optional<PlayerTable::IdentityRefusal> PlayerTable::refuse_new_identity(const AddressBlock& block,
                                                                             std::uint64_t now_secs) {
    // Expiry comes first, so that identities made too long ago no longer count against the block's
    // share.
    expire_new_identities(now_secs);
    if (new_identity_shares_.full({block, 0, {1}})) return IdentityRefusal::AddressBlockShare;
    // A full table refuses only when no identity can be forgotten; otherwise remember_new_identity
    // makes the room.
    if (identity_sessions_.size() >= max_identities && forgettable_.empty()) return IdentityRefusal::TableFull;
    if (player_ids_spent_) return IdentityRefusal::IdsSpent;
    return std::nullopt;
}

std::optional<protocol::PlayerId> PlayerTable::draw_player_id() {
    if (player_ids_spent_) return std::nullopt;
    const protocol::PlayerId drawn{next_player_id_};
    // The largest id is handed out once and the counter then stays put, with the flag set, because
    // one more step would wrap it to 0 and start handing out ids again.
    if (next_player_id_ == std::numeric_limits<std::uint64_t>::max()) {
        player_ids_spent_ = true;
    } else {
        ++next_player_id_;
    }
    return drawn;
}

// Returns the players whose identities were dropped to make room, in the order they were dropped.
// The key must be new to the table, since its entry is written afresh with no queue position or
// block slot carried over.
std::vector<protocol::PlayerId> PlayerTable::remember_new_identity(const IdentityKey& key, protocol::PlayerId player,
                                                                   const AddressBlock& block, std::uint64_t now_secs,
                                                                   const HoldsRecords& holds_stored) {
    std::vector<protocol::PlayerId> forgotten;
    while (identity_sessions_.size() >= max_identities) {
        const auto first = forgettable_.first_of_heaviest();
        // With nobody left to forget the loop gives up and the table grows past its bound, so
        // refuse_new_identity has to be asked beforehand.
        if (!first) break;
        const auto it = identity_sessions_.find(first->key);
        // The id is copied out first, because forget_identity erases the entry and ends the
        // iterator.
        forgotten.push_back(it->second.player);
        forget_identity(it, holds_stored);
    }
    const std::size_t slot =
        identity_records_.add(std::make_shared<const protocol::Bytes>(encode_identity_save_record(key, player)));
    auto& entry =
        identity_sessions_.insert_or_assign(key, IdentityEntry{player, slot, 0, {}, std::nullopt}).first->second;
    note_block(entry, block);
    connected_identities_.insert_or_assign(player, key);
    // An identity whose block is not known is neither charged nor put in the window.
    if (block.known()) {
        // A flood from more than 256 blocks in an hour: the oldest entry is
        // let go early rather than the window growing past its bound.
        if (new_identities_.size() >= max_identities) {
            new_identity_shares_.release(new_identities_.front().second, {1}, std::nullopt);
            new_identities_.pop_front();
        }
        new_identities_.emplace_back(now_secs, block);
        new_identity_shares_.charge(block, {1}, std::nullopt);
    }
    return forgotten;
}

std::vector<NewIdentityRecord> PlayerTable::new_identity_window() const {
    std::vector<NewIdentityRecord> window;
    window.reserve(new_identities_.size());
    for (const auto& [made_at, block] : new_identities_) window.push_back({made_at, block});
    return window;
}

void PlayerTable::restore_new_identity_window(const std::vector<NewIdentityRecord>& window) {
    new_identities_.clear();
    new_identity_shares_.clear();
    // A hand-made file may hold more than the bound or be out of order: the
    // latest `max_identities` are kept, in the order they were made.
    std::vector<NewIdentityRecord> kept;
    // Records without a known block are dropped before the bound is applied, so they take no
    // places from the others.
    for (const NewIdentityRecord& record : window) {
        if (record.block.known()) kept.push_back(record);
    }
    // A stable sort keeps records of the same second in file order. Expiry looks only at the
    // front, so the window has to run from oldest to newest.
    std::ranges::stable_sort(kept, {}, &NewIdentityRecord::made_at);
    const std::size_t skip = kept.size() > max_identities ? kept.size() - max_identities : 0;
    for (std::size_t i = skip; i < kept.size(); ++i) {
        new_identities_.emplace_back(kept[i].made_at, kept[i].block);
        new_identity_shares_.charge(kept[i].block, {1}, std::nullopt);
    }
}

// Remembers the last known block: one that is not known leaves the entry as it was, and an
// unchanged block that already has a record is not encoded again.
void PlayerTable::note_block(IdentityEntry& entry, const AddressBlock& block) {
    if (!block.known() || (entry.block_slot && entry.block == block)) return;
    entry.block = block;
    block_records_.put(entry.block_slot,
                       std::make_shared<const protocol::Bytes>(encode_player_block_record(entry.player, block)));
}

// Takes a known identity out of the queue, so it cannot be forgotten while its player is
// connected. A key the table does not hold is ignored.
void PlayerTable::identity_connected(const IdentityKey& key, protocol::PlayerId player, const AddressBlock& block) {
    const auto it = identity_sessions_.find(key);
    if (it == identity_sessions_.end()) return;
    // Out of its block's group before the block may change.
    make_unforgettable(it->second);
    note_block(it->second, block);
    connected_identities_.insert_or_assign(player, key);
}

std::vector<std::pair<IdentityKey, protocol::PlayerId>> PlayerTable::identities() const {
    std::vector<std::pair<IdentityKey, protocol::PlayerId>> out;
    out.reserve(identity_sessions_.size());
    for (const auto& [key, entry] : identity_sessions_) out.emplace_back(key, entry.player);
    return out;
}

// Replaces the identities, their records and the queue. An empty block_of is allowed, but
// holds_records must be callable as soon as one restored player is not connected.
void PlayerTable::restore_identities(const std::unordered_map<IdentityKey, protocol::PlayerId>& identities,
                                     std::uint64_t next_player_id,
                                     const std::function<bool(protocol::PlayerId)>& holds_records,
                                     const std::function<AddressBlock(protocol::PlayerId)>& block_of) {
    constexpr std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
    identity_sessions_.clear();
    identity_records_ = SharedRecordTable{};
    block_records_ = SharedRecordTable{};
    retained_blocks_.clear();
    retained_sweep_at_ = retained_sweep_slack;
    forgettable_.clear();
    // Lowest id first: the order the identities were first admitted in.
    std::vector<std::pair<protocol::PlayerId, const IdentityKey*>> by_id;
    by_id.reserve(identities.size());
    for (const auto& [key, player] : identities) by_id.emplace_back(player, &key);
    std::ranges::sort(by_id, {}, [](const auto& entry) { return entry.first.value; });
    for (const auto& [player, key] : by_id) {
        const std::size_t slot =
            identity_records_.add(std::make_shared<const protocol::Bytes>(encode_identity_save_record(*key, player)));
        auto& entry =
            identity_sessions_.insert_or_assign(*key, IdentityEntry{player, slot, 0, {}, std::nullopt}).first->second;
        // The block is set before the entry is queued, because make_forgettable files it under
        // that block.
        if (block_of) note_block(entry, block_of(player));
        if (!players_.contains(player)) make_forgettable(*key, entry, holds_records(player));
    }
    next_player_id_ = next_player_id;
    // The counter has the same value just before and just after the last id is drawn, so the ids
    // count as spent only if a restored identity holds that id.
    player_ids_spent_ = next_player_id == last &&
                        std::ranges::any_of(by_id, [](const auto& entry) { return entry.first.value == last; });
}

// Ends the connection's state but keeps the identity and its id, now open to being forgotten.
void PlayerTable::forget_player(protocol::PlayerId player, bool holds_records) {
    players_.erase(player);
    const auto connected = connected_identities_.find(player);
    if (connected == connected_identities_.end()) return;
    const auto it = identity_sessions_.find(connected->second);
    // The key is queued only if its entry still names this player.
    if (it != identity_sessions_.end() && it->second.player == player)
        make_forgettable(it->first, it->second, holds_records);
    connected_identities_.erase(connected);
}

void PlayerTable::make_forgettable(const IdentityKey& key, IdentityEntry& entry, bool holds_records) {
    // One that holds records sorts after every one that holds nothing: the
    // counter stays far below 2^63.
    constexpr std::uint64_t holder = std::uint64_t{1} << 63;
    // An entry already queued is taken out first, so a second call moves it to a new position
    // instead of leaving it in the queue twice.
    make_unforgettable(entry);
    // With the counter at 5, an identity that holds nothing gets 5 and one that holds records gets
    // 2^63 + 5; a later one that holds nothing gets 6 and still sorts ahead of the holder.
    entry.idle_at = next_idle_++ | (holds_records ? holder : 0);
    forgettable_.add(entry.block, entry.idle_at, key, {1}, 0);
}

void PlayerTable::make_unforgettable(IdentityEntry& entry) {
    // An idle_at of 0 means not queued, which makes a repeated call harmless.
    if (entry.idle_at == 0) return;
    // The queue finds the entry by block and idle_at, so both must still be the values it was
    // added with.
    forgettable_.remove(entry.block, entry.idle_at);
    entry.idle_at = 0;
}

// Drops the identity and its save record. The block record outlives them if holds_stored says the
// player still holds something; its slot then passes to retained_blocks_. An empty holds_stored
// counts as holding nothing.
void PlayerTable::forget_identity(std::unordered_map<IdentityKey, IdentityEntry>::iterator it,
                                  const HoldsRecords& holds_stored) {
    IdentityEntry& entry = it->second;
    make_unforgettable(entry);
    identity_records_.remove(entry.slot);
    // Player ids are never handed out twice, so a kept block record is the
    // forgotten player's alone.
    if (entry.block_slot && holds_stored && holds_stored(entry.player)) {
        if (retained_blocks_.size() >= retained_sweep_at_) sweep_retained_blocks(holds_stored);
        retained_blocks_.insert_or_assign(entry.player, *entry.block_slot);
    } else {
        block_records_.clear(entry.block_slot);
    }
    identity_sessions_.erase(it);
}

void PlayerTable::sweep_retained_blocks(const HoldsRecords& holds_stored) {
    std::erase_if(retained_blocks_, [&](const auto& retained) {
        if (holds_stored(retained.first)) return false;
        // The slot is freed along with the entry, since nothing else refers to this record once
        // its identity is gone.
        block_records_.remove(retained.second);
        return true;
    });
    // The next sweep waits for retained_sweep_slack more entries than are left now, so a table
    // full of records still needed is not walked on every forget.
    retained_sweep_at_ = retained_blocks_.size() + retained_sweep_slack;
}

// Belongs after restore_identities, which empties the retained table and settles which players
// have an identity. Those players are skipped here, as their block record hangs on their entry.
void PlayerTable::retain_blocks(const std::vector<PlayerBlockRecord>& records) {
    std::unordered_set<protocol::PlayerId> with_identity;
    for (const auto& [key, entry] : identity_sessions_) with_identity.insert(entry.player);
    for (const PlayerBlockRecord& record : records) {
        if (with_identity.contains(record.player)) continue;
        auto bytes = std::make_shared<const protocol::Bytes>(encode_player_block_record(record.player, record.block));
        // A second record for the same player overwrites the bytes in the slot it already has, so
        // the last one counts.
        if (const auto it = retained_blocks_.find(record.player); it != retained_blocks_.end()) {
            block_records_.set(it->second, std::move(bytes));
        } else {
            retained_blocks_.emplace(record.player, block_records_.add(std::move(bytes)));
        }
    }
    retained_sweep_at_ = retained_blocks_.size() + retained_sweep_slack;
}

void PlayerTable::expire_new_identities(std::uint64_t now_secs) {
    // The window runs oldest first, so the loop can stop at the first entry still inside it. Each
    // entry stands for one charge on its block, released before the entry is popped.
    while (!new_identities_.empty() &&
           secs_since(now_secs, new_identities_.front().first) >= new_identity_window_secs) {
        new_identity_shares_.release(new_identities_.front().second, {1}, std::nullopt);
        new_identities_.pop_front();
    }
}

// Admitting a player again starts its state over: cell, snapshot and left cell are all empty.
const PlayerState& PlayerTable::admit(protocol::PlayerId player, const PlayerIdentity& identity) {
    return players_
        .insert_or_assign(player, PlayerState{identity.username, identity.avatar_url, player, std::nullopt,
                                              std::nullopt, identity.address_block, std::nullopt})
        .first->second;
}

void PlayerTable::set_cell(protocol::PlayerId player, std::optional<protocol::CellId> cell) {
    const auto it = players_.find(player);
    if (it == players_.end()) return;
    // Only leaving for no cell records the old one, and it must be read before the next line
    // overwrites it. Going from A to none to B leaves A as the left cell; going straight from A to
    // B does not change it.
    if (!cell && it->second.cell) it->second.left_cell = it->second.cell;
    it->second.cell = std::move(cell);
}

void PlayerTable::store_snapshot(protocol::PlayerId player, const protocol::PlayerSnapshot& snapshot) {
    // A snapshot for a player who is no longer connected is dropped.
    if (const auto it = players_.find(player); it != players_.end()) it->second.latest_snapshot = snapshot;
}

}  // namespace vyr::server
