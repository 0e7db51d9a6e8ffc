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
    recount_nets(player, block, cost, 0);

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
    make_answer_room(player, block, AnswerKey{player, operation_id}, order);
}

void ContainerStateStore::make_answer_room(PlayerId player, const AddressBlock& block, const AnswerKey& key,
                                           std::uint64_t order) {
    const AddressBlock widest = block.known() ? block_networks::at(block, 0) : AddressBlock{};
    // What no one else's answers make a player give up in a network: its
    // answers there up to an eighth of the network's bound and a 32nd of
    // the server's (2 MiB, half a player's share, under the default bounds;
    // a player's 1,000 small answers cost about 600 KB), so eight players
    // fill a network, and 32 the server's bound.
    const std::size_t floor = std::min(block_answer_limit_ / 8, bounds_.answer_cost / 32);
    // Past a network's bound (its block's, or a wider one's), the player
    // holding the most there gives up one, while it holds more than the
    // floor: keys sharing an address or a network with an honest player take
    // from one another, never from it while it holds less. When none holds
    // more, the player answering gives up its own; with nothing else, its
    // new answer's snapshot, and then the answer itself (a committed one is
    // still kept as its revision): the bound refuses the network's new
    // answers, never what others hold.
    for (std::size_t level = 0; block.known() && level < block_networks::levels_of(block); ++level) {
        const AddressBlock net = block_networks::at(block, level);
        while (net_answer_cost(level, net) > block_answer_limit_) {
            if (give_up_in(level, net, order, floor) || give_up_of(player, level, net, order)) continue;
            if (let_go_of_snapshot(key)) continue;
            forget_answer(key.player, key.operation_id);
            return;
        }
    }
    // Past the server's, the network holding the most (an IPv4 /24, an
    // IPv6 /48) gives up one, as above, while it holds more than a
    // sixteenth of the server's bound (4 MiB, one player's share, under the
    // default bounds): no network can push out what others hold while it
    // holds more. When no network can (17 or more networks hold about as
    // much), the player answering gives up its own, as above.
    const std::size_t network_floor = bounds_.answer_cost / 16;
    while (answer_cost_ > bounds_.answer_cost) {
        const auto gives = [&] {
            for (auto it = nets_by_answer_cost_.rbegin();
                 it != nets_by_answer_cost_.rend() && std::get<0>(*it) > network_floor; ++it) {
                if (give_up_in(0, AddressBlock{std::get<2>(*it), std::get<1>(*it)}, order, floor)) return true;
            }
            return false;
        };
        if (gives() || give_up_of(player, 0, widest, order)) continue;
        if (let_go_of_snapshot(key)) continue;
        forget_answer(key.player, key.operation_id);
        return;
    }
}

bool ContainerStateStore::give_up_in(std::size_t level, const AddressBlock& net, std::uint64_t keep,
                                     std::size_t floor) {
    const auto found = answer_nets_[level].find(net);
    if (found == answer_nets_[level].end()) return false;
    // Heaviest first; a player that gives up nothing changes nothing, so the
    // walk goes on, and one that gives ends it.
    const auto& ranked = found->second.ranked;
    for (auto it = ranked.rbegin(); it != ranked.rend() && it->first > floor; ++it) {
        if (give_up_of(PlayerId{it->second}, level, net, keep)) return true;
    }
    return false;
}

bool ContainerStateStore::give_up_of(PlayerId player, std::size_t level, const AddressBlock& net, std::uint64_t keep) {
    const auto kept = applied_operations_.find(player);
    if (kept == applied_operations_.end()) return false;
    const PlayerAnswers& answers = kept->second;
    const auto in_net = [&](std::uint64_t order) {
        const RememberedAnswer& answer = answers.by_operation.at(answers.operation_by_order.at(order));
        const AddressBlock of = answer.block.known() ? block_networks::at(answer.block, level) : AddressBlock{};
        return order != keep && of == net;
    };
    for (const std::uint64_t order : answers.full) {
        if (!in_net(order)) continue;
        let_go_of_snapshot(answers_by_order_.at(order));
        return true;
    }
    for (const auto& [order, operation_id] : answers.operation_by_order) {
        if (!in_net(order)) continue;
        forget_answer(player, operation_id);
        return true;
    }
    return false;
}

bool ContainerStateStore::let_go_of_snapshot(const AnswerKey& key) {
    PlayerAnswers& answers = applied_operations_.at(key.player);
    RememberedAnswer& answer = answers.by_operation.at(key.operation_id);
    if (!answer.full) return false;
    const ContainerTransactionResult kept{protocol::ContainerSnapshot{answer.container, answer.revision, {}},
                                          key.operation_id, answer.status};
    auto record = std::make_shared<const protocol::Bytes>(operation_record(key.player, kept));
    const std::size_t cost = answer_cost_of(record->size());
    operation_records_.set(answer.slot, record);
    answer.record = std::move(record);
    answer.full = false;
    answers.full.erase(answer.order);
    answers.cost = answers.cost - answer.cost + cost;
    answer_cost_ = answer_cost_ - answer.cost + cost;
    recount_nets(key.player, answer.block, cost, answer.cost);
    answer.cost = cost;
    return true;
}

void ContainerStateStore::recount_nets(PlayerId player, const AddressBlock& block, std::size_t added,
                                       std::size_t removed) {
    const std::size_t levels = block.known() ? block_networks::levels_of(block) : 1;
    for (std::size_t level = 0; level < levels; ++level) {
        const AddressBlock net = block.known() ? block_networks::at(block, level) : AddressBlock{};
        NetAnswers& held = answer_nets_[level][net];
        if (level == 0) nets_by_answer_cost_.erase(NetRank{held.cost, net.family, net.bits});
        std::size_t& mine = held.by_player[player.value];
        held.ranked.erase({mine, player.value});
        mine = mine + added - removed;
        held.cost = held.cost + added - removed;
        if (mine != 0) {
            held.ranked.insert({mine, player.value});
        } else {
            held.by_player.erase(player.value);
        }
        if (held.by_player.empty()) {
            answer_nets_[level].erase(net);
        } else if (level == 0) {
            nets_by_answer_cost_.insert(NetRank{held.cost, net.family, net.bits});
        }
    }
}

std::size_t ContainerStateStore::net_answer_cost(std::size_t level, const AddressBlock& net) const {
    const auto found = answer_nets_[level].find(net);
    return found == answer_nets_[level].end() ? 0 : found->second.cost;
}

std::size_t ContainerStateStore::answer_cost_for(const AddressBlock& block) const {
    if (!block.known()) return net_answer_cost(0, block);
    return net_answer_cost(block_networks::levels_of(block) - 1, block);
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
    recount_nets(player, answer.block, 0, answer.cost);
    answers.cost -= answer.cost;
    answer_cost_ -= answer.cost;
    answers.by_operation.erase(it);
    if (answers.by_operation.empty()) applied_operations_.erase(kept);
}

void ContainerStateStore::restore_committed_operations(const std::vector<OperationAnswerRecord>& records,
                                                       const std::function<AddressBlock(PlayerId)>& block_of) {
    committed_.restore(records, [&block_of](PlayerId player) { return block_of ? block_of(player) : AddressBlock{}; });
}

bool ContainerStateStore::remembers(PlayerId player, std::uint64_t operation_id) const {
    const auto kept = applied_operations_.find(player);
    if (kept != applied_operations_.end() && kept->second.by_operation.contains(operation_id)) return true;
    return committed_.find(player, operation_id).has_value();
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
