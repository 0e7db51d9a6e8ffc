// The container store's bounds on what players bring into being: who pays
// for each container and stack, the shares of players and address blocks,
// and their rates of new containers.
#include <algorithm>

#include "session/core/container_costs.hpp"
#include "session/world/container_store.hpp"

namespace vyr::server {

using namespace container_costs;
using protocol::ContainerIdentity;
using protocol::PlayerId;

void ContainerStateStore::restore_payers(const ContainerPayerRecord& record) {
    ContainerState& state = states_.at(record.container);
    set_creator(record.container, state, record.creator);
    charge(state.creator, 1, 0, container_cost_of(record.container), std::nullopt);
    const std::size_t paid = std::min(record.adders.size(), state.entries.size());
    for (std::size_t i = 0; i < paid; ++i) {
        state.adders[i] = record.adders[i];
        charge(state.adders[i], 0, 1, stack_cost_of(state.entries[i].stack), std::nullopt);
    }
    regroup_cost(record.container, state);
    payers_changed(record.container, state);
}

ContainerStateStore::RateCredit ContainerStateStore::RateCredit::at(std::uint64_t now_secs,
                                                                    std::uint64_t per_minute) const {
    if (now_secs <= credited_at) return *this;
    // Each second gives back `per_minute` sixtieths; a minute refills it all.
    const std::uint64_t elapsed = std::min<std::uint64_t>(now_secs - credited_at, 60);
    return RateCredit{std::min(per_minute * per_container, credit + elapsed * per_minute), now_secs};
}

std::optional<ContainerBound> ContainerStateStore::refuse_cost(const ContainerPayer& payer, std::size_t cost,
                                                               bool container, std::uint64_t now_secs,
                                                               const ContainerIdentity* into) const {
    const auto found = payer.player ? creators_.find(*payer.player) : creators_.end();
    const CreatorShare* share = found == creators_.end() ? nullptr : &found->second;
    // A player's first holding brings its share entry into being too.
    const std::size_t entry = share == nullptr ? creator_share_bytes : 0;
    // A full network makes room from whoever in it holds the most; the
    // container given up there frees room in the store as well. Asked of
    // each share as it stands: making room asks again after each container
    // it gives up.
    const bool count_room = container && count_victim_for(payer).has_value();
    const bool cost_room = cost_victim_for(payer, cost + entry, into).has_value();
    // A full store refuses a new container only when no room can be made.
    const bool room = container && (count_room || cost_room || container_room_for(payer).has_value());
    if (container && states_.size() >= bounds_.known_containers && !room) return ContainerBound::KnownContainers;
    if (container_cost() + cost + entry > bounds_.container_cost && !room) return ContainerBound::ContainerCost;
    if (container && (share == nullptr ? 0 : share->containers) >= bounds_.containers_per_player)
        return ContainerBound::PlayerContainers;
    if ((share == nullptr ? 0 : share->cost) + cost > bounds_.container_cost_per_player)
        return ContainerBound::PlayerCost;
    if (container && !block_containers_.allows(payer.block) && !count_room) return ContainerBound::BlockContainers;
    if (!block_cost_.allows(payer.block, cost + entry) && !cost_room) return ContainerBound::BlockCost;
    if (!container) return std::nullopt;
    const std::uint64_t per_minute = bounds_.new_containers_per_minute;
    const RateCredit player_rate =
        share != nullptr ? share->rate.at(now_secs, per_minute) : RateCredit{per_minute * per_container, now_secs};
    if (player_rate.credit < per_container) return ContainerBound::PlayerRate;
    if (!payer.block.known()) return std::nullopt;
    const std::uint64_t block_minute = per_minute * players_per_address_block;
    const auto block_rate = block_rates_.find(payer.block);
    const RateCredit rate = block_rate != block_rates_.end() ? block_rate->second.at(now_secs, block_minute)
                                                             : RateCredit{block_minute * per_container, now_secs};
    if (rate.credit < per_container) return ContainerBound::BlockRate;
    return std::nullopt;
}

void ContainerStateStore::charge(const ContainerPayer& payer, std::size_t containers, std::size_t stacks,
                                 std::size_t cost, std::optional<std::uint64_t> now) {
    if (!payer.player) return;
    const std::uint64_t now_secs = now.value_or(0);
    const std::uint64_t per_minute = bounds_.new_containers_per_minute;
    const auto take = [&](RateCredit& rate, std::uint64_t minute) {
        rate = rate.at(now_secs, minute);
        rate.credit -= std::min<std::uint64_t>(rate.credit, containers * per_container);
    };
    auto [it, fresh] = creators_.try_emplace(*payer.player);
    CreatorShare& share = it->second;
    if (fresh) {
        share.rate = RateCredit{per_minute * per_container, now_secs};
        share.block = payer.block;
        block_cost_.charge(payer.block, creator_share_bytes);
    }
    share.containers += containers;
    share.stacks += stacks;
    share.cost += cost;
    block_containers_.charge(payer.block, containers);
    block_cost_.charge(payer.block, cost);
    if (containers == 0 || !now) return;
    take(share.rate, per_minute);
    if (payer.block.known()) {
        const std::uint64_t block_minute = per_minute * players_per_address_block;
        auto [rate, _] = block_rates_.try_emplace(payer.block, RateCredit{block_minute * per_container, now_secs});
        take(rate->second, block_minute);
    }
}

void ContainerStateStore::refund(const ContainerPayer& payer, std::size_t containers, std::size_t stacks,
                                 std::size_t cost) {
    if (!payer.player) return;  // restored: nobody's
    block_containers_.release(payer.block, containers);
    block_cost_.release(payer.block, cost);
    // A block's allowance is kept only while it holds a container, so the
    // table of allowances is never larger than the table of containers.
    if (block_containers_.held(payer.block) == 0) block_rates_.erase(payer.block);
    const auto it = creators_.find(*payer.player);
    if (it == creators_.end()) return;
    CreatorShare& share = it->second;
    share.containers -= std::min(share.containers, containers);
    share.stacks -= std::min(share.stacks, stacks);
    share.cost -= std::min(share.cost, cost);
    if (share.containers == 0 && share.stacks == 0) {
        // Holding nothing, the entry goes: one entry per player that holds
        // something, whatever number of players ever did.
        block_cost_.release(share.block, creator_share_bytes);
        creators_.erase(it);
    }
}

void ContainerStateStore::set_creator(const ContainerIdentity& container, ContainerState& state,
                                      const ContainerPayer& creator) {
    if (state.order != 0) {
        container_groups_.remove(state.creator.block, state.order);
        container_cost_groups_.remove(state.creator.block, state.order);
    }
    state.order = 0;
    state.creator = creator;
    if (!creator.player || !creator.block.known()) return;
    state.order = next_container_order_++;
    container_groups_.add(creator.block, state.order, &states_.find(container)->first, 1, creator.player->value);
    regroup_cost(container, state);
}

std::size_t ContainerStateStore::creator_charge(const ContainerIdentity& container, const ContainerState& state) {
    std::size_t charged = container_cost_of(container);
    for (std::size_t i = 0; i < state.adders.size(); ++i) {
        if (state.adders[i] == state.creator) charged += stack_cost_of(state.entries[i].stack);
    }
    return charged;
}

void ContainerStateStore::regroup_cost(const ContainerIdentity& container, const ContainerState& state) {
    if (state.order == 0) return;
    // Adding the container's order again replaces its weight.
    container_cost_groups_.add(state.creator.block, state.order, &states_.find(container)->first,
                               creator_charge(container, state), state.creator.player->value);
}

auto ContainerStateStore::container_room_for(const ContainerPayer& payer) const
    -> std::optional<ContainerGroups::Entry> {
    const std::uint64_t holder = payer.player ? payer.player->value : 0;
    return room_in_full_table(container_groups_, block_containers_, payer.block, holder, bounds_.containers_per_player);
}

auto ContainerStateStore::count_victim_for(const ContainerPayer& payer) const -> std::optional<ContainerGroups::Entry> {
    const std::uint64_t holder = payer.player ? payer.player->value : 0;
    return room_within_network(container_groups_, block_containers_, payer.block, holder,
                               bounds_.containers_per_player);
}

auto ContainerStateStore::cost_victim_for(const ContainerPayer& payer, std::size_t needed,
                                          const ContainerIdentity* keep) const
    -> std::optional<ContainerGroups::Entry> {
    const std::uint64_t holder = payer.player ? payer.player->value : 0;
    auto victim = room_within_network(container_cost_groups_, block_cost_, payer.block, holder,
                                      bounds_.container_cost_per_player, needed);
    if (victim && keep != nullptr && victim->key == keep) return std::nullopt;
    return victim;
}

auto ContainerStateStore::network_victim_for(const ContainerPayer& payer, std::size_t needed) const
    -> std::optional<ContainerGroups::Entry> {
    if (!block_containers_.allows(payer.block)) return count_victim_for(payer);
    return cost_victim_for(payer, needed);
}

std::size_t ContainerStateStore::needed_for(const ContainerPayer& payer, std::size_t cost) const {
    const bool new_share = !payer.player || !creators_.contains(*payer.player);
    return cost + (new_share ? creator_share_bytes : 0);
}

bool ContainerStateStore::give_up_container(const ContainerIdentity& container) {
    // Copied: forgetting the container frees the identity a group names.
    const ContainerIdentity victim = container;
    if (!reset_for_new_corpse(victim)) return false;  // a group names only containers held
    ++containers_given_up_;
    return true;
}

std::optional<ContainerBound> ContainerStateStore::make_container_room(const ContainerPayer& payer, std::size_t cost) {
    // A full network first: each container given up there frees room in
    // the store as well. Giving one up gives back what its stacks' payers
    // were charged too, so it frees at least its weight in its network.
    while (const auto victim = network_victim_for(payer, needed_for(payer, cost))) {
        if (!give_up_container(*victim->key)) break;
    }
    if (!block_containers_.allows(payer.block)) return ContainerBound::BlockContainers;
    if (!block_cost_.allows(payer.block, needed_for(payer, cost))) return ContainerBound::BlockCost;
    const auto full = [&]() -> std::optional<ContainerBound> {
        if (states_.size() >= bounds_.known_containers) return ContainerBound::KnownContainers;
        if (container_cost() + needed_for(payer, cost) > bounds_.container_cost) return ContainerBound::ContainerCost;
        return std::nullopt;
    };
    while (full()) {
        const auto victim = container_room_for(payer);
        if (!victim || !give_up_container(*victim->key)) break;
    }
    return full();
}

std::optional<ContainerBound> ContainerStateStore::make_stack_room(const ContainerPayer& payer, std::size_t cost,
                                                                   const ContainerIdentity* into) {
    while (const auto victim = cost_victim_for(payer, needed_for(payer, cost), into)) {
        if (!give_up_container(*victim->key)) break;
    }
    if (!block_cost_.allows(payer.block, needed_for(payer, cost))) return ContainerBound::BlockCost;
    return std::nullopt;
}

std::size_t ContainerStateStore::container_cost() const {
    return container_cost_ + creators_.size() * creator_share_bytes;
}

std::size_t ContainerStateStore::container_cost_for(PlayerId player) const {
    const auto share = creators_.find(player);
    return share == creators_.end() ? 0 : share->second.cost;
}

}  // namespace vyr::server
