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

// The encoded size of the record `mutation` would make. A mutation comes
// from one client message of at most 64 KiB, so this is small.
std::size_t encoded_bytes(const protocol::WorldMutation& mutation) {
    thread_local protocol::Bytes scratch;
    scratch.clear();
    protocol::write_world_mutation(scratch, mutation);
    return scratch.size() + record_frame_bytes;
}

// Whether the record is indexed to respawn: of a kind that can, and made at
// a known time (a record made at time 0, an old save's, never wears off).
// A server-created reference's record stays: the restarted server issues
// ids above every id its save names, and this record may be the only one
// naming it, so dropping it could hand the id out again.
bool respawns(const protocol::WorldMutationRecord& record) {
    return record.recorded_at_secs != 0 && !record.mutation.reference.is_server_created() &&
           world_mutation_can_respawn(record.mutation.kind);
}

// Whether `held`, changed by `delta`, stays within `limit`, or does not grow.
bool within(std::uint64_t held, std::int64_t delta, std::uint64_t limit) {
    if (delta <= 0) return true;
    const auto grow = static_cast<std::uint64_t>(delta);
    return held <= limit && grow <= limit - held;
}

// Whether a share holding `records` and `bytes` stays within its limits
// after the change, or does not grow.
bool share_within(std::uint64_t records, std::uint64_t bytes, std::int64_t records_delta, std::int64_t bytes_delta,
                  std::uint64_t max_records, std::uint64_t max_bytes) {
    return within(records, records_delta, max_records) && within(bytes, bytes_delta, max_bytes);
}

// What `key` holds in a table of per-cell shares: nothing when absent.
template <class Table, class Key>
typename Table::mapped_type share_in(const Table& table, const Key& key) {
    const auto it = table.find(key);
    return it == table.end() ? typename Table::mapped_type{} : it->second;
}

// Whether `a` and `b` sit in one network at `level`.
bool same_network(const AddressBlock& a, const AddressBlock& b, std::size_t level) {
    return a.known() && a.family == b.family && level < block_networks::levels_of(a) &&
           block_networks::at(a, level) == block_networks::at(b, level);
}

}  // namespace

// What a record batch adds to one cell, to the reporter's share of it, to
// its block's share and to the loaders' part, less what the records it
// replaces there gave back.
struct WorldMutationStore::CellDelta {
    protocol::SyncCellId cell;
    std::int64_t count = 0;
    std::int64_t bytes = 0;
    std::int64_t player_count = 0;
    std::int64_t player_bytes = 0;
    // Per level of the block's networks (block_networks), widest first.
    std::array<std::int64_t, block_networks::max_levels> block_count{};
    std::array<std::int64_t, block_networks::max_levels> block_bytes{};
    std::int64_t loader_count = 0;
    std::int64_t loader_bytes = 0;
    // Whether a reporter that is not the cell's simulator records here.
    bool loader = false;
};

struct WorldMutationStore::BatchDelta {
    std::vector<CellDelta> cells;
    std::int64_t server = 0;
    // What the records it replaces hold of the shares: room made from their
    // block counts for nothing when one of them is among what goes.
    std::uint64_t replaced = 0;
    std::int64_t player = 0;
    BlockShares::Change address{};
    // Of `replaced`, what lies in each of the block's networks (counted off
    // `address` there).
    BlockShares::Change replaced_within{};
};

WorldMutationAxis world_mutation_axis(const protocol::WorldMutationKind& kind) {
    return std::visit(AxisOf{}, kind.value);
}

bool world_mutation_can_respawn(const protocol::WorldMutationKind& kind) {
    if (kind.is<kind::ActorKilled>()) return true;
    const auto* removed = kind.get_if<kind::ReferenceRemoved>();
    return removed != nullptr && (removed->reason == protocol::ReferenceRemovalReason::PickedUp ||
                                  removed->reason == protocol::ReferenceRemovalReason::Detonated);
}

bool world_mutation_respawned(const protocol::WorldMutationRecord& record, std::uint64_t now,
                              std::uint64_t interval_secs) {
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
    return "?";
}

std::uint64_t world_mutation_cost(std::size_t encoded, bool loader) {
    return 2 * std::uint64_t{encoded} + world_mutation_fixed_cost + (loader ? world_mutation_loader_cost : 0);
}

