#include "session/world/container_store.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "protocol/debug_format.hpp"
#include "protocol/primitives.hpp"
#include "protocol/records.hpp"
#include "session/core/save_record_limits.hpp"
#include "session/core/session_log.hpp"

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

// The bytes one entry adds to the snapshot's save record: the stack and its
// 4-byte count. Measured by writing it into a buffer kept for the purpose: a
// seeding of 3,000 stacks asks this twice per stack under the runtime lock,
// and a fresh buffer each time was 6,000 allocations a seeding.
std::size_t entry_bytes(const protocol::ContainerStackIdentity& stack) {
    thread_local protocol::Bytes out;
    out.clear();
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

// What the store counts for a container against its cost bound: the
// encoded snapshot, kept once for the saves, plus the container's state and
// hash-map entry (176 + 168 bytes of identity + 40 of node and bucket) and
// its payer record (160: the shared pointer, its control block and slot
// pointer, about 40 bytes of identity and counts, the nobody and creator
// payers of 17 bytes each, and allocator rounding), and, per stack, the
// decoded stack (72), its comparison key (64), who pays for it (32 + 8 of
// heap for its mods) and its payer index and listed payer in the record
// (2 + 17, rounded to 20).
constexpr std::size_t container_overhead_bytes = 544;
constexpr std::size_t stack_overhead_bytes = 196;
// A player's share entry while it holds something: its hash-map node with
// the counts, the rate and the block.
constexpr std::size_t creator_share_bytes = 128;
// Rates are counted in sixtieths of a container.
constexpr std::uint64_t per_container = 60;
std::size_t cost_of(std::size_t encoded_bytes, std::size_t stacks) {
    return encoded_bytes + container_overhead_bytes + stacks * stack_overhead_bytes;
}
// The two parts of that cost a player is charged for: the container it
// brought into being, and each stack it added.
std::size_t container_cost_of(const ContainerIdentity& container) {
    return empty_snapshot_bytes(container) + container_overhead_bytes;
}
std::size_t stack_cost_of(const protocol::ContainerStackIdentity& stack) {
    return entry_bytes(stack) + stack_overhead_bytes;
}

// What a remembered answer counts against the answer bounds: its encoded
// save record plus its entries in the five tables that find it, the
// container identity it keeps for a corpse reset, its block, and the
// record's own allocation.
constexpr std::size_t answer_overhead_bytes = 512;
std::size_t answer_cost_of(std::size_t record_bytes) { return record_bytes + answer_overhead_bytes; }

// An operation record starts with the 8-byte player id.
constexpr std::size_t protocol_player_id_bytes = 8;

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

void ContainerStateStore::restore_payers(const ContainerPayerRecord& record) {
    ContainerState& state = states_.at(record.container);
    state.creator = record.creator;
    charge(state.creator, 1, 0, container_cost_of(record.container), std::nullopt);
    const std::size_t paid = std::min(record.adders.size(), state.entries.size());
    for (std::size_t i = 0; i < paid; ++i) {
        state.adders[i] = record.adders[i];
        charge(state.adders[i], 0, 1, stack_cost_of(state.entries[i].stack), std::nullopt);
    }
    payers_changed(record.container, state);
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
    container_records_.remove(state.slot);
    payer_records_.clear(state.payer_slot);
    container_cost_ -= state.cost;
    for (std::size_t i = 0; i < state.entries.size(); ++i)
        refund(state.adders[i], 0, 1, stack_cost_of(state.entries[i].stack));
    refund(state.creator, 1, 0, container_cost_of(container));
    states_.erase(it);
}

ContainerStateStore::RateCredit ContainerStateStore::RateCredit::at(std::uint64_t now_secs,
                                                                    std::uint64_t per_minute) const {
    if (now_secs <= credited_at) return *this;
    // Each second gives back `per_minute` sixtieths; a minute refills it all.
    const std::uint64_t elapsed = std::min<std::uint64_t>(now_secs - credited_at, 60);
    return RateCredit{std::min(per_minute * per_container, credit + elapsed * per_minute), now_secs};
}

std::optional<ContainerBound> ContainerStateStore::refuse_cost(const ContainerPayer& payer, std::size_t cost,
                                                               bool container, std::uint64_t now_secs) const {
    if (container && states_.size() >= bounds_.known_containers) return ContainerBound::KnownContainers;
    const auto found = payer.player ? creators_.find(*payer.player) : creators_.end();
    const CreatorShare* share = found == creators_.end() ? nullptr : &found->second;
    // A player's first holding brings its share entry into being too.
    const std::size_t entry = share == nullptr ? creator_share_bytes : 0;
    if (container_cost() + cost + entry > bounds_.container_cost) return ContainerBound::ContainerCost;
    if (container && (share == nullptr ? 0 : share->containers) >= bounds_.containers_per_player)
        return ContainerBound::PlayerContainers;
    if ((share == nullptr ? 0 : share->cost) + cost > bounds_.container_cost_per_player)
        return ContainerBound::PlayerCost;
    if (container && !block_containers_.allows(payer.block)) return ContainerBound::BlockContainers;
    if (!block_cost_.allows(payer.block, cost + entry)) return ContainerBound::BlockCost;
    if (!container) return std::nullopt;
    const std::uint64_t per_minute = bounds_.new_containers_per_minute;
    const RateCredit player_rate =
        share != nullptr ? share->rate.at(now_secs, per_minute) : RateCredit{per_minute * per_container, now_secs};
    if (player_rate.credit < per_container) return ContainerBound::PlayerRate;
    if (!payer.block.known()) return std::nullopt;
    const std::uint64_t block_minute = per_minute * players_per_address_block;
    const auto block_rate = block_rates_.find(payer.block);
    const RateCredit rate = block_rate != block_rates_.end() ? block_rate->second.at(now_secs, block_minute)
                                                             : RateCredit{block_minute * per_container, now_secs};
    if (rate.credit < per_container) return ContainerBound::BlockRate;
    return std::nullopt;
}

void ContainerStateStore::charge(const ContainerPayer& payer, std::size_t containers, std::size_t stacks,
                                 std::size_t cost, std::optional<std::uint64_t> now) {
    if (!payer.player) return;
    const std::uint64_t now_secs = now.value_or(0);
    const std::uint64_t per_minute = bounds_.new_containers_per_minute;
    const auto take = [&](RateCredit& rate, std::uint64_t minute) {
        rate = rate.at(now_secs, minute);
        rate.credit -= std::min<std::uint64_t>(rate.credit, containers * per_container);
    };
    auto [it, fresh] = creators_.try_emplace(*payer.player);
    CreatorShare& share = it->second;
    if (fresh) {
        share.rate = RateCredit{per_minute * per_container, now_secs};
        share.block = payer.block;
        block_cost_.charge(payer.block, creator_share_bytes);
    }
    share.containers += containers;
    share.stacks += stacks;
    share.cost += cost;
    block_containers_.charge(payer.block, containers);
    block_cost_.charge(payer.block, cost);
    if (containers == 0 || !now) return;
    take(share.rate, per_minute);
    if (payer.block.known()) {
        const std::uint64_t block_minute = per_minute * players_per_address_block;
        auto [rate, _] = block_rates_.try_emplace(payer.block, RateCredit{block_minute * per_container, now_secs});
        take(rate->second, block_minute);
    }
}

void ContainerStateStore::refund(const ContainerPayer& payer, std::size_t containers, std::size_t stacks,
                                 std::size_t cost) {
    if (!payer.player) return;  // restored: nobody's
    block_containers_.release(payer.block, containers);
    block_cost_.release(payer.block, cost);
    // A block's allowance is kept only while it holds a container, so the
    // table of allowances is never larger than the table of containers.
    if (block_containers_.held(payer.block) == 0) block_rates_.erase(payer.block);
    const auto it = creators_.find(*payer.player);
    if (it == creators_.end()) return;
    CreatorShare& share = it->second;
    share.containers -= std::min(share.containers, containers);
    share.stacks -= std::min(share.stacks, stacks);
    share.cost -= std::min(share.cost, cost);
    if (share.containers == 0 && share.stacks == 0) {
        // Holding nothing, the entry goes: one entry per player that holds
        // something, whatever number of players ever did.
        block_cost_.release(share.block, creator_share_bytes);
        creators_.erase(it);
    }
}

std::size_t ContainerStateStore::container_cost() const {
    return container_cost_ + creators_.size() * creator_share_bytes;
}

std::size_t ContainerStateStore::container_cost_for(PlayerId player) const {
    const auto share = creators_.find(player);
    return share == creators_.end() ? 0 : share->second.cost;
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
    container_cost_ -= state.cost;
    state.cost = cost_of(state.encoded_bytes, state.entries.size());
    container_cost_ += state.cost;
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
    if (const auto refused = refuse_cost(payer, cost_of(encoded, stacks), true, now_secs)) {
        return {{protocol::ContainerSeedStatus::NotCellAuthority, ContainerSnapshot{snapshot.container, 0, {}}},
                refused};
    }
    const ContainerIdentity container = snapshot.container;
    snapshot.revision = 1;
    seed_snapshot(std::move(snapshot));
    ContainerState& state = states_.at(container);
    state.creator = payer;
    state.adders.assign(state.entries.size(), payer);
    payers_changed(container, state);
    charge(payer, 1, state.entries.size(), state.cost, now_secs);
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
        if (const auto refused = refuse_cost(payer, cost_of(encoded, 1), true, now_secs)) {
            return {answer(ContainerSnapshot{container, 0, {}}, transaction, Status::CountOverflow), refused};
        }
        ContainerState& state = new_state(container);
        state.creator = payer;
        state.encoded_bytes = encoded;
        state.entries.push_back(protocol::ContainerEntry{transaction.stack, transaction.count});
        state.keys.push_back(std::move(key));
        state.adders.push_back(payer);
        state.last_writer = player;
        state.revision = 1;
        changed(container, state);
        charge(payer, 1, 1, state.cost, now_secs);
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
            refund(state.adders[*at], 0, 1, stack_cost_of(entry.stack));
            state.entries.erase(state.entries.begin() + index);
            state.keys.erase(state.keys.begin() + index);
            state.adders.erase(state.adders.begin() + index);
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
        if (const auto refused = refuse_cost(payer, added_cost, false, now_secs))
            return refuse(Status::CountOverflow, refused);
        charge(payer, 0, 1, added_cost, now_secs);
        state.encoded_bytes = grown;
        state.entries.push_back(protocol::ContainerEntry{transaction.stack, transaction.count});
        state.keys.push_back(std::move(key));
        state.adders.push_back(payer);
    }

    if (state.last_writer != player) {
        state.last_writer = player;
        state.last_writer_since = state.revision;
    }
    ++state.revision;
    changed(container, state);
    return {answer(state.snapshot(container), transaction, Status::Committed), {}};
}

