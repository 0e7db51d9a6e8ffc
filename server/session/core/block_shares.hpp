// What each source network holds of one shared table.
//
// A player's share of a table keeps one key from filling it, but keys are
// free: a client can prove as many local identities as it likes. So every
// table a client can grow also counts what it holds per address block (an
// IPv4 address or an IPv6 /64, where the player proved its identity from),
// and a block may hold a fixed small multiple of one player's share: four
// players behind one address (a household, a LAN party) still play at full
// share, while a client with 20 keys on one address holds no more than 4.
//
// Blocks are cheap where networks are not: one home is routinely handed an
// IPv6 /56 (256 /64s) or a /48, and rented IPv4 addresses come in a /24. So
// the same limit holds for every network a block is counted in
// (block_groups.hpp: an IPv6 /48, its /56 and the /64; an IPv4 /24 and the
// address): all the /64s of one home, or the addresses of one /24, hold four
// players' shares together.
//
// What a block holds is charged when an entry comes into being and given
// back when it goes, against the block recorded with the entry, so a player
// who later connects from elsewhere cannot unbalance the counts. A block
// that is not known (no address: in-process callers and tests) is never
// limited. Only networks that hold something have an entry, so each level's
// map is never larger than the table it counts.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/address_key.hpp"
#include "session/core/block_groups.hpp"

namespace vyr::server {

class BlockShares {
public:
    // A change of what a block holds at each of its networks' levels
    // (block_networks), widest first.
    using Change = std::array<std::int64_t, block_networks::max_levels>;

    // `per_player_share`: one player's share of the table this counts.
    explicit BlockShares(std::uint64_t per_player_share) : limit_(per_player_share * players_per_address_block) {}
    // A new share for what follows; what is held stays.
    void set_share(std::uint64_t per_player_share) { limit_ = per_player_share * players_per_address_block; }

    // Whether `block`, and every network it sits in, may take `amount` more.
    bool allows(const AddressBlock& block, std::uint64_t amount = 1) const {
        Change change{};
        change.fill(static_cast<std::int64_t>(amount));
        return allows_change(block, change);
    }
    // Whether each of `block`'s networks stays within the limit after
    // `change` at its level; a network that shrinks or stays always may.
    bool allows_change(const AddressBlock& block, const Change& change) const { return !narrowest_full(block, change); }
    // The narrowest of `block`'s networks that may not take `amount` more;
    // none when all may.
    std::optional<std::size_t> narrowest_full(const AddressBlock& block, std::uint64_t amount = 1) const {
        Change change{};
        change.fill(static_cast<std::int64_t>(amount));
        return narrowest_full(block, change);
    }
    // The same for `change` at each network's level.
    std::optional<std::size_t> narrowest_full(const AddressBlock& block, const Change& change) const {
        if (!block.known()) return std::nullopt;
        for (std::size_t level = block_networks::levels_of(block); level-- > 0;) {
            if (over_by(block, change, level) > 0) return level;
        }
        return std::nullopt;
    }
    // How much must be given up within `block`'s networks for `change` to
    // fit: the most any of them would hold over the limit (what it holds
    // over it already included). 0 when all may take it.
    std::uint64_t over_by(const AddressBlock& block, const Change& change) const {
        std::uint64_t most = 0;
        for (std::size_t level = 0; block.known() && level < block_networks::levels_of(block); ++level)
            most = std::max(most, over_by(block, change, level));
        return most;
    }
    void charge(const AddressBlock& block, std::uint64_t amount = 1) {
        if (!block.known() || amount == 0) return;
        for (std::size_t level = 0; level < block_networks::levels_of(block); ++level) {
            levels_[level][block_networks::at(block, level)] += amount;
        }
    }
    // Gives back at most what the block holds.
    void release(const AddressBlock& block, std::uint64_t amount = 1) {
        if (!block.known()) return;
        const std::size_t leaf = block_networks::levels_of(block) - 1;
        const std::uint64_t given = std::min(amount, held(block));
        if (given == 0) return;
        for (std::size_t level = 0; level <= leaf; ++level) {
            auto& held = levels_[level];
            const auto it = held.find(block_networks::at(block, level));
            if (it == held.end()) continue;
            if (given >= it->second) {
                held.erase(it);
            } else {
                it->second -= given;
            }
        }
    }
    // What the block itself holds.
    std::uint64_t held(const AddressBlock& block) const {
        if (!block.known()) return 0;
        const std::size_t leaf = block_networks::levels_of(block) - 1;
        return held_at(leaf, block);
    }
    // What the widest network `block` sits in holds (an IPv6 /48, an IPv4
    // /24).
    std::uint64_t held_by_network(const AddressBlock& block) const {
        return block.known() ? held_at(0, block_networks::at(block, 0)) : 0;
    }
    std::uint64_t limit() const { return limit_; }
    // Blocks holding something.
    std::size_t blocks() const {
        std::size_t n = levels_[2].size();  // IPv6 /64s
        for (const auto& [net, held] : levels_[1]) n += net.family == 4 ? 1 : 0;
        return n;
    }
    void clear() {
        for (auto& level : levels_) level.clear();
    }

private:
    // What `block`'s network at `level` would hold over the limit after its
    // change; 0 for a network that shrinks or stays.
    std::uint64_t over_by(const AddressBlock& block, const Change& change, std::size_t level) const {
        if (change[level] <= 0) return 0;
        const std::uint64_t now = held_at(level, block_networks::at(block, level));
        const auto amount = static_cast<std::uint64_t>(change[level]);
        if (now > limit_) return now - limit_ + amount;
        return amount > limit_ - now ? amount - (limit_ - now) : 0;
    }
    std::uint64_t held_at(std::size_t level, const AddressBlock& net) const {
        const auto it = levels_[level].find(net);
        return it == levels_[level].end() ? 0 : it->second;
    }