std::uint64_t world_mutation_server_cost(std::size_t encoded, bool loader, bool grouped) {
    return world_mutation_cost(encoded, loader) + (grouped ? world_mutation_grouped_cost : 0);
}

std::size_t WorldMutationStore::KeyHash::operator()(const Key& key) const noexcept {
    std::size_t h = std::hash<protocol::ReferenceIdentity>{}(key.reference);
    protocol::hash_combine(h, static_cast<std::size_t>(key.axis));
    protocol::hash_combine(h, static_cast<std::size_t>(key.creation));
    return h;
}

WorldMutationStore::Key WorldMutationStore::key_of(const protocol::WorldMutation& mutation) {
    return Key{mutation.reference, world_mutation_axis(mutation.kind), mutation.kind.is<kind::ReferenceCreated>()};
}

std::optional<std::size_t> WorldMutationStore::existence_after_creation(
    const protocol::ReferenceIdentity& reference) const {
    const auto it = latest_.find(Key{reference, WorldMutationAxis::Existence, false});
    if (it == latest_.end()) return std::nullopt;
    return it->second;
}

WorldMutationStore WorldMutationStore::from_records(std::vector<protocol::WorldMutationRecord> records,
                                                    const std::function<AddressBlock(protocol::PlayerId)>& block_of,
                                                    std::span<const std::uint64_t> visitors) {
    const std::unordered_set<std::uint64_t> visitor_sequences(visitors.begin(), visitors.end());
    WorldMutationStore store;
    store.latest_.reserve(records.size());
    for (auto& loaded : records) {
        store.next_sequence_ = std::max(store.next_sequence_, after(loaded.sequence));
        // A removal or re-enabling older than the reference's creation was
        // superseded by it (a file written when both shared one slot may
        // hold the whole history).
        if (world_mutation_axis(loaded.mutation.kind) == WorldMutationAxis::Existence &&
            !loaded.mutation.kind.is<kind::ReferenceCreated>()) {
            const auto creation =
                store.latest_.find(Key{loaded.mutation.reference, WorldMutationAxis::Existence, true});
            if (creation != store.latest_.end() && store.at(creation->second).sequence > loaded.sequence) continue;
        }
        const std::size_t bytes = encoded_bytes(loaded.mutation);
        const AddressBlock block = block_of ? block_of(loaded.reporter) : AddressBlock{};
        const bool loader = visitor_sequences.contains(loaded.sequence);
        store.store(std::move(loaded), block, bytes, loader);
    }
    return store;
}

void WorldMutationStore::skip_sequences_below(std::uint64_t next) { next_sequence_ = std::max(next_sequence_, next); }