ContainerTransactionOutcome ContainerStateStore::apply_transaction_for_player(PlayerId player,
                                                                              const ContainerTransaction& transaction,
                                                                              std::uint64_t now_secs,
                                                                              const AddressBlock& block) {
    if (const auto kept = applied_operations_.find(player); kept != applied_operations_.end()) {
        const auto it = kept->second.by_operation.find(transaction.operation_id);
        if (it != kept->second.by_operation.end()) {
            // The record was encoded from a result, so it decodes back into
            // it (a save file relies on the same).
            const protocol::Bytes& record = *it->second.record;
            auto result = protocol::decode_container_transaction_result(
                protocol::ByteSpan(record).subspan(protocol_player_id_bytes));
            if (result) return {std::move(*result), {}};
        }
    }
    ContainerTransactionOutcome outcome = apply_transaction(player, transaction, now_secs, block);
    remember(player, block, outcome.result);
    return outcome;
}

void ContainerStateStore::remember(PlayerId player, const AddressBlock& block,
                                   const ContainerTransactionResult& result) {
    const std::uint64_t operation_id = result.operation_id;
    forget_answer(player, operation_id);
    auto record = std::make_shared<protocol::Bytes>();
    protocol::write_player_id(*record, player);
    protocol::write_container_transaction_result(*record, result);
    const std::size_t cost = answer_cost_of(record->size());
    const std::uint64_t order = next_order_++;
    const std::size_t slot = operation_records_.add(record);

    PlayerAnswers& answers = applied_operations_[player];
    answers.by_operation.emplace(operation_id, RememberedAnswer{std::move(record), result.snapshot.container, block,
                                                                result.status == ContainerTransactionStatus::Committed,
                                                                result.snapshot.revision, order, slot, cost});
    answers.operation_by_order.emplace(order, operation_id);
    answers.cost += cost;
    answer_cost_ += cost;
    answers_by_order_.emplace(order, AnswerKey{player, operation_id});
    answers_by_container_[result.snapshot.container].insert(order);
    if (block.known()) {
        answers_by_block_[block].insert(order);
        block_answers_.charge(block, cost);
    }

    // The player's oldest go first past its own bounds, then its block's
    // oldest past the block's, then anyone's oldest past the server's; the
    // answer just given always stays.
    while (answers.by_operation.size() > bounds_.answers_per_player ||
           (answers.cost > bounds_.answer_cost_per_player && answers.by_operation.size() > 1)) {
        forget_answer(player, answers.operation_by_order.begin()->second);
    }
    while (block_answers_.held(block) > block_answers_.limit() && answers_by_block_.at(block).size() > 1) {
        forget_oldest_of(answers_by_block_.at(block));
    }
    while (answer_cost_ > bounds_.answer_cost && answers_by_order_.size() > 1) {
        const AnswerKey oldest = answers_by_order_.begin()->second;
        forget_answer(oldest.player, oldest.operation_id);
    }
}

