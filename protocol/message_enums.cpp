/*
 * Turns the message enumerations into names for display. Each `to_string` holds a constant table
 * and passes it to `name_of`, which uses the enumerator's zero-based value as the index, so a
 * table must list its names in declaration order. The index is not the wire byte:
 * ChatChannel::Party has value 1 here but travels as 2. The returned views point at string
 * literals and never dangle.
 */
#include "protocol/message_enums.hpp"

#include <array>

namespace vyr::protocol {
namespace {

// N is written by hand in each table: too many names fail to compile, but too few leave empty
// views at the end.
template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E v) {
    const auto i = static_cast<std::size_t>(v);
    // A ChatChannel holding 7 gives "?", since 7 is not below 3.
    return i < N ? names[i] : std::string_view{"?"};
}

}  // namespace

std::string_view to_string(PlayerAttention v) {
    static constexpr std::array<std::string_view, 5> names{"Playing", "Menu", "Wristpad", "Unfocused", "Afk"};
    return name_of(names, v);
}
std::string_view to_string(ChatChannel v) {
    static constexpr std::array<std::string_view, 3> names{"Global", "Party", "Proximity"};
    return name_of(names, v);
}
std::string_view to_string(ChatRejectReason v) {
    static constexpr std::array<std::string_view, 5> names{"Disabled", "Empty", "TooLong", "RateLimited", "NoParty"};
    return name_of(names, v);
}
std::string_view to_string(WorldPauseReason v) {
    static constexpr std::array<std::string_view, 4> names{"Unknown", "CellStreaming", "Menu", "FrozenTime"};
    return name_of(names, v);
}
std::string_view to_string(AuthorityReason v) {
    static constexpr std::array<std::string_view, 6> names{
        "FirstPlayerEnteredCell",        "PreviousSimulatorLeft",    "FirstSimulatorLoadedCell",
        "PreviousSimulatorUnloadedCell", "PreviousSimulatorStalled", "PreviousSimulatorDeclaredPause"};
    return name_of(names, v);
}
std::string_view to_string(AdminArgKind v) {
    static constexpr std::array<std::string_view, 4> names{"Player", "Text", "Number", "Toggle"};
    return name_of(names, v);
}
std::string_view to_string(AdminCommandStatus v) {
    static constexpr std::array<std::string_view, 6> names{"Ok",           "Unauthorized",      "UnknownCommand",
                                                           "BadArguments", "TargetUnavailable", "Failed"};
    return name_of(names, v);
}

}  // namespace vyr::protocol
