// What each store of the session does with a player whose connection ends.
//
// Every store type declares one of three answers:
//
//     static constexpr PlayerRetention player_retention = PlayerRetention::ForgetsOnDisconnect;
//
// and the build checks it twice: `Session`'s stores are listed once
// (`SessionStoreTypes`, session.hpp), every type on that list must declare
// its retention, and the teardown (connection.cpp) walks a list of exactly
// the stores that forget, in the order the players hear of it. A store that
// keeps per-player data and declares neither fails to build.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace vyr::server {

enum class PlayerRetention : std::uint8_t {
    // The teardown forgets the player here (`forget_on_disconnect`,
    // session/connection_commands.cpp).
    ForgetsOnDisconnect,
    // Kept on purpose after the connection ends, such as durable records
    // naming their reporter or answers a reconnecting player may ask again.
    KeepsAfterDisconnect,
    // Nothing in it is kept per player.
    HoldsNoPlayers,
};

template <class Store>
concept DeclaresPlayerRetention = requires {
    { Store::player_retention } -> std::convertible_to<PlayerRetention>;
};

template <class... Stores>
struct store_types {};

namespace store_checks {

// Converts to exactly `T` and nothing else: an aggregate initialised from
// one of these per member has exactly those member types, in that order.
template <class T>
struct exactly {
    template <class U>
        requires std::same_as<U, T>
    operator U() const;
};
struct anything {
    template <class U>
    operator U() const;
};

template <class Aggregate, class... Members>
constexpr bool has_exactly_members(store_types<Members...>) {
    return requires { Aggregate{exactly<Members>{}...}; }
    &&!requires { Aggregate{exactly<Members>{}..., anything{}}; };
}

template <class Store, class... Stores>
constexpr std::size_t count_in(store_types<Stores...>) {
    return (std::size_t{std::same_as<Store, Stores>} + ... + 0);
}

// Every store of `All` that forgets is in `Order` exactly once, and `Order`
// names nothing else.
template <class... All, class... Order>
constexpr bool forgetting_stores_are(store_types<All...> all, store_types<Order...> order) {
    const bool each_forgetter_once =
        ((count_in<All>(order) == (All::player_retention == PlayerRetention::ForgetsOnDisconnect ? 1 : 0)) && ...);
    const bool only_stores = ((count_in<Order>(all) > 0) && ...);
    return each_forgetter_once && only_stores;
}

template <class... Stores>
constexpr bool all_declare_retention(store_types<Stores...>) {
    return (DeclaresPlayerRetention<Stores> && ...);
}

}  // namespace store_checks

}  // namespace vyr::server
