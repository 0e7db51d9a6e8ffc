/*
 * Keeps one number per player and operation in a bounded table and picks what to give up when it
 * is full. Storing an answer also files it by age under its network and player, adjusts the ranked
 * counts and adds an encoded save record; removal undoes all of these through the order and slot
 * kept in the entry. The indexes must change together, because eviction walks from the ranks to a
 * network, to its player and to that player's oldest answer.
 */
#include "session/core/operation_answer_table.hpp"

#include <memory>

#include "session/core/block_networks.hpp"

namespace vyr::server {

using protocol::PlayerId;

protocol::Bytes encode_operation_answer_record(const OperationAnswerRecord& record) {
    protocol::Bytes out;
    out.reserve(operation_answer_record_bytes);
    protocol::write_player_id(out, record.player);
    protocol::write_u64(out, record.operation_id);
    protocol::write_u64(out, record.value);
    return out;
}

protocol::DecodeResult<OperationAnswerRecord> decode_operation_answer_record(protocol::ByteSpan body) {
    protocol::ByteReader r(body);
    OperationAnswerRecord record;
    record.player = protocol::read_player_id(r);
    record.operation_id = r.read_u64();
    record.value = r.read_u64();
    return r.finish(std::move(record));
}

std::optional<std::uint64_t> OperationAnswerTable::find(PlayerId player, std::uint64_t operation_id) const {
    const auto it = entries_.find(Key{player, operation_id});
    if (it == entries_.end()) return std::nullopt;
    return it->second.value;
}

std::uint64_t OperationAnswerTable::saved_in_take(PlayerId player, std::uint64_t operation_id) const {
    const auto it = entries_.find(Key{player, operation_id});
    return it == entries_.end() ? 0 : it->second.take;
}

void OperationAnswerTable::remember(PlayerId player, const AddressBlock& block, std::uint64_t operation_id,
                                    std::uint64_t value, std::uint64_t take) {
    const Key key{player, operation_id};
    // Comes before the capacity check, so that replacing an answer in a full table frees its own
    // place instead of costing another answer. The replacement gets a new order and so counts as
    // the newest.
    forget(key);
    if (entries_.size() >= capacity_) make_room();
    const AddressBlock net = block.known() ? block_networks::at(block, 0) : AddressBlock{};
    const std::uint64_t order = next_order_++;
    const std::size_t slot = records_.add(std::make_shared<const protocol::Bytes>(
        encode_operation_answer_record(OperationAnswerRecord{player, operation_id, value})));
    entries_.emplace(key, Entry{value, net, order, slot, take});
    Group& group = groups_[GroupKey{net, player}];
    group.emplace(order, operation_id);
    recount(net, player, group.size() - 1, group.size());
    ++per_player_[player];
}

void OperationAnswerTable::forget(const Key& key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    const Entry& entry = it->second;
    const auto group = groups_.find(GroupKey{entry.net, key.first});
    // Taken before the erase, since the group itself goes with its last answer.
    const std::size_t before = group->second.size();
    group->second.erase(entry.order);
    if (group->second.empty()) groups_.erase(group);
    recount(entry.net, key.first, before, before - 1);
    if (const auto counted = per_player_.find(key.first); counted != per_player_.end() && --counted->second == 0)
        per_player_.erase(counted);
    records_.remove(entry.slot);
    // Last, because `entry` refers into this node.
    entries_.erase(it);
}

void OperationAnswerTable::make_room() {
    if (ranks_.empty()) return;
    const auto& [count, family, bits] = *ranks_.rbegin();
    const Net& net = nets_.at(AddressBlock{bits, family});
    // Players sort by count, then id: with {2, 7} and {3, 4} held, player 4 gives up its oldest
    // answer, and equal counts fall to the higher id.
    const PlayerId player{net.players.rbegin()->second};
    const Group& group = groups_.at(GroupKey{AddressBlock{bits, family}, player});
    forget(Key{player, group.begin()->second});
}

void OperationAnswerTable::recount(const AddressBlock& net, PlayerId player, std::size_t before, std::size_t after) {
    Net& counted = nets_[net];
    // The rank is keyed by the count, so it must leave under the old count and return under the
    // new. A network at 5 whose player goes from 2 to 3 loses rank 5, swaps {2, id} for {3, id}
    // and returns at 6; a new network has no rank to erase yet.
    ranks_.erase(NetRank{counted.count, net.family, net.bits});
    if (before != 0) counted.players.erase({before, player.value});
    if (after != 0) counted.players.insert({after, player.value});
    counted.count = counted.count + after - before;
    if (counted.count == 0) {
        nets_.erase(net);
        return;
    }
    ranks_.insert(NetRank{counted.count, net.family, net.bits});
}

std::size_t OperationAnswerTable::kept_for(PlayerId player) const {
    const auto it = per_player_.find(player);
    return it == per_player_.end() ? 0 : it->second;
}

std::size_t OperationAnswerTable::kept_for_network(const AddressBlock& block) const {
    // Blocks that are not known share the default key, as in `remember`.
    const auto it = nets_.find(block.known() ? block_networks::at(block, 0) : AddressBlock{});
    return it == nets_.end() ? 0 : it->second.count;
}

std::vector<OperationAnswerRecord> OperationAnswerTable::saved() const {
    std::vector<OperationAnswerRecord> out;
    const SharedRecordChunks chunks = records_.chunks();
    for (const protocol::Bytes& record : records_of(chunks)) {
        if (auto decoded = decode_operation_answer_record(record)) out.push_back(*decoded);
    }
    return out;
}

}  // namespace vyr::server
