#include "session/world/actor_roster_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "protocol/primitives.hpp"

fmt::format_context::iterator fmt::formatter<vyr::server::ActorRosterError>::format(
    const vyr::server::ActorRosterError& e, format_context& ctx) const {
    namespace errors = vyr::server::actor_roster_errors;
    if (const auto* reached = std::get_if<errors::BoundReached>(&e)) {
        return fmt::format_to(ctx.out(), "BoundReached {{ bound: {} }}", vyr::server::to_string(reached->bound));
    }
    if (const auto* full = std::get_if<errors::RosterFull>(&e)) {
        return fmt::format_to(ctx.out(), "RosterFull {{ limit: {} }}", full->limit);
    }
    const auto& stale = std::get<errors::StaleAuthority>(e);
    return fmt::format_to(ctx.out(), "StaleAuthority {{ current: {}, reported: {} }}", stale.current, stale.reported);
}

namespace vyr::server {

namespace {

using protocol::ActorRosterChange;
using protocol::ActorRosterEntry;
using protocol::ReferenceIdentity;

// Limbs once lost stay lost, and the first recorded roll traits stick. False
// when the incoming entry must be dropped: a dead actor is never revived (a
// dead entry may replace a dead one).
bool merge_into(const ActorRosterEntry* held, ActorRosterEntry& incoming) {
    if (held == nullptr) return true;
    incoming.dismembered_limbs |= held->dismembered_limbs;
    if (held->roll_traits) incoming.roll_traits = held->roll_traits;
    return !(is_dead_life_state(held->life_state) && !is_dead_life_state(incoming.life_state));
}

// Placed references before server-created ones; placed ones by plug-in name
// as bytes (a prefix first), then local form id; created ones by id.
bool roster_order(const ActorRosterEntry& a, const ActorRosterEntry& b) {
    const ReferenceIdentity& x = a.reference;
    const ReferenceIdentity& y = b.reference;
    if (x.is_static_placed() != y.is_static_placed()) return x.is_static_placed();
    if (x.is_static_placed()) {
        if (x.reference.plugin != y.reference.plugin) return x.reference.plugin < y.reference.plugin;
        return x.reference.local_form_id < y.reference.local_form_id;
    }
    return x.id.value < y.id.value;
}

}  // namespace

bool is_dead_life_state(std::uint8_t life_state) { return life_state == 1 || life_state == 2 || life_state == 5; }

std::string_view to_string(ActorRosterBound bound) {
    switch (bound) {
    case ActorRosterBound::Entries: return "Entries";
    case ActorRosterBound::Cost: return "Cost";
    case ActorRosterBound::PlayerEntries: return "PlayerEntries";
    case ActorRosterBound::PlayerCost: return "PlayerCost";
    case ActorRosterBound::BlockEntries: return "BlockEntries";
    case ActorRosterBound::BlockCost: return "BlockCost";
    }
    return "Unknown";
}

namespace {

std::size_t grouped_cost(const AddressBlock& block) { return block.known() ? actor_roster_grouped_cost : 0; }

}  // namespace

std::size_t roster_entry_cost(const ActorRosterEntry& entry) {
    protocol::Bytes encoded;
    protocol::write_actor_roster_entry(encoded, entry);
    return 4 * encoded.size() + 512;
}

std::optional<ActorRosterBound> ActorRosterStore::refusal(const std::optional<RosterCharge>& charge, std::size_t cost) {
    if (charge) {
        const auto it = players_.find(charge->adder);
        const Held held = it == players_.end() ? Held{} : it->second;
        if (held.entries >= bounds_.entries_per_player) return ActorRosterBound::PlayerEntries;
        if (cost > bounds_.cost_per_player - std::min(held.cost, bounds_.cost_per_player))
            return ActorRosterBound::PlayerCost;
        if (const auto bound = network_refusal(*charge, cost)) return bound;
    }
    // The server-wide cost counts the entry's grouping too.
    const std::size_t held = cost + (charge ? grouped_cost(charge->block) : 0);
    if (!full_for(held) || (charge && make_room(*charge, held))) return std::nullopt;
    return entries_ >= bounds_.entries ? ActorRosterBound::Entries : ActorRosterBound::Cost;
}

std::uint64_t ActorRosterStore::weight_of(std::size_t cost) const {
    return std::max<std::uint64_t>(cost,
                                   bounds_.cost_per_player / std::max<std::size_t>(bounds_.entries_per_player, 1));
}

auto ActorRosterStore::room_for(const RosterCharge& charge) const -> std::optional<BlockGroups<Slot>::Entry> {
    // By cost, which the groups weigh; failing that, from a network holding
    // more than a share of entries, however small.
    if (const auto victim =
            room_in_full_table(groups_, block_cost_, charge.block, charge.adder.value, bounds_.cost_per_player))
        return victim;
    if (!groups_.gives_room_to(charge.block)) return std::nullopt;
    const auto victim = groups_.first_of_heaviest();
    if (!victim || block_entries_.held_by_network(victim->block) <= bounds_.entries_per_player) return std::nullopt;
    return victim;
}

// The groups weigh entries as cost (weight_of), so a holder's or a
// network's share there is a player's cost share. One entry is given up for
// an entry's room, more for its cost: an entry costs at most 256.5 KiB (4 x
// a 64 KiB message + 512) and at least 512 B, so at most 513 are given up,
// about 2.4 ms at 4.6 us each (block_groups.hpp); a plain one costs about
// 1 KiB. Each is chosen afresh, so none is taken from a network, nor from a
// co-user of the block, within a share.
std::optional<ActorRosterBound> ActorRosterStore::network_refusal(const RosterCharge& charge, std::size_t cost) {
    for (;;) {
        const bool entries_full = !block_entries_.allows(charge.block);
        if (!entries_full && block_cost_.allows(charge.block, cost)) return std::nullopt;
        const auto victim = entries_full ? room_within_network(groups_, block_entries_, charge.block,
                                                               charge.adder.value, bounds_.cost_per_player)
                                         : room_within_network(groups_, block_cost_, charge.block, charge.adder.value,
                                                               bounds_.cost_per_player, cost);
        if (!victim) return entries_full ? ActorRosterBound::BlockEntries : ActorRosterBound::BlockCost;
        give_up(victim->key);
    }
}

// One entry is given up for an entry's room, a few more for its cost (as
// above). Each is checked afresh, so none is taken from a network within a
// share.
bool ActorRosterStore::make_room(const RosterCharge& charge, std::size_t cost) {
    while (full_for(cost)) {
        const auto victim = room_for(charge);
        if (!victim) return false;
        give_up(victim->key);
    }
    return true;
}

void ActorRosterStore::give_up(const Slot& victim) {
    const ReferenceIdentity reference = *victim.reference;  // the release erases the key
    release(*victim.roster, reference);
    victim.roster->entries.erase(reference);
    ++victim.roster->revision;
    ++given_up_;
}

void ActorRosterStore::charge(CellRoster& roster, const ReferenceIdentity& reference,
                              const std::optional<RosterCharge>& charge, std::size_t cost) {
    ++entries_;
    CellRoster::Charge held{std::nullopt, {}, cost};
    if (charge) {
        Held& player = players_[charge->adder];
        ++player.entries;
        player.cost += cost;
        block_entries_.charge(charge->block);
        block_cost_.charge(charge->block, cost);
        held = CellRoster::Charge{charge->adder, charge->block, cost, next_order_++};
    }
    cost_ += cost + grouped_cost(held.block);
    const auto [slot, added] = roster.charges.insert_or_assign(reference, held);
    if (added && reference.is_server_created()) created_listings_[reference].push_back(roster.key);
    if (charge)
        groups_.add(charge->block, held.order, Slot{&roster, &slot->first}, weight_of(cost), charge->adder.value);
}

void ActorRosterStore::release(CellRoster& roster, const ReferenceIdentity& reference) {
    const auto it = roster.charges.find(reference);
    if (it == roster.charges.end()) return;
    const CellRoster::Charge& held = it->second;
    --entries_;
    cost_ -= held.cost + grouped_cost(held.block);
    if (held.adder) {
        if (const auto player = players_.find(*held.adder); player != players_.end()) {
            --player->second.entries;
            player->second.cost -= held.cost;
            if (player->second.entries == 0) players_.erase(player);
        }
        block_entries_.release(held.block);
        block_cost_.release(held.block, held.cost);
        groups_.remove(held.block, held.order);
    }
    // Before the erase: `reference` may be the charge's own key.
    if (reference.is_server_created()) {
        if (const auto listed = created_listings_.find(reference); listed != created_listings_.end()) {
            std::erase(listed->second, roster.key);
            if (listed->second.empty()) created_listings_.erase(listed);
        }
    }
    roster.charges.erase(it);
}

std::expected<bool, ActorRosterBound> ActorRosterStore::store(CellRoster& roster, ActorRosterEntry incoming,
                                                              const std::optional<RosterCharge>& charge) {
    const auto current = roster.entries.find(incoming.reference);
    const bool known = current != roster.entries.end();
    if (!merge_into(known ? &current->second : nullptr, incoming)) return false;
    const std::size_t cost = roster_entry_cost(incoming);
    // The entry's old charge is given back first, so a simulator updating
    // its own actors never meets its share twice; a refusal restores it.
    const std::optional<CellRoster::Charge> before =
        known ? std::optional(roster.charges.at(incoming.reference)) : std::nullopt;
    if (known) release(roster, incoming.reference);
    if (const auto refused = refusal(charge, cost)) {
        if (before) {
            const std::optional<RosterCharge> again =
                before->adder ? std::optional(RosterCharge{*before->adder, before->block}) : std::nullopt;
            this->charge(roster, incoming.reference, again, before->cost);
        }
        return std::unexpected(*refused);
    }
    this->charge(roster, incoming.reference, charge, cost);
    const ReferenceIdentity reference = incoming.reference;
    roster.entries.insert_or_assign(reference, std::move(incoming));
    return true;
}

bool ActorRosterStore::clear_cell(const protocol::SyncCellId& cell) {
    const auto it = rosters_.find(cell);
    if (it == rosters_.end()) return false;
    while (!it->second.charges.empty()) release(it->second, it->second.charges.begin()->first);
    rosters_.erase(it);
    return true;
}

std::size_t ActorRosterStore::entries_of(protocol::PlayerId player) const {
    const auto it = players_.find(player);
    return it == players_.end() ? 0 : it->second.entries;
}

protocol::ActorRosterSnapshot CellRoster::snapshot(const protocol::SyncCellId& cell) const {
    std::vector<ActorRosterEntry> listed;
    listed.reserve(entries.size());
    for (const auto& [reference, entry] : entries) listed.push_back(entry);
    std::ranges::stable_sort(listed, roster_order);
    return protocol::ActorRosterSnapshot{cell, revision, std::move(listed)};
}

ActorRosterSeedResult ActorRosterStore::seed_if_absent(const protocol::SyncCellId& cell,
                                                       const std::vector<ActorRosterEntry>& entries,
                                                       std::uint64_t generation,
                                                       const std::optional<RosterCharge>& charge) {
    given_up_ = 0;
    if (const auto it = rosters_.find(cell); it != rosters_.end()) {
        return {it->second.snapshot(cell), ActorRosterSeedStatus::AlreadyExists, 0, std::nullopt};
    }
    // A seed arrives in one message of at most 65,536 bytes, far fewer
    // actors than `max_entries_per_cell`; the store's bounds may still
    // leave some out.
    auto [it, inserted] = rosters_.emplace(cell, CellRoster{});
    CellRoster& roster = it->second;
    roster.key = cell;
    roster.revision = 1;
    roster.generation = generation;
    ActorRosterSeedResult result;
    for (const ActorRosterEntry& entry : entries) {
        const auto stored = store(roster, entry, charge);
        if (stored) continue;
        ++result.refused;
        if (!result.refused_by) result.refused_by = stored.error();
    }
    result.snapshot = roster.snapshot(cell);
    return result;
}

std::expected<ActorRosterRecord, ActorRosterError> ActorRosterStore::apply_change(
    const protocol::SyncCellId& cell, const ActorRosterChange& change, std::uint64_t generation,
    const std::optional<RosterCharge>& charge) {
    given_up_ = 0;
    auto [it, created] = rosters_.try_emplace(cell);
    CellRoster& roster = it->second;
    if (created) roster.key = cell;
    if (generation < roster.generation) {
        return std::unexpected(ActorRosterError{actor_roster_errors::StaleAuthority{roster.generation, generation}});
    }
    if (const auto* upserted = change.get_if<ActorRosterChange::Upserted>();
        upserted != nullptr && roster.entries.size() >= max_entries_per_cell &&
        !roster.entries.contains(upserted->entry.reference)) {
        return std::unexpected(ActorRosterError{actor_roster_errors::RosterFull{max_entries_per_cell}});
    }

    ActorRosterRecord record{cell, change, 0, true};
    if (const auto* upserted = change.get_if<ActorRosterChange::Upserted>()) {
        const ReferenceIdentity& reference = upserted->entry.reference;
        const auto stored = store(roster, upserted->entry, charge);
        if (!stored) return std::unexpected(ActorRosterError{actor_roster_errors::BoundReached{stored.error()}});
        roster.generation = generation;
        record.changed = *stored;
        record.change = ActorRosterChange{ActorRosterChange::Upserted{roster.entries.at(reference)}};
    } else {
        roster.generation = generation;
        const ReferenceIdentity& reference = std::get<ActorRosterChange::Removed>(change.value).reference;
        const auto held = roster.entries.find(reference);
        if (held != roster.entries.end() && is_dead_life_state(held->second.life_state)) {
            record.changed = false;
            record.change = ActorRosterChange{ActorRosterChange::Upserted{held->second}};
        } else if (held != roster.entries.end()) {
            release(roster, reference);
            roster.entries.erase(held);
        }
    }
    if (record.changed) ++roster.revision;
    record.revision = roster.revision;
    return record;
}

protocol::ActorRosterSnapshot ActorRosterStore::snapshot_for(const protocol::SyncCellId& cell) const {
    const CellRoster* roster = find(cell);
    if (roster == nullptr) return protocol::ActorRosterSnapshot{cell, 0, {}};
    return roster->snapshot(cell);
}

bool ActorRosterStore::reference_is_dead(const protocol::SyncCellId& cell, const ReferenceIdentity& reference) const {
    const CellRoster* roster = find(cell);
    if (roster == nullptr) return false;
    const auto it = roster->entries.find(reference);
    return it != roster->entries.end() && is_dead_life_state(it->second.life_state);
}

bool ActorRosterStore::listed_elsewhere(const ReferenceIdentity& reference, const protocol::SyncCellId& cell) const {
    const auto listed = created_listings_.find(reference);
    if (listed == created_listings_.end()) return false;
    return listed->second.size() > (contains_reference(cell, reference) ? 1u : 0u);
}

std::optional<protocol::SyncCellId> ActorRosterStore::sole_listing(const ReferenceIdentity& reference) const {
    const auto listed = created_listings_.find(reference);
    if (listed == created_listings_.end() || listed->second.size() != 1) return std::nullopt;
    return listed->second.front();
}

bool ActorRosterStore::contains_reference(const protocol::SyncCellId& cell, const ReferenceIdentity& reference) const {
    const CellRoster* roster = find(cell);
    return roster != nullptr && roster->entries.contains(reference);
}

const CellRoster* ActorRosterStore::find(const protocol::SyncCellId& cell) const {
    const auto it = rosters_.find(cell);
    return it == rosters_.end() ? nullptr : &it->second;
}

}  // namespace vyr::server