WorldMutationStore::BatchDelta WorldMutationStore::batch_delta(std::span<const protocol::WorldMutation> mutations,
                                                               protocol::PlayerId reporter, const AddressBlock& block,
                                                               const Simulates& simulates) const {
    BatchDelta batch;
    auto& cells = batch.cells;
    const auto cell_delta = [&](const protocol::SyncCellId& cell) -> CellDelta& {
        for (CellDelta& d : cells) {
            if (d.cell == cell) return d;
        }
        CellDelta& added = cells.emplace_back();
        added.cell = cell;
        added.loader = simulates && !simulates(cell);
        return added;
    };
    const std::size_t levels = block.known() ? block_networks::levels_of(block) : 0;
    for (const protocol::WorldMutation& mutation : mutations) {
        const std::size_t bytes = encoded_bytes(mutation);
        CellDelta& into = cell_delta(mutation.cell);
        const auto cost = static_cast<std::int64_t>(world_mutation_cost(bytes, into.loader));
        batch.server += static_cast<std::int64_t>(world_mutation_server_cost(bytes, into.loader, block.known()));
        batch.player += cost;
        into.count += 1;
        into.bytes += static_cast<std::int64_t>(bytes);
        into.player_count += 1;
        into.player_bytes += static_cast<std::int64_t>(bytes);
        if (into.loader) {
            into.loader_count += 1;
            into.loader_bytes += static_cast<std::int64_t>(bytes);
        }
        for (std::size_t level = 0; level < levels; ++level) {
            batch.address[level] += cost;
            into.block_count[level] += 1;
            into.block_bytes[level] += static_cast<std::int64_t>(bytes);
        }
        // Taking an older record's place gives back what that one holds,
        // and a creation takes the place of the existence record too.
        const auto give_back = [&](std::size_t slot) {
            const Charge& old = slots_[slot];
            const auto old_cost = static_cast<std::int64_t>(world_mutation_cost(old.bytes, old.loader));
            batch.server -=
                static_cast<std::int64_t>(world_mutation_server_cost(old.bytes, old.loader, old.block.known()));
            batch.replaced += static_cast<std::uint64_t>(old_cost);
            if (old.reporter == reporter) batch.player -= old_cost;
            CellDelta& from = cell_delta(at(slot).mutation.cell);
            from.count -= 1;
            from.bytes -= old.bytes;
            if (old.reporter == reporter) {
                from.player_count -= 1;
                from.player_bytes -= old.bytes;
            }
            if (old.loader) {
                from.loader_count -= 1;
                from.loader_bytes -= old.bytes;
            }
            for (std::size_t level = 0; level < levels; ++level) {
                if (!same_network(old.block, block, level)) continue;
                batch.address[level] -= old_cost;
                batch.replaced_within[level] += old_cost;
                from.block_count[level] -= 1;
                from.block_bytes[level] -= old.bytes;
            }
        };
        const Key key = key_of(mutation);
        if (const auto it = latest_.find(key); it != latest_.end()) give_back(it->second);
        if (key.creation) {
            if (const auto superseded = existence_after_creation(mutation.reference)) give_back(*superseded);
        }
    }
    return batch;
}

bool WorldMutationStore::cell_fits(const CellRecords& held, const CellDelta& d) const {
    return share_within(held.slots.size(), held.bytes, d.count, d.bytes, cell_bounds_.records, cell_bounds_.bytes());
}

bool WorldMutationStore::loaders_fit(const CellRecords& held, const CellDelta& d) const {
    return !d.loader || share_within(held.loaders.records, held.loaders.bytes, d.loader_count, d.loader_bytes,
                                     cell_bounds_.records_from_loaders(), cell_bounds_.bytes_from_loaders());
}

bool WorldMutationStore::may_give_up(const Record& record, const Charge& charged) {
    return charged.loader && charged.block.known() && !record.mutation.reference.is_server_created();
}

std::optional<std::uint64_t> WorldMutationStore::room_from(const CellRecords& held, const AddressBlock& block) const {
    if (!held.loader_groups || !held.loader_groups->gives_room_to(block)) return std::nullopt;
    const auto victim = held.loader_groups->first_of_heaviest();
    if (!victim) return std::nullopt;
    // The widest network's share: a household within it keeps its records.
    const CellShare network = share_in(held.loader_blocks, CellNetwork{block_networks::at(victim->block, 0), 0});
    if (network.records <= cell_bounds_.loader_records_kept() && network.bytes <= cell_bounds_.loader_bytes_kept()) {
        return std::nullopt;
    }
    return victim->key;
}

std::optional<std::uint64_t> WorldMutationStore::cell_room_from(const CellRecords& held, const AddressBlock& block,
                                                                protocol::PlayerId reporter, bool loader) const {
    if (const auto room = room_from(held, block)) return room;
    // The reporter's own network holds the most visitors' records there:
    // room then comes from its co-users as for a full network.
    if (!held.loader_groups || !block.known()) return std::nullopt;
    return co_user_room_from(held, block, reporter, loader);
}

std::optional<std::size_t> WorldMutationStore::narrowest_full_network(const CellRecords& held, const CellDelta& d,
                                                                      const AddressBlock& block) const {
    if (!block.known()) return std::nullopt;
    for (std::size_t level = block_networks::levels_of(block); level-- > 0;) {
        const CellShare ours = share_in(held.blocks, CellNetwork{block_networks::at(block, level), level});
        if (!share_within(ours.records, ours.bytes, d.block_count[level], d.block_bytes[level],
                          cell_bounds_.records_per_address_block(), cell_bounds_.bytes_per_address_block())) {
            return level;
        }
    }
    return std::nullopt;
}

