// Runtime commands: what the front end queues into the session runtime.
//
// A `ClientCommand` is one decoded client message, reliable or datagram, with
// the player it acts for. The front end proves the actor before it queues:
// the connection's authenticated player for a reliable message (for the four
// cell messages also the player the message names, which the stream road has
// checked), the player a datagram's payload names for a datagram. A
// `RuntimeCommand` is either a client command or the end of a player's
// connection.
//
// The debug form used in log lines is `ClientCommand(3, EnterCell { .. })`;
// datagram payloads show their identifying fields, not the whole transform.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "protocol/client_messages.hpp"
#include "protocol/datagrams.hpp"
#include "protocol/debug_format.hpp"
#include "protocol/identifiers.hpp"

namespace vyr::server {

struct ClientCommand {
    using Body = std::variant<protocol::ReliableClientMessage, protocol::PlayerSnapshot, protocol::HeldObjectTransform,
                              protocol::ObjectTransform, protocol::ActorTransform>;

    protocol::PlayerId actor;
    Body body;

    // The command's name, such as "EnterCell" or "UpdatePlayerSnapshot".
    std::string_view kind_name() const;
    friend bool operator==(const ClientCommand&, const ClientCommand&) = default;
};

// The name a command kind goes by in errors and log lines: the message's own
// name, and for the datagram payloads the update they carry.
template <class Kind>
constexpr std::string_view command_name = Kind::type_name;
template <>
inline constexpr std::string_view command_name<protocol::PlayerSnapshot> = "UpdatePlayerSnapshot";
template <>
inline constexpr std::string_view command_name<protocol::HeldObjectTransform> = "UpdateHeldObjectTransform";
template <>
inline constexpr std::string_view command_name<protocol::ObjectTransform> = "UpdateObjectTransform";
template <>
inline constexpr std::string_view command_name<protocol::ActorTransform> = "UpdateActorTransform";

// A client command from one message kind, reliable or datagram.
template <class Kind>
ClientCommand client_command(protocol::PlayerId actor, Kind kind) {
    if constexpr (std::is_constructible_v<protocol::ReliableClientMessage::Variant, Kind&&>) {
        return ClientCommand{actor, protocol::ReliableClientMessage{std::move(kind)}};
    } else {
        return ClientCommand{actor, std::move(kind)};
    }
}

struct RuntimeCommand {
    // The player's connection ended.
    struct DisconnectPlayer {
        protocol::PlayerId player_id;
        VYR_FIELDS(DisconnectPlayer, player_id)
    };

    VYR_PROTOCOL_VARIANT(RuntimeCommand, ClientCommand, DisconnectPlayer)
};

// `ClientCommand(3, EnterCell { player_id: 3, cell_id: .., sync_cell_id: None })`,
// `DisconnectPlayer { player_id: 3 }`.
std::string to_debug_string(const ClientCommand& command);
std::string to_debug_string(const RuntimeCommand& command);

}  // namespace vyr::server

template <>
struct fmt::formatter<vyr::server::ClientCommand> : fmt::formatter<std::string> {
    auto format(const vyr::server::ClientCommand& c, format_context& ctx) const {
        return fmt::formatter<std::string>::format(vyr::server::to_debug_string(c), ctx);
    }
};

template <>
struct fmt::formatter<vyr::server::RuntimeCommand> : fmt::formatter<std::string> {
    auto format(const vyr::server::RuntimeCommand& c, format_context& ctx) const {
        return fmt::formatter<std::string>::format(vyr::server::to_debug_string(c), ctx);
    }
};
