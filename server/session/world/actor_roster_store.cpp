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

std::optional<std::uint64_t> holder_of(const CellRoster::Charge& charge) {
    return charge.adder ? std::optional(charge.adder->value) : std::nullopt;
}

}  // namespace

std::size_t roster_entry_cost(const ActorRosterEntry& entry) {
    protocol::Bytes encoded;
    protocol::write_actor_roster_entry(encoded, entry);
    return 4 * encoded.size() + 512;
}

// A player holds at most its shares of entries and of cost; a block, and
// each network it sits in, four players' (a full one makes room from whoever
// in it holds the most, by weight, while that holds more than a player's
// cost share); the rosters together at most their bounds. A full store
// takes room from a heavier network holding more than a player's share of
// cost, else from whoever in the entry's own network holds the most, else
// from a heavier network holding more than a player's share of entries,
// however small. One entry is given up for an entry's room, more for its
// cost: an entry costs at most 256.5 KiB (4 x a 64 KiB message + 512) and
// at least 512 B, so at most 513 are given up, about 2.4 ms at 4.6 us each;
// a plain one costs about 1 KiB.
auto ActorRosterStore::ledger_policy(const RosterBounds& bounds) -> Ledger::Policy {
    Ledger::Policy policy;
    policy.player = {Ledger::unbounded, bounds.entries_per_player, bounds.cost_per_player, Ledger::unbounded};
    policy.network = Ledger::networks_of(policy.player);
    policy.table = {Ledger::unbounded, bounds.entries, Ledger::unbounded, bounds.cost};
    policy.floor = bounds.cost_per_player;
    policy.table_room = {Cost, Entries};
    return policy;
}

auto ActorRosterStore::amounts_of(const AddressBlock& block, std::size_t cost) const -> Ledger::Amounts {
    const std::uint64_t weight =
        std::max<std::uint64_t>(cost, bounds_.cost_per_player / std::max<std::size_t>(bounds_.entries_per_player, 1));
    return {weight, 1, cost, cost + grouped_cost(block)};
}

std::optional<ActorRosterBound> ActorRosterStore::refusal(const std::optional<RosterCharge>& charge, std::size_t cost) {
    const AddressBlock block = charge ? charge->block : AddressBlock{};
    const std::optional<std::uint64_t> holder = charge ? std::optional(charge->adder.value) : std::nullopt;
    const auto room = ledger_.room_for({block, holder, amounts_of(block, cost)});
    if (!room) {
        const bool entries = room.error().dimension == Entries;
        switch (room.error().bound) {
        case ShareFull::Bound::Player: return entries ? ActorRosterBound::PlayerEntries : ActorRosterBound::PlayerCost;
        case ShareFull::Bound::Network: return entries ? ActorRosterBound::BlockEntries : ActorRosterBound::BlockCost;
        case ShareFull::Bound::Table: break;
        }
        return entries ? ActorRosterBound::Entries : ActorRosterBound::Cost;
    }
    for (const Ledger::Entry& victim : *room) give_up(victim.key);
    return std::nullopt;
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
    CellRoster::Charge held{std::nullopt, {}, cost};
    if (charge) held = CellRoster::Charge{charge->adder, charge->block, cost, next_order_++};
    const auto [slot, added] = roster.charges.insert_or_assign(reference, held);
    if (added && reference.is_server_created()) created_listings_[reference].push_back(roster.key);
    ledger_.add(held.block, held.order, Slot{&roster, &slot->first}, amounts_of(held.block, cost), holder_of(held));
}

void ActorRosterStore::release(CellRoster& roster, const ReferenceIdentity& reference) {
    const auto it = roster.charges.find(reference);
    if (it == roster.charges.end()) return;
    const CellRoster::Charge& held = it->second;
    ledger_.remove(held.block, held.order, amounts_of(held.block, held.cost), holder_of(held));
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