bool WorldMutationStore::over_loader_share(const CellShare& share) const {
    return share.records > cell_bounds_.loader_records_kept() || share.bytes > cell_bounds_.loader_bytes_kept();
}

std::optional<std::uint64_t> WorldMutationStore::network_room_from(const CellRecords& held, const AddressBlock& block,
                                                                   protocol::PlayerId reporter, bool loader,
                                                                   std::size_t level) const {
    if (!held.loader_groups) return std::nullopt;
    // Within the full network: its loaders' records of whoever there holds
    // the most, while that one holds more than the reporter's own block
    // there and more than one visitor's share; failing that, of the
    // reporter's co-users behind its own block.
    const auto source = held.loader_groups->room_source_within(block, level);
    if (!source || source->weight <= source->block_weight ||
        !over_loader_share(share_in(held.loader_blocks, CellNetwork{source->net, source->level}))) {
        return co_user_room_from(held, block, reporter, loader);
    }
    const auto victim = held.loader_groups->first_of_heaviest_within(source->net, source->level);
    if (!victim) return std::nullopt;
    return victim->key;
}

std::optional<std::uint64_t> WorldMutationStore::co_user_room_from(const CellRecords& held, const AddressBlock& block,
                                                                   protocol::PlayerId reporter, bool loader) const {
    // The heaviest other reporter of the block, while it holds more loaders'
    // records there than the reporter and more than one visitor's share, and
    // the reporter no more than one: a reporter over it only trades its own.
    // The game simulating the cell is no visitor: a visitor's record of its
    // own address always makes way for it, however little that visitor
    // holds, as visitors' records make way for the cell's own.
    const auto other = held.loader_groups->heaviest_other_holder(block, reporter.value);
    if (!other) return std::nullopt;
    if (loader &&
        (other->weight <= held.loader_groups->weight_of_holder(block, reporter.value) ||
         !over_loader_share(share_in(held.loader_holders, CellHolder{block, protocol::PlayerId{other->holder}})) ||
         over_loader_share(share_in(held.loader_holders, CellHolder{block, reporter})))) {
        return std::nullopt;
    }
    const auto victim = held.loader_groups->first_of_holder(block, other->holder);
    if (!victim) return std::nullopt;
    return victim->key;
}

std::optional<WorldMutationStore::RoomSource> WorldMutationStore::server_room_from(const AddressBlock& block,
                                                                                   const BatchDelta& batch) const {
    if (within(cost_, batch.server, cost_bound_)) return std::nullopt;
    const std::uint64_t needed = cost_ + static_cast<std::uint64_t>(batch.server) - cost_bound_;
    const auto source = server_groups_.room_source(block);
    if (!source) return std::nullopt;
    // Room comes from the source network, the oldest record of its heaviest
    // block first (chosen afresh after each), until the batch fits: each
    // record taken gives back at least its share cost, except one the batch
    // itself replaces, whose give-back the batch already counted. So the
    // network, holding more than the block's own at that level, must hold
    // `needed` plus those, and its widest network a player's share more, so
    // that it holds more than a share until the last is taken. Many blocks
    // of one rented /24 or /48, each holding less than the batch needs, give
    // room together.
    const std::uint64_t taken = needed + batch.replaced;
    if (source->weight <= source->block_weight || source->weight < taken) return std::nullopt;
    if (blocks_.held_by_network(source->net) < cost_share() + taken) return std::nullopt;
    return source;
}

std::optional<WorldMutationStore::NetworkSource> WorldMutationStore::share_room_from(const AddressBlock& block,
                                                                                     protocol::PlayerId reporter,
                                                                                     const BatchDelta& batch) const {
    const auto full = blocks_.narrowest_full(block, batch.address);
    if (!full) return std::nullopt;
    const auto source =
        network_room_source(server_groups_, blocks_, block, batch.address, reporter.value, cost_share());
    // Each record given up, all from within the narrowest full network,
    // gives every full network back its share cost, except one the batch
    // itself replaces, whose give-back the batch already counted; so the
    // source must be able to give what they hold over their limit plus
    // what the batch replaces within that network.
    const auto replaced = static_cast<std::uint64_t>(batch.replaced_within[*full]);
    if (!source || source->spare < blocks_.over_by(block, batch.address) + replaced) return std::nullopt;
    return source;
}

