// The index a share ledger (share_ledger.hpp) chooses room by: its entries of
// a known block, grouped by the networks of that block (block_networks.hpp)
// and, within a block, by holder, each level ranked by weight and then by its
// oldest entry, and one sum per dimension per network.
//
// Counting by block alone is not enough: one rented IPv6 /48 is 65,536 /64
// blocks, so a client spreading one or two entries per /64 would hold no more
// in any block than a household with two. So the heaviest is found from the
// top down: the heaviest of the widest networks, then the heaviest narrower
// network within it, down to the heaviest block and its heaviest holder.
// Within a holder, the entry of the lowest order goes first. Between
// networks, or holders, of one level holding as much, the one whose oldest
// entry is oldest goes first.
//
// Cost: two map nodes per entry (by order, and by holder and order) and, at
// each level, one sum per dimension, one rank and one oldest-entry index per
// network holding anything, and within a block one weight and one rank per
// holder. Adding or removing an entry updates the networks on its block's
// path and its holder only: O(log n) at each of at most four levels. A
// block's holder level is made only once it holds a second holder's entries.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/address_key.hpp"
#include "session/core/block_networks.hpp"

namespace vyr::server {

template <class Key, std::size_t Dimensions>
class ShareIndex {
public:
    struct Entry {
        AddressBlock block;
        std::uint64_t order = 0;
        Key key;
        std::uint64_t holder = 0;
    };

    using Amounts = std::array<std::uint64_t, Dimensions>;
    // What an entry given up while room is sought held, to put it back.
    struct Taken {
        Key key;
        Amounts amounts{};
        std::uint64_t holder = 0;
    };

