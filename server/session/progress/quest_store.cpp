/*
 * Keeps the latest accepted progress of each player's quests in memory. A report passes through
 * policy, staleness, duplicate and room checks before anything is changed; an accepted one gets
 * the next server sequence and replaces the quest's earlier state. Three structures describe the
 * same quests and have to change together: the per-player tables, the encoded save bodies found by
 * slot, and the ledger that charges quests to address blocks. Restoring, changing the policy and
 * forgetting a player keep the three in step, and the sequence counter is moved past whatever is
 * kept.
 */
#include "session/progress/quest_store.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

namespace vyr::server {

namespace {

using protocol::QuestRejectReason;

// The local sequence is left out on purpose: the same state sent again under a higher number still
// counts as a duplicate.
bool same_progress_state(const protocol::QuestProgress& a, const protocol::QuestProgress& b) {
    return a.stage == b.stage && a.status == b.status && a.objective == b.objective;
}

}  // namespace

protocol::Bytes encode_quest_save_record(const QuestDurableRecord& quest) {
    protocol::Bytes out;
    // Holds the place of the length, which is known only once the record has been written.
    protocol::write_u32(out, 0);
    protocol::write_quest_record(out, quest.record);
    const auto length = static_cast<std::uint32_t>(out.size() - 4);
    // Lowest byte first: a record of 300 bytes (0x012C) gives 2C 01 00 00. The stage list is
    // appended afterwards and is not part of this length.
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
    protocol::write_u16(out, static_cast<std::uint16_t>(quest.stage_history.size()));
    for (const std::uint16_t stage : quest.stage_history) protocol::write_u16(out, stage);
    return out;
}

std::uint64_t quest_save_record_sequence(protocol::ByteSpan body) {
    protocol::ByteReader length(body);
    // Summed in 64 bits, because a length near 2^32 would wrap in 32 bits and slip past the size
    // check below. With a length of 300 the record ends at 304 and its sequence is read from
    // offset 296.
    const std::uint64_t record_end = 4 + std::uint64_t{length.read_u32()};
    // Only bodies this store encoded come here; anything shorter reads as 0.
    if (record_end < 12 || record_end > body.size()) return 0;
    protocol::ByteReader sequence(body, record_end - 8);
    return sequence.read_u64();
}

std::string_view to_string(QuestRejectReason reason) {
    switch (reason) {
    case QuestRejectReason::SyncDisabled: return "SyncDisabled";
    case QuestRejectReason::PolicyDenied: return "PolicyDenied";
    case QuestRejectReason::Duplicate: return "Duplicate";
    case QuestRejectReason::StaleSequence: return "StaleSequence";
    }
    // Reached only by a value outside the listed enumerators.
    return "Unknown";
}

QuestStateStore QuestStateStore::from_durable_records(QuestSyncPolicy policy, std::vector<QuestDurableRecord> records,
                                                      const std::function<AddressBlock(protocol::PlayerId)>& block_of) {
    QuestStateStore store;
    store.policy_ = std::move(policy);
    for (QuestDurableRecord& saved : records) {
        if (!store.policy_.allows(saved.record.progress)) continue;
        // This may create the player's table, but the cap below cannot skip a first record, so no
        // empty table is left behind.
        PlayerQuests& quests = store.quests_by_player_[saved.record.player_id];
        const protocol::SyncFormId quest = saved.record.progress.quest;
        // The cap stops only additional quests. A player already at 2,048 can still have one of
        // them replaced by a later record.
        if (!quests.contains(quest) && quests.size() >= max_quests_per_player) continue;
        const std::uint64_t sequence = saved.record.server_sequence;
        store.count_kept_sequence(sequence);
        // Cut before encoding, so the save body and the history in memory hold the same stages.
        if (saved.stage_history.size() > max_stage_history) saved.stage_history.resize(max_stage_history);
        const auto found = quests.find(quest);
        // The body has to be encoded here, while `saved` is whole: its progress and history are
        // moved out at the end of the loop.
        const std::size_t slot =
            store.put_record(saved, found == quests.end() ? std::nullopt : std::optional{found->second.slot});
        // A replaced quest stays charged where it was, as in `report`.
        AddressBlock block = found != quests.end() ? found->second.block : AddressBlock{};
        if (found == quests.end() && block_of) block = block_of(saved.record.player_id);
        const std::uint64_t holder = saved.record.player_id.value;
        // The ledger entry is found by its old sequence, so it must go before the stored quest is
        // overwritten.
        if (found != quests.end()) store.ledger_.remove(block, found->second.server_sequence, {1}, holder);
        store.ledger_.add(block, sequence, {saved.record.player_id, quest}, {1}, holder);
        quests.insert_or_assign(quest, StoredQuest{std::move(saved.record.progress), std::move(saved.stage_history),
                                                   sequence, slot, block});
    }
    return store;
}

void QuestStateStore::set_policy(QuestSyncPolicy policy) {
    policy_ = std::move(policy);
    for (auto player = quests_by_player_.begin(); player != quests_by_player_.end();) {
        // The predicate also cleans up: the slot and the charge are given back while the entry
        // that names them still exists.
        std::erase_if(player->second, [this, &player](const auto& entry) {
            const StoredQuest& quest = entry.second;
            if (policy_.allows(quest.progress)) return false;
            records_.remove(quest.slot);
            ledger_.remove(quest.block, quest.server_sequence, {1}, player->first.value);
            return true;
        });
        player = player->second.empty() ? quests_by_player_.erase(player) : std::next(player);
    }
    // As after a restart under the new policy: the counter continues after
    // the quests kept, and every game's report counter starts afresh.
    last_local_sequence_.clear();
    // The recount does not depend on map order: kept sequences 4 and 9 lead to 10 either way. A
    // floor of 20 then raises that to 20, unless the counter is spent.
    next_sequence_ = 1;
    sequences_spent_ = false;
    for (const auto& [player, quests] : quests_by_player_) {
        for (const auto& [quest, stored] : quests) count_kept_sequence(stored.server_sequence);
    }
    if (!sequences_spent_) next_sequence_ = std::max(next_sequence_, sequence_floor_);
}

// Only ever raises the counter, and does nothing more once it is spent.
void QuestStateStore::count_kept_sequence(std::uint64_t sequence) {
    if (sequence == std::numeric_limits<std::uint64_t>::max()) {
        next_sequence_ = sequence;
        sequences_spent_ = true;
    } else if (!sequences_spent_ && sequence >= next_sequence_) {
        next_sequence_ = sequence + 1;
    }
}

void QuestStateStore::continue_sequences_from(std::uint64_t next) {
    // The floor is remembered even when the counter is already higher, because a later policy
    // change recounts from 1 and needs it.
    sequence_floor_ = std::max(sequence_floor_, next);
    if (!sequences_spent_ && next > next_sequence_) next_sequence_ = next;
}

// `quest` must point into this player's table. It is invalid afterwards, and so is any pointer to
// the table if this was its last quest.
void QuestStateStore::drop(protocol::PlayerId player, PlayerQuests::iterator quest) {
    records_.remove(quest->second.slot);
    ledger_.remove(quest->second.block, quest->second.server_sequence, {1}, player.value);
    const auto quests = quests_by_player_.find(player);
    quests->second.erase(quest);
    if (quests->second.empty()) quests_by_player_.erase(quests);
}

void QuestStateStore::forget_player(protocol::PlayerId player) {
    last_local_sequence_.erase(player);
    // Dropping the last quest erases the table and invalidates this iterator, so the loop asks the
    // map again before each use.
    const auto quests = quests_by_player_.find(player);
    if (quests == quests_by_player_.end()) return;
    while (quests_by_player_.contains(player)) drop(player, quests->second.begin());
}

// One quest counts 1. A new quest takes the place of one quest at most:
// from whoever in its full network holds the most while that holds more
// than a share, else for a full table from a heavier network whatever it
// holds (eight addresses, or thousands of /64s of one /48, that fill the
// table cost honest reporters of other networks nothing), else from whoever
// in its own network holds the most. A reporter of no known block is an
// in-process caller: never charged to a network, it takes no one's room.
auto QuestStateStore::ledger_policy() -> QuestLedger::Policy {
    QuestLedger::Policy policy;
    policy.player = {max_quests_per_player};
    policy.network = QuestLedger::networks_of(policy.player);
    policy.table = {max_quests};
    policy.floor = max_quests_per_player;
    policy.table_room = {std::nullopt, std::nullopt};
    policy.most = 1;
    return policy;
}

std::size_t QuestStateStore::put_record(const QuestDurableRecord& quest, std::optional<std::size_t> slot) {
    // A change makes a new immutable body instead of editing the old one, so whoever still holds
    // the old pointer keeps reading unchanged bytes.
    auto body = std::make_shared<const protocol::Bytes>(encode_quest_save_record(quest));
    if (!slot) return records_.add(std::move(body));
    records_.set(*slot, std::move(body));
    return *slot;
}

std::variant<protocol::QuestRecord, QuestRefusal> QuestStateStore::report(protocol::PlayerId player,
                                                                          protocol::QuestProgress progress,
                                                                          const AddressBlock& block) {
    if (!policy_.enabled()) return QuestRefusal{QuestRejectReason::SyncDisabled};
    if (!policy_.allows(progress)) return QuestRefusal{QuestRejectReason::PolicyDenied};
    // The number is compared across all the player's quests. After 7 was accepted, 6 is stale for
    // any quest, while 7 itself goes on to the next checks.
    if (const auto last = last_local_sequence_.find(player);
        last != last_local_sequence_.end() && progress.local_sequence < last->second) {
        return QuestRefusal{QuestRejectReason::StaleSequence};
    }

    // Looked up without creating anything, so a refused report leaves no empty table.
    PlayerQuests* quests = nullptr;
    if (const auto found = quests_by_player_.find(player); found != quests_by_player_.end()) quests = &found->second;
    const StoredQuest* stored = nullptr;
    if (quests != nullptr) {
        if (const auto found = quests->find(progress.quest); found != quests->end()) stored = &found->second;
    }

    std::vector<std::uint16_t> history;
    // Whose quest a new one from a full network or table takes the place of.
    std::vector<QuestLedger::Entry> victims;
    if (stored != nullptr) {
        if (same_progress_state(stored->progress, progress)) return QuestRefusal{QuestRejectReason::Duplicate};
        // Edited as a copy, since the report can still be refused below.
        history = stored->stage_history;
        // A change of status or objective alone adds no stage. From 10, 20 a report of stage 30
        // gives 10, 20, 30; at 256 entries the oldest goes first.
        if (stored->progress.stage != progress.stage) {
            if (history.size() >= max_stage_history) history.erase(history.begin());
            history.push_back(progress.stage);
        }
    } else {
        // Only a new quest needs room; replacing one leaves the number of quests as it was.
        auto room = ledger_.room_for({block, player.value, {1}});
        if (!room) {
            if (room.error().bound == ShareFull::Bound::Network)
                return QuestRefusal{QuestRejectReason::PolicyDenied, true, false, QuestBound::AddressBlock};
            if (room.error().bound == ShareFull::Bound::Table)
                return QuestRefusal{QuestRejectReason::PolicyDenied, true, false, QuestBound::Server};
            return QuestRefusal{QuestRejectReason::PolicyDenied, true};
        }
        victims = std::move(*room);
        history.push_back(progress.stage);
    }

    // Checked before the victims are dropped, so a refusal costs nobody a quest.
    if (sequences_spent_) return QuestRefusal{QuestRejectReason::PolicyDenied, false, true};
    for (const QuestLedger::Entry& victim : victims) {
        const auto& [owner, quest] = victim.key;
        drop(owner, quests_by_player_.at(owner).find(quest));
        // If the victim was the reporter's own last quest, its table is gone, so the pointer is
        // looked up again.
        const auto found = quests_by_player_.find(player);
        quests = found == quests_by_player_.end() ? nullptr : &found->second;
    }
    const std::uint64_t sequence = next_sequence_;
    // The highest number is still given to this report; the next one that gets this far is
    // refused.
    if (sequence == std::numeric_limits<std::uint64_t>::max()) {
        sequences_spent_ = true;
    } else {
        ++next_sequence_;
    }
    // Reached only by accepted reports, so a refused one does not move the staleness limit.
    last_local_sequence_.insert_or_assign(player, progress.local_sequence);
    protocol::QuestRecord record{player, progress, sequence};
    const std::size_t slot =
        put_record(QuestDurableRecord{record, history}, stored != nullptr ? std::optional{stored->slot} : std::nullopt);
    // A replaced quest stays charged to the block that made it.
    const AddressBlock charged = stored != nullptr ? stored->block : block;
    // A replaced quest is filed again under its new sequence: stored at 5 and updated at 9, its
    // entry 5 is removed and 9 is added for the same block.
    if (stored != nullptr) ledger_.remove(charged, stored->server_sequence, {1}, player.value);
    ledger_.add(charged, sequence, {player, progress.quest}, {1}, player.value);
    if (quests == nullptr) quests = &quests_by_player_[player];
    // Copied first, because `progress` is moved from in the same call that needs the key.
    const protocol::SyncFormId quest = progress.quest;
    quests->insert_or_assign(quest, StoredQuest{std::move(progress), std::move(history), sequence, slot, charged});
    return record;
}

std::vector<protocol::QuestRecord> QuestStateStore::records_for(std::span<const protocol::PlayerId> players) const {
    std::vector<protocol::QuestRecord> records;
    // Players without quests are skipped; a player listed twice has its records returned twice.
    for (const protocol::PlayerId player : players) {
        const auto found = quests_by_player_.find(player);
        if (found == quests_by_player_.end()) continue;
        for (const auto& [quest, stored] : found->second) {
            records.push_back(protocol::QuestRecord{player, stored.progress, stored.server_sequence});
        }
    }
    std::ranges::sort(records, {}, &protocol::QuestRecord::server_sequence);
    return records;
}

std::vector<QuestDurableRecord> QuestStateStore::durable_records() const {
    std::vector<QuestDurableRecord> records;
    for (const auto& [player, quests] : quests_by_player_) {
        for (const auto& [quest, stored] : quests) {
            records.push_back(QuestDurableRecord{protocol::QuestRecord{player, stored.progress, stored.server_sequence},
                                                 stored.stage_history});
        }
    }
    // The maps have no useful order, so the sort is what gives callers a stable, ascending list.
    std::ranges::sort(records, {}, [](const QuestDurableRecord& r) { return r.record.server_sequence; });
    return records;
}

}  // namespace vyr::server