std::optional<WorldMutationBound> WorldMutationStore::refusal(std::span<const protocol::WorldMutation> mutations,
                                                              protocol::PlayerId reporter, const AddressBlock& block,
                                                              const Simulates& simulates) const {
    const BatchDelta batch = batch_delta(mutations, reporter, block, simulates);
    if (!within(cost_, batch.server, cost_bound_) && !server_room_from(block, batch)) {
        return WorldMutationBound::Server;
    }
    if (!within(cost_of(reporter), batch.player, cost_share())) return WorldMutationBound::Player;
    // A full network makes room from whoever in it holds the most.
    if (!blocks_.allows_change(block, batch.address) && !share_room_from(block, reporter, batch))
        return WorldMutationBound::AddressBlock;
    const CellRecords none;
    for (const CellDelta& d : batch.cells) {
        const auto it = cells_.find(d.cell);
        const CellRecords& held = it == cells_.end() ? none : it->second;
        // The reporter's own shares first: past them nothing is made room for.
        const CellShare mine = share_in(held.players, reporter);
        if (!share_within(mine.records, mine.bytes, d.player_count, d.player_bytes,
                          cell_bounds_.records_per_address_block(), cell_bounds_.bytes_per_address_block())) {
            return WorldMutationBound::CellPlayer;
        }
        // A full network makes room from the loaders' records of whoever in
        // it holds the most.
        if (const auto full = narrowest_full_network(held, d, block);
            full && !network_room_from(held, block, reporter, d.loader, *full))
            return WorldMutationBound::CellAddressBlock;
        const bool room = cell_room_from(held, block, reporter, d.loader).has_value();
        if (!cell_fits(held, d) && !room) return WorldMutationBound::Cell;
        if (!loaders_fit(held, d) && !room) return WorldMutationBound::CellLoaders;
    }
    return std::nullopt;
}

WorldMutationStore::GivenUp WorldMutationStore::make_room(std::span<const protocol::WorldMutation> mutations,
                                                          protocol::PlayerId reporter, const AddressBlock& block,
                                                          const Simulates& simulates) {
    GivenUp given_up;
    const BatchDelta batch = batch_delta(mutations, reporter, block, simulates);
    // Chosen as `refusal` chose it, before the cells give anything up: what
    // they give up only brings the batch nearer to fitting.
    const std::optional<RoomSource> server_victim = server_room_from(block, batch);
    const std::optional<NetworkSource> network_victim =
        blocks_.allows_change(block, batch.address) ? std::nullopt : share_room_from(block, reporter, batch);
    for (const CellDelta& d : batch.cells) {
        for (;;) {
            const auto it = cells_.find(d.cell);
            if (it == cells_.end()) break;
            const auto full = narrowest_full_network(it->second, d, block);
            const auto sequence = full ? network_room_from(it->second, block, reporter, d.loader, *full) : std::nullopt;
            if (!sequence) break;
            const auto slot = it->second.slots.lower_bound({*sequence, 0});
            if (slot == it->second.slots.end() || slot->first != *sequence) break;
            given_up.for_cells.push_back(at(slot->second));
            drop(slot->second);
        }
        for (;;) {
            const auto it = cells_.find(d.cell);
            if (it == cells_.end() || (cell_fits(it->second, d) && loaders_fit(it->second, d))) break;
            const auto sequence = cell_room_from(it->second, block, reporter, d.loader);
            if (!sequence) break;
            const auto slot = it->second.slots.lower_bound({*sequence, 0});
            if (slot == it->second.slots.end() || slot->first != *sequence) break;
            given_up.for_cells.push_back(at(slot->second));
            drop(slot->second);
        }
    }
    // A full network's share first: what goes there frees server-wide
    // room as well, and goes as what a full store gives up does.
    while (network_victim &&
           !blocks_.allows_change(block, batch_delta(mutations, reporter, block, simulates).address)) {
        const auto oldest = next_within_network(server_groups_, block, *network_victim);
        if (!oldest) break;
        given_up.for_server.push_back(at(oldest->key));
        drop(oldest->key);
    }
    while (server_victim && !within(cost_, batch_delta(mutations, reporter, block, simulates).server, cost_bound_)) {
        const auto oldest = server_groups_.first_of_heaviest_within(server_victim->net, server_victim->level);
        if (!oldest) break;
        given_up.for_server.push_back(at(oldest->key));
        drop(oldest->key);
    }
    return given_up;
}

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
    const Charge charged{record.reporter, block, static_cast<std::uint32_t>(bytes), loader};
    auto shared = std::make_shared<const Record>(std::move(record));
    const Key key = key_of(shared->mutation);
    // A creation supersedes the removal or re-enabling before it; one loaded
    // from a file is newer than it (see `from_records`) when its sequence
    // is at least as high.
    if (key.creation) {
        const auto superseded = existence_after_creation(key.reference);
        if (superseded && at(*superseded).sequence <= shared->sequence) drop(*superseded);
    }
    const auto [it, added] = latest_.try_emplace(key, size());
    const std::size_t slot = it->second;
    if (added) {
        if (chunks_.empty() || chunks_.back()->size() == records_per_chunk) {
            chunks_.push_back(std::make_shared<Chunk>());
            chunks_.back()->reserve(records_per_chunk);
        }
        writable_chunk(chunks_.size() - 1).push_back(std::move(shared));
        slots_.push_back(charged);
    } else {
        release(slots_[slot], at(slot), slot);
        writable(slot) = std::move(shared);
        slots_[slot] = charged;
    }
    charge(charged, at(slot), slot);
    return at(slot);
}