    // `order` is unique within the table. `amounts[0]`, at least 1, is what
    // the entry weighs for its networks and holder; every dimension is
    // summed per network. `holder`: the player whose entry it is, 0 where
    // not known. An entry of no known block is not indexed.
    void add(const AddressBlock& block, std::uint64_t order, const Key& key, const Amounts& amounts,
             std::uint64_t holder) {
        if (!block.known()) return;
        take(block, order);
        unrank_path(block);
        Group& group = groups_[block];
        const auto it = group.entries.try_emplace(order, Held{key, amounts, holder}).first;
        group.put(order, it->second);
        rank_path(block, amounts, true);
    }
    void remove(const AddressBlock& block, std::uint64_t order) { take(block, order); }
    // Removes the entry and returns what it held; none when not indexed.
    std::optional<Taken> take(const AddressBlock& block, std::uint64_t order) {
        const auto it = groups_.find(block);
        if (it == groups_.end()) return std::nullopt;
        const auto entry = it->second.entries.find(order);
        if (entry == it->second.entries.end()) return std::nullopt;
        Taken taken{std::move(entry->second.key), entry->second.amounts, entry->second.holder};
        unrank_path(block);
        it->second.take(order, entry->second);
        it->second.entries.erase(entry);
        if (it->second.entries.empty()) groups_.erase(it);
        rank_path(block, taken.amounts, false);
        return taken;
    }
    // What `net`, a network at `level`, holds in dimension `d`.
    std::uint64_t sum_at(std::size_t level, const AddressBlock& net, std::size_t d) const {
        const auto it = levels_[level].nets.find(net);
        return it == levels_[level].nets.end() ? 0 : it->second.sums[d];
    }
    bool empty() const { return groups_.empty(); }
    // The weight `holder` holds in `block`.
    std::uint64_t weight_of_holder(const AddressBlock& block, std::uint64_t holder) const {
        const auto it = groups_.find(block);
        return it == groups_.end() ? 0 : it->second.weight_of(holder);
    }
    // The heaviest holder of `block` other than `holder`, and its weight
    // there; none when no other holds anything.
    struct HolderWeight {
        std::uint64_t holder = 0;
        std::uint64_t weight = 0;
    };
    std::optional<HolderWeight> heaviest_other_holder(const AddressBlock& block, std::uint64_t holder) const {
        const auto it = groups_.find(block);
        if (it == groups_.end()) return std::nullopt;
        return it->second.heaviest(holder);
    }
    // The first entry of `holder` in `block`; none when it holds nothing.
    std::optional<Entry> first_of_holder(const AddressBlock& block, std::uint64_t holder) const {
        const auto it = groups_.find(block);
        if (it == groups_.end() || it->second.weight_of(holder) == 0) return std::nullopt;
        return it->second.first_of(block, holder);
    }
    // The first entry of the heaviest holder of the heaviest block of the
    // heaviest networks; none when no known block holds anything.
    std::optional<Entry> first_of_heaviest() const { return first_of_heaviest_below(AddressBlock{}, 0); }
    // The first entry of the heaviest holder of the heaviest block within
    // `net`, a network at `level` (a block itself at its last level); none
    // when it holds nothing.
    std::optional<Entry> first_of_heaviest_within(const AddressBlock& net, std::size_t level) const {
        return first_of_heaviest_below(net, level + 1);
    }
    // Where room for a new entry of `block` comes from: the heaviest network
    // at the first level where the block's network is not the heaviest, with
    // what each of the two holds.
    struct RoomSource {
        AddressBlock net;
        std::size_t level = 0;  // of `net`
        std::uint64_t weight = 0;
        std::uint64_t block_weight = 0;  // of the block's network at that level
    };
    // None for a block that would only trade its own entries (it is the
    // heaviest at every level), for one of no known block, and when nothing
    // can be given up.
    std::optional<RoomSource> room_source(const AddressBlock& block) const { return room_source_below(block, 0); }
    // The same within the block's own network at `level`, for a table whose
    // share for that network is full: room then comes from whoever in that
    // network holds the most, never from another network.
    std::optional<RoomSource> room_source_within(const AddressBlock& block, std::size_t level) const {
        return room_source_below(block, level + 1);
    }
    // Whether room for a new entry of `block` would be taken from a network
    // holding more: at the first level where the block's network is not the
    // one room is taken from, its network holds fewer.
    bool gives_room_to(const AddressBlock& block) const {
        const auto source = room_source(block);
        return source && source->block_weight < source->weight;
    }
    void clear() {
        groups_.clear();
        for (Level& level : levels_) {
            level.nets.clear();
            level.ranks.clear();
            level.firsts.clear();
        }
    }

private:
    struct Held {
        Key key;
        Amounts amounts{};
        std::uint64_t holder = 0;
        std::uint64_t weight() const { return amounts[0]; }
    };
    // A holder within a block, ranked as networks are: the heaviest, then
    // the one whose first entry is oldest, last.
    struct HolderRank {
        std::uint64_t weight = 0;
        std::uint64_t age = 0;
        std::uint64_t holder = 0;
        friend auto operator<=>(const HolderRank&, const HolderRank&) = default;
    };
    // The holder level of a block holding entries of more than one holder.
    struct Holders {
        std::set<std::pair<std::uint64_t, std::uint64_t>> by_holder;  // (holder, order)
        std::map<std::uint64_t, std::uint64_t> weights;               // per holder
        std::set<HolderRank> ranks;

        std::uint64_t weight_of(std::uint64_t holder) const {
            const auto it = weights.find(holder);
            return it == weights.end() ? 0 : it->second;
        }
        // The holder's rank, from its weight and its first entry.
        HolderRank rank_of(std::uint64_t holder, std::uint64_t weight) const {
            const std::uint64_t first = by_holder.lower_bound({holder, 0})->second;
            return {weight, std::numeric_limits<std::uint64_t>::max() - first, holder};
        }
        void put(std::uint64_t order, std::uint64_t holder, std::uint64_t weight) {
            std::uint64_t& held = weights[holder];
            if (held > 0) ranks.erase(rank_of(holder, held));
            held += weight;
            by_holder.emplace(holder, order);
            ranks.insert(rank_of(holder, held));
        }
        void take(std::uint64_t order, std::uint64_t holder, std::uint64_t weight) {
            const auto it = weights.find(holder);
            if (it == weights.end()) return;
            ranks.erase(rank_of(holder, it->second));
            by_holder.erase({holder, order});
            // Every entry weighs at least 1: a holder weighing nothing holds nothing.
            it->second -= std::min(it->second, weight);
            if (it->second == 0) {
                weights.erase(it);
                return;
            }
            ranks.insert(rank_of(holder, it->second));
        }
    };
    // A block's entries by order, and what they weigh. Ordered maps: most
    // blocks hold a few entries. Most blocks' entries are also one holder's,
    // so the holder level is made only when a second holder's entry comes
    // (and kept while the block holds anything): until then every entry is
    // the first one's holder.
    struct Group {
        std::map<std::uint64_t, Held> entries;
        std::uint64_t weight = 0;
        std::unique_ptr<Holders> holders;