void ContainerStateStore::forget_oldest_of(const std::set<std::uint64_t>& orders) {
    // A copy: forgetting may drop the set.
    const AnswerKey oldest = answers_by_order_.at(*orders.begin());
    forget_answer(oldest.player, oldest.operation_id);
}

void ContainerStateStore::forget_answer(PlayerId player, std::uint64_t operation_id) {
    const auto kept = applied_operations_.find(player);
    if (kept == applied_operations_.end()) return;
    PlayerAnswers& answers = kept->second;
    const auto it = answers.by_operation.find(operation_id);
    if (it == answers.by_operation.end()) return;
    const RememberedAnswer& answer = it->second;
    // Without its answer, a retry of a committed transaction would be taken
    // for a new one, and it names a revision before its own commit: if the
    // player's run of writes on the container still went back that far, the
    // own-run rule would apply it a second time. So the run is cut to start
    // at the revision the commit made, and the retry is answered
    // `StaleRevision`. Later transactions of the run, which name that
    // revision or a newer one, still go through.
    if (answer.committed) {
        const auto state = states_.find(answer.container);
        if (state != states_.end() && state->second.last_writer == player) {
            ContainerState& s = state->second;
            s.last_writer_since = std::max(s.last_writer_since, std::min(answer.revision, s.revision));
        }
    }
    operation_records_.remove(answer.slot);
    answers.operation_by_order.erase(answer.order);
    answers_by_order_.erase(answer.order);
    if (const auto named = answers_by_container_.find(answer.container); named != answers_by_container_.end()) {
        named->second.erase(answer.order);
        if (named->second.empty()) answers_by_container_.erase(named);
    }
    if (const auto by_block = answers_by_block_.find(answer.block); by_block != answers_by_block_.end()) {
        by_block->second.erase(answer.order);
        if (by_block->second.empty()) answers_by_block_.erase(by_block);
        block_answers_.release(answer.block, answer.cost);
    }
    answers.cost -= answer.cost;
    answer_cost_ -= answer.cost;
    answers.by_operation.erase(it);
    if (answers.by_operation.empty()) applied_operations_.erase(kept);
}

