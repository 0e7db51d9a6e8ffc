// Small enumerations carried by client messages and server events. Each is
// one byte on the wire: its declaration position plus 1.
#pragma once

#include <cstdint>
#include <string_view>

namespace vyr::protocol {

// What a player is doing with the game, as its client reports it.
enum class PlayerAttention : std::uint8_t { Playing, Menu, Wristpad, Unfocused, Afk };

enum class ChatChannel : std::uint8_t { Global, Party, Proximity };

// Why the server refused a chat message.
enum class ChatRejectReason : std::uint8_t { Disabled, Empty, TooLong, RateLimited, NoParty };

// Why a player declares its world stopped.
enum class WorldPauseReason : std::uint8_t { Unknown, CellStreaming, Menu, FrozenTime };

// Why a cell got its simulator.
enum class AuthorityReason : std::uint8_t {
    FirstPlayerEnteredCell,
    PreviousSimulatorLeft,
    FirstSimulatorLoadedCell,
    PreviousSimulatorUnloadedCell,
    PreviousSimulatorStalled,
    PreviousSimulatorDeclaredPause,
};

// The kind of value an admin command argument takes.
enum class AdminArgKind : std::uint8_t { Player, Text, Number, Toggle };

enum class AdminCommandStatus : std::uint8_t {
    Ok,
    Unauthorized,
    UnknownCommand,
    BadArguments,
    TargetUnavailable,
    Failed
};

// The wire byte of any of these enumerations: declaration position plus 1.
template <class E>
constexpr std::uint8_t one_based_byte(E e) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(e) + 1);
}

std::string_view to_string(PlayerAttention v);
std::string_view to_string(ChatChannel v);
std::string_view to_string(ChatRejectReason v);
std::string_view to_string(WorldPauseReason v);
std::string_view to_string(AuthorityReason v);
std::string_view to_string(AdminArgKind v);
std::string_view to_string(AdminCommandStatus v);

}  // namespace vyr::protocol
