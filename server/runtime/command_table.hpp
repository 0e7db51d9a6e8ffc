// The command table: every client message kind, reliable or datagram, and the
// one command family that serves it; every request kind and the one family
// that answers it; and which kinds are durable, as their families declare.
//
// A new kind's operation goes into the `serves` (or, for a request,
// `answers`) handler list of its family, or a new family added to
// `CommandFamilies`. The build fails
// when a kind is served by no family or by two, and when a family declares a
// kind durable that it does not serve.
#pragma once

#include "runtime/command_error.hpp"
#include "runtime/runtime_command.hpp"
#include "session/combat/combat_commands.hpp"
#include "session/core/cell_commands.hpp"
#include "session/core/command_family.hpp"
#include "session/core/environment_commands.hpp"
#include "session/core/player_list_commands.hpp"
#include "session/core/request_answer.hpp"
#include "session/operations.hpp"
#include "session/progress/quest_commands.hpp"
#include "session/relay/held_object_commands.hpp"
#include "session/relay/player_relay_commands.hpp"
#include "session/relay/transform_commands.hpp"
#include "session/relay/voice_and_animation_commands.hpp"
#include "session/social/admin_commands.hpp"
#include "session/social/chat_commands.hpp"
#include "session/social/party_commands.hpp"
#include "session/world/activation_commands.hpp"
#include "session/world/actor_roster_commands.hpp"
#include "session/world/container_commands.hpp"
#include "session/world/furniture_commands.hpp"
#include "session/world/observation_commands.hpp"
#include "session/world/world_commands.hpp"

namespace vyr::server {

// Kinds answered on the client's stream before anything is queued; the
// front end never makes commands of them. It answers the identity challenge
// itself, too.
struct CommandsAnsweredOnStream {
    using M = protocol::ReliableClientMessage;
    using R = protocol::ClientRequest;

    template <class Kind>
    static CommandResult unavailable(Session&, PlayerId, const Kind&) {
        return std::unexpected(CommandError{OperationUnavailable{command_name<Kind>}});
    }
    template <class Kind>
    static RequestAnswer rejected(Session&, PlayerId, const Kind&) {
        return RequestAnswer{.response = protocol::ServerResponse{protocol::ServerResponse::Rejected{
                                 protocol::RequestRejectStatus::Rejected,
                                 fmt::format("{} requests are not served by this server", Kind::type_name)}}};
    }

    using serves = handlers<&unavailable<M::ConnectLocal>, &unavailable<M::ConnectKernel>, &unavailable<M::Request>,
                            &unavailable<M::AdminAuthenticate>>;
    using answers = handlers<&rejected<R::RequestIdentityChallenge>>;
};

template <class... Families>
struct families {};

using CommandFamilies =
    families<CellCommands, PlayerRelayCommands, WorldCommands, EnvironmentCommands, ActorRosterCommands,
             TransformCommands, HeldObjectCommands, FurnitureCommands, ObservationCommands, VoiceAndAnimationCommands,
             ActivationCommands, QuestCommands, CombatCommands, PartyCommands, ChatCommands, AdminCommands,
             ContainerCommands, PlayerListCommands, CommandsAnsweredOnStream>;

namespace command_table {

// The lists a family declares; a family without requests answers none, and
// one without durable requests saves after none.
template <class Family>
using served_by = command_kinds::kinds_of<typename Family::serves>;
template <class Family>
struct answered_by_list {
    using type = kinds<>;
};
template <class Family>
    requires requires { typename Family::answers; }
struct answered_by_list<Family> {
    using type = command_kinds::kinds_of<typename Family::answers>;
};
template <class Family>
using answered_by = typename answered_by_list<Family>::type;
template <class Family>
struct durable_answers_list {
    using type = kinds<>;
};
template <class Family>
    requires requires { typename Family::durable_answers; }
struct durable_answers_list<Family> {
    using type = typename Family::durable_answers;
};
template <class Family>
using durable_answers_of = typename durable_answers_list<Family>::type;

// The family whose `Lists` list holds `Kind`.
template <class Kind, class List, template <class> class Lists>
struct family_of;
template <class Kind, class... Families, template <class> class Lists>
struct family_of<Kind, families<Families...>, Lists> {
    static constexpr std::size_t count = (std::size_t{command_kinds::contains<Kind, Lists<Families>>} + ...);
    static_assert(count == 1, "every client message and request kind is served by exactly one command family");

    // The first family serving `Kind`; with the assertion above, the only one.
    static auto pick(families<>) { return std::type_identity<void>{}; }
    template <class First, class... Rest>
    static auto pick(families<First, Rest...>) {
        if constexpr (command_kinds::contains<Kind, Lists<First>>) {
            return std::type_identity<First>{};
        } else {
            return pick(families<Rest...>{});
        }
    }
    using type = typename decltype(pick(families<Families...>{}))::type;
};

// Every alternative of a variant has its family.
template <class Variant, template <class> class Lists>
struct all_served;
template <class... Kinds, template <class> class Lists>
struct all_served<std::variant<Kinds...>, Lists> {
    static constexpr bool value = ((family_of<Kinds, CommandFamilies, Lists>::count == 1) && ...);
};

static_assert(all_served<protocol::ReliableClientMessage::Variant, served_by>::value);
static_assert(all_served<std::variant<protocol::PlayerSnapshot, protocol::HeldObjectTransform,
                                      protocol::ObjectTransform, protocol::ActorTransform>,
                         served_by>::value);
static_assert(all_served<protocol::ClientRequest::Variant, answered_by>::value);

// A family declares durable only kinds it serves.
template <class Family>
constexpr bool declares_own_durable_kinds() {
    if constexpr (requires { typename Family::durable; }) {
        if (!command_kinds::all_within<typename Family::durable::list, served_by<Family>>) return false;
    }
    return command_kinds::all_within<durable_answers_of<Family>, answered_by<Family>>;
}
template <class... Families>
constexpr bool all_declare_own_durable_kinds(families<Families...>) {
    return (declares_own_durable_kinds<Families>() && ...);
}
static_assert(all_declare_own_durable_kinds(CommandFamilies{}),
              "a family's durable lists name only kinds it serves or answers");

}  // namespace command_table

// The family serving a message kind, and the one answering a request kind.
template <class Kind>
using command_family = typename command_table::family_of<Kind, CommandFamilies, command_table::served_by>::type;
template <class Kind>
using request_family = typename command_table::family_of<Kind, CommandFamilies, command_table::answered_by>::type;

// Applies one client command through its family.
CommandResult dispatch_client_command(Session& session, const ClientCommand& command);

// What an accepted client command must have saved, as its kind's family
// declares it (for a reliable message, save_after(message) in runtime.hpp).
SaveAfter save_after(const ClientCommand& command);

// Answers one request through its family. The save file is written after it
// only when the answer says the request changed something and the family
// declares its kind durable.
RequestAnswer answer_client_request(Session& session, PlayerId requester, const protocol::ClientRequest& request);

}  // namespace vyr::server
