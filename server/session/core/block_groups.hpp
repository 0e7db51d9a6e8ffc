// The entries a full table may give up, grouped by the address block they
// were made from, so that room is made from the block holding the most.
//
// Keys are free and an address block's share only slows how fast it brings
// new entries, so over time a few blocks can fill a table whose entries never
// go by themselves. Taking room from whichever block holds the most keeps
// the cost of that on the blocks that brought it: a block holding a handful
// (a household, a café) gives nothing up while another holds more, and a new
// entry from any other block always finds room.
//
// Within a block, the entry of the lowest order goes first (the caller
// orders them, by when they went idle or were made). Between blocks holding
// as many, the one whose first entry is oldest goes first. Entries of no
// known block (an in-process caller, or a record from a file written before
// blocks were saved) are not grouped: nothing outside chose them, so they
// are never given up. One node per entry and one rank per block, so the
// groups are never larger than the table they index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include "base/address_key.hpp"

namespace vyr::server {

template <class Key>
class BlockGroups {
public:
    struct Entry {
        AddressBlock block;
        std::uint64_t order = 0;
        Key key;
    };

    // `order` is unique within the block.
    void add(const AddressBlock& block, std::uint64_t order, const Key& key) {
        if (!block.known()) return;
        auto& group = groups_[block];
        unrank(block, group);
        group.insert_or_assign(order, key);
        rank(block, group);
    }
    void remove(const AddressBlock& block, std::uint64_t order) {
        const auto it = groups_.find(block);
        if (it == groups_.end()) return;
        unrank(block, it->second);
        it->second.erase(order);
        if (it->second.empty()) {
            groups_.erase(it);
        } else {
            rank(block, it->second);
        }
    }
    bool empty() const { return groups_.empty(); }
    std::size_t held(const AddressBlock& block) const {
        const auto it = groups_.find(block);
        return it == groups_.end() ? 0 : it->second.size();
    }
    // The first entry of the block holding the most; none when no known
    // block holds anything.
    std::optional<Entry> first_of_heaviest() const {
        if (ranks_.empty()) return std::nullopt;
        const auto& [size, age, family, bits] = *ranks_.rbegin();
        const AddressBlock block{bits, family};
        const auto& first = *groups_.at(block).begin();
        return Entry{block, first.first, first.second};
    }
    void clear() {
        groups_.clear();
        ranks_.clear();
    }

private:
    // Largest first from the end: more entries, then the oldest first entry.
    using Rank = std::tuple<std::size_t, std::uint64_t, std::uint8_t, std::uint64_t>;
    using Group = std::map<std::uint64_t, Key>;

    static Rank rank_of(const AddressBlock& block, const Group& group) {
        return {group.size(), std::numeric_limits<std::uint64_t>::max() - group.begin()->first, block.family,
                block.bits};
    }
    void unrank(const AddressBlock& block, const Group& group) {
        if (!group.empty()) ranks_.erase(rank_of(block, group));
    }
    void rank(const AddressBlock& block, const Group& group) { ranks_.insert(rank_of(block, group)); }

    std::unordered_map<AddressBlock, Group> groups_;
    std::set<Rank> ranks_;
};

}  // namespace vyr::server
