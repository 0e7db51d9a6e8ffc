// One bounded table's shares: what its entries weigh in all, per player and
// per network of the address block each came from, and, when a new entry
// would pass a bound, which entries give it room.
//
// The rule, for every table a client can grow. A player holds at most its
// share; an address block, and each network it sits in (block_networks.hpp),
// at most `players_per_address_block` shares; the table at most its bound.
// Keys and networks are cheap, so a full network or a full table does not
// simply refuse: room comes from the oldest entry of whoever in it holds the
// most, while that holds more than the floor it keeps (one player's share).
// "Whoever holds the most" is chosen from the top down: the heaviest of the
// widest networks, then the heaviest narrower network within it, down to the
// heaviest block and that block's heaviest holder (the player whose entry it
// is; one address is often many players). Between networks or holders
// holding as much, the one whose oldest entry is oldest gives. Entries of no
// known block are never given up: nothing outside chose them.
//
// - A full network's share (`Policy::network`): room comes from the heaviest
//   narrower network within the narrowest full one, while that holds more
//   than the new entry's own network there and more than the floor; failing
//   that, from the heaviest other holder of the new entry's own block, while
//   it holds more than the floor and more than the newcomer there, and the
//   newcomer no more than the floor (a holder over its share only trades its
//   own). Room is taken within the narrowest full network, so every wider one
//   it sits in gets it too.
// - A full table (`Policy::table`): from the heaviest network, where that is
//   not the new entry's own and holds more than a share of
//   `TableRoom::heavier_than_share` (none: whatever it holds); failing that,
//   within the new entry's own widest network as for a full network's share;
//   failing that, from the heaviest network holding more than a share of
//   `TableRoom::last_resort_share`, if the table names one.
// - `Policy::most`: a table whose new entry takes the place of at most that
//   many entries (one, where a new entry replaces one whatever it weighs).
//
// The ledger answers two questions: which bound a new entry would pass
// (`full`), and which entries, in order, would give it room (`room_for`;
// none when no room may be made, with the bound that refuses it). A store
// asks `room_for` in its refusal and gives up exactly those entries, through
// its own give-up, before it adds the new one; so the check and the making
// of room cannot disagree, and a refused entry changes nothing.
//
// Batches (`batch_room`, `batch_victims`): a table whose one request adds
// several entries at once, some taking the place of entries it holds, counts
// the batch as what it adds less what those it replaces give back (to the
// table; to the holder, those of its own; to a network, those within it).
// Room for a batch is taken from one source chosen once, before anything
// goes, which must be able to give all the batch needs while it keeps its
// floor: within the narrowest full network, the source above (its spare is
// what it holds over the block's own there and over the floor); for a full
// table, the heaviest network at the first level where the batch's own is
// not the heaviest, while that holds more than the batch's own there, at
// least what the table is over by, and its widest network the floor more
// (an entry replaced that goes for room gives nothing back, so what the
// replaced hold counts as needed too). From the source the oldest of its
// heaviest block's heaviest holder goes, chosen afresh after each, until the
// batch fits. The table is asked first, then the holder's share, then the
// networks.
//
// Dimensions: an entry weighs one amount per dimension (an entry count, a
// cost, ...). Dimension 0 is the weight room is chosen by: "holds the most"
// and the floor are in it. Per network, per holder and for the table the
// ledger keeps one sum per dimension, one counter for the bounds and for
// choosing room alike.
//
// Cost: two map nodes per entry of a known block (by order, and by holder
// and order once its block holds a second holder's), one set entry per
// network at each level (its rank, and below the widest level its oldest
// entry), one sum per dimension per network and holder. Measured
// (bench_share_ledger, 131,072 entries each of a holder of its own, -O2,
// glibc): one dimension, 549 to 773 bytes an entry (one /48 to a /48 each);
// four, 629 to 933.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/address_key.hpp"
#include "session/core/block_networks.hpp"
#include "session/core/share_index.hpp"

