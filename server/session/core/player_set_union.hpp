// Fanning one shared payload out to the union of a few player sets without
// building the union: the sets are walked side by side in ascending id
// order, so each player is met once, and the only allocation is the growth
// of the message list.
//
// The high-rate transform relays use this; they would otherwise build a
// `PlayerSet` (one node per player) and a list for every datagram.
#pragma once

#include <array>
#include <cstddef>

#include "protocol/identifiers.hpp"
#include "session/core/id_sets.hpp"
#include "session/core/outbound.hpp"

namespace vyr::server {

// Up to three sets; a null set is empty.
struct PlayerSetUnion {
    std::array<const PlayerSet*, 3> sets{};

    // At least the size of the union.
    std::size_t size_bound() const {
        std::size_t bound = 0;
        for (const PlayerSet* set : sets) bound += set == nullptr ? 0 : set->size();
        return bound;
    }

    // Calls `fn(player)` for each player of the union but `excluded`, in
    // ascending id order.
    template <class Fn>
    void for_each_except(protocol::PlayerId excluded, Fn&& fn) const {
        std::array<PlayerSet::const_iterator, 3> at{};
        std::array<PlayerSet::const_iterator, 3> end{};
        for (std::size_t i = 0; i < sets.size(); ++i) {
            if (sets[i] == nullptr) continue;
            at[i] = sets[i]->begin();
            end[i] = sets[i]->end();
        }
        for (;;) {
            const protocol::PlayerId* lowest = nullptr;
            for (std::size_t i = 0; i < sets.size(); ++i) {
                if (at[i] != end[i] && (lowest == nullptr || *at[i] < *lowest)) lowest = &*at[i];
            }
            if (lowest == nullptr) return;
            const protocol::PlayerId player = *lowest;
            for (std::size_t i = 0; i < sets.size(); ++i) {
                if (at[i] != end[i] && *at[i] == player) ++at[i];
            }
            if (player != excluded) fn(player);
        }
    }
};

// One message per player of the union but `excluded`, all sharing the
// payload `make()` returns; with nobody to tell, nothing is made or reserved.
template <class Make>
void push_message_per_union_member(Messages& out, const PlayerSetUnion& recipients, protocol::PlayerId excluded,
                                   Make&& make) {
    SharedMessage message;
    recipients.for_each_except(excluded, [&](protocol::PlayerId player) {
        if (!message) {
            message = make();
            out.reserve(out.size() + recipients.size_bound());
        }
        out.push_back({player, message});
    });
}

}  // namespace vyr::server
