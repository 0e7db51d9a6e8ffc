// Command families: each concern of the session lists the operations that
// serve client messages, and each such operation takes the decoded message:
//
//     SessionResult claim_furniture(Session&, PlayerId actor, const M::ClaimFurniture& m);
//     SessionResult release_furniture(Session&, PlayerId actor, const M::ReleaseFurniture& m);
//
//     struct FurnitureCommands {
//         using serves = handlers<&claim_furniture, &release_furniture>;
//     };
//
// The kind an operation serves is its third parameter's type. The runtime
// lists the families once and builds its dispatch from their `serves` lists;
// the build fails when a kind is served by none or by two. An operation
// returns its messages, or a richer result whose `outbound` the command sends
// (one without an `outbound` sends nothing).
//
// A family whose kinds change durable state says so beside `serves`, and the
// runtime hands that to the front end with the tick's result:
//
//     using durable = saved<SaveAfter::SaveFile, M::ReportQuestProgress>;
//
// (one level per family; a family whose kinds call for two is two families).
//
// Requests, the kinds a client asks on its stream and is answered there, go
// the same way: a family lists the functions that answer them in `answers`,
// each returning a RequestAnswer (request_answer.hpp); the build fails when a
// request kind is answered by none or by two.
// `actor` is the player the front end proved. The four cell messages and the
// datagram payloads name the player they act for, and the front end has
// checked that it is the actor.
#pragma once

#include <cstdint>
#include <type_traits>

#include "protocol/client_messages.hpp"
#include "protocol/datagrams.hpp"

namespace vyr::server {

template <class... Kinds>
struct kinds {};

// A family's handlers, each `Result handler(Session&, PlayerId actor, const
// Kind&)`: the operation itself, taking the decoded message or request. The
// kind a handler serves is the type of its third parameter, so a family
// names each kind once, in its handler's signature.
template <auto... Handlers>
struct handlers {};

namespace command_kinds {

template <class Kind, class List>
inline constexpr bool contains = false;
template <class Kind, class... Kinds>
inline constexpr bool contains<Kind, kinds<Kinds...>> = (std::is_same_v<Kind, Kinds> || ...);

template <class Result, class State, class Kind>
std::type_identity<Kind> kind_handled_by(Result (*)(State&, protocol::PlayerId, const Kind&));

// The kind `Handler` serves.
template <auto Handler>
using handled_kind = typename decltype(kind_handled_by(Handler))::type;

// The kinds a handler list serves, in its order.
template <class Handlers>
struct kinds_of_list;
template <auto... Handlers>
struct kinds_of_list<handlers<Handlers...>> {
    using type = kinds<handled_kind<Handlers>...>;
};
template <class Handlers>
using kinds_of = typename kinds_of_list<Handlers>::type;

// The handler of `Kind` in a list that serves it.
template <class Kind, auto First, auto... Rest>
constexpr auto handler_for(handlers<First, Rest...>) {
    if constexpr (std::is_same_v<handled_kind<First>, Kind>) {
        return First;
    } else {
        return handler_for<Kind>(handlers<Rest...>{});
    }
}

}  // namespace command_kinds

// What an accepted command of a kind must have saved before it is
// acknowledged. Ordered by reach, so the wider of two is their maximum: the
// save file (when a save path is set) holds everything the legacy snapshot
// does.
enum class SaveAfter : std::uint8_t {
    Nothing,
    SaveFile,
    // The save file when a save path is set, else the legacy world-mutation
    // snapshot: the kinds whose records both files keep.
    SaveFileOrLegacySnapshot,
};

// A family's durable kinds and the write they call for.
template <SaveAfter Save, class... Kinds>
struct saved {
    static constexpr SaveAfter save = Save;
    using list = kinds<Kinds...>;
};

namespace command_kinds {

template <class List, class Within>
inline constexpr bool all_within = false;
template <class... Kinds, class Within>
inline constexpr bool all_within<kinds<Kinds...>, Within> = (contains<Kinds, Within> && ...);

// The write `Kind` calls for, as its family declares it: nothing unless the
// family's `durable` list names it.
template <class Family, class Kind>
constexpr SaveAfter save_after() {
    if constexpr (requires { typename Family::durable; }) {
        if constexpr (contains<Kind, typename Family::durable::list>) return Family::durable::save;
    }
    return SaveAfter::Nothing;
}

}  // namespace command_kinds

}  // namespace vyr::server