namespace vyr::server {

// The bound a new entry would pass. `level`: for `Network`, the narrowest
// full network's level (block_networks); `dimension`: the amount that does
// not fit.
struct ShareFull {
    enum class Bound { Player, Network, Table };
    Bound bound = Bound::Table;
    std::size_t dimension = 0;
    std::size_t level = 0;
    friend bool operator==(const ShareFull&, const ShareFull&) = default;
};

template <class Key, std::size_t Dimensions = 1>
class ShareLedger {
public:
    using Amounts = std::array<std::uint64_t, Dimensions>;
    using Index = ShareIndex<Key, Dimensions>;
    using Entry = typename Index::Entry;
    static constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();

    static constexpr Amounts all(std::uint64_t value) {
        Amounts amounts{};
        amounts.fill(value);
        return amounts;
    }

    // How a full table makes room: see the top of this file.
    struct TableRoom {
        std::optional<std::size_t> heavier_than_share = 0;
        std::optional<std::size_t> last_resort_share;
    };
    // A table's bounds, per dimension; `unbounded` where a dimension is not
    // bounded there.
    struct Policy {
        Amounts player = all(unbounded);   // one player's share
        Amounts network = all(unbounded);  // one block's, and each of its networks'
        Amounts table = all(unbounded);
        // What a network or holder keeps when room is made, in dimension 0.
        std::uint64_t floor = 0;
        TableRoom table_room{};
        std::size_t most = std::numeric_limits<std::size_t>::max();
    };
    // The usual shares: a block and each network hold four players' `player`.
    static Amounts networks_of(const Amounts& player) {
        Amounts network{};
        for (std::size_t d = 0; d < Dimensions; ++d)
            network[d] = player[d] == unbounded ? unbounded : player[d] * players_per_address_block;
        return network;
    }

    // A table that only counts what is charged beside its entries against
    // the networks, each holding four players' `player`: nothing is given
    // up, so a full network refuses.
    static Policy counting(const Amounts& player) {
        Policy policy;
        policy.network = networks_of(player);
        return policy;
    }

    // A new entry: what it adds, from which block and holder (none: an
    // in-process caller, never limited by a share and never given room).
    struct Request {
        AddressBlock block;
        std::optional<std::uint64_t> holder;
        Amounts amounts{};
    };

    ShareLedger() = default;
    explicit ShareLedger(const Policy& policy) : policy_(policy) {}
    const Policy& policy() const { return policy_; }
    // Bounds for what comes from now on; what is held stays.
    void set_policy(const Policy& policy) { policy_ = policy; }

    // Counts an entry. `order` is unique within the table (the caller's
    // counter, by when entries were made or went idle: the lowest goes
    // first); `holder`: the player it is charged to (none: no one's share;
    // room is never given to it). Dimension 0 weighs at least 1. `remove`
    // takes what `add` was given.
    void add(const AddressBlock& block, std::uint64_t order, const Key& key, Amounts amounts,
             std::optional<std::uint64_t> holder) {
        amounts[0] = std::max<std::uint64_t>(amounts[0], 1);
        count(amounts, holder, true);
        index_.add(block, order, key, amounts, holder.value_or(0));
    }
    // An indexed entry gives back what it was counted for, whatever a
    // policy since says it weighs.
    void remove(const AddressBlock& block, std::uint64_t order, Amounts amounts, std::optional<std::uint64_t> holder) {
        amounts[0] = std::max<std::uint64_t>(amounts[0], 1);
        const auto taken = index_.take(block, order);
        count(taken ? taken->amounts : amounts, holder, false);
    }
    // Amounts counted against `block`'s networks, `holder`'s share and the
    // table without an entry: what a table counts but never gives up (what
    // others add to an entry, a holder's own bookkeeping). Not weighed when
    // room is chosen, so they never make a network or holder the one that
    // gives. `release` takes what `charge` was given.
    void charge(const AddressBlock& block, const Amounts& amounts, std::optional<std::uint64_t> holder) {
        count(amounts, holder, true);
        count_beside(block, amounts, true);
    }
    // Gives back at most what `block` itself was charged, so a network keeps
    // what its other blocks were.
    void release(const AddressBlock& block, Amounts amounts, std::optional<std::uint64_t> holder) {
        if (block.known()) {
            const auto& charged = beside_[block_networks::levels_of(block) - 1];
            const auto it = charged.find(block);
            for (std::size_t d = 0; d < Dimensions; ++d)
                amounts[d] = std::min(amounts[d], it == charged.end() ? 0 : it->second[d]);
        }
        count(amounts, holder, false);
        count_beside(block, amounts, false);
    }
    void clear() {
        index_.clear();
        holders_.clear();
        for (auto& level : beside_) level.clear();
        total_ = {};
    }