    // Per level of block_networks, what each network there holds. A level
    // of its own for each, since a /56 whose last byte is 0 has the bits of
    // its /48.
    std::array<std::unordered_map<AddressBlock, std::uint64_t>, block_networks::max_levels> levels_;
    std::uint64_t limit_;
};

// Within a network whose share is full, whom a new entry of `block` from
// `holder` (the player making it) takes the place of: the oldest entry of
// whoever in that network holds the most. First the heaviest narrower
// network, down to its heaviest block and that block's heaviest holder,
// while that network holds more than the block's own there and more than
// one player's `share`. Failing that (the block holds the most of its
// networks itself, or nobody else there holds more than a share), the
// heaviest other holder of the block itself, while it holds more than
// `holder` there and more than one `share` and `holder` no more than one:
// co-users behind one address (a household's NAT, a carrier's) do not lock
// out a player within its share, and a holder over its share only trades
// its own. Room is taken within the narrowest full network, so every wider
// one it sits in gets it too. None when the block's shares all have room for
// `amount` more (a table counting cost asks for the entry's cost).
//
// Where that room comes from: the network, or else the co-user (a holder
// within the block), and how much weight it can give while still holding
// more than it must keep (the block's own there and a share; `holder`'s
// own there and a share).
template <class Key>
struct NetworkRoomSource {
    std::optional<typename BlockGroups<Key>::RoomSource> network;
    std::uint64_t co_user = 0;  // without `network`
    std::uint64_t spare = 0;
};

// Where room comes from within `block`'s network at `level`, whatever it
// holds.
template <class Key>
std::optional<NetworkRoomSource<Key>> network_room_source_at(const BlockGroups<Key>& groups, const AddressBlock& block,
                                                             std::size_t level, std::uint64_t holder,
                                                             std::uint64_t share) {
    const auto source = groups.room_source_within(block, level);
    if (source && source->block_weight < source->weight && source->weight > share)
        return NetworkRoomSource<Key>{source, 0, source->weight - std::max(share, source->block_weight)};
    const auto co_user = groups.first_of_heavier_holder(block, holder, share);
    if (!co_user) return std::nullopt;
    const std::uint64_t kept = std::max(share, groups.weight_of_holder(block, holder));
    return NetworkRoomSource<Key>{std::nullopt, co_user->holder,
                                  groups.weight_of_holder(block, co_user->holder) - kept};
}

// The same within the narrowest of `block`'s networks that may not take
// `change`: what the new entries add at each of its networks' levels
// (BlockShares::Change), for a table of weighed entries that takes several
// at once.
template <class Key>
std::optional<NetworkRoomSource<Key>> network_room_source(const BlockGroups<Key>& groups, const BlockShares& shares,
                                                          const AddressBlock& block, const BlockShares::Change& change,
                                                          std::uint64_t holder, std::uint64_t share) {
    const auto full = shares.narrowest_full(block, change);
    if (!full) return std::nullopt;
    return network_room_source_at(groups, block, *full, holder, share);
}

// The entry `from` gives up next: the oldest of the heaviest block's
// heaviest holder within the network, or the co-user's oldest in `block`.
// Asked afresh after each entry given up, a source whose `spare` was at
// least what is taken keeps more than it must until the last.
template <class Key>
std::optional<typename BlockGroups<Key>::Entry> next_within_network(const BlockGroups<Key>& groups,
                                                                    const AddressBlock& block,
                                                                    const NetworkRoomSource<Key>& from) {
    if (from.network) return groups.first_of_heaviest_within(from.network->net, from.network->level);
    return groups.first_of_holder(block, from.co_user);
}

// The first entry to give up for a new entry weighing `amount`, as above.
template <class Key>
std::optional<typename BlockGroups<Key>::Entry> room_within_network(const BlockGroups<Key>& groups,
                                                                    const BlockShares& shares,
                                                                    const AddressBlock& block, std::uint64_t holder,
                                                                    std::uint64_t share, std::uint64_t amount = 1) {
    BlockShares::Change change{};
    change.fill(static_cast<std::int64_t>(amount));
    const auto from = network_room_source(groups, shares, block, change, holder, share);
    return from ? next_within_network(groups, block, *from) : std::nullopt;
}

// Whom a new entry of `block` from `holder` takes the place of in a full
// table whose room is not taken from another network: whoever in the
// block's own widest network holds the most, as for a full network share.
template <class Key>
std::optional<typename BlockGroups<Key>::Entry> room_within_own_network(const BlockGroups<Key>& groups,
                                                                        const AddressBlock& block, std::uint64_t holder,
                                                                        std::uint64_t share) {
    if (!block.known()) return std::nullopt;
    const auto from = network_room_source_at(groups, block, 0, holder, share);
    return from ? next_within_network(groups, block, *from) : std::nullopt;
}

// Whom a new entry of `block` from `holder` takes the place of in a full
// table whose entries are grouped in `groups` and counted in `shares`: the
// oldest entry of the heaviest holder of the network holding the most, from
// a network holding fewer, and only while that network holds more than one
// player's `share`, so a household within a share keeps what it has. Where
// the entry's own network is the one holding the most, room comes from
// whoever in it holds the most, as for a full network share (above): a
// player within its share is not refused for what its co-users hold. None
// when no room may be made.
template <class Key>
std::optional<typename BlockGroups<Key>::Entry> room_in_full_table(const BlockGroups<Key>& groups,
                                                                   const BlockShares& shares, const AddressBlock& block,
                                                                   std::uint64_t holder, std::uint64_t share) {
    if (groups.gives_room_to(block)) {
        const auto victim = groups.first_of_heaviest();
        if (victim && shares.held_by_network(victim->block) > share) return victim;
    }
    return room_within_own_network(groups, block, holder, share);
}

}  // namespace vyr::server