std::size_t ContainerStateStore::answers_kept_for(PlayerId player) const {
    const auto kept = applied_operations_.find(player);
    return kept == applied_operations_.end() ? 0 : kept->second.by_operation.size();
}

std::size_t ContainerStateStore::answer_cost_for(PlayerId player) const {
    const auto kept = applied_operations_.find(player);
    return kept == applied_operations_.end() ? 0 : kept->second.cost;
}

bool ContainerStateStore::reset_for_new_corpse(const ContainerIdentity& container) {
    const bool removed = states_.contains(container);
    erase_state(container);
    if (const auto named = answers_by_container_.find(container); named != answers_by_container_.end()) {
        std::vector<AnswerKey> keys;
        for (const std::uint64_t order : named->second) keys.push_back(answers_by_order_.at(order));
        for (const AnswerKey& key : keys) forget_answer(key.player, key.operation_id);
    }
    held_seeds_.erase(container);
    return removed;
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
    return ContainerSaveRecords{container_records_.chunks(), operation_records_.chunks(), payer_records_.chunks()};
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

std::vector<ContainerOperationRecord> ContainerStateStore::saved_operations() const {
    std::vector<ContainerOperationRecord> out;
    const SharedRecordChunks chunks = operation_records_.chunks();
    for (const protocol::Bytes& record : records_of(chunks)) {
        protocol::ByteReader r(protocol::ByteSpan(record).first(protocol_player_id_bytes));
        const PlayerId player = protocol::read_player_id(r);
        auto result =
            protocol::decode_container_transaction_result(protocol::ByteSpan(record).subspan(protocol_player_id_bytes));
        if (r.ok() && result) out.push_back(ContainerOperationRecord{player, std::move(*result)});
    }
    return out;
}

}  // namespace vyr::server
