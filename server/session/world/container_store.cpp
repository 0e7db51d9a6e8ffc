// The container store's states: seeding, transactions, seed holds and the
// save records. The bounds on what players bring into being are in
// container_share_store.cpp, the remembered answers in
// container_answer_store.cpp.
#include "session/world/container_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "protocol/debug_format.hpp"
#include "protocol/primitives.hpp"
#include "protocol/records.hpp"
#include "session/core/container_costs.hpp"
#include "session/core/save_record_limits.hpp"
#include "session/core/session_log.hpp"

namespace vyr::server {

namespace container_costs {

// Measured by writing the stack into a buffer kept for the purpose: a
// seeding of 3,000 stacks asks this twice per stack under the runtime lock,
// and a fresh buffer each time was 6,000 allocations a seeding.
std::size_t entry_bytes(const protocol::ContainerStackIdentity& stack) {
    thread_local protocol::Bytes out;
    out.clear();
    protocol::write_container_stack_identity(out, stack);
    return out.size() + 4;
}

std::size_t empty_snapshot_bytes(const protocol::ContainerIdentity& container) {
    protocol::Bytes out;
    protocol::write_container_identity(out, container);
    return out.size() + 8 + 2;
}

}  // namespace container_costs

namespace {

using namespace container_costs;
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

bool in_master_plugin(const protocol::SyncFormId& form) {
    if (form.plugin.size() != master_plugin.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < master_plugin.size(); ++i) {
        if (lower(form.plugin[i]) != lower(master_plugin[i])) return false;
    }
    return true;
}

bool is_master_form(const protocol::SyncFormId& form, std::uint32_t local_form_id) {
    return form.local_form_id == local_form_id && in_master_plugin(form);
}

// The first entry whose stack is `key`; with `any_mods`, when none is, the
// first entry of the same item whatever its mods.
std::optional<std::size_t> find_stack(const ContainerState& state, const ContainerStackKey& key, bool any_mods) {
    const auto exact = std::ranges::find(state.keys, key);
    if (exact != state.keys.end()) return static_cast<std::size_t>(exact - state.keys.begin());
    if (!any_mods) return std::nullopt;
    const auto same_item =
        std::ranges::find_if(state.keys, [&](const ContainerStackKey& k) { return k.item == key.item; });
    if (same_item == state.keys.end()) return std::nullopt;
    return static_cast<std::size_t>(same_item - state.keys.begin());
}

ContainerTransactionResult answer(ContainerSnapshot snapshot, const ContainerTransaction& transaction,
                                  ContainerTransactionStatus status) {
    return ContainerTransactionResult{std::move(snapshot), transaction.operation_id, status};
}

// Whether `player` may base a transaction on `expected` although the
// container has moved on: only its own unbroken run of writes lies between.
bool own_run_covers(const ContainerState& state, PlayerId player, std::uint64_t expected) {
    return state.last_writer == player && state.last_writer_since <= expected && expected < state.revision;
}

}  // namespace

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

ContainerSnapshot ContainerState::snapshot(const ContainerIdentity& container) const {
    return ContainerSnapshot{container, revision, entries};
}

std::string_view to_string(ContainerBound bound) {
    switch (bound) {
    case ContainerBound::KnownContainers: return "KnownContainers";
    case ContainerBound::ContainerCost: return "ContainerCost";
    case ContainerBound::PlayerContainers: return "PlayerContainers";
    case ContainerBound::PlayerRate: return "PlayerRate";
    case ContainerBound::PlayerCost: return "PlayerCost";
    case ContainerBound::BlockContainers: return "BlockContainers";
    case ContainerBound::BlockRate: return "BlockRate";
    case ContainerBound::BlockCost: return "BlockCost";
    }
    return "Unknown";
}

ContainerStateStore ContainerStateStore::from_durable_state(std::vector<ContainerSnapshot> snapshots,
                                                            std::vector<ContainerOperationRecord> operations,
                                                            ContainerBounds bounds,
                                                            const std::vector<ContainerPayerRecord>& payers,
                                                            const std::function<AddressBlock(PlayerId)>& block_of) {
    ContainerStateStore store(bounds);
    for (ContainerSnapshot& snapshot : snapshots) {
        if (container_names_player_reference(snapshot.container)) {
            slog::warn(slog::top, "dropped a restored container record that names the player reference",
                       slog::field("container", protocol::debug::to_debug_string(snapshot.container)),
                       slog::field("entry_count", snapshot.entries.size()));
            continue;
        }
        store.seed_snapshot(std::move(snapshot));
    }
    // The latest record of each container held, applied in file order so a
    // save writes them back in that order; the rest name nothing to charge.
    std::unordered_map<ContainerIdentity, std::size_t> latest;
    for (std::size_t i = 0; i < payers.size(); ++i) {
        if (store.states_.contains(payers[i].container)) latest.insert_or_assign(payers[i].container, i);
    }
    for (std::size_t i = 0; i < payers.size(); ++i) {
        const auto it = latest.find(payers[i].container);
        if (it != latest.end() && it->second == i) store.restore_payers(payers[i]);
    }
    for (const ContainerOperationRecord& record : operations) {
        store.remember(record.player_id, block_of ? block_of(record.player_id) : AddressBlock{}, record.result);
    }
    return store;
}

ContainerSnapshot ContainerStateStore::snapshot_for(const ContainerIdentity& container) const {
    const auto it = states_.find(container);
    if (it == states_.end()) return ContainerSnapshot{container, 0, {}};
    return it->second.snapshot(container);
}

ContainerState& ContainerStateStore::new_state(const ContainerIdentity& container) {
    if (states_.contains(container)) erase_state(container);
    ContainerState& state = states_[container];
    state.encoded_bytes = empty_snapshot_bytes(container);
    state.slot = container_records_.add(nullptr);
    return state;
}

void ContainerStateStore::erase_state(const ContainerIdentity& container) {
    const auto it = states_.find(container);
    if (it == states_.end()) return;
    ContainerState& state = it->second;
    uncount(state);
    count_charges(state, false);
    container_records_.remove(state.slot);
    payer_records_.clear(state.payer_slot);
    const ContainerPayer creator = state.creator;
    const std::vector<ContainerPayer> adders = std::move(state.adders);
    states_.erase(it);
    for (const ContainerPayer& adder : adders) refund(adder);
    refund(creator);
}

void ContainerStateStore::changed(const ContainerIdentity& container, ContainerState& state) {
    // The entries are lent to the snapshot being encoded and taken back, so
    // the record is written straight from the state: a copy of a 3,000-stack
    // container (~220 KB of entries) under the runtime lock on every change
    // bought nothing.
    ContainerSnapshot lent{container, state.revision, std::move(state.entries)};
    auto record = std::make_shared<const protocol::Bytes>(protocol::encode_container_snapshot(lent));
    state.entries = std::move(lent.entries);
    container_records_.set(state.slot, std::move(record));
    state.cost = cost_of(state.encoded_bytes, state.entries.size());
    recount(container, state);
    payers_changed(container, state);
}

void ContainerStateStore::payers_changed(const ContainerIdentity& container, ContainerState& state) {
    const auto nobody = [](const ContainerPayer& payer) { return !payer.player; };
    if (nobody(state.creator) && std::ranges::all_of(state.adders, nobody)) {
        // Nothing to charge after a restart: no record, as in a save
        // written before payers were saved.
        payer_records_.clear(state.payer_slot);
        return;
    }
    payer_records_.put(state.payer_slot, std::make_shared<const protocol::Bytes>(
                                             encode_container_payer_record(container, state.creator, state.adders)));
}

void ContainerStateStore::seed_snapshot(ContainerSnapshot snapshot) {
    ContainerState& state = new_state(snapshot.container);
    state.revision = snapshot.revision;
    // The snapshot's list becomes the state's, less its empty stacks: no
    // entry is moved one by one into a list grown by doubling, which for
    // 3,000 stacks cost a dozen reallocations under the runtime lock and left
    // a quarter of the list's memory unused. The keys take exactly what they
    // need too.
    std::erase_if(snapshot.entries, [](const protocol::ContainerEntry& entry) { return entry.count == 0; });
    state.entries = std::move(snapshot.entries);
    state.keys.reserve(state.entries.size());
    for (const protocol::ContainerEntry& entry : state.entries) {
        state.encoded_bytes += entry_bytes(entry.stack);
        state.keys.push_back(ContainerStackKey::of(entry.stack));
    }
    state.adders.resize(state.entries.size());
    changed(snapshot.container, state);
}

ContainerSeedOutcome ContainerStateStore::seed_snapshot_if_absent(ContainerSnapshot snapshot, PlayerId player,
                                                                  std::uint64_t now_secs, const AddressBlock& block) {
    held_seeds_.erase(snapshot.container);
    if (const auto it = states_.find(snapshot.container); it != states_.end()) {
        return {{protocol::ContainerSeedStatus::AlreadyExists, it->second.snapshot(snapshot.container)}, {}};
    }
    // An offered snapshot comes in one request of at most 65,536 bytes, so
    // it always fits a save record (`container_snapshot_limit`, about 1 MB)
    // and a 16-bit entry count.
    std::size_t encoded = empty_snapshot_bytes(snapshot.container);
    std::size_t stacks = 0;
    for (const protocol::ContainerEntry& entry : snapshot.entries) {
        if (entry.count == 0) continue;
        encoded += entry_bytes(entry.stack);
        ++stacks;
    }
    const ContainerPayer payer{player, block};
    const std::size_t cost = cost_of(encoded, stacks);
    if (const auto refused = make_room(payer, cost, now_secs)) {
        return {{protocol::ContainerSeedStatus::NotCellAuthority, ContainerSnapshot{snapshot.container, 0, {}}},
                *refused};
    }
    const ContainerIdentity container = snapshot.container;
    snapshot.revision = 1;
    seed_snapshot(std::move(snapshot));
    ContainerState& state = states_.at(container);
    set_creator(container, state, payer);
    state.adders.assign(state.entries.size(), payer);
    recount(container, state);
    payers_changed(container, state);
    charge(payer, true, now_secs);
    return {{protocol::ContainerSeedStatus::Accepted, state.snapshot(container)}, {}};
}

ContainerTransactionOutcome ContainerStateStore::apply_transaction(PlayerId player,
                                                                   const ContainerTransaction& transaction,
                                                                   std::uint64_t now_secs, const AddressBlock& block) {
    using Status = ContainerTransactionStatus;
    const ContainerIdentity& container = transaction.container;
    const auto found = states_.find(container);
    const std::uint64_t revision = found == states_.end() ? 0 : found->second.revision;
    const auto plain = [&](Status status) {
        return ContainerTransactionOutcome{answer(snapshot_for(container), transaction, status), {}};
    };

    if (transaction.expected_revision != revision &&
        (found == states_.end() || !own_run_covers(found->second, player, transaction.expected_revision))) {
        return plain(Status::StaleRevision);
    }
    if (transaction.count == 0) return plain(Status::ZeroCount);
    // A revision at its top takes no more changes rather than wrap (only a
    // restored one can get there).
    if (revision == std::numeric_limits<std::uint64_t>::max()) return plain(Status::CountOverflow);
    const bool take = transaction.direction == protocol::ContainerTransferDirection::Take;
    if (take && found == states_.end()) return plain(Status::InsufficientCount);

    ContainerStackKey key = ContainerStackKey::of(transaction.stack);
    const ContainerPayer payer{player, block};
    // Only a put reaches here without a state; the bounds may refuse it.
    if (found == states_.end()) {
        const std::size_t encoded = empty_snapshot_bytes(container) + entry_bytes(transaction.stack);
        if (const auto refused = make_room(payer, cost_of(encoded, 1), now_secs)) {
            return {answer(ContainerSnapshot{container, 0, {}}, transaction, Status::CountOverflow), refused};
        }
        ContainerState& state = new_state(container);
        set_creator(container, state, payer);
        state.encoded_bytes = encoded;
        state.entries.push_back(protocol::ContainerEntry{transaction.stack, transaction.count});
        state.keys.push_back(std::move(key));
        state.adders.push_back(payer);
        state.last_writer = player;
        state.revision = 1;
        changed(container, state);
        charge(payer, true, now_secs);
        return {answer(state.snapshot(container), transaction, Status::Committed), {}};
    }
    ContainerState& state = found->second;
    const auto refuse = [&](Status status, std::optional<ContainerBound> bound = {}) {
        return ContainerTransactionOutcome{answer(state.snapshot(container), transaction, status), bound};
    };

    if (take) {
        const auto at = find_stack(state, key, transaction.stack.mods.empty());
        if (!at || state.entries[*at].count < transaction.count) return refuse(Status::InsufficientCount);
        protocol::ContainerEntry& entry = state.entries[*at];
        entry.count -= transaction.count;
        if (entry.count == 0) {
            const auto index = static_cast<std::ptrdiff_t>(*at);
            state.encoded_bytes -= entry_bytes(entry.stack);
            const ContainerPayer adder = state.adders[*at];
            if (adder.player && adder != state.creator)
                costs_.release(adder.block, {0, stack_cost_of(entry.stack)}, adder.player->value);
            state.entries.erase(state.entries.begin() + index);
            state.keys.erase(state.keys.begin() + index);
            state.adders.erase(state.adders.begin() + index);
            refund(adder);
        }
    } else if (const auto at = find_stack(state, key, false)) {
        protocol::ContainerEntry& entry = state.entries[*at];
        // A count past the 32-bit range, or a container already larger than a
        // save record may be (possible only for a restored one), takes no more.
        if (transaction.count > std::numeric_limits<std::uint32_t>::max() - entry.count ||
            state.encoded_bytes > container_snapshot_limit) {
            return refuse(Status::CountOverflow);
        }
        entry.count += transaction.count;
    } else {
        // A new stack must leave the container within what one save record
        // can carry and read back: a 16-bit entry count and
        // `container_snapshot_limit` bytes. A full container answers as a
        // stack that can take no more; so does a full store.
        const std::size_t grown = state.encoded_bytes + entry_bytes(transaction.stack);
        if (state.entries.size() >= protocol::max_list_elements || grown > container_snapshot_limit) {
            return refuse(Status::CountOverflow);
        }
        const std::size_t added_cost = cost_of(grown, state.entries.size() + 1) - state.cost;
        const ContainerIdentity* into = &found->first;
        if (const auto refused = make_room(payer, added_cost, now_secs, into))
            return refuse(Status::CountOverflow, refused);
        state.encoded_bytes = grown;
        state.entries.push_back(protocol::ContainerEntry{transaction.stack, transaction.count});
        state.keys.push_back(std::move(key));
        state.adders.push_back(payer);
        if (payer != state.creator) costs_.charge(payer.block, {0, stack_cost_of(transaction.stack)}, player.value);
        charge(payer, false, now_secs);
    }

    if (state.last_writer != player) {
        state.last_writer = player;
        state.last_writer_since = state.revision;
    }
    ++state.revision;
    changed(container, state);
    return {answer(state.snapshot(container), transaction, Status::Committed), {}};
}

bool ContainerStateStore::hold_seed_for_cell_authority(const ContainerIdentity& container, std::uint64_t until_secs) {
    if (states_.contains(container)) return false;
    auto [it, inserted] = held_seeds_.try_emplace(container, until_secs);
    if (!inserted) it->second = std::max(it->second, until_secs);
    return true;
}

bool ContainerStateStore::seed_is_held_for_cell_authority(const ContainerIdentity& container,
                                                          std::uint64_t now_secs) const {
    const auto it = held_seeds_.find(container);
    return it != held_seeds_.end() && now_secs < it->second;
}

void ContainerStateStore::expire_seed_holds(std::uint64_t now_secs) {
    std::erase_if(held_seeds_, [&](const auto& hold) { return hold.second <= now_secs; });
}

ContainerSaveRecords ContainerStateStore::save_records() const {
    return ContainerSaveRecords{container_records_.chunks(), operation_records_.chunks(), payer_records_.chunks(),
                                committed_.save_records()};
}

std::vector<ContainerSnapshot> ContainerStateStore::saved_containers() const {
    std::vector<ContainerSnapshot> out;
    const SharedRecordChunks chunks = container_records_.chunks();
    for (const protocol::Bytes& record : records_of(chunks)) {
        if (auto snapshot = protocol::decode_container_snapshot(record)) out.push_back(std::move(*snapshot));
    }
    return out;
}

std::vector<ContainerPayerRecord> ContainerStateStore::saved_payers() const {
    std::vector<ContainerPayerRecord> out;
    const SharedRecordChunks chunks = payer_records_.chunks();
    for (const protocol::Bytes& record : records_of(chunks)) {
        if (auto payers = decode_container_payer_record(record)) out.push_back(std::move(*payers));
    }
    return out;
}

}  // namespace vyr::server