    std::uint64_t total(std::size_t d = 0) const { return total_[d]; }
    std::uint64_t held_by(std::uint64_t holder, std::size_t d = 0) const {
        const auto it = holders_.find(holder);
        return it == holders_.end() ? 0 : it->second[d];
    }
    // What `block` itself holds, and its widest network (an IPv6 /48, an
    // IPv4 /24).
    std::uint64_t held(const AddressBlock& block, std::size_t d = 0) const {
        return block.known() ? sum_at(block_networks::levels_of(block) - 1, block, d) : 0;
    }
    std::uint64_t held_by_network(const AddressBlock& block, std::size_t d = 0) const {
        return block.known() ? sum_at(0, block_networks::at(block, 0), d) : 0;
    }
    bool empty() const { return total_ == Amounts{}; }

    // The first bound `request` would pass: its holder's share, the
    // narrowest full network, then the table; dimensions in order within
    // each. None when it fits.
    std::optional<ShareFull> full(const Request& request) const {
        if (request.holder) {
            if (const auto d = player_full(*request.holder, request.amounts))
                return ShareFull{ShareFull::Bound::Player, *d, 0};
            if (const auto net = network_full(request.block, request.amounts)) return net;
        }
        if (const auto d = table_full(request.amounts)) return ShareFull{ShareFull::Bound::Table, *d, 0};
        return std::nullopt;
    }

    // The entries that would give `request` room, in the order to give them
    // up: first within its full networks (the narrowest, each asked afresh
    // after an entry goes), then for the table; or the bound that refuses
    // it when no more room may be made. A full player's share is never
    // given room. Leaves the ledger as it found it.
    std::expected<std::vector<Entry>, ShareFull> room_for(const Request& request) {
        Trial trial{*this};
        if (request.holder) {
            if (const auto d = player_full(*request.holder, request.amounts))
                return std::unexpected(ShareFull{ShareFull::Bound::Player, *d, 0});
            while (const auto net = network_full(request.block, request.amounts)) {
                if (trial.taken.size() >= policy_.most) return trial.taken;
                const auto victim = network_victim(request.block, net->level, *request.holder);
                if (!victim) return std::unexpected(*net);
                trial.take(*victim);
            }
        }
        while (const auto d = table_full(request.amounts)) {
            if (trial.taken.size() >= policy_.most) break;
            const auto victim = request.holder ? table_victim(request.block, *request.holder) : std::nullopt;
            if (!victim) return std::unexpected(ShareFull{ShareFull::Bound::Table, *d, 0});
            trial.take(*victim);
        }
        return trial.taken;
    }

    // Whether a full table refuses `request`, its networks having room for
    // it, whatever its holder already holds: as `room_for` would once past
    // the holder's share, for a store that names a full table before a full
    // share. Leaves the ledger as it found it.
    bool table_refuses(const Request& request) {
        if (request.holder && network_full(request.block, request.amounts)) return false;
        Trial trial{*this};
        while (table_full(request.amounts)) {
            if (trial.taken.size() >= policy_.most) return false;
            const auto victim = request.holder ? table_victim(request.block, *request.holder) : std::nullopt;
            if (!victim) return true;
            trial.take(*victim);
        }
        return false;
    }

