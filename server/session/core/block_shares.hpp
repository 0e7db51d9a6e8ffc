// What each source address block holds of one shared table.
//
// A player's share of a table keeps one key from filling it, but keys are
// free: a client can prove as many local identities as it likes. So every
// table a client can grow also counts what it holds per address block (an
// IPv4 address or an IPv6 /64, where the player proved its identity from),
// and a block may hold a fixed small multiple of one player's share: four
// players behind one address (a household, a LAN party) still play at full
// share, while a client with 20 keys on one address holds no more than 4.
//
// What a block holds is charged when an entry comes into being and given
// back when it goes, against the block recorded with the entry, so a player
// who later connects from elsewhere cannot unbalance the counts. A block
// that is not known (no address: in-process callers and tests) is never
// limited. Only blocks that hold something have an entry, so the map is
// never larger than the table it counts.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/address_key.hpp"

namespace vyr::server {

// How many players' shares one address block may hold.
inline constexpr std::uint64_t players_per_address_block = 4;

class BlockShares {
public:
    // `per_player_share`: one player's share of the table this counts.
    explicit BlockShares(std::uint64_t per_player_share) : limit_(per_player_share * players_per_address_block) {}

    // Whether `block` may take `amount` more.
    bool allows(const AddressBlock& block, std::uint64_t amount = 1) const {
        if (!block.known()) return true;
        const std::uint64_t now = held(block);
        return now <= limit_ && amount <= limit_ - now;
    }
    void charge(const AddressBlock& block, std::uint64_t amount = 1) {
        if (block.known() && amount != 0) held_[block] += amount;
    }
    // Gives back at most what the block holds.
    void release(const AddressBlock& block, std::uint64_t amount = 1) {
        const auto it = held_.find(block);
        if (it == held_.end()) return;
        if (amount >= it->second) {
            held_.erase(it);
        } else {
            it->second -= amount;
        }
    }
    std::uint64_t held(const AddressBlock& block) const {
        const auto it = held_.find(block);
        return it == held_.end() ? 0 : it->second;
    }
    std::uint64_t limit() const { return limit_; }
    // Blocks holding something.
    std::size_t blocks() const { return held_.size(); }
    void clear() { held_.clear(); }

private:
    std::unordered_map<AddressBlock, std::uint64_t> held_;
    std::uint64_t limit_;
};

}  // namespace vyr::server