WorldMutationStore::Chunk& WorldMutationStore::writable_chunk(std::size_t index) {
    std::shared_ptr<Chunk>& chunk = chunks_[index];
    // A count of 1 cannot rise behind our back: only this store hands out
    // copies, under the same lock. A stale count above 1 costs a needless
    // copy of 1,024 pointers, never a write into a chunk a save reads.
    if (chunk.use_count() > 1) chunk = std::make_shared<Chunk>(*chunk);
    return *chunk;
}

std::shared_ptr<const protocol::WorldMutationRecord>& WorldMutationStore::writable(std::size_t slot) {
    return writable_chunk(slot / records_per_chunk)[slot % records_per_chunk];
}

void WorldMutationStore::charge(const Charge& charged, const Record& record, std::size_t slot) {
    const std::uint64_t cost = world_mutation_cost(charged.bytes, charged.loader);
    cost_ += world_mutation_server_cost(charged.bytes, charged.loader, charged.block.known());
    players_[charged.reporter] += cost;
    blocks_.charge(charged.block, cost);
    server_groups_.add(charged.block, record.sequence, slot, cost, charged.reporter.value);
    CellRecords& cell = cells_[record.mutation.cell];
    cell.slots.emplace(record.sequence, slot);
    cell.bytes += charged.bytes;
    const auto add = [&charged](CellShare& share) {
        share.records += 1;
        share.bytes += charged.bytes;
    };
    add(cell.players[charged.reporter]);
    for (std::size_t level = 0; charged.block.known() && level < block_networks::levels_of(charged.block); ++level) {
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
        if (!cell.loader_groups) cell.loader_groups = std::make_unique<BlockGroups<std::uint64_t>>();
        cell.loader_groups->add(charged.block, record.sequence, record.sequence, 1, charged.reporter.value);
    }
    if (charged.loader) {
        auto sequence = std::make_shared<protocol::Bytes>();
        protocol::write_u64(*sequence, record.sequence);
        visitor_records_.put(slots_[slot].visitor_slot, std::move(sequence));
    }
    if (respawns(record)) respawnable_.emplace(record.recorded_at_secs, slot);
}

