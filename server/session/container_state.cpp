/*
 * Keeps what shared containers hold and applies players' puts and takes to it, with a revision
 * number per container to catch transactions based on contents that have since changed. A player's
 * transaction first goes through the remembered answers, so a repeated operation id gets its
 * earlier answer back; a new one is checked, applied and its answer remembered. The entries of a
 * state and their comparison keys are two parallel lists that must change together, and a running
 * byte count keeps a container within one save record. States and answers draw their order from
 * one counter, which lets the save records be written oldest first and restored in the same
 * sequence.
 */
#include "session/container_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "protocol/debug_format.hpp"
#include "protocol/primitives.hpp"
#include "session/save_record_limits.hpp"
#include "session/session_log.hpp"

namespace vyr::server {

namespace {

using protocol::ContainerIdentity;
using protocol::ContainerSnapshot;
using protocol::ContainerTransaction;
using protocol::ContainerTransactionResult;
using protocol::ContainerTransactionStatus;
using protocol::PlayerId;

// The host game's master file, as its forms are named on the wire.
constexpr std::string_view master_plugin = "Hostgame.dat";
constexpr std::uint32_t player_reference_form = 0x14;
constexpr std::uint32_t player_base_form = 0x7;

// Compares without regard to ASCII case. The equal sizes checked first keep the shared index
// within both names.
bool in_master_plugin(const protocol::SyncFormId& form) {
    if (form.plugin.size() != master_plugin.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < master_plugin.size(); ++i) {
        if (lower(form.plugin[i]) != lower(master_plugin[i])) return false;
    }
    return true;
}

// The local id alone is not enough, since another plugin may use the same number for a form of its
// own.
bool is_master_form(const protocol::SyncFormId& form, std::uint32_t local_form_id) {
    return form.local_form_id == local_form_id && in_master_plugin(form);
}

// The bytes one entry adds to the snapshot's save record: the stack and its
// 4-byte count.
std::size_t entry_bytes(const protocol::ContainerStackIdentity& stack) {
    // Encodes the stack with the protocol's own writer just to measure it, so the count follows
    // the wire format.
    protocol::Bytes out;
    protocol::write_container_stack_identity(out, stack);
    return out.size() + 4;
}

// A snapshot without entries: the identity, the 8-byte revision and the
// 2-byte entry count.
std::size_t empty_snapshot_bytes(const ContainerIdentity& container) {
    protocol::Bytes out;
    protocol::write_container_identity(out, container);
    return out.size() + 8 + 2;
}

// The first entry whose stack is `key`; with `any_mods`, when none is, the
// first entry of the same item whatever its mods.
std::optional<std::size_t> find_stack(const ContainerState& state, const ContainerStackKey& key, bool any_mods) {
    // The index found among the keys is also the index of the entry, as the two lists run in
    // parallel.
    const auto exact = std::ranges::find(state.keys, key);
    if (exact != state.keys.end()) return static_cast<std::size_t>(exact - state.keys.begin());
    if (!any_mods) return std::nullopt;
    const auto same_item = std::ranges::find_if(state.keys, [&](const ContainerStackKey& k) { return k.item == key.item; });
    if (same_item == state.keys.end()) return std::nullopt;
    return static_cast<std::size_t>(same_item - state.keys.begin());
}

// Carries the contents along with the status, so a refused player also learns the current revision
// and entries.
ContainerTransactionResult answer(ContainerSnapshot snapshot, const ContainerTransaction& transaction,
                                  ContainerTransactionStatus status) {
    return ContainerTransactionResult{std::move(snapshot), transaction.operation_id, status};
}

// Whether `player` may base a transaction on `expected` although the
// container has moved on: only its own unbroken run of writes lies between.
bool own_run_covers(const ContainerState& state, PlayerId player, std::uint64_t expected) {
    // If a player writes at revisions 5 and 6, the run starts at 5 and the container stands at 7:
    // that player may still name 5 or 6, while anyone else must name 7. Once another player
    // writes, the run starts anew at 7 and the first player's 5 is stale.
    return state.last_writer == player && state.last_writer_since <= expected && expected < state.revision;
}

}  // namespace

// Either sign is enough: the placed reference is the player's own, or its base form is the
// player's. Identities other than a statically placed reference never match.
bool container_names_player_reference(const ContainerIdentity& container) {
    const auto* placed = container.get_if<ContainerIdentity::StaticReference>();
    if (placed == nullptr || !placed->reference.is_static_placed()) return false;
    const protocol::ReferenceIdentity& reference = placed->reference;
    return is_master_form(reference.reference, player_reference_form) ||
           (reference.base && is_master_form(*reference.base, player_base_form));
}

ContainerStackKey ContainerStackKey::of(const protocol::ContainerStackIdentity& stack) {
    // Most stacks carry no mods; their key costs no sort.
    return ContainerStackKey{stack.item, stack.mods.empty() ? std::vector<protocol::ObjectMod>{}
                                                            : protocol::object_mod_identity_key(stack.mods)};
}

// The entries are copied, so the snapshot stays as it was when the state later changes or is
// erased.
ContainerSnapshot ContainerState::snapshot(const ContainerIdentity& container) const {
    return ContainerSnapshot{container, revision, entries};
}

ContainerStateStore ContainerStateStore::from_durable_state(std::vector<ContainerSnapshot> snapshots,
                                                            std::vector<ContainerOperationRecord> operations,
                                                            std::size_t answer_window) {
    ContainerStateStore store(answer_window);
    for (ContainerSnapshot& snapshot : snapshots) {
        if (container_names_player_reference(snapshot.container)) {
            slog::warn(slog::top, "dropped a restored container record that names the player reference",
                       slog::field("container", protocol::debug::to_debug_string(snapshot.container)),
                       slog::field("entry_count", snapshot.entries.size()));
            continue;
        }
        store.seed_snapshot(std::move(snapshot));
    }
    // Records are remembered in the order given, so when a player has more than the answer window
    // allows, the earliest in the list are dropped. The save records list them oldest first, which
    // keeps the newest.
    for (ContainerOperationRecord& record : operations) store.remember(record.player_id, std::move(record.result));
    return store;
}

ContainerSnapshot ContainerStateStore::snapshot_for(const ContainerIdentity& container) const {
    const auto it = states_.find(container);
    // An unknown container reads as empty at revision 0, which is also the revision the first put
    // into it must name.
    if (it == states_.end()) return ContainerSnapshot{container, 0, {}};
    return it->second.snapshot(container);
}

ContainerState& ContainerStateStore::new_state(const ContainerIdentity& container) {
    ContainerState& state = states_[container];
    // Clears a state that already exists, so of two restored snapshots for one container the later
    // one replaces the earlier instead of adding to it.
    state = ContainerState{};
    state.encoded_bytes = empty_snapshot_bytes(container);
    state.order = next_order_++;
    changed();
    return state;
}

void ContainerStateStore::seed_snapshot(ContainerSnapshot snapshot) {
    ContainerState& state = new_state(snapshot.container);
    state.revision = snapshot.revision;
    for (protocol::ContainerEntry& entry : snapshot.entries) {
        // An entry with count zero is never stored; a take likewise removes the entry it empties.
        if (entry.count == 0) continue;
        // The size and the key are read from the entry before it is moved into the list.
        state.encoded_bytes += entry_bytes(entry.stack);
        state.keys.push_back(ContainerStackKey::of(entry.stack));
        state.entries.push_back(std::move(entry));
    }
}

protocol::ContainerSeedResult ContainerStateStore::seed_snapshot_if_absent(ContainerSnapshot snapshot) {
    // The hold ends with any offer that gets this far, even one that finds the container already
    // present. The hold is not consulted here; seed_is_held_for_cell_authority answers that.
    held_seeds_.erase(snapshot.container);
    if (const auto it = states_.find(snapshot.container); it != states_.end()) {
        return {protocol::ContainerSeedStatus::AlreadyExists, it->second.snapshot(snapshot.container)};
    }
    // An offered snapshot comes in one request of at most 65,536 bytes, so
    // it always fits a save record (`container_snapshot_limit`, about 1 MB)
    // and a 16-bit entry count.
    const ContainerIdentity container = snapshot.container;
    // Whatever revision was offered, a seeded container starts at 1, which tells it from an
    // unknown one at 0.
    snapshot.revision = 1;
    seed_snapshot(std::move(snapshot));
    return {protocol::ContainerSeedStatus::Accepted, snapshot_for(container)};
}

ContainerTransactionResult ContainerStateStore::apply_transaction(PlayerId player,
                                                                  const ContainerTransaction& transaction) {
    using Status = ContainerTransactionStatus;
    const ContainerIdentity& container = transaction.container;
    const auto found = states_.find(container);
    const std::uint64_t revision = found == states_.end() ? 0 : found->second.revision;

    // The revision is judged before anything else, so a stale transaction answers as stale even
    // when its count is zero.
    if (transaction.expected_revision != revision &&
        (found == states_.end() || !own_run_covers(found->second, player, transaction.expected_revision))) {
        return answer(snapshot_for(container), transaction, Status::StaleRevision);
    }
    if (transaction.count == 0) return answer(snapshot_for(container), transaction, Status::ZeroCount);
    const bool take = transaction.direction == protocol::ContainerTransferDirection::Take;
    // Answered before a state is made, so a take from an unknown container leaves no trace.
    if (take && found == states_.end()) return answer(snapshot_for(container), transaction, Status::InsufficientCount);

    ContainerStackKey key = ContainerStackKey::of(transaction.stack);
    // Only a put reaches here without a state; a refused put leaves none.
    const bool created = found == states_.end();
    ContainerState& state = created ? new_state(container) : found->second;
    const auto refuse = [&](Status status) {
        // Taken before the erase below, which destroys the state this refers to.
        ContainerSnapshot current = state.snapshot(container);
        if (created) {
            states_.erase(container);
            // The refused container is unknown again, and the answer says so with the revision
            // snapshot_for would give.
            current.revision = 0;
        }
        return answer(std::move(current), transaction, status);
    };

    if (take) {
        // A take that names no mods may draw from a modded stack, but only when no plain one
        // exists. A take never spans stacks: with 2 plain and 5 modded of an item, a plain take of
        // 3 finds the plain stack and is refused.
        const auto at = find_stack(state, key, transaction.stack.mods.empty());
        if (!at || state.entries[*at].count < transaction.count) return refuse(Status::InsufficientCount);
        protocol::ContainerEntry& entry = state.entries[*at];
        entry.count -= transaction.count;
        if (entry.count == 0) {
            // Measured on the stored stack, which may have mods the transaction did not name, and
            // before the erase invalidates the entry.
            state.encoded_bytes -= entry_bytes(entry.stack);
            state.entries.erase(state.entries.begin() + static_cast<std::ptrdiff_t>(*at));
            state.keys.erase(state.keys.begin() + static_cast<std::ptrdiff_t>(*at));
        }
    } else if (const auto at = find_stack(state, key, false)) {
        protocol::ContainerEntry& entry = state.entries[*at];
        // A count past the 32-bit range, or a container already larger than a
        // save record may be (possible only for a restored one), takes no more.
        if (transaction.count > std::numeric_limits<std::uint32_t>::max() - entry.count ||
            state.encoded_bytes > container_snapshot_limit) {
            return refuse(Status::CountOverflow);
        }
        // The check above subtracts because a 32-bit sum would wrap: at 4,294,967,290 a put of 5
        // is accepted and a put of 6 refused. The byte count stays, as a count takes 4 bytes
        // whatever its value.
        entry.count += transaction.count;
    } else {
        // A new stack must leave the container within what one save record
        // can carry and read back: a 16-bit entry count and
        // `container_snapshot_limit` bytes. A full container answers as a
        // stack that can take no more.
        const std::size_t grown = state.encoded_bytes + entry_bytes(transaction.stack);
        if (state.entries.size() >= protocol::max_list_elements || grown > container_snapshot_limit) {
            return refuse(Status::CountOverflow);
        }
        // Updated only once the put is accepted, so a refusal leaves the byte count matching the
        // entries.
        state.encoded_bytes = grown;
        state.entries.push_back(protocol::ContainerEntry{transaction.stack, transaction.count});
        state.keys.push_back(std::move(key));
    }

    // Must run before the revision is raised: the run starts at the revision this writer's first
    // transaction was applied to.
    if (state.last_writer != player) {
        state.last_writer = player;
        state.last_writer_since = state.revision;
    }
    ++state.revision;
    changed();
    return answer(state.snapshot(container), transaction, Status::Committed);
}

ContainerTransactionResult ContainerStateStore::apply_transaction_for_player(PlayerId player,
                                                                             const ContainerTransaction& transaction) {
    // A repeat is recognised by player and operation id alone and gets the stored answer with the
    // contents of that time. Refusals are remembered too, so trying again after a stale revision
    // takes a new operation id.
    if (const auto kept = applied_operations_.find(player); kept != applied_operations_.end()) {
        const auto it = kept->second.by_operation.find(transaction.operation_id);
        if (it != kept->second.by_operation.end()) return it->second.result;
    }
    ContainerTransactionResult result = apply_transaction(player, transaction);
    remember(player, result);
    return result;
}

void ContainerStateStore::remember(PlayerId player, ContainerTransactionResult result) {
    PlayerAnswers& answers = applied_operations_[player];
    const std::uint64_t operation_id = result.operation_id;
    const std::uint64_t order = next_order_++;
    // An id remembered again counts as new. Its old place in the order must go, or it would later
    // push out the renewed answer as the oldest.
    if (const auto earlier = answers.by_operation.find(operation_id); earlier != answers.by_operation.end()) {
        answers.operation_by_order.erase(earlier->second.order);
    }
    answers.by_operation.insert_or_assign(operation_id, RememberedAnswer{std::move(result), order});
    answers.operation_by_order.emplace(order, operation_id);
    // One call adds at most one answer, so dropping one is enough. With a window of 3 holding 7, 8
    // and 9, remembering 10 drops 7.
    if (answers.by_operation.size() > answer_window_) {
        const auto oldest = answers.operation_by_order.begin();
        answers.by_operation.erase(oldest->second);
        answers.operation_by_order.erase(oldest);
    }
    changed();
}

std::size_t ContainerStateStore::answers_kept_for(PlayerId player) const {
    const auto kept = applied_operations_.find(player);
    return kept == applied_operations_.end() ? 0 : kept->second.by_operation.size();
}

// Forgets the contents, the hold and the answers about this container, so a repeated operation id
// is not answered with the former contents. Returns whether there were contents, not whether an
// answer was forgotten.
bool ContainerStateStore::reset_for_new_corpse(const ContainerIdentity& container) {
    const bool removed = states_.erase(container) > 0;
    bool forgot_answer = false;
    for (auto& [player, answers] : applied_operations_) {
        std::erase_if(answers.by_operation, [&](const auto& kept) {
            if (kept.second.result.snapshot.container != container) return false;
            // Keeps the order index in step with the answers; a leftover entry would later be
            // taken for the oldest answer.
            answers.operation_by_order.erase(kept.second.order);
            forgot_answer = true;
            return true;
        });
    }
    std::erase_if(applied_operations_, [](const auto& kept) { return kept.second.by_operation.empty(); });
    held_seeds_.erase(container);
    // A dropped hold alone is no change here, since holds are not part of the save records.
    if (removed || forgot_answer) changed();
    return removed;
}

bool ContainerStateStore::hold_seed_for_cell_authority(const ContainerIdentity& container, std::uint64_t until_secs) {
    if (states_.contains(container)) return false;
    auto [it, inserted] = held_seeds_.try_emplace(container, until_secs);
    // A hold can be lengthened but not shortened: one until 100 stays at 100 when asked for 80 and
    // moves to 120 when asked for 120.
    if (!inserted) it->second = std::max(it->second, until_secs);
    return true;
}

bool ContainerStateStore::seed_is_held_for_cell_authority(const ContainerIdentity& container,
                                                          std::uint64_t now_secs) const {
    const auto it = held_seeds_.find(container);
    // The end is exclusive: a hold until 100 still applies at 99 and no longer at 100, the same
    // bound at which expire_seed_holds removes it.
    return it != held_seeds_.end() && now_secs < it->second;
}

void ContainerStateStore::expire_seed_holds(std::uint64_t now_secs) {
    std::erase_if(held_seeds_, [&](const auto& hold) { return hold.second <= now_secs; });
}

std::shared_ptr<const ContainerSaveRecords> ContainerStateStore::save_records() const {
    // The records are built once and shared with callers as read-only until the kept copy is
    // dropped.
    if (saved_) return saved_;
    auto records = std::make_shared<ContainerSaveRecords>();

    std::vector<std::pair<std::uint64_t, const ContainerIdentity*>> states;
    states.reserve(states_.size());
    for (const auto& [container, state] : states_) states.emplace_back(state.order, &container);
    // Sorted by the order number alone. The pointers refer to the map's own keys and serve only
    // within this call, while the map does not change.
    std::ranges::sort(states, {}, &std::pair<std::uint64_t, const ContainerIdentity*>::first);
    records->containers.reserve(states.size());
    for (const auto& [order, container] : states) records->containers.push_back(states_.at(*container).snapshot(*container));

    std::vector<std::pair<std::uint64_t, ContainerOperationRecord>> operations;
    for (const auto& [player, answers] : applied_operations_) {
        for (const auto& [operation_id, kept] : answers.by_operation) {
            operations.emplace_back(kept.order, ContainerOperationRecord{player, kept.result});
        }
    }
    // Order numbers come from one counter for all players, so there are no ties, and restoring the
    // list drops the same answers as oldest.
    std::ranges::sort(operations, {}, &std::pair<std::uint64_t, ContainerOperationRecord>::first);
    records->container_operations.reserve(operations.size());
    for (auto& [order, record] : operations) records->container_operations.push_back(std::move(record));

    saved_ = std::move(records);
    return saved_;
}

}  // namespace vyr::server
