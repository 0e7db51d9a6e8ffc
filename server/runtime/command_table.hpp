// The command table: every client message kind, reliable or datagram, and the
// one command family that serves it.
//
// A new kind goes into the `serves` list of its family (or a new family,
// added to `CommandFamilies`). The build fails when a kind is served by no
// family or by two.
#pragma once

#include "runtime/command_error.hpp"
#include "runtime/runtime_command.hpp"
#include "session/activation_commands.hpp"
#include "session/actor_roster_commands.hpp"
#include "session/admin_commands.hpp"
#include "session/cell_commands.hpp"
#include "session/chat_commands.hpp"
#include "session/combat_commands.hpp"
#include "session/command_family.hpp"
#include "session/environment_commands.hpp"
#include "session/furniture_commands.hpp"
#include "session/held_object_commands.hpp"
#include "session/observation_commands.hpp"
#include "session/party_commands.hpp"
#include "session/player_relay_commands.hpp"
#include "session/quest_commands.hpp"
#include "session/session.hpp"
#include "session/transform_commands.hpp"
#include "session/voice_and_animation_commands.hpp"
#include "session/world_commands.hpp"

namespace vyr::server {

// Kinds answered on the client's stream before anything is queued; the
// front end never makes commands of them.
struct CommandsAnsweredOnStream {
    using M = protocol::ReliableClientMessage;
    using serves = kinds<M::ConnectLocal, M::ConnectKernel, M::Request, M::AdminAuthenticate>;

    template <class Kind>
    static CommandResult on(Session&, PlayerId, const Kind&) {
        return std::unexpected(CommandError{OperationUnavailable{command_name<Kind>}});
    }
};

template <class... Families>
struct families {};

using CommandFamilies =
    families<CellCommands, PlayerRelayCommands, WorldCommands, EnvironmentCommands, ActorRosterCommands,
             TransformCommands, HeldObjectCommands, FurnitureCommands, ObservationCommands, VoiceAndAnimationCommands,
             ActivationCommands, QuestCommands, CombatCommands, PartyCommands, ChatCommands, AdminCommands,
             CommandsAnsweredOnStream>;

namespace command_table {

template <class Kind, class List>
struct family_of;
template <class Kind, class... Families>
struct family_of<Kind, families<Families...>> {
    static constexpr std::size_t count = (std::size_t{command_kinds::contains<Kind, typename Families::serves>} + ...);
    static_assert(count == 1, "every client message kind is served by exactly one command family");

    // The first family serving `Kind`; with the assertion above, the only one.
    static auto pick(families<>) { return std::type_identity<void>{}; }
    template <class First, class... Rest>
    static auto pick(families<First, Rest...>) {
        if constexpr (command_kinds::contains<Kind, typename First::serves>) {
            return std::type_identity<First>{};
        } else {
            return pick(families<Rest...>{});
        }
    }
    using type = typename decltype(pick(families<Families...>{}))::type;
};

// Every alternative of a variant has its family.
template <class Variant>
struct all_served;
template <class... Kinds>
struct all_served<std::variant<Kinds...>> {
    static constexpr bool value = ((family_of<Kinds, CommandFamilies>::count == 1) && ...);
};

static_assert(all_served<protocol::ReliableClientMessage::Variant>::value);
static_assert(all_served<std::variant<protocol::PlayerSnapshot, protocol::HeldObjectTransform,
                                      protocol::ObjectTransform, protocol::ActorTransform>>::value);

}  // namespace command_table

// The family serving a kind.
template <class Kind>
using command_family = typename command_table::family_of<Kind, CommandFamilies>::type;

// Applies one client command through its family.
CommandResult dispatch_client_command(Session& session, const ClientCommand& command);

}  // namespace vyr::server
