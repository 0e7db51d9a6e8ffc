// Command families: each concern of the session declares the client message
// kinds it serves and handles them, next to its operations.
//
//     struct FurnitureCommands {
//         using serves = kinds<M::ClaimFurniture, M::ReleaseFurniture>;
//         static SessionResult on(Session&, PlayerId actor, const M::ClaimFurniture&);
//         static SessionResult on(Session&, PlayerId actor, const M::ReleaseFurniture&);
//     };
//
// The runtime lists the families once and builds its dispatch from their
// `serves` lists; the build fails when a kind is served by none or by two.
// `actor` is the player the front end proved; a handler passes on whichever
// player its operation acts for (the four cell messages and the datagram
// payloads name theirs, and the front end has checked that it is the actor).
#pragma once

#include "protocol/client_messages.hpp"
#include "protocol/datagrams.hpp"

namespace vyr::server {

template <class... Kinds>
struct kinds {};

namespace command_kinds {

template <class Kind, class List>
inline constexpr bool contains = false;
template <class Kind, class... Kinds>
inline constexpr bool contains<Kind, kinds<Kinds...>> = (std::is_same_v<Kind, Kinds> || ...);

}  // namespace command_kinds

}  // namespace vyr::server