    // ---- Batches: see the top of this file.
    // An entry a batch takes the place of, as it was counted.
    struct Replaced {
        AddressBlock block;
        std::uint64_t order = 0;
        std::uint64_t holder = 0;
        Amounts amounts{};
    };
    struct Batch {
        AddressBlock block;
        std::uint64_t holder = 0;
        Amounts amounts{};  // what its entries add in all
        std::vector<Replaced> replaced;
    };
    // A source of room: a network, or else a co-user within the block.
    struct Source {
        std::optional<typename Index::RoomSource> network;
        std::uint64_t co_user = 0;
        std::uint64_t spare = 0;
    };
    // Where a batch's room comes from, chosen before anything goes; none
    // where the batch fits.
    struct BatchRoom {
        std::optional<Source> network;
        std::optional<typename Index::RoomSource> table;
    };
    // Where room for `batch` would come from, or the bound that refuses it.
    std::expected<BatchRoom, ShareFull> batch_room(const Batch& batch) const {
        BatchRoom room;
        if (const auto d = batch_table_full(batch)) {
            room.table = batch_table_source(batch, *d);
            if (!room.table) return std::unexpected(ShareFull{ShareFull::Bound::Table, *d, 0});
        }
        for (std::size_t d = 0; d < Dimensions; ++d) {
            if (grows_past(held_by(batch.holder, d), change_of(batch, d, mine_of(batch.holder)), policy_.player[d]))
                return std::unexpected(ShareFull{ShareFull::Bound::Player, d, 0});
        }
        if (const auto full = batch_network_full(batch)) {
            room.network = batch_network_source(batch, *full);
            if (!room.network) return std::unexpected(*full);
        }
        return room;
    }
    // The entries that give `batch` room from `room`'s sources, in the order
    // to give them up: within the network until it fits, then for the
    // table. Leaves the ledger as it found it.
    std::vector<Entry> batch_victims(Batch batch, const BatchRoom& room) {
        Trial trial{*this};
        const auto take = [&](const std::optional<Entry>& victim) {
            if (!victim) return false;
            std::erase_if(batch.replaced,
                          [&](const Replaced& r) { return r.block == victim->block && r.order == victim->order; });
            trial.take(*victim);
            return true;
        };
        while (room.network && batch_network_full(batch)) {
            const Source& from = *room.network;
            if (!take(from.network ? index_.first_of_heaviest_within(from.network->net, from.network->level)
                                   : index_.first_of_holder(batch.block, from.co_user)))
                break;
        }
        while (room.table && batch_table_full(batch)) {
            if (!take(index_.first_of_heaviest_within(room.table->net, room.table->level))) break;
        }
        return trial.taken;
    }

private:
    // Entries taken out while room is being found, and put back after.
    struct Trial {
        explicit Trial(ShareLedger& of) : ledger(of) {}
        ShareLedger& ledger;
        std::vector<Entry> taken;
        std::vector<typename Index::Taken> held;
        // An entry the index chose, so indexed: a known block's, of a
        // holder (0: charged to no one).
        void take(const Entry& entry) {
            taken.push_back(entry);
            held.push_back(*ledger.index_.take(entry.block, entry.order));
            ledger.count(held.back().amounts, charged(held.back().holder), false);
        }
        ~Trial() {
            for (std::size_t i = held.size(); i-- > 0;) {
                ledger.count(held[i].amounts, charged(held[i].holder), true);
                ledger.index_.add(taken[i].block, taken[i].order, held[i].key, held[i].amounts, held[i].holder);
            }
        }
        Trial(const Trial&) = delete;
        Trial& operator=(const Trial&) = delete;
    };

    static std::optional<std::uint64_t> charged(std::uint64_t holder) {
        return holder == 0 ? std::nullopt : std::optional{holder};
    }
    static void count_in(Amounts& sums, const Amounts& amounts, bool adding) {
        for (std::size_t d = 0; d < Dimensions; ++d)
            sums[d] = adding ? sums[d] + amounts[d] : sums[d] - std::min(sums[d], amounts[d]);
    }
    void count(const Amounts& amounts, std::optional<std::uint64_t> holder, bool adding) {
        count_in(total_, amounts, adding);
        if (!holder) return;
        Amounts& mine = holders_[*holder];
        count_in(mine, amounts, adding);
        if (mine == Amounts{}) holders_.erase(*holder);
    }

    // What `net`, a network at `level`, holds in `d`: its entries and what
    // is charged beside them.
    std::uint64_t sum_at(std::size_t level, const AddressBlock& net, std::size_t d) const {
        const auto it = beside_[level].find(net);
        return index_.sum_at(level, net, d) + (it == beside_[level].end() ? 0 : it->second[d]);
    }
    void count_beside(const AddressBlock& block, const Amounts& amounts, bool adding) {
        for (std::size_t level = 0; block.known() && level < block_networks::levels_of(block); ++level) {
            const AddressBlock net = block_networks::at(block, level);
            Amounts& sums = beside_[level][net];
            count_in(sums, amounts, adding);
            if (sums == Amounts{}) beside_[level].erase(net);
        }
    }

