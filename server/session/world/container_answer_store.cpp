// The container store's remembered answers: a repeated operation gets its
// first answer again, within the bounds on what answers may cost.
#include <algorithm>
#include <utility>

#include "protocol/primitives.hpp"
#include "protocol/records.hpp"
#include "session/core/container_costs.hpp"
#include "session/world/container_store.hpp"

namespace vyr::server {

using namespace container_costs;
using protocol::ContainerIdentity;
using protocol::ContainerTransaction;
using protocol::ContainerTransactionResult;
using protocol::ContainerTransactionStatus;
using protocol::PlayerId;

namespace {

protocol::Bytes operation_record(PlayerId player, const ContainerTransactionResult& result) {
    protocol::Bytes record;
    protocol::write_player_id(record, player);
    protocol::write_container_transaction_result(record, result);
    return record;
}

}  // namespace

ContainerTransactionOutcome ContainerStateStore::apply_transaction_for_player(PlayerId player,
                                                                              const ContainerTransaction& transaction,
                                                                              std::uint64_t now_secs,
                                                                              const AddressBlock& block,
                                                                              std::uint64_t take) {
    if (const auto kept = applied_operations_.find(player); kept != applied_operations_.end()) {
        const auto it = kept->second.by_operation.find(transaction.operation_id);
        if (it != kept->second.by_operation.end()) {
            const RememberedAnswer& answer = it->second;
            if (!answer.full) {
                // Its snapshot was let go: the status stands, and the
                // container's contents are told as they are now.
                return {
                    ContainerTransactionResult{snapshot_for(answer.container), transaction.operation_id, answer.status},
                    {},
                    true,
                    std::nullopt};
            }
            // The record was encoded from a result, so it decodes back into
            // it (a save file relies on the same).
            const protocol::Bytes& record = *answer.record;
            auto result = protocol::decode_container_transaction_result(
                protocol::ByteSpan(record).subspan(protocol_player_id_bytes));
            if (result) return {std::move(*result), {}, true, answer.take};
        }
    }
    // Its answer went, but not the fact that it committed.
    if (committed_.find(player, transaction.operation_id)) {
        return {ContainerTransactionResult{snapshot_for(transaction.container), transaction.operation_id,
                                           ContainerTransactionStatus::Committed},
                {},
                true};
    }
    ContainerTransactionOutcome outcome = apply_transaction(player, transaction, now_secs, block);
    remember(player, block, outcome.result, take);
    return outcome;
}

void ContainerStateStore::remember(PlayerId player, const AddressBlock& block, const ContainerTransactionResult& result,
                                   std::uint64_t take) {
    const std::uint64_t operation_id = result.operation_id;
    forget_answer(player, operation_id, true);
    auto record = std::make_shared<const protocol::Bytes>(operation_record(player, result));
    const std::size_t cost = answer_cost_of(record->size());
    const std::uint64_t order = next_order_++;
    const std::size_t slot = operation_records_.add(record);
    const bool full = !result.snapshot.entries.empty();

    PlayerAnswers& answers = applied_operations_[player];
    answers.by_operation.emplace(
        operation_id, RememberedAnswer{std::move(record), result.snapshot.container, block, result.status, full,
                                       result.snapshot.revision, order, take, slot, cost});
    answers.operation_by_order.emplace(order, operation_id);
    if (full) answers.full.insert(order);
    answers.cost += cost;
    answer_cost_ += cost;
    answers_by_order_.emplace(order, AnswerKey{player, operation_id});
    answers_by_container_[result.snapshot.container].insert(order);
    BlockAnswers& by_block = answers_by_block_[block];
    by_block.orders.insert(order);
    if (full) by_block.full.insert(order);
    recount_block(block, cost, 0);

    // The answer just given always stays. Past the player's count its own
    // oldest go; past its cost its own oldest snapshots, and only when none
    // is left (never under the default bounds, see `ContainerBounds`) its
    // own oldest answers.
    while (answers.by_operation.size() > std::max<std::size_t>(bounds_.answers_per_player, 1)) {
        forget_answer(player, answers.operation_by_order.begin()->second);
    }
    while (answers.cost > bounds_.answer_cost_per_player && answers.by_operation.size() > 1) {
        if (!answers.full.empty() && *answers.full.begin() != order) {
            let_go_of_snapshot(answers_by_order_.at(*answers.full.begin()));
        } else {
            forget_answer(player, answers.operation_by_order.begin()->second);
        }
    }
    // Past its block's bound, the block's own; past the server's, the block
    // holding the most gives up one, so no address can push out what others
    // hold while it holds more.
    if (block.known()) {
        while (answer_cost_for(block) > block_answer_limit_ && give_up_one_of(block, order)) {
        }
    }
    while (answer_cost_ > bounds_.answer_cost) {
        bool gave = false;
        // A block that gives changes the index, so the walk ends there; one
        // that cannot give (it holds only the new answer) changed nothing.
        for (auto most = blocks_by_answer_cost_.rbegin(); most != blocks_by_answer_cost_.rend(); ++most) {
            const AddressBlock candidate{most->second.second, most->second.first};
            if (give_up_one_of(candidate, order)) {
                gave = true;
                break;
            }
        }
        if (!gave) break;
    }
}

bool ContainerStateStore::give_up_one_of(const AddressBlock& block, std::uint64_t keep) {
    const auto found = answers_by_block_.find(block);
    if (found == answers_by_block_.end()) return false;
    const BlockAnswers& held = found->second;
    for (const std::uint64_t order : held.full) {
        if (order == keep) continue;
        let_go_of_snapshot(answers_by_order_.at(order));
        return true;
    }
    for (const std::uint64_t order : held.orders) {
        if (order == keep) continue;
        // A copy: forgetting may drop the block's entry.
        const AnswerKey oldest = answers_by_order_.at(order);
        forget_answer(oldest.player, oldest.operation_id);
        return true;
    }
    return false;
}

void ContainerStateStore::let_go_of_snapshot(const AnswerKey& key) {
    PlayerAnswers& answers = applied_operations_.at(key.player);
    RememberedAnswer& answer = answers.by_operation.at(key.operation_id);
    if (!answer.full) return;
    const ContainerTransactionResult kept{protocol::ContainerSnapshot{answer.container, answer.revision, {}},
                                          key.operation_id, answer.status};
    auto record = std::make_shared<const protocol::Bytes>(operation_record(key.player, kept));
    const std::size_t cost = answer_cost_of(record->size());
    operation_records_.set(answer.slot, record);
    answer.record = std::move(record);
    answer.full = false;
    answers.full.erase(answer.order);
    answers_by_block_.at(answer.block).full.erase(answer.order);
    answers.cost = answers.cost - answer.cost + cost;
    answer_cost_ = answer_cost_ - answer.cost + cost;
    recount_block(answer.block, cost, answer.cost);
    answer.cost = cost;
}

void ContainerStateStore::recount_block(const AddressBlock& block, std::size_t added, std::size_t removed) {
    BlockAnswers& held = answers_by_block_.at(block);
    const std::pair<std::uint8_t, std::uint64_t> name{block.family, block.bits};
    blocks_by_answer_cost_.erase(BlockKey{held.cost, name});
    held.cost = held.cost + added - removed;
    if (held.orders.empty()) {
        answers_by_block_.erase(block);
        return;
    }
    blocks_by_answer_cost_.insert(BlockKey{held.cost, name});
}

std::size_t ContainerStateStore::answer_cost_for(const AddressBlock& block) const {
    const auto found = answers_by_block_.find(block);
    return found == answers_by_block_.end() ? 0 : found->second.cost;
}

void ContainerStateStore::forget_answer(PlayerId player, std::uint64_t operation_id, bool replaced) {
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
    // at the revision the commit made. Later transactions of the run, which
    // name that revision or a newer one, still go through.
    if (answer.status == ContainerTransactionStatus::Committed) {
        const auto state = states_.find(answer.container);
        if (state != states_.end() && state->second.last_writer == player) {
            ContainerState& s = state->second;
            s.last_writer_since = std::max(s.last_writer_since, std::min(answer.revision, s.revision));
        }
        if (!replaced) committed_.remember(player, answer.block, operation_id, answer.revision);
    }
    operation_records_.remove(answer.slot);
    answers.operation_by_order.erase(answer.order);
    answers.full.erase(answer.order);
    answers_by_order_.erase(answer.order);
    if (const auto named = answers_by_container_.find(answer.container); named != answers_by_container_.end()) {
        named->second.erase(answer.order);
        if (named->second.empty()) answers_by_container_.erase(named);
    }
    BlockAnswers& by_block = answers_by_block_.at(answer.block);
    by_block.orders.erase(answer.order);
    by_block.full.erase(answer.order);
    recount_block(answer.block, 0, answer.cost);
    answers.cost -= answer.cost;
    answer_cost_ -= answer.cost;
    answers.by_operation.erase(it);
    if (answers.by_operation.empty()) applied_operations_.erase(kept);
}

void ContainerStateStore::restore_committed_operations(const std::vector<OperationAnswerRecord>& records,
                                                       const std::function<AddressBlock(PlayerId)>& block_of) {
    committed_.restore(records, [&block_of](PlayerId player) { return block_of ? block_of(player) : AddressBlock{}; });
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
    // The answers naming the container keep their operations: a retry of a
    // take from the old contents must not take from the new ones, nor be
    // told that nothing changed. Their snapshots, of contents that are gone,
    // are let go.
    if (const auto named = answers_by_container_.find(container); named != answers_by_container_.end()) {
        std::vector<AnswerKey> keys;
        for (const std::uint64_t order : named->second) keys.push_back(answers_by_order_.at(order));
        for (const AnswerKey& key : keys) let_go_of_snapshot(key);
    }
    held_seeds_.erase(container);
    return removed;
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
