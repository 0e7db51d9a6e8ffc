// The container store's bounds on what players bring into being: who pays
// for each container and stack, the shares of players and address blocks
// (counted by the share ledgers), and their rates of new containers.
#include <algorithm>

#include "session/core/container_costs.hpp"
#include "session/world/container_store.hpp"

namespace vyr::server {

using namespace container_costs;
using protocol::ContainerIdentity;
using protocol::PlayerId;

namespace {

std::optional<std::uint64_t> holder_of(const ContainerPayer& payer) {
    return payer.player ? std::optional(payer.player->value) : std::nullopt;
}

}  // namespace

// By count: a player brings at most its share of containers into being, a
// block and each network it sits in four players' (a full one makes room
// from whoever in it holds the most containers, while that holds more than
// a share); the store at most its bounds of containers and of cost, a full
// one making room from the heaviest network, by count, while that holds
// more than a share of containers, else within the creator's own network.
auto ContainerStateStore::count_policy(const ContainerBounds& bounds) -> CountLedger::Policy {
    CountLedger::Policy policy;
    policy.player = {bounds.containers_per_player, CountLedger::unbounded};
    policy.network = CountLedger::networks_of(policy.player);
    policy.table = {bounds.known_containers, bounds.container_cost};
    policy.floor = bounds.containers_per_player;
    return policy;
}

// By cost: a block and each network it sits in are charged at most four
// players' cost shares (its players' share entries included); a full one
// makes room from whoever in it holds the most by `creator_charge`, while
// that holds more than a player's cost share. The player's own cost share
// is the store's to check: it does not count the player's share entry,
// which the block's does.
auto ContainerStateStore::cost_policy(const ContainerBounds& bounds) -> CostLedger::Policy {
    CostLedger::Policy policy;
    policy.network = {CostLedger::unbounded, bounds.container_cost_per_player * players_per_address_block};
    policy.floor = bounds.container_cost_per_player;
    return policy;
}

void ContainerStateStore::restore_payers(const ContainerPayerRecord& record) {
    ContainerState& state = states_.at(record.container);
    set_creator(record.container, state, record.creator);
    const std::size_t paid = std::min(record.adders.size(), state.entries.size());
    for (std::size_t i = 0; i < paid; ++i) state.adders[i] = record.adders[i];
    count_charges(state, true);
    recount(record.container, state);
    charge(state.creator, false, std::nullopt);
    for (std::size_t i = 0; i < paid; ++i) charge(state.adders[i], false, std::nullopt);
    payers_changed(record.container, state);
}

ContainerStateStore::RateCredit ContainerStateStore::RateCredit::at(std::uint64_t now_secs,
                                                                    std::uint64_t per_minute) const {
    if (now_secs <= credited_at) return *this;
    // Each second gives back `per_minute` sixtieths; a minute refills it all.
    const std::uint64_t elapsed = std::min<std::uint64_t>(now_secs - credited_at, 60);
    return RateCredit{std::min(per_minute * per_container, credit + elapsed * per_minute), now_secs};
}

auto ContainerStateStore::room_for(const ContainerPayer& payer, std::size_t cost, std::uint64_t now_secs,
                                   const ContainerIdentity* into)
    -> std::expected<std::vector<ContainerKey>, ContainerBound> {
    const std::optional<std::uint64_t> holder = holder_of(payer);
    // A player's first holding brings its share entry into being too.
    const std::size_t needed = cost + (holder && creators_.contains(*payer.player) ? 0 : creator_share_bytes);
    std::vector<ContainerKey> victims;
    if (into == nullptr) {
        const auto room = containers_.room_for({payer.block, holder, {1, needed}});
        if (!room && room.error().bound == ShareFull::Bound::Table)
            return std::unexpected(room.error().dimension == Containers ? ContainerBound::KnownContainers
                                                                        : ContainerBound::ContainerCost);
        if (!room && room.error().bound == ShareFull::Bound::Player)
            return std::unexpected(ContainerBound::PlayerContainers);
        if (costs_.held_by(holder.value_or(0), Charged) + cost > bounds_.container_cost_per_player)
            return std::unexpected(ContainerBound::PlayerCost);
        if (!room) return std::unexpected(ContainerBound::BlockContainers);
        for (const CountLedger::Entry& victim : *room) victims.push_back(victim.key);
    } else {
        // A stack takes no room in a full store.
        if (containers_.full({payer.block, holder, {0, needed}})) return std::unexpected(ContainerBound::ContainerCost);
        if (costs_.held_by(holder.value_or(0), Charged) + cost > bounds_.container_cost_per_player)
            return std::unexpected(ContainerBound::PlayerCost);
    }
    // The block's cost share, asked with what the room found above gives
    // back taken out.
    const std::size_t chosen = victims.size();
    for (std::size_t i = 0; i < chosen; ++i) count_costs(*victims[i], states_.at(*victims[i]), false);
    const auto room = costs_.room_for({payer.block, holder, {0, needed}});
    for (std::size_t i = chosen; i-- > 0;) count_costs(*victims[i], states_.at(*victims[i]), true);
    if (!room) return std::unexpected(ContainerBound::BlockCost);
    for (const CostLedger::Entry& victim : *room) {
        if (victim.key == into) return std::unexpected(ContainerBound::BlockCost);
        victims.push_back(victim.key);
    }
    if (into == nullptr) {
        if (const auto bound = refuse_rate(payer, now_secs)) return std::unexpected(*bound);
    }
    return victims;
}

std::optional<ContainerBound> ContainerStateStore::refuse_rate(const ContainerPayer& payer,
                                                               std::uint64_t now_secs) const {
    const auto found = payer.player ? creators_.find(*payer.player) : creators_.end();
    const std::uint64_t per_minute = bounds_.new_containers_per_minute;
    const RateCredit player_rate = found != creators_.end() ? found->second.rate.at(now_secs, per_minute)
                                                            : RateCredit{per_minute * per_container, now_secs};
    if (player_rate.credit < per_container) return ContainerBound::PlayerRate;
    if (!payer.block.known()) return std::nullopt;
    const std::uint64_t block_minute = per_minute * players_per_address_block;
    const auto block_rate = block_rates_.find(payer.block);
    const RateCredit rate = block_rate != block_rates_.end() ? block_rate->second.at(now_secs, block_minute)
                                                             : RateCredit{block_minute * per_container, now_secs};
    if (rate.credit < per_container) return ContainerBound::BlockRate;
    return std::nullopt;
}

std::optional<ContainerBound> ContainerStateStore::make_room(const ContainerPayer& payer, std::size_t cost,
                                                             std::uint64_t now_secs, const ContainerIdentity* into) {
    const auto room = room_for(payer, cost, now_secs, into);
    if (!room) return room.error();
    // Copied: forgetting a container frees the identity a ledger names.
    std::vector<ContainerIdentity> victims;
    for (const ContainerKey victim : *room) victims.push_back(*victim);
    for (const ContainerIdentity& victim : victims) give_up_container(victim);
    return std::nullopt;
}

void ContainerStateStore::charge(const ContainerPayer& payer, bool container, std::optional<std::uint64_t> now) {
    if (!payer.player) return;
    const std::uint64_t now_secs = now.value_or(0);
    const std::uint64_t per_minute = bounds_.new_containers_per_minute;
    auto [it, fresh] = creators_.try_emplace(*payer.player);
    CreatorShare& share = it->second;
    if (fresh) {
        share.rate = RateCredit{per_minute * per_container, now_secs};
        share.block = payer.block;
        containers_.charge({}, {0, creator_share_bytes}, std::nullopt);
        costs_.charge(payer.block, {0, creator_share_bytes}, std::nullopt);
    }
    if (!container || !now) return;
    const auto take = [&](RateCredit& rate, std::uint64_t minute) {
        rate = rate.at(now_secs, minute);
        rate.credit -= std::min<std::uint64_t>(rate.credit, per_container);
    };
    take(share.rate, per_minute);
    if (payer.block.known()) {
        const std::uint64_t block_minute = per_minute * players_per_address_block;
        auto [rate, _] = block_rates_.try_emplace(payer.block, RateCredit{block_minute * per_container, now_secs});
        take(rate->second, block_minute);
    }
}

void ContainerStateStore::refund(const ContainerPayer& payer) {
    if (!payer.player) return;  // restored: nobody's
    // A block's allowance is kept only while it holds a container, so the
    // table of allowances is never larger than the table of containers.
    if (containers_.held(payer.block) == 0) block_rates_.erase(payer.block);
    const auto it = creators_.find(*payer.player);
    if (it == creators_.end() || costs_.held_by(payer.player->value, Charged) != 0) return;
    // Holding nothing, the entry goes: one entry per player that holds
    // something, whatever number of players ever did.
    containers_.release({}, {0, creator_share_bytes}, std::nullopt);
    costs_.release(it->second.block, {0, creator_share_bytes}, std::nullopt);
    creators_.erase(it);
}

void ContainerStateStore::count_charges(const ContainerState& state, bool adding) {
    // The creator's own stacks from its block are in its container's
    // charge; every other stack a player added is charged beside it.
    for (std::size_t i = 0; i < state.adders.size(); ++i) {
        const ContainerPayer& adder = state.adders[i];
        if (!adder.player || adder == state.creator) continue;
        const CostLedger::Amounts amounts{0, stack_cost_of(state.entries[i].stack)};
        if (adding) {
            costs_.charge(adder.block, amounts, adder.player->value);
        } else {
            costs_.release(adder.block, amounts, adder.player->value);
        }
    }
}

void ContainerStateStore::count_costs(const ContainerIdentity& container, const ContainerState& state, bool adding) {
    count_charges(state, adding);
    if (state.order == 0 || !state.creator.player) return;
    const std::uint64_t charged = state.counted_charge;
    if (adding) {
        costs_.add(state.creator.block, state.order, &states_.find(container)->first, {charged, charged},
                   state.creator.player->value);
    } else {
        costs_.remove(state.creator.block, state.order, {charged, charged}, state.creator.player->value);
    }
}

void ContainerStateStore::uncount(ContainerState& state) {
    if (state.order == 0) return;
    const AddressBlock block = state.creator.player ? state.creator.block : AddressBlock{};
    containers_.remove(block, state.order, {1, state.counted_cost}, holder_of(state.creator));
    if (state.creator.player) {
        costs_.remove(block, state.order, {state.counted_charge, state.counted_charge}, state.creator.player->value);
    }
}

void ContainerStateStore::recount(const ContainerIdentity& container, ContainerState& state, bool reorder) {
    uncount(state);
    if (reorder || state.order == 0) state.order = next_container_order_++;
    state.counted_cost = state.cost;
    state.counted_charge = state.creator.player ? creator_charge(container, state) : 0;
    const AddressBlock block = state.creator.player ? state.creator.block : AddressBlock{};
    const ContainerKey key = &states_.find(container)->first;
    containers_.add(block, state.order, key, {1, state.counted_cost}, holder_of(state.creator));
    if (state.creator.player) {
        costs_.add(block, state.order, key, {state.counted_charge, state.counted_charge}, state.creator.player->value);
    }
}

void ContainerStateStore::set_creator(const ContainerIdentity& container, ContainerState& state,
                                      const ContainerPayer& creator) {
    uncount(state);
    state.order = 0;
    state.creator = creator;
    recount(container, state, true);
}

std::size_t ContainerStateStore::creator_charge(const ContainerIdentity& container, const ContainerState& state) {
    std::size_t charged = container_cost_of(container);
    for (std::size_t i = 0; i < state.adders.size(); ++i) {
        if (state.adders[i] == state.creator) charged += stack_cost_of(state.entries[i].stack);
    }
    return charged;
}

bool ContainerStateStore::give_up_container(const ContainerIdentity& container) {
    if (!reset_for_new_corpse(container)) return false;
    ++containers_given_up_;
    return true;
}

}  // namespace vyr::server