    // Whether `amount` more would pass `bound` over `held`, for amounts
    // that add something.
    static bool passes(std::uint64_t held, std::uint64_t amount, std::uint64_t bound) {
        return bound != unbounded && amount > 0 && amount > bound - std::min(held, bound);
    }
    std::optional<std::size_t> player_full(std::uint64_t holder, const Amounts& amounts) const {
        for (std::size_t d = 0; d < Dimensions; ++d)
            if (passes(held_by(holder, d), amounts[d], policy_.player[d])) return d;
        return std::nullopt;
    }
    std::optional<std::size_t> table_full(const Amounts& amounts) const {
        for (std::size_t d = 0; d < Dimensions; ++d)
            if (passes(total_[d], amounts[d], policy_.table[d])) return d;
        return std::nullopt;
    }
    // The narrowest of `block`'s networks that may not take its amount of
    // the first dimension that does not fit.
    std::optional<ShareFull> network_full(const AddressBlock& block, const Amounts& amounts) const {
        if (!block.known()) return std::nullopt;
        for (std::size_t d = 0; d < Dimensions; ++d) {
            for (std::size_t level = block_networks::levels_of(block); level-- > 0;) {
                const std::uint64_t held = sum_at(level, block_networks::at(block, level), d);
                if (passes(held, amounts[d], policy_.network[d])) return ShareFull{ShareFull::Bound::Network, d, level};
            }
        }
        return std::nullopt;
    }

    // Within `block`'s full network at `level`: the heaviest narrower
    // network's first entry, else the heaviest other holder's of the block.
    std::optional<Entry> network_victim(const AddressBlock& block, std::size_t level, std::uint64_t holder) const {
        const std::uint64_t floor = policy_.floor;
        const auto source = index_.room_source_within(block, level);
        if (source && source->block_weight < source->weight && source->weight > floor)
            return index_.first_of_heaviest_within(source->net, source->level);
        const std::uint64_t mine = index_.weight_of_holder(block, holder);
        const auto other = index_.heaviest_other_holder(block, holder);
        if (mine > floor || !other || other->holder == 0 || other->weight <= floor || other->weight <= mine)
            return std::nullopt;
        return index_.first_of_holder(block, other->holder);
    }
    std::optional<Entry> table_victim(const AddressBlock& block, std::uint64_t holder) const {
        const TableRoom& rule = policy_.table_room;
        if (const auto victim = heavier_victim(block, rule.heavier_than_share)) return victim;
        if (block.known()) {
            if (const auto victim = network_victim(block, 0, holder)) return victim;
        }
        if (rule.last_resort_share) return heavier_victim(block, rule.last_resort_share);
        return std::nullopt;
    }
    // The first entry of the heaviest network where `block`'s is lighter,
    // while that network holds more than a player's share in `d` (none:
    // whatever it holds).
    std::optional<Entry> heavier_victim(const AddressBlock& block, std::optional<std::size_t> d) const {
        if (!index_.gives_room_to(block)) return std::nullopt;
        const auto victim = index_.first_of_heaviest();
        if (victim && d && held_by_network(victim->block, *d) <= policy_.player[*d]) return std::nullopt;
        return victim;
    }