        // Copied whole: a store holding groups may be copied.
        Group() = default;
        Group(const Group& other)
            : entries(other.entries),
              weight(other.weight),
              holders(other.holders ? std::make_unique<Holders>(*other.holders) : nullptr) {}
        Group(Group&&) noexcept = default;
        Group& operator=(Group other) noexcept {
            entries.swap(other.entries);
            std::swap(weight, other.weight);
            holders.swap(other.holders);
            return *this;
        }
        ~Group() = default;

        // After `entries` took it.
        void put(std::uint64_t order, const Held& held) {
            weight += held.weight();
            if (holders) {
                holders->put(order, held.holder, held.weight());
                return;
            }
            const auto other = entries.begin()->first != order ? entries.begin() : std::next(entries.begin());
            if (other == entries.end() || other->second.holder == held.holder) return;
            holders = std::make_unique<Holders>();
            for (const auto& [at, entry] : entries) holders->put(at, entry.holder, entry.weight());
        }
        // Before `entries` lets it go.
        void take(std::uint64_t order, const Held& held) {
            weight -= std::min(weight, held.weight());
            if (holders) holders->take(order, held.holder, held.weight());
        }
        std::uint64_t weight_of(std::uint64_t holder) const {
            if (holders) return holders->weight_of(holder);
            return !entries.empty() && entries.begin()->second.holder == holder ? weight : 0;
        }
        // The heaviest holder other than `skip` (none: any).
        std::optional<HolderWeight> heaviest(std::optional<std::uint64_t> skip = std::nullopt) const {
            if (!holders) {
                if (entries.empty() || entries.begin()->second.holder == skip) return std::nullopt;
                return HolderWeight{entries.begin()->second.holder, weight};
            }
            auto rank = holders->ranks.rbegin();
            if (rank != holders->ranks.rend() && rank->holder == skip) ++rank;
            if (rank == holders->ranks.rend()) return std::nullopt;
            return HolderWeight{rank->holder, rank->weight};
        }
        // The first entry of `holder`, which holds something here.
        Entry first_of(const AddressBlock& block, std::uint64_t holder) const {
            const std::uint64_t order =
                holders ? holders->by_holder.lower_bound({holder, 0})->second : entries.begin()->first;
            return Entry{block, order, entries.at(order).key, holder};
        }
    };

    // room_source from `from_level` down, within the block's network one
    // level wider (the root above level 0).
    std::optional<RoomSource> room_source_below(const AddressBlock& block, std::size_t from_level) const {
        if (!block.known()) return std::nullopt;
        AddressBlock parent = from_level == 0 ? AddressBlock{} : block_networks::at(block, from_level - 1);
        for (std::size_t level = from_level; level < block_networks::levels_of(block); ++level) {
            const auto heaviest = heaviest_in(parent, level);
            if (!heaviest) return std::nullopt;
            const AddressBlock mine = block_networks::at(block, level);
            if (!(mine == *heaviest)) {
                return RoomSource{*heaviest, level, count_at(level, *heaviest), count_at(level, mine)};
            }
            parent = mine;
        }
        return std::nullopt;
    }

    // `sums[0]` is the weight the network holds.
    struct Net {
        Amounts sums{};
        std::uint64_t first = 0;  // the lowest order of its entries
    };
    // `age` is the first entry's order turned around, so that the largest
    // rank, last in its parent's range, holds the most and then the oldest.
    struct Rank {
        std::uint64_t count = 0;
        std::uint64_t age = 0;
        AddressBlock net;
    };
    struct First {
        std::uint64_t first = 0;
        AddressBlock net;
    };
    // Both order a level's networks by their parent first, so that each
    // parent's children sit together.
    struct RankLess {
        std::size_t level = 0;
        bool operator()(const Rank& a, const Rank& b) const { return key(a) < key(b); }
        auto key(const Rank& r) const {
            const AddressBlock parent = block_networks::parent_of(r.net, level);
            return std::tuple{parent.family, parent.bits, r.count, r.age, r.net.family, r.net.bits};
        }
    };
    struct FirstLess {
        std::size_t level = 0;
        bool operator()(const First& a, const First& b) const { return key(a) < key(b); }
        auto key(const First& f) const {
            const AddressBlock parent = block_networks::parent_of(f.net, level);
            return std::tuple{parent.family, parent.bits, f.first, f.net.family, f.net.bits};
        }
    };
    struct Level {
        explicit Level(std::size_t index) : ranks(RankLess{index}), firsts(FirstLess{index}) {}
        std::unordered_map<AddressBlock, Net> nets;
        std::set<Rank, RankLess> ranks;
        std::set<First, FirstLess> firsts;  // unused at the widest level
    };