void WorldMutationStore::release(const Charge& charged, const Record& record, std::size_t slot) {
    const std::uint64_t cost = world_mutation_cost(charged.bytes, charged.loader);
    cost_ -= world_mutation_server_cost(charged.bytes, charged.loader, charged.block.known());
    server_groups_.remove(charged.block, record.sequence);
    if (const auto it = players_.find(charged.reporter); it != players_.end()) {
        it->second -= std::min(it->second, cost);
        if (it->second == 0) players_.erase(it);
    }
    blocks_.release(charged.block, cost);
    visitor_records_.clear(slots_[slot].visitor_slot);
    if (respawns(record)) respawnable_.erase({record.recorded_at_secs, slot});
    const auto it = cells_.find(record.mutation.cell);
    if (it == cells_.end()) return;
    CellRecords& cell = it->second;
    cell.slots.erase({record.sequence, slot});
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
        cell.loaders.records -= std::min<std::uint32_t>(cell.loaders.records, 1);
        cell.loaders.bytes -= std::min<std::uint64_t>(cell.loaders.bytes, charged.bytes);
        for (std::size_t level = 0; charged.block.known() && level < block_networks::levels_of(charged.block);
             ++level) {
            take(cell.loader_blocks, CellNetwork{block_networks::at(charged.block, level), level});
        }
        if (charged.block.known()) take(cell.loader_holders, CellHolder{charged.block, charged.reporter});
    }
    if (cell.loader_groups && may_give_up(record, charged)) {
        cell.loader_groups->remove(charged.block, record.sequence);
        if (cell.loader_groups->empty()) cell.loader_groups.reset();
    }
    if (cell.slots.empty()) cells_.erase(it);
}

std::size_t WorldMutationStore::drop_respawned(std::uint64_t now, std::uint64_t interval_secs, std::size_t limit) {
    std::size_t dropped = 0;
    // Oldest first: the first that has not respawned ends the batch.
    while (dropped < limit && !respawnable_.empty()) {
        const std::size_t slot = respawnable_.begin()->second;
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
    latest_.erase(key_of(gone.mutation));
    const std::size_t last = size() - 1;
    if (slot != last) move_slot(last, slot);
    if (chunks_.back()->size() == 1) {
        chunks_.pop_back();
    } else {
        writable_chunk(chunks_.size() - 1).pop_back();
    }
    slots_.pop_back();
}

// Moves the record in slot `from` to the free slot `to`, and its index entries with it.
void WorldMutationStore::move_slot(std::size_t from, std::size_t to) {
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
    slots_[to] = slots_[from];
    const Charge& charged = slots_[to];
    server_groups_.add(charged.block, record.sequence, to, world_mutation_cost(charged.bytes, charged.loader),
                       charged.reporter.value);
    writable(to) = std::move(moved);
}

const protocol::WorldMutationRecord* WorldMutationStore::latest_for_reference(
    const protocol::ReferenceIdentity& reference, WorldMutationAxis axis) const {
    auto it = latest_.find(Key{reference, axis, false});
    if (it == latest_.end() && axis == WorldMutationAxis::Existence) {
        it = latest_.find(Key{reference, axis, true});
    }
    return it == latest_.end() ? nullptr : &at(it->second);
}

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
    return it == cells_.end() ? 0 : share_in(it->second.players, reporter).records;
}

std::size_t WorldMutationStore::cell_size_of(const protocol::SyncCellId& cell, const AddressBlock& block) const {
    const auto it = cells_.find(cell);
    if (it == cells_.end() || !block.known()) return 0;
    const std::size_t leaf = block_networks::levels_of(block) - 1;
    return share_in(it->second.blocks, CellNetwork{block, leaf}).records;
}

std::size_t WorldMutationStore::cell_loader_size(const protocol::SyncCellId& cell) const {
    const auto it = cells_.find(cell);
    return it == cells_.end() ? 0 : it->second.loaders.records;
}

std::uint64_t WorldMutationStore::cost_of(protocol::PlayerId reporter) const {
    const auto it = players_.find(reporter);
    return it == players_.end() ? 0 : it->second;
}

const protocol::WorldMutationRecord& WorldMutationStore::at(std::size_t position) const {
    return *(*chunks_[position / records_per_chunk])[position % records_per_chunk];
}

std::vector<protocol::WorldMutationRecord> WorldMutationStore::records() const {
    std::vector<protocol::WorldMutationRecord> all;
    all.reserve(size());
    for (const auto& chunk : chunks_) {
        for (const auto& record : *chunk) all.push_back(*record);
    }
    return all;
}

WorldMutationChunks WorldMutationStore::chunks() const {
    WorldMutationChunks out;
    out.size = size();
    out.chunks.assign(chunks_.begin(), chunks_.end());
    out.next_sequence = next_sequence_;
    out.visitors = visitor_records_.chunks();
    return out;
}

}  // namespace vyr::server
