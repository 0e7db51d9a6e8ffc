/*
 * Keeps the newest world mutation for each reference and axis, in dense slots spread over chunks
 * that a save can go on reading while the store changes. Both `record` and `from_records` end in
 * `store`, which picks the slot and has `charge` enter the record in the ledger, the cell tables
 * and the respawn index; `release` takes those entries back before a record is replaced or
 * dropped. A slot number is a position, not an id: `drop` moves the last record into the gap, so a
 * number kept across it may name another record. No lock is taken here, so calls have to be
 * serialised outside.
 */
#include "session/world/world_mutation_store.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>
#include <utility>
#include <variant>

namespace vyr::server {

namespace {

using protocol::WorldMutationAxis;
namespace kind = protocol::world_mutation_kind;

// There is no catch-all overload, so a kind added to the variant fails to compile in `std::visit`
// until its axis is chosen. Kinds that share an axis replace one another in the store, apart from
// a creation, which `key_of` sets aside.
struct AxisOf {
    WorldMutationAxis operator()(const kind::ReferenceRemoved&) const { return WorldMutationAxis::Existence; }
    WorldMutationAxis operator()(const kind::ReferenceCreated&) const { return WorldMutationAxis::Existence; }
    WorldMutationAxis operator()(const kind::ReferenceEnabled&) const { return WorldMutationAxis::Existence; }
    WorldMutationAxis operator()(const kind::OpenStateChanged&) const { return WorldMutationAxis::OpenState; }
    WorldMutationAxis operator()(const kind::LockStateChanged&) const { return WorldMutationAxis::LockState; }
    WorldMutationAxis operator()(const kind::HarvestStateChanged&) const { return WorldMutationAxis::HarvestState; }
    WorldMutationAxis operator()(const kind::ReferenceMoved&) const { return WorldMutationAxis::Transform; }
    WorldMutationAxis operator()(const kind::SplineConnected&) const { return WorldMutationAxis::SplineConnection; }
    WorldMutationAxis operator()(const kind::WorkshopMembershipChanged&) const {
        return WorldMutationAxis::WorkshopMembership;
    }
    WorldMutationAxis operator()(const kind::DestructionChanged&) const { return WorldMutationAxis::Destruction; }
    WorldMutationAxis operator()(const kind::ActorKilled&) const { return WorldMutationAxis::ActorLife; }
    WorldMutationAxis operator()(const kind::TrapArmedChanged&) const { return WorldMutationAxis::TrapArmed; }
};

// One past `sequence`, except that the largest sequence stays itself rather
// than wrapping to 0.
std::uint64_t after(std::uint64_t sequence) {
    return sequence == std::numeric_limits<std::uint64_t>::max() ? sequence : sequence + 1;
}

// The sequence, reporter, authority generation and time around the mutation.
constexpr std::size_t record_frame_bytes = 8 + 8 + 8 + 8;

// Whether the record is indexed to respawn: of a kind that can, and made at
// a known time (a record made at time 0, an old save's, never wears off).
// A server-created reference's record stays: the restarted server issues
// ids above every id its save names, and this record may be the only one
// naming it, so dropping it could hand the id out again.
bool respawns(const protocol::WorldMutationRecord& record) {
    return record.recorded_at_secs != 0 && !record.mutation.reference.is_server_created() &&
           world_mutation_can_respawn(record.mutation.kind);
}

}  // namespace

WorldMutationAxis world_mutation_axis(const protocol::WorldMutationKind& kind) {
    return std::visit(AxisOf{}, kind.value);
}

bool world_mutation_can_respawn(const protocol::WorldMutationKind& kind) {
    if (kind.is<kind::ActorKilled>()) return true;
    const auto* removed = kind.get_if<kind::ReferenceRemoved>();
    // A removal for another reason does not wear off.
    return removed != nullptr && (removed->reason == protocol::ReferenceRemovalReason::PickedUp ||
                                  removed->reason == protocol::ReferenceRemovalReason::Detonated);
}

// Broader than `respawns` in one case: a killed actor that the server created can count as
// respawned here, although its record is kept out of the respawn index and so stays in the store.
bool world_mutation_respawned(const protocol::WorldMutationRecord& record, std::uint64_t now,
                              std::uint64_t interval_secs) {
    // An interval of 0 turns respawning off. Without the test for time 0, an unknown time would
    // look like an enormous age.
    if (interval_secs == 0 || record.recorded_at_secs == 0) return false;
    if (!world_mutation_can_respawn(record.mutation.kind)) return false;
    // The game respawns what its own files place; an object the server
    // created and someone carried off or blew up is gone for good (reading
    // its removal as worn off would put a second copy back in the world).
    if (record.mutation.reference.is_server_created() && record.mutation.kind.is<kind::ReferenceRemoved>()) {
        return false;
    }
    // The age stops at 0 for a clock that went backwards.
    const std::uint64_t age = now > record.recorded_at_secs ? now - record.recorded_at_secs : 0;
    // Recorded at 1000 with an interval of 600, the mutation still holds at 1599 (age 599) and has
    // worn off at 1600.
    return age >= interval_secs;
}

std::string_view to_string(WorldMutationBound bound) {
    switch (bound) {
    case WorldMutationBound::Server: return "server";
    case WorldMutationBound::Player: return "player";
    case WorldMutationBound::AddressBlock: return "address block";
    case WorldMutationBound::Cell: return "cell";
    case WorldMutationBound::CellPlayer: return "cell player";
    case WorldMutationBound::CellAddressBlock: return "cell address block";
    case WorldMutationBound::CellLoaders: return "cell loaders";
    }
    // Reached by a value without a case above. Leaving out `default` lets a compiler warn about an
    // enumerator that was forgotten.
    return "?";
}

std::uint64_t world_mutation_cost(std::size_t encoded, bool loader) {
    // The size is widened to 64 bits before it is doubled, so the sum cannot wrap where `size_t`
    // has 32 bits. 100 encoded bytes cost 200 plus the fixed part, and a loader's record pays its
    // surcharge on top.
    return 2 * std::uint64_t{encoded} + world_mutation_fixed_cost + (loader ? world_mutation_loader_cost : 0);
}

std::uint64_t world_mutation_server_cost(std::size_t encoded, bool loader, bool grouped) {
    return world_mutation_cost(encoded, loader) + (grouped ? world_mutation_grouped_cost : 0);
}

// A mutation comes from one client message of at most 64 KiB, so this is
// small.
std::size_t WorldMutationStore::encoded_bytes(const protocol::WorldMutation& mutation) {
    // One buffer per thread keeps its capacity between calls, so measuring a mutation seldom
    // allocates.
    thread_local protocol::Bytes scratch;
    scratch.clear();
    protocol::write_world_mutation(scratch, mutation);
    // The frame adds 32 bytes, so a mutation that encodes to 100 bytes counts as 132.
    return scratch.size() + record_frame_bytes;
}

std::size_t WorldMutationStore::KeyHash::operator()(const Key& key) const noexcept {
    std::size_t h = std::hash<protocol::ReferenceIdentity>{}(key.reference);
    protocol::hash_combine(h, static_cast<std::size_t>(key.axis));
    protocol::hash_combine(h, static_cast<std::size_t>(key.creation));
    return h;
}

// The last field gives a creation its own entry beside the later removal or re-enabling of the
// same reference. A created and then removed reference thus holds two records, and the removal
// does not erase what was created.
WorldMutationStore::Key WorldMutationStore::key_of(const protocol::WorldMutation& mutation) {
    return Key{mutation.reference, world_mutation_axis(mutation.kind), mutation.kind.is<kind::ReferenceCreated>()};
}

// Finds the slot of a reference's removal or re-enabling. It does not compare sequences, so the
// caller must check which of the two is newer.
std::optional<std::size_t> WorldMutationStore::existence_after_creation(
    const protocol::ReferenceIdentity& reference) const {
    const auto it = latest_.find(Key{reference, WorldMutationAxis::Existence, false});
    if (it == latest_.end()) return std::nullopt;
    return it->second;
}

// Records are stored in the order given: of two with the same key the later one in the vector
// wins, whatever their sequences. `visitors` lists the sequences of the records to be charged as a
// loader's.
WorldMutationStore WorldMutationStore::from_records(std::vector<protocol::WorldMutationRecord> records,
                                                    const std::function<AddressBlock(protocol::PlayerId)>& block_of,
                                                    std::span<const std::uint64_t> visitors) {
    const std::unordered_set<std::uint64_t> visitor_sequences(visitors.begin(), visitors.end());
    WorldMutationStore store;
    store.latest_.reserve(records.size());
    for (auto& loaded : records) {
        // Done before the skip below, so that even a superseded record's sequence is not issued
        // again. Sequences 3, 9 and 5 leave the next one at 10 or above.
        store.next_sequence_ = std::max(store.next_sequence_, after(loaded.sequence));
        // A removal or re-enabling older than the reference's creation was
        // superseded by it (a file written when both shared one slot may
        // hold the whole history).
        if (world_mutation_axis(loaded.mutation.kind) == WorldMutationAxis::Existence &&
            !loaded.mutation.kind.is<kind::ReferenceCreated>()) {
            const auto creation =
                store.latest_.find(Key{loaded.mutation.reference, WorldMutationAxis::Existence, true});
            // With a creation at sequence 7, a removal at 4 is skipped and one at 9 is kept. This
            // covers a creation that was loaded first; `store` covers the opposite order.
            if (creation != store.latest_.end() && store.at(creation->second).sequence > loaded.sequence) continue;
        }
        // Measured before the record is moved from below.
        const std::size_t bytes = encoded_bytes(loaded.mutation);
        const AddressBlock block = block_of ? block_of(loaded.reporter) : AddressBlock{};
        const bool loader = visitor_sequences.contains(loaded.sequence);
        store.store(std::move(loaded), block, bytes, loader);
    }
    return store;
}

// The counter can rise but not fall here, so a lower `next` changes nothing and cannot cause a
// sequence to be reused.
void WorldMutationStore::skip_sequences_below(std::uint64_t next) { next_sequence_ = std::max(next_sequence_, next); }

// The returned reference holds until a later call replaces or drops this record. A mere change of
// slot does not disturb it, because the chunks hold pointers to the records.
const protocol::WorldMutationRecord& WorldMutationStore::record(protocol::WorldMutation mutation,
                                                                protocol::PlayerId reporter,
                                                                std::uint64_t authority_generation,
                                                                std::uint64_t recorded_at_secs,
                                                                const AddressBlock& block, bool loader) {
    const std::uint64_t sequence = next_sequence_;
    next_sequence_ = after(next_sequence_);
    const std::size_t bytes = encoded_bytes(mutation);
    return store({sequence, std::move(mutation), reporter, authority_generation, recorded_at_secs}, block, bytes,
                 loader);
}

const protocol::WorldMutationRecord& WorldMutationStore::store(Record record, const AddressBlock& block,
                                                               std::size_t bytes, bool loader) {
    // Kept beside the slot so that `release` later gives back the same block, bytes and loader
    // flag that were charged.
    const Charge charged{record.reporter, block, static_cast<std::uint32_t>(bytes), loader};
    auto shared = std::make_shared<const Record>(std::move(record));
    const Key key = key_of(shared->mutation);
    // A creation supersedes the removal or re-enabling before it; one loaded
    // from a file is newer than it (see `from_records`) when its sequence
    // is at least as high.
    if (key.creation) {
        // A removal at sequence 4 goes when a creation at 7 arrives. One at 9, loaded before that
        // creation, stays.
        const auto superseded = existence_after_creation(key.reference);
        if (superseded && at(*superseded).sequence <= shared->sequence) drop(*superseded);
    }
    // The size must be read after the drop above: a store of 5 that just dropped one has 4
    // records, and the new one takes slot 4.
    const auto [it, added] = latest_.try_emplace(key, size());
    const std::size_t slot = it->second;
    if (added) {
        if (chunks_.empty() || chunks_.back()->size() == records_per_chunk) {
            chunks_.push_back(std::make_shared<Chunk>());
            chunks_.back()->reserve(records_per_chunk);
        }
        // The slot's entry in `slots_` has to exist before `charge` runs, which reads its
        // `visitor_slot`.
        writable_chunk(chunks_.size() - 1).push_back(std::move(shared));
        slots_.push_back(charged);
    } else {
        // Must come first: it needs the old record, its charge and its `visitor_slot`, which the
        // next two lines overwrite.
        release(slots_[slot], at(slot), slot);
        writable(slot) = std::move(shared);
        slots_[slot] = charged;
    }
    // `charge` passes the record's address to the ledger, so it is given the stored object. That
    // address stays the same when the record changes slots.
    charge(charged, at(slot), slot);
    return at(slot);
}

// Copies on write: a chunk still shared with a result of `chunks` is replaced here by a private
// copy, and the holder keeps the old one. The copy duplicates pointers, not records.
WorldMutationStore::Chunk& WorldMutationStore::writable_chunk(std::size_t index) {
    std::shared_ptr<Chunk>& chunk = chunks_[index];
    // A count of 1 cannot rise behind our back: only this store hands out
    // copies, under the same lock. A stale count above 1 costs a needless
    // copy of 1,024 pointers, never a write into a chunk a save reads.
    if (chunk.use_count() > 1) chunk = std::make_shared<Chunk>(*chunk);
    return *chunk;
}

std::shared_ptr<const protocol::WorldMutationRecord>& WorldMutationStore::writable(std::size_t slot) {
    // With 1,024 records to a chunk, slot 1500 is entry 476 of chunk 1. This works because all
    // chunks but the last are full.
    return writable_chunk(slot / records_per_chunk)[slot % records_per_chunk];
}

// Whatever is entered here must be taken back in `release`, and whatever is keyed by slot must
// also be updated in `move_slot`. A change to one of the three usually needs the others.
void WorldMutationStore::charge(const Charge& charged, const Record& record, std::size_t slot) {
    ledger_.add(charged.block, record.sequence, &record, amounts_of(charged), charged.reporter.value);
    CellRecords& cell = cells_[record.mutation.cell];
    cell.slots.emplace(record.sequence, slot);
    cell.bytes += charged.bytes;
    const auto add = [&charged](CellShare& share) {
        share.records += 1;
        share.bytes += charged.bytes;
    };
    add(cell.players[charged.reporter]);
    // A known block is counted once at each of its network levels. An unknown one is counted at
    // none, but still adds to the cell, player and loader totals.
    for (std::size_t level = 0; charged.block.known() && level < block_networks::levels_of(charged.block); ++level) {
        // The level is part of the key, so counts of different levels stay apart even where the
        // networks compare equal.
        add(cell.blocks[CellNetwork{block_networks::at(charged.block, level), level}]);
    }
    if (charged.loader) {
        add(cell.loaders);
        for (std::size_t level = 0; charged.block.known() && level < block_networks::levels_of(charged.block);
             ++level) {
            add(cell.loader_blocks[CellNetwork{block_networks::at(charged.block, level), level}]);
        }
        if (charged.block.known()) add(cell.loader_holders[CellHolder{charged.block, charged.reporter}]);
    }
    if (may_give_up(record, charged)) {
        // Made on first need and freed again in `release` once empty, so a cell without such
        // records carries just a null pointer.
        if (!cell.loader_groups) cell.loader_groups = std::make_unique<ShareIndex<std::uint64_t, 1>>();
        cell.loader_groups->add(charged.block, record.sequence, record.sequence, {1}, charged.reporter.value);
    }
    // The sequences of loader records are also kept in a list of their own, which `chunks` hands
    // out as `visitors`.
    if (charged.loader) {
        auto sequence = std::make_shared<protocol::Bytes>();
        protocol::write_u64(*sequence, record.sequence);
        visitor_records_.put(slots_[slot].visitor_slot, std::move(sequence));
    }
    // Sorted by time and then slot, which lets `drop_respawned` take the oldest from the front.
    if (respawns(record)) respawnable_.emplace(record.recorded_at_secs, slot);
}

// Call it while `slot` still holds this record and charge, since the index entries are found by
// the pair of sequence or time and slot.
void WorldMutationStore::release(const Charge& charged, const Record& record, std::size_t slot) {
    ledger_.remove(charged.block, record.sequence, amounts_of(charged), charged.reporter.value);
    visitor_records_.clear(slots_[slot].visitor_slot);
    if (respawns(record)) respawnable_.erase({record.recorded_at_secs, slot});
    const auto it = cells_.find(record.mutation.cell);
    if (it == cells_.end()) return;
    CellRecords& cell = it->second;
    cell.slots.erase({record.sequence, slot});
    // Clamped so that the unsigned total stops at 0: taking 12 from 10 would otherwise wrap to a
    // huge number.
    cell.bytes -= std::min<std::uint64_t>(cell.bytes, charged.bytes);
    // An entry that holds nothing goes, so the tables hold only what holds records.
    const auto take = [&charged](auto& table, const auto& key) {
        const auto share = table.find(key);
        if (share == table.end()) return;
        if (share->second.records <= 1) {
            table.erase(share);
            return;
        }
        share->second.records -= 1;
        share->second.bytes -= std::min<std::uint64_t>(share->second.bytes, charged.bytes);
    };
    take(cell.players, charged.reporter);
    for (std::size_t level = 0; charged.block.known() && level < block_networks::levels_of(charged.block); ++level) {
        take(cell.blocks, CellNetwork{block_networks::at(charged.block, level), level});
    }
    if (charged.loader) {
        // `loaders` is a plain member and not a table entry, so it is counted down in place.
        cell.loaders.records -= std::min<std::uint32_t>(cell.loaders.records, 1);
        cell.loaders.bytes -= std::min<std::uint64_t>(cell.loaders.bytes, charged.bytes);
        for (std::size_t level = 0; charged.block.known() && level < block_networks::levels_of(charged.block);
             ++level) {
            take(cell.loader_blocks, CellNetwork{block_networks::at(charged.block, level), level});
        }
        if (charged.block.known()) take(cell.loader_holders, CellHolder{charged.block, charged.reporter});
    }
    // `may_give_up` has to answer as it did in `charge` for the same record, or an entry would be
    // left behind.
    if (cell.loader_groups && may_give_up(record, charged)) {
        cell.loader_groups->remove(charged.block, record.sequence);
        if (cell.loader_groups->empty()) cell.loader_groups.reset();
    }
    // Comes last because `cell` refers into the entry being erased.
    if (cell.slots.empty()) cells_.erase(it);
}

// Drops at most `limit` records, which bounds the work of one call. A result equal to `limit`
// means that more may be waiting.
std::size_t WorldMutationStore::drop_respawned(std::uint64_t now, std::uint64_t interval_secs, std::size_t limit) {
    std::size_t dropped = 0;
    // Oldest first: the first that has not respawned ends the batch.
    while (dropped < limit && !respawnable_.empty()) {
        // Read anew in each round, as the drop before may have moved this record to another slot.
        const std::size_t slot = respawnable_.begin()->second;
        // The index holds just records that can respawn, so what stops the loop here is an age
        // that is too low or an interval of 0.
        if (!world_mutation_respawned(at(slot), now, interval_secs)) break;
        drop(slot);
        ++dropped;
    }
    return dropped;
}

// Takes the record in `slot` out: its charges are given back, and the last
// slot's record moves into its place so that the slots stay dense.
void WorldMutationStore::drop(std::size_t slot) {
    const Record& gone = at(slot);
    release(slots_[slot], gone, slot);
    // `gone` must not be used after this line: the move or pop below may release its last owner.
    latest_.erase(key_of(gone.mutation));
    const std::size_t last = size() - 1;
    // Dropping slot 1 of 5 moves the record in slot 4 to slot 1, and the old last place is then
    // popped.
    if (slot != last) move_slot(last, slot);
    if (chunks_.back()->size() == 1) {
        // Removing the whole chunk keeps an empty one from staying at the end, and spares a copy
        // if a save still shares it.
        chunks_.pop_back();
    } else {
        writable_chunk(chunks_.size() - 1).pop_back();
    }
    slots_.pop_back();
}

// Moves the record in slot `from` to the free slot `to`, and its index entries with it.
void WorldMutationStore::move_slot(std::size_t from, std::size_t to) {
    // Read straight from the chunk, since `writable` could copy a shared chunk merely to look at
    // it. The old pointer stays in `from` until `drop` pops it.
    std::shared_ptr<const Record> moved = (*chunks_[from / records_per_chunk])[from % records_per_chunk];
    const Record& record = *moved;
    latest_[key_of(record.mutation)] = to;
    if (const auto it = cells_.find(record.mutation.cell); it != cells_.end()) {
        it->second.slots.erase({record.sequence, from});
        it->second.slots.emplace(record.sequence, to);
    }
    if (respawns(record)) {
        respawnable_.erase({record.recorded_at_secs, from});
        respawnable_.emplace(record.recorded_at_secs, to);
    }
    // This carries `visitor_slot` along, so the visitor list needs no change.
    slots_[to] = slots_[from];
    writable(to) = std::move(moved);
}

// For existence, a removal or re-enabling is preferred to the creation, because `store` keeps one
// beside a creation only if it is newer. Created at 5 and removed at 8 gives the record at 8;
// without the removal, the one at 5.
const protocol::WorldMutationRecord* WorldMutationStore::latest_for_reference(
    const protocol::ReferenceIdentity& reference, WorldMutationAxis axis) const {
    auto it = latest_.find(Key{reference, axis, false});
    if (it == latest_.end() && axis == WorldMutationAxis::Existence) {
        it = latest_.find(Key{reference, axis, true});
    }
    return it == latest_.end() ? nullptr : &at(it->second);
}

// Still finds the creation after the reference was removed, unlike `latest_for_reference`.
const protocol::WorldMutationRecord* WorldMutationStore::creation_of(
    const protocol::ReferenceIdentity& reference) const {
    const auto it = latest_.find(Key{reference, WorldMutationAxis::Existence, true});
    return it == latest_.end() ? nullptr : &at(it->second);
}

std::size_t WorldMutationStore::cell_size(const protocol::SyncCellId& cell) const {
    const auto it = cells_.find(cell);
    return it == cells_.end() ? 0 : it->second.slots.size();
}

std::size_t WorldMutationStore::cell_size_of(const protocol::SyncCellId& cell, protocol::PlayerId reporter) const {
    const auto it = cells_.find(cell);
    if (it == cells_.end()) return 0;
    const auto share = it->second.players.find(reporter);
    return share == it->second.players.end() ? 0 : share->second.records;
}

std::size_t WorldMutationStore::cell_size_of(const protocol::SyncCellId& cell, const AddressBlock& block) const {
    const auto it = cells_.find(cell);
    // An unknown block was charged at no level, so it has no count to look up.
    if (it == cells_.end() || !block.known()) return 0;
    // The last level is the narrowest count read here: with 3 levels it is index 2.
    const std::size_t leaf = block_networks::levels_of(block) - 1;
    const auto share = it->second.blocks.find(CellNetwork{block, leaf});
    return share == it->second.blocks.end() ? 0 : share->second.records;
}

std::size_t WorldMutationStore::cell_loader_size(const protocol::SyncCellId& cell) const {
    const auto it = cells_.find(cell);
    return it == cells_.end() ? 0 : it->second.loaders.records;
}

// `position` must be below `size()`; nothing here checks it.
const protocol::WorldMutationRecord& WorldMutationStore::at(std::size_t position) const {
    return *(*chunks_[position / records_per_chunk])[position % records_per_chunk];
}

// Copies the records in full and in slot order, which stops matching sequence order once a slot is
// reused.
std::vector<protocol::WorldMutationRecord> WorldMutationStore::records() const {
    std::vector<protocol::WorldMutationRecord> all;
    all.reserve(size());
    for (const auto& chunk : chunks_) {
        for (const auto& record : *chunk) all.push_back(*record);
    }
    return all;
}

// Shares the chunks instead of copying records, so it costs one pointer per chunk, and later
// writes go to copies made by `writable_chunk`.
WorldMutationChunks WorldMutationStore::chunks() const {
    WorldMutationChunks out;
    out.size = size();
    out.chunks.assign(chunks_.begin(), chunks_.end());
    // Handed out separately because the highest sequence may belong to a record already dropped,
    // so the records alone would not show it.
    out.next_sequence = next_sequence_;
    out.visitors = visitor_records_.chunks();
    return out;
}

}  // namespace vyr::server