    static Rank rank_of(const AddressBlock& net, const Net& counted) {
        return {counted.sums[0], std::numeric_limits<std::uint64_t>::max() - counted.first, net};
    }

    // Down from `net`, the heaviest network at `level` within it and so on
    // to a block (the root above level 0).
    std::optional<Entry> first_of_heaviest_below(AddressBlock net, std::size_t level) const {
        for (; level == 0 || level < block_networks::levels_of(net); ++level) {
            const auto heaviest = heaviest_in(net, level);
            if (!heaviest) return std::nullopt;
            net = *heaviest;
        }
        const auto it = groups_.find(net);
        if (it == groups_.end()) return std::nullopt;
        const auto heaviest = it->second.heaviest();
        if (!heaviest) return std::nullopt;
        return it->second.first_of(net, heaviest->holder);
    }

    std::uint64_t count_at(std::size_t level, const AddressBlock& net) const { return sum_at(level, net, 0); }

    // The network at `level` within `parent` holding the most; none when
    // `parent` holds nothing. No rank holds the largest count there is, so
    // the probe sorts after every child of `parent` and before the next
    // parent's.
    std::optional<AddressBlock> heaviest_in(const AddressBlock& parent, std::size_t level) const {
        const auto& ranks = levels_[level].ranks;
        auto it = ranks.upper_bound(
            Rank{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), parent});
        if (it == ranks.begin()) return std::nullopt;
        --it;
        if (!(block_networks::parent_of(it->net, level) == parent)) return std::nullopt;
        return it->net;
    }

    // Takes the networks on `block`'s path out of their parents' order
    // before their counts change.
    void unrank_path(const AddressBlock& block) {
        for (std::size_t level = 0; level < block_networks::levels_of(block); ++level) {
            Level& at = levels_[level];
            const AddressBlock net = block_networks::at(block, level);
            const auto it = at.nets.find(net);
            if (it == at.nets.end()) continue;
            at.ranks.erase(rank_of(net, it->second));
            if (level > 0) at.firsts.erase(First{it->second.first, net});
        }
    }

    // Counts the change of weight on `block`'s path and puts its networks
    // back, the narrowest first: a network's oldest entry is its oldest
    // child's. Every entry weighs at least 1, so a network weighing nothing
    // holds nothing.
    void rank_path(const AddressBlock& block, const Amounts& amounts, bool adding) {
        const std::size_t leaf = block_networks::levels_of(block) - 1;
        for (std::size_t level = leaf + 1; level-- > 0;) {
            Level& at = levels_[level];
            const AddressBlock net = block_networks::at(block, level);
            Net& counted = at.nets[net];
            for (std::size_t d = 0; d < Dimensions; ++d) {
                if (adding) {
                    counted.sums[d] += amounts[d];
                } else {
                    counted.sums[d] -= std::min(counted.sums[d], amounts[d]);
                }
            }
            if (counted.sums[0] == 0) {
                at.nets.erase(net);
                continue;
            }
            counted.first = level == leaf ? groups_.at(block).entries.begin()->first : oldest_within(net, level + 1);
            at.ranks.insert(rank_of(net, counted));
            if (level > 0) at.firsts.insert(First{counted.first, net});
        }
    }

    // The oldest entry's order among `parent`'s children at `level`; the
    // probe sorts before every one of them.
    std::uint64_t oldest_within(const AddressBlock& parent, std::size_t level) const {
        return levels_[level].firsts.lower_bound(First{0, parent})->first;
    }

    std::unordered_map<AddressBlock, Group> groups_;
    std::array<Level, block_networks::max_levels> levels_{Level{0}, Level{1}, Level{2}};
};

}  // namespace vyr::server
