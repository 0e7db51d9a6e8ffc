/*
 * Keeps what a simulation run expects of the server and compares it with what the server says.
 * ToldLedger remembers the first answer given under each sequence or id, and the newest container
 * revision per player, so a later contradiction comes back as a Violation. HonestModel is moved
 * forward by told mutations and committed container transactions. The free check functions then
 * compare that state with cell records, container snapshots, quest records and actor rosters. They
 * append Violations to a caller's vector and leave the model alone, so the model must be up to
 * date before they run.
 */
#include "tests/runtime/soundness_sim/sim_model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "protocol/debug_format.hpp"

namespace vyr::server::soundness_sim {
namespace {

namespace K = protocol::world_mutation_kind;

// Life states a roster reports for a dead actor.
bool dead(std::uint8_t life_state) { return life_state == 1 || life_state == 2 || life_state == 5; }

// Compares what was recorded, by whom and under which authority generation. The sequence is left
// out because the ledger has already matched it as the map key.
bool same_record(const protocol::WorldMutationRecord& a, const protocol::WorldMutationRecord& b) {
    return a.mutation == b.mutation && a.reporter == b.reporter && a.authority_generation == b.authority_generation;
}

template <class T>
std::string debug(const T& value) {
    return protocol::debug::to_debug_string(value);
}

// Kinds of change that check_cell_answer accepts from a reporter who never simulated the cell.
// Adding a kind here loosens that check for every honest cell.
bool observer_may_record(const protocol::WorldMutation& m) {
    const auto& k = m.kind;
    if (k.get_if<K::OpenStateChanged>() || k.get_if<K::LockStateChanged>() || k.get_if<K::HarvestStateChanged>() ||
        k.get_if<K::DestructionChanged>()) {
        return true;
    }
    // Existence (creation, removal, enabling) is reported by whoever sees
    // it happen.
    return k.get_if<K::ReferenceCreated>() != nullptr || k.get_if<K::ReferenceRemoved>() != nullptr ||
           k.get_if<K::ReferenceEnabled>() != nullptr;
}

// Lists item ids in hex, each followed by its count: three of item 0x10 give "{ 0x10x3 }", and an
// empty map gives "{ }".
std::string text(const std::map<std::uint32_t, std::uint32_t>& contents) {
    std::string out = "{";
    for (const auto& [item, count] : contents) out += fmt::format(" {:#x}x{}", item, count);
    return out + " }";
}

// Unset is kept apart from closed, since a door without an open-state record is not the same as
// one recorded shut.
std::string text(std::optional<bool> open) { return !open ? "unset" : *open ? "open" : "closed"; }

}  // namespace

// The first record told under a sequence stays the reference. Hearing the same one again is fine;
// a different one is a violation and does not replace the stored one, so later tellings are still
// measured against the first.
std::optional<Violation> ToldLedger::record(const protocol::WorldMutationRecord& record) {
    auto [it, fresh] = records_.try_emplace(record.sequence, record);
    if (fresh || same_record(it->second, record)) return std::nullopt;
    return Violation{"record_sequence_not_reused", fmt::format("sequence {} named {} and now {}", record.sequence,
                                                               debug(it->second.mutation), debug(record.mutation))};
}

// Ties a server id to the creation it first answered. The same id may be told again for the same
// creation, but not for another.
std::optional<Violation> ToldLedger::server_id(std::uint64_t id, const std::string& creation) {
    auto [it, fresh] = server_ids_.try_emplace(id, creation);
    if (fresh || it->second == creation) return std::nullopt;
    return Violation{"server_id_not_reused",
                     fmt::format("server id {} answered {} and now {}", id, it->second, creation)};
}

// Compares the whole quest record, while the message prints only the progress. Two texts that look
// alike therefore mean that another field differs.
std::optional<Violation> ToldLedger::quest(const protocol::QuestRecord& record) {
    auto [it, fresh] = quests_.try_emplace(record.server_sequence, record);
    if (fresh || it->second == record) return std::nullopt;
    return Violation{"quest_sequence_not_reused",
                     fmt::format("quest sequence {} named {} and now {}", record.server_sequence,
                                 debug(it->second.progress), debug(record.progress))};
}

// Revisions are tracked per player and container, so one player may lag behind another. Equal
// revisions pass: after 5, 7, 7 a revision of 6 is a violation.
std::optional<Violation> ToldLedger::container_event(PlayerId recipient, const protocol::ContainerSnapshot& snapshot) {
    auto [it, fresh] = revisions_.try_emplace({recipient.value, snapshot.container}, snapshot.revision);
    if (fresh) return std::nullopt;
    if (snapshot.revision < it->second) {
        return Violation{"peer_snapshot_never_older",
                         fmt::format("player {} was told revision {} of {} after revision {}", recipient.value,
                                     snapshot.revision, debug(snapshot.container), it->second)};
    }
    // Reached only when the revision has not gone back, so the stored value is the highest this
    // player was told. A stale snapshot returns earlier and cannot lower it.
    it->second = snapshot.revision;
    return std::nullopt;
}

// The pointer leads into chests itself, so writes through it change the model. It is null when the
// model does not follow that container.
ChestModel* HonestModel::chest(const ContainerIdentity& container) {
    const auto it =
        std::find_if(chests.begin(), chests.end(), [&](const ChestModel& c) { return c.container == container; });
    return it == chests.end() ? nullptr : &*it;
}

// Takes over a mutation the server has told of. References the model does not hold are ignored,
// and so are kinds other than a door's open state or an object's existence.
void HonestModel::apply_told(const protocol::WorldMutation& m, PlayerId reporter) {
    for (DoorModel& d : doors) {
        if (d.reference != m.reference) continue;
        if (const auto* open = m.kind.get_if<K::OpenStateChanged>()) {
            d.open = open->open;
            // Kept together with the state because check_cell_answer asks who set the door last
            // when its record is gone.
            d.set_by = reporter;
        }
    }
    for (ObjectModel& o : objects) {
        if (o.reference != m.reference) continue;
        apply_existence(o, m, reporter);
    }
}

void apply_existence(ObjectModel& o, const protocol::WorldMutation& m, PlayerId reporter) {
    if (m.kind.get_if<K::ReferenceRemoved>() != nullptr) {
        // A reference out of the world has no current cell left.
        if (!o.disabled) o.disabled_by = reporter;
        // Must come after the test above. With the flag set first, disabled_by would never be
        // filled in; as it stands, a repeated removal keeps the player who first took the object
        // away.
        o.disabled = true;
        o.moved_to.reset();
    }
    // Clears only the flag. disabled_by and moved_to stay as the removal left them.
    if (m.kind.get_if<K::ReferenceEnabled>() != nullptr) o.disabled = false;
}

// Tells whether someone other than the player committed after revision since, which is itself
// excluded. With revisions 4 and 5 by A and 6 by B, asking for A since 4 gives true and since 6
// gives false. Only commits still held in committed_by are seen, and apply_committed trims that
// map to 16.
bool ChestModel::moved_on_by_other(std::uint64_t since, PlayerId player) const {
    for (auto it = committed_by.upper_bound(since); it != committed_by.end(); ++it) {
        if (it->second != player) return true;
    }
    return false;
}

std::optional<Violation> HonestModel::apply_committed(PlayerId player, const protocol::ContainerTransaction& t) {
    // A player's operation counts once, however often its commit is told. Without this a repeated
    // answer would move the items and the revision a second time.
    if (!committed_operations.insert({player.value, t.operation_id}).second) return std::nullopt;
    ChestModel* c = chest(t.container);
    if (c == nullptr) return std::nullopt;
    const std::uint32_t item = t.stack.item.local_form_id;
    // The revision rises before the stock is looked at, so a take that the chest could not cover
    // still counts as a commit.
    ++c->revision;
    c->committed_by[c->revision] = player;
    // Only the last few commits are asked about.
    while (c->committed_by.size() > 16) c->committed_by.erase(c->committed_by.begin());
    if (t.direction == protocol::ContainerTransferDirection::Put) {
        c->contents[item] += t.count;
        return std::nullopt;
    }
    const auto held = c->contents.find(item);
    if (held == c->contents.end() || held->second < t.count) {
        // Read before the erase below, which ends the iterator's validity. Taking 5 from a stack
        // of 3 reports 3 held, drops the stack and lets the model go on from none.
        const std::uint32_t had = held == c->contents.end() ? 0 : held->second;
        if (held != c->contents.end()) c->contents.erase(held);
        return Violation{"chest_matches_commits",
                         fmt::format("player {}'s op {} took {}x{:#x} from {}, which held {}", player.value,
                                     t.operation_id, t.count, item, debug(t.container), had)};
    }
    held->second -= t.count;
    // contents_of skips zero counts, so an emptied stack left in the map would make check_chest
    // see a difference where there is none.
    if (held->second == 0) c->contents.erase(held);
    return std::nullopt;
}

// Adds up entries that share a form id, so stacks of 2 and 3 of one item read as 5. This gives a
// snapshot the same shape as ChestModel::contents.
std::map<std::uint32_t, std::uint32_t> contents_of(const protocol::ContainerSnapshot& snapshot) {
    std::map<std::uint32_t, std::uint32_t> out;
    for (const protocol::ContainerEntry& e : snapshot.entries) {
        if (e.count != 0) out[e.stack.item.local_form_id] += e.count;
    }
    return out;
}

// A placed reference of an honest cell, or what an honest player created
// (another player's creations are its own to change).
bool honest_reference(const HonestModel& model, const ReferenceIdentity& reference) {
    if (!reference.is_server_created()) return true;
    const auto same = [&](const auto& m) { return m.reference == reference; };
    return std::any_of(model.objects.begin(), model.objects.end(), same) ||
           std::any_of(model.actors.begin(), model.actors.end(), same);
}

// A record filed under an honest cell's id by a player that named a cell of
// its own by that id.
bool aliased(const HonestModel& model, const SyncCellId& cell, const protocol::WorldMutationRecord& r) {
    const auto alias = model.aliased_by.find(cell);
    return alias != model.aliased_by.end() && alias->second.contains(r.reporter);
}

// Such a record where the id came to name that player's cell, which came
// first: the honest cell is spoiled and its records are the hostile's to
// make.
bool spoiled_by_name(const HonestModel& model, const SyncCellId& cell, const protocol::WorldMutationRecord* r) {
    // Null is allowed and gives false, so callers can pass the latest record they found even when
    // there was none.
    return r != nullptr && model.spoiled.contains(cell) && aliased(model, cell, *r);
}

// Checks one cell's records in three passes: who was entitled to report, whether each object kept
// its creation and existence, and whether each door stands as last set. The last two let a later
// element of records override an earlier one, so the vector must be in the order the changes were
// made.
void check_cell_answer(const HonestModel& model, const SyncCellId& cell,
                       const std::vector<protocol::WorldMutationRecord>& records, std::vector<Violation>& out) {
    const auto simulators = model.simulated_by.find(cell);
    for (const protocol::WorldMutationRecord& r : records) {
        // Only a cell's simulator reports its changes, and only a player the
        // rules made simulator of the cell ever was; but an observer of the
        // cell may win a contested open, lock, harvest or destruction state,
        // and report what it sees come into or go out of existence.
        const bool was_simulator = simulators != model.simulated_by.end() && simulators->second.contains(r.reporter);
        if (was_simulator || observer_may_record(r.mutation) || !honest_reference(model, r.mutation.reference)) {
            continue;
        }
        // A build's workshop membership is its builder's, wherever it built.
        if (r.mutation.kind.get_if<K::WorkshopMembershipChanged>() != nullptr &&
            std::any_of(model.objects.begin(), model.objects.end(), [&](const ObjectModel& o) {
                return o.reference == r.mutation.reference && o.owner == r.reporter;
            })) {
            continue;
        }
        // Has to precede the aliased test: a spoiled record is aliased too, and would otherwise be
        // reported as honest_name_kept.
        if (spoiled_by_name(model, cell, &r)) continue;
        if (aliased(model, cell, r)) {
            out.push_back({"honest_name_kept", fmt::format("player {} filed a record under {} as the simulator of a "
                                                           "cell of its own it named so: {}",
                                                           r.reporter.value, debug(cell), debug(r.mutation))});
        } else {
            out.push_back({"honest_cell_written_by_its_simulator",
                           fmt::format("player {}, never its simulator, has a record in {}: {}", r.reporter.value,
                                       debug(cell), debug(r.mutation))});
        }
    }
    // Returns pointers into records in their original order, which the search for the latest state
    // below relies on.
    const auto records_of = [&](const ReferenceIdentity& reference) {
        std::vector<const protocol::WorldMutationRecord*> found;
        for (const auto& r : records) {
            if (r.mutation.reference == reference) found.push_back(&r);
        }
        return found;
    };
    for (const ObjectModel& o : model.objects) {
        // Goes by the cell within the reference, not by moved_to.
        if (o.reference.cell != cell) continue;
        const auto found = records_of(o.reference);
        // Count and position must both match the model exactly. A creation record with another
        // count does not satisfy this.
        const auto created = std::find_if(found.begin(), found.end(), [&](const protocol::WorldMutationRecord* r) {
            const auto* c = r->mutation.kind.get_if<K::ReferenceCreated>();
            return c != nullptr && c->count == o.count && c->position == o.position;
        });
        if (created == found.end()) {
            out.push_back(
                {"created_object_keeps_creation", fmt::format("{} (count {}) has no creation record among {} records",
                                                              o.reference.id.value, o.count, found.size())});
        }
        // Existence: the latest removal or enabling says whether it is there.
        std::optional<bool> disabled;
        const protocol::WorldMutationRecord* latest = nullptr;
        for (const auto* r : found) {
            if (r->mutation.kind.get_if<K::ReferenceRemoved>() != nullptr) disabled = true;
            if (r->mutation.kind.get_if<K::ReferenceEnabled>() != nullptr) disabled = false;
            if (r->mutation.kind.get_if<K::ReferenceRemoved>() || r->mutation.kind.get_if<K::ReferenceEnabled>()) {
                latest = r;
            }
        }
        // No existence record at all reads as enabled. Where the model has the object disabled but
        // the records run removed, then enabled, the values differ and the violation is reported,
        // named by whether the latest reporter was aliased.
        if (disabled.value_or(false) != o.disabled && !spoiled_by_name(model, cell, latest)) {
            out.push_back({latest != nullptr && aliased(model, cell, *latest) ? "honest_name_kept"
                                                                              : "object_existence_as_last_set",
                           fmt::format("{} should be {}", o.reference.id.value, o.disabled ? "disabled" : "enabled")});
        }
    }
    for (const DoorModel& d : model.doors) {
        // A door nobody has set carries no expectation, so whatever the records say of it passes.
        if (d.reference.cell != cell || !d.open) continue;
        std::optional<bool> open;
        const protocol::WorldMutationRecord* latest = nullptr;
        for (const auto* r : records_of(d.reference)) {
            if (const auto* s = r->mutation.kind.get_if<K::OpenStateChanged>()) {
                open = s->open;
                latest = r;
            }
        }
        // A hostile visitor's record, the last of the door, may be given up
        // to make room in a full cell (its network holds the most there):
        // the door is then as no record sets it.
        const bool given_up = !open && model.hostile.contains(d.set_by);
        if (open != d.open && !spoiled_by_name(model, cell, latest) && !given_up) {
            out.push_back(
                {latest != nullptr && aliased(model, cell, *latest) ? "honest_name_kept" : "door_state_as_last_set",
                 fmt::format("{} should be {}, reads {}", debug(d.reference), text(d.open), text(open))});
        }
    }
}

// Contents alone are not enough: putting 2 in and taking 2 out leaves them unchanged but raises
// the revision by 2, and a read that missed both would look right.
void check_chest(const ChestModel& chest, const protocol::ContainerSnapshot& read, std::vector<Violation>& out) {
    if (contents_of(read) == chest.contents && read.revision == chest.revision) return;
    out.push_back({"chest_matches_commits",
                   fmt::format("{} reads revision {} {}; the commits left revision {} {}", debug(chest.container),
                               read.revision, text(contents_of(read)), chest.revision, text(chest.contents))});
}

void check_quests(const HonestModel& model, PlayerId player, const std::vector<protocol::QuestRecord>& read,
                  std::vector<Violation>& out) {
    // The map is ordered by player and then quest, so starting at quest 0 lands on the player's
    // first entry. For player 2, keys (1,9), (2,4), (2,7), (3,1) visit the middle two and stop.
    for (auto it = model.quests.lower_bound({player.value, 0});
         it != model.quests.end() && it->first.first == player.value; ++it) {
        // The first matching record decides. Quests that are read but absent from the model are
        // not reported.
        const auto found = std::find_if(read.begin(), read.end(), [&](const protocol::QuestRecord& r) {
            return r.player_id == player && r.progress.quest.local_form_id == it->first.second;
        });
        if (found != read.end() && found->progress.stage == it->second) continue;
        out.push_back(
            {"quest_progress_kept",
             fmt::format("player {}'s quest {:#x} should be at stage {}, reads {}", player.value, it->first.second,
                         it->second,
                         found == read.end() ? std::string("nothing") : std::to_string(found->progress.stage))});
    }
}

// The actor must be listed and not in a dead life state. The roster is not checked against
// actor.cell, which only appears in the message, so the caller has to pass the roster of that
// cell.
void check_actor(const ActorModel& actor, const protocol::ActorRosterSnapshot& roster, std::vector<Violation>& out) {
    const auto it = std::find_if(roster.entries.begin(), roster.entries.end(),
                                 [&](const protocol::ActorRosterEntry& e) { return e.reference == actor.reference; });
    if (it != roster.entries.end() && !dead(it->life_state)) return;
    out.push_back({"actor_listed_where_it_stands",
                   fmt::format("{} is {} in {}", actor.reference.id.value,
                               it == roster.entries.end() ? "missing" : "dead", debug(actor.cell))});
}

}  // namespace vyr::server::soundness_sim
