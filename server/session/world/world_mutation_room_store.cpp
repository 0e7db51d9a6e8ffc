// How a batch of world mutation records is held to the bounds: what it adds
// to its cells and to the shares of the server-wide cost, the refusal, and
// the room made for it (world_mutation_store.hpp).
#include <algorithm>
#include <array>

#include "session/world/world_mutation_store.hpp"

namespace vyr::server {

namespace {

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

// The cells' part, and the ledger's: what the records add to the shares
// of the server-wide cost, and the records they take the place of.
struct WorldMutationStore::BatchDelta {
    std::vector<CellDelta> cells;
    Ledger::Batch ledger;
};

WorldMutationStore::BatchDelta WorldMutationStore::batch_delta(std::span<const protocol::WorldMutation> mutations,
                                                               protocol::PlayerId reporter, const AddressBlock& block,
                                                               const Simulates& simulates) const {
    BatchDelta batch;
    batch.ledger.block = block;
    batch.ledger.holder = reporter.value;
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
        batch.ledger.amounts[Share] += world_mutation_cost(bytes, into.loader);
        batch.ledger.amounts[Server] += world_mutation_server_cost(bytes, into.loader, block.known());
        into.count += 1;
        into.bytes += static_cast<std::int64_t>(bytes);
        into.player_count += 1;
        into.player_bytes += static_cast<std::int64_t>(bytes);
        if (into.loader) {
            into.loader_count += 1;
            into.loader_bytes += static_cast<std::int64_t>(bytes);
        }
        for (std::size_t level = 0; level < levels; ++level) {
            into.block_count[level] += 1;
            into.block_bytes[level] += static_cast<std::int64_t>(bytes);
        }
        // Taking an older record's place gives back what that one holds,
        // and a creation takes the place of the existence record too.
        const auto give_back = [&](std::size_t slot) {
            const Charge& old = slots_[slot];
            batch.ledger.replaced.push_back({old.block, at(slot).sequence, old.reporter.value, amounts_of(old)});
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
                if (!block_networks::same_at(old.block, block, level)) continue;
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

auto WorldMutationStore::ledger_policy(std::uint64_t cost_bound) -> Ledger::Policy {
    Ledger::Policy policy;
    const std::uint64_t share = cost_bound / 16;
    policy.player = {share, Ledger::unbounded};
    policy.network = Ledger::networks_of(policy.player);
    policy.table = {Ledger::unbounded, cost_bound};
    policy.floor = share;
    return policy;
}

auto WorldMutationStore::amounts_of(const Charge& charged) -> Ledger::Amounts {
    return {world_mutation_cost(charged.bytes, charged.loader),
            world_mutation_server_cost(charged.bytes, charged.loader, charged.block.known())};
}

std::optional<WorldMutationBound> WorldMutationStore::refusal(std::span<const protocol::WorldMutation> mutations,
                                                              protocol::PlayerId reporter, const AddressBlock& block,
                                                              const Simulates& simulates) const {
    const BatchDelta batch = batch_delta(mutations, reporter, block, simulates);
    if (const auto room = ledger_.batch_room(batch.ledger); !room) {
        switch (room.error().bound) {
        case ShareFull::Bound::Table: return WorldMutationBound::Server;
        case ShareFull::Bound::Player: return WorldMutationBound::Player;
        case ShareFull::Bound::Network: return WorldMutationBound::AddressBlock;
        }
    }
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
    const auto room = ledger_.batch_room(batch.ledger);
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
    if (!room) return given_up;
    for (const Ledger::Entry& victim :
         ledger_.batch_victims(batch_delta(mutations, reporter, block, simulates).ledger, *room)) {
        const std::size_t slot = latest_.at(key_of(victim.key->mutation));
        given_up.for_server.push_back(at(slot));
        drop(slot);
    }
    return given_up;
}

}  // namespace vyr::server