    // ---- Batches
    // Which replaced entries give back to what: all, one holder's, or those
    // within one network of the batch's block.
    static auto mine_of(std::uint64_t holder) {
        return [holder](const Replaced& r) { return r.holder == holder; };
    }
    static auto within_net(const AddressBlock& block, std::size_t level) {
        return [block, level](const Replaced& r) { return block_networks::same_at(r.block, block, level); };
    }
    static bool every(const Replaced&) { return true; }
    // What the batch adds in `d` less what the replaced that `counts` give back.
    template <class Counts>
    static std::int64_t change_of(const Batch& batch, std::size_t d, Counts counts) {
        auto change = static_cast<std::int64_t>(batch.amounts[d]);
        for (const Replaced& r : batch.replaced)
            if (counts(r)) change -= static_cast<std::int64_t>(r.amounts[d]);
        return change;
    }
    template <class Counts>
    static std::uint64_t replaced_of(const Batch& batch, Counts counts) {
        std::uint64_t sum = 0;
        for (const Replaced& r : batch.replaced)
            if (counts(r)) sum += r.amounts[0];
        return sum;
    }
    static bool grows_past(std::uint64_t held, std::int64_t change, std::uint64_t bound) {
        return change > 0 && passes(held, static_cast<std::uint64_t>(change), bound);
    }
    // What `held` changed by `change` would be over `bound` by (0: within).
    static std::uint64_t over(std::uint64_t held, std::int64_t change, std::uint64_t bound) {
        if (!grows_past(held, change, bound)) return 0;
        return held + static_cast<std::uint64_t>(change) - bound;
    }
    std::optional<std::size_t> batch_table_full(const Batch& batch) const {
        for (std::size_t d = 0; d < Dimensions; ++d)
            if (grows_past(total_[d], change_of(batch, d, every), policy_.table[d])) return d;
        return std::nullopt;
    }
    std::optional<ShareFull> batch_network_full(const Batch& batch) const {
        if (!batch.block.known()) return std::nullopt;
        for (std::size_t d = 0; d < Dimensions; ++d) {
            for (std::size_t level = block_networks::levels_of(batch.block); level-- > 0;) {
                const std::uint64_t held = index_.sum_at(level, block_networks::at(batch.block, level), d);
                if (grows_past(held, change_of(batch, d, within_net(batch.block, level)), policy_.network[d]))
                    return ShareFull{ShareFull::Bound::Network, d, level};
            }
        }
        return std::nullopt;
    }
    // A full table's source, for a table over in `d`: see the top of this
    // file. What it gives is counted in dimension 0, which weighs no more
    // than any dimension a table bounds.
    std::optional<typename Index::RoomSource> batch_table_source(const Batch& batch, std::size_t d) const {
        const std::uint64_t needed = over(total_[d], change_of(batch, d, every), policy_.table[d]);
        const auto source = index_.room_source(batch.block);
        if (!source) return std::nullopt;
        const std::uint64_t taken = needed + replaced_of(batch, every);
        if (source->weight <= source->block_weight || source->weight < taken) return std::nullopt;
        if (held_by_network(source->net) < policy_.floor + taken) return std::nullopt;
        return source;
    }
    // Within the narrowest full network: a narrower network holding more,
    // else a co-user of the block, while it can give what every full
    // network is over by and what the batch replaces within the narrowest.
    std::optional<Source> batch_network_source(const Batch& batch, const ShareFull& full) const {
        const std::uint64_t floor = policy_.floor;
        std::optional<Source> from;
        const auto source = index_.room_source_within(batch.block, full.level);
        if (source && source->block_weight < source->weight && source->weight > floor) {
            from = Source{source, 0, source->weight - std::max(floor, source->block_weight)};
        } else {
            const std::uint64_t mine = index_.weight_of_holder(batch.block, batch.holder);
            const auto other = index_.heaviest_other_holder(batch.block, batch.holder);
            if (mine > floor || !other || other->holder == 0 || other->weight <= floor || other->weight <= mine)
                return std::nullopt;
            from = Source{std::nullopt, other->holder, other->weight - std::max(floor, mine)};
        }
        std::uint64_t over_by = 0;
        for (std::size_t level = 0; level < block_networks::levels_of(batch.block); ++level) {
            const std::uint64_t held = index_.sum_at(level, block_networks::at(batch.block, level), full.dimension);
            over_by = std::max(over_by, over(held, change_of(batch, full.dimension, within_net(batch.block, level)),
                                             policy_.network[full.dimension]));
        }
        if (from->spare < over_by + replaced_of(batch, within_net(batch.block, full.level))) return std::nullopt;
        return from;
    }

    Index index_;
    // Per level of block_networks, what is charged beside the entries.
    std::array<std::unordered_map<AddressBlock, Amounts>, block_networks::max_levels> beside_;
    std::unordered_map<std::uint64_t, Amounts> holders_;
    Amounts total_{};
    Policy policy_{};
};

}  // namespace vyr::server
