// The sizes the container store counts against its bounds, shared by the
// files that make up the store: what a container, a stack, a player's share
// entry and a remembered answer cost.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/container_values.hpp"

namespace vyr::server::container_costs {

// The bytes one entry adds to the snapshot's save record: the stack and its
// 4-byte count.
std::size_t entry_bytes(const protocol::ContainerStackIdentity& stack);

// A snapshot without entries: the identity, the 8-byte revision and the
// 2-byte entry count.
std::size_t empty_snapshot_bytes(const protocol::ContainerIdentity& container);

// What the store counts for a container against its cost bound: the
// encoded snapshot, kept once for the saves, plus the container's state and
// hash-map entry (176 + 168 bytes of identity + 40 of node and bucket) and
// its payer record (160: the shared pointer, its control block and slot
// pointer, about 40 bytes of identity and counts, the nobody and creator
// payers of 17 bytes each, and allocator rounding), and, per stack, the
// decoded stack (72), its comparison key (64), who pays for it (32 + 8 of
// heap for its mods) and its payer index and listed payer in the record
// (2 + 17, rounded to 20). A container is also counted twice in the share
// ledgers, once by count and once by cost, so that a full store or network
// can make room (container_store.hpp): at most about 730 bytes each with
// each container in a network of its own (measured with this 8-byte pointer
// as the key; a block's level of creators costs less than the networks it
// saves), so 544 + 2 x 736 = 2,016.
constexpr std::size_t container_overhead_bytes = 2016;
constexpr std::size_t stack_overhead_bytes = 196;
// A player's share entry while it holds something: its hash-map node with
// the counts, the rate and the block.
constexpr std::size_t creator_share_bytes = 128;
// Rates are counted in sixtieths of a container.
constexpr std::uint64_t per_container = 60;
inline std::size_t cost_of(std::size_t encoded_bytes, std::size_t stacks) {
    return encoded_bytes + container_overhead_bytes + stacks * stack_overhead_bytes;
}
// The two parts of that cost a player is charged for: the container it
// brought into being, and each stack it added.
inline std::size_t container_cost_of(const protocol::ContainerIdentity& container) {
    return empty_snapshot_bytes(container) + container_overhead_bytes;
}
inline std::size_t stack_cost_of(const protocol::ContainerStackIdentity& stack) {
    return entry_bytes(stack) + stack_overhead_bytes;
}

// What a remembered answer counts against the answer bounds: its encoded
// save record plus its entries in the five tables that find it, the
// container identity it keeps for a corpse reset, its block, and the
// record's own allocation.
constexpr std::size_t answer_overhead_bytes = 512;
inline std::size_t answer_cost_of(std::size_t record_bytes) { return record_bytes + answer_overhead_bytes; }

// An operation record starts with the 8-byte player id.
constexpr std::size_t protocol_player_id_bytes = 8;

}  // namespace vyr::server::container_costs
