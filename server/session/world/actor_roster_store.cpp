#include "session/world/actor_roster_store.hpp"

#include <algorithm>

#include <fmt/format.h>

fmt::format_context::iterator fmt::formatter<vyr::server::ActorRosterError>::format(
    const vyr::server::ActorRosterError& e, format_context& ctx) const {
    namespace errors = vyr::server::actor_roster_errors;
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

// What an upsert did with the incoming entry.
enum class Upsert : std::uint8_t { Stored, KeptDead };

// Limbs once lost stay lost, the first recorded roll traits stick, and a
// dead actor is never revived (a dead entry may replace a dead one).
Upsert upsert(std::unordered_map<ReferenceIdentity, ActorRosterEntry>& entries, ActorRosterEntry incoming) {
    const auto current = entries.find(incoming.reference);
    if (current == entries.end()) {
        entries.emplace(incoming.reference, std::move(incoming));
        return Upsert::Stored;
    }
    ActorRosterEntry& held = current->second;
    incoming.dismembered_limbs |= held.dismembered_limbs;
    if (held.roll_traits) incoming.roll_traits = held.roll_traits;
    if (is_dead_life_state(held.life_state) && !is_dead_life_state(incoming.life_state)) return Upsert::KeptDead;
    held = std::move(incoming);
    return Upsert::Stored;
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

protocol::ActorRosterSnapshot CellRoster::snapshot(const protocol::SyncCellId& cell) const {
    std::vector<ActorRosterEntry> listed;
    listed.reserve(entries.size());
    for (const auto& [reference, entry] : entries) listed.push_back(entry);
    std::ranges::stable_sort(listed, roster_order);
    return protocol::ActorRosterSnapshot{cell, revision, std::move(listed)};
}

ActorRosterSeedResult ActorRosterStore::seed_if_absent(const protocol::SyncCellId& cell,
                                                       const std::vector<ActorRosterEntry>& entries,
                                                       std::uint64_t generation) {
    if (const auto it = rosters_.find(cell); it != rosters_.end()) {
        return {it->second.snapshot(cell), ActorRosterSeedStatus::AlreadyExists};
    }
    // A seed arrives in one message of at most 65,536 bytes, far fewer
    // actors than `max_entries_per_cell`.
    CellRoster roster;
    for (const ActorRosterEntry& entry : entries) upsert(roster.entries, entry);
    roster.revision = 1;
    roster.generation = generation;
    const auto [it, inserted] = rosters_.emplace(cell, std::move(roster));
    return {it->second.snapshot(cell), ActorRosterSeedStatus::Accepted};
}

std::expected<ActorRosterRecord, ActorRosterError> ActorRosterStore::apply_change(const protocol::SyncCellId& cell,
                                                                                  const ActorRosterChange& change,
                                                                                  std::uint64_t generation) {
    CellRoster& roster = rosters_[cell];
    if (generation < roster.generation) {
        return std::unexpected(ActorRosterError{actor_roster_errors::StaleAuthority{roster.generation, generation}});
    }
    if (const auto* upserted = change.get_if<ActorRosterChange::Upserted>();
        upserted != nullptr && roster.entries.size() >= max_entries_per_cell &&
        !roster.entries.contains(upserted->entry.reference)) {
        return std::unexpected(ActorRosterError{actor_roster_errors::RosterFull{max_entries_per_cell}});
    }
    roster.generation = generation;

    ActorRosterRecord record{cell, change, 0, true};
    if (const auto* upserted = change.get_if<ActorRosterChange::Upserted>()) {
        const ReferenceIdentity& reference = upserted->entry.reference;
        record.changed = upsert(roster.entries, upserted->entry) == Upsert::Stored;
        record.change = ActorRosterChange{ActorRosterChange::Upserted{roster.entries.at(reference)}};
    } else {
        const ReferenceIdentity& reference = std::get<ActorRosterChange::Removed>(change.value).reference;
        const auto held = roster.entries.find(reference);
        if (held != roster.entries.end() && is_dead_life_state(held->second.life_state)) {
            record.changed = false;
            record.change = ActorRosterChange{ActorRosterChange::Upserted{held->second}};
        } else if (held != roster.entries.end()) {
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

bool ActorRosterStore::contains_reference(const protocol::SyncCellId& cell, const ReferenceIdentity& reference) const {
    const CellRoster* roster = find(cell);
    return roster != nullptr && roster->entries.contains(reference);
}

const CellRoster* ActorRosterStore::find(const protocol::SyncCellId& cell) const {
    const auto it = rosters_.find(cell);
    return it == rosters_.end() ? nullptr : &it->second;
}

}  // namespace vyr::server
