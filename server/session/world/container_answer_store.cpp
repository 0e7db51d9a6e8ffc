// The container store's remembered answers: a repeated operation gets its
// first answer again, within the bounds on what answers may cost.
#include <algorithm>
#include <utility>

#include "protocol/primitives.hpp"
#include "protocol/records.hpp"
#include "session/world/container_store.hpp"
#include "session/core/container_costs.hpp"

namespace vyr::server {

using namespace container_costs;
using protocol::ContainerIdentity;
using protocol::ContainerTransaction;
using protocol::ContainerTransactionResult;
using protocol::ContainerTransactionStatus;
using protocol::PlayerId;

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
