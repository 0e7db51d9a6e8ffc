// Answers kept as one number per operation: the id a creation took, or the
// revision a committed container transaction made. A game retrying an
// operation it has no answer to (a lost answer, a reconnect, a restart) is
// told it happened, by player and client-chosen operation id, and nothing is
// done twice.
//
// The number is all a retry needs: a creation's answer is the server-created
// identity of that id in the cell and of the base the retry names again, and
// a committed transaction's is its status with the container's contents as
// they are now. So an answer costs no more than its keys.
//
// A full table makes room from the network holding the most (an IPv4 /24, an
// IPv6 /48; block_networks.hpp says why those), and within it from the player
// holding the most, its oldest answer first. Keys are free, but a network
// holding a few players' answers keeps them as long as any other holds
// more, and nobody outside a network can push its answers out while they
// hold fewer. Answers of no known block (an in-process caller, a record from
// a file without blocks) count as one network of their own.
//
// Cost of an answer, measured by its parts (g++ 12, glibc): its hash-map node
// (the player and operation id, the number, its network, order and save
// slot, 72 bytes, 80 with allocator rounding) and bucket (8), its node in its
// player's age order (64) and its encoded save record (a 24-byte body in a
// shared allocation, 48 + 32, and the slot's pointer, 16): about 250 bytes.
// Each player within a network adds its group (about 160 bytes) and each
// network its counts (about 170), so a table whose every answer is a player
// of its own in a network of its own costs about 600 bytes an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/address_key.hpp"
#include "protocol/decode_error.hpp"
#include "protocol/identifiers.hpp"
#include "protocol/primitives.hpp"
#include "session/core/player_retention.hpp"
#include "session/core/shared_records.hpp"

namespace vyr::server {

// One kept answer as the save file takes it: the player id, the operation id
// and the number, 8 bytes each.
struct OperationAnswerRecord {
    protocol::PlayerId player;
    std::uint64_t operation_id = 0;
    std::uint64_t value = 0;
    friend bool operator==(const OperationAnswerRecord&, const OperationAnswerRecord&) = default;
};

inline constexpr std::size_t operation_answer_record_bytes = 24;
protocol::Bytes encode_operation_answer_record(const OperationAnswerRecord& record);
protocol::DecodeResult<OperationAnswerRecord> decode_operation_answer_record(protocol::ByteSpan body);

class OperationAnswerTable {
public:
    // A reconnecting player may repeat an operation and is answered again.
    static constexpr PlayerRetention player_retention = PlayerRetention::KeepsAfterDisconnect;

    explicit OperationAnswerTable(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

    // The number answered to the player's operation, if kept.
    std::optional<std::uint64_t> find(protocol::PlayerId player, std::uint64_t operation_id) const;
    // The save take that holds the kept answer (Session::save_takes; 0 for
    // one restored from the save, or none kept).
    std::uint64_t saved_in_take(protocol::PlayerId player, std::uint64_t operation_id) const;
    // Keeps the answer to an operation (a kept one of the same operation is
    // replaced), counted under `block`'s network, as going into save take
    // `take`. A full table first gives up one answer as described above;
    // the one just kept never goes.
    void remember(protocol::PlayerId player, const AddressBlock& block, std::uint64_t operation_id, std::uint64_t value,
                  std::uint64_t take = 0);
    // Keeps restored answers in list order, each counted under the block
    // `block_of` names for its player.
    template <class BlockOf>
    void restore(const std::vector<OperationAnswerRecord>& records, BlockOf&& block_of) {
        for (const OperationAnswerRecord& r : records) remember(r.player, block_of(r.player), r.operation_id, r.value);
    }

    std::size_t size() const { return entries_.size(); }
    std::size_t capacity() const { return capacity_; }
    // How many answers the player holds, and the network `block` lies in.
    std::size_t kept_for(protocol::PlayerId player) const;
    std::size_t kept_for_network(const AddressBlock& block) const;

    // The encoded records for a save, in slot order, and the count that
    // moves whenever one changes.
    SharedRecordChunks save_records() const { return records_.chunks(); }
    std::uint64_t changes() const { return records_.changes(); }
    std::vector<OperationAnswerRecord> saved() const;

private:
    using Key = std::pair<protocol::PlayerId, std::uint64_t>;
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            return std::hash<std::uint64_t>{}(key.first.value * 0x9e3779b97f4a7c15ull ^ key.second);
        }
    };
    struct Entry {
        std::uint64_t value = 0;
        AddressBlock net;
        std::uint64_t order = 0;
        std::size_t slot = 0;
        std::uint64_t take = 0;
    };
    // A player's answers within one network, oldest first: order to operation.
    using GroupKey = std::pair<AddressBlock, protocol::PlayerId>;
    struct GroupHash {
        std::size_t operator()(const GroupKey& key) const noexcept {
            return std::hash<AddressBlock>{}(key.first) ^ key.second.value * 0x9e3779b97f4a7c15ull;
        }
    };
    using Group = std::map<std::uint64_t, std::uint64_t>;
    // A network's count and its players by what they hold.
    struct Net {
        std::size_t count = 0;
        std::set<std::pair<std::size_t, std::uint64_t>> players;  // count, player id
    };
    using NetRank = std::tuple<std::size_t, std::uint8_t, std::uint64_t>;  // count, then the network

    void forget(const Key& key);
    // Gives up the oldest answer of the heaviest player of the heaviest
    // network.
    void make_room();
    // Moves the player's count in `net` from `before` to `after`.
    void recount(const AddressBlock& net, protocol::PlayerId player, std::size_t before, std::size_t after);

    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::unordered_map<GroupKey, Group, GroupHash> groups_;
    std::unordered_map<AddressBlock, Net> nets_;
    std::set<NetRank> ranks_;
    std::unordered_map<protocol::PlayerId, std::size_t> per_player_;
    SharedRecordTable records_;
    std::uint64_t next_order_ = 0;
    std::size_t capacity_;
};

}  // namespace vyr::server
