/*
 * Pins down whose player id ends up in the command made from a reliable client message. The
 * mapping is given the message and the sending player: cell messages keep the player they name,
 * the other kinds tried here put the sender in the acting role, and four kinds answered earlier
 * yield an error with a fixed reason. The first two tests unwrap the command through mapped, while
 * the last calls the mapping directly because it expects no command.
 */
#include <gtest/gtest.h>

#include "frontend/game_road.hpp"

namespace vyr::server {
namespace {

using M = protocol::ReliableClientMessage;
using C = ClientCommand;

// Differs from the ids 7, 3 and 2 named in the messages below, so a mix-up of sender and named
// player shows.
const PlayerId sender{5};
const protocol::CellId cell = protocol::CellId::exterior(protocol::FormId{0x3c}, 1, 2);

template <class Kind>
Kind mapped(const M& message) {
    auto command = runtime_command_from_reliable(message, sender);
    EXPECT_TRUE(command.has_value());
    const auto* client = command->get_if<ClientCommand>();
    EXPECT_NE(client, nullptr);
    const auto* kind = client->get_if<Kind>();
    EXPECT_NE(kind, nullptr) << to_debug_string(*client);
    return *kind;
}

TEST(CommandMapping, CellMessagesKeepTheNamedPlayer) {
    EXPECT_EQ(mapped<C::EnterCell>(M{M::EnterCell{PlayerId{7}, cell, std::nullopt}}),
              (C::EnterCell{PlayerId{7}, cell, std::nullopt}));
    EXPECT_EQ(mapped<C::LeaveCell>(M{M::LeaveCell{PlayerId{7}}}).player_id, PlayerId{7});
    EXPECT_EQ(mapped<C::UnloadSimulationCell>(M{M::UnloadSimulationCell{PlayerId{7}, cell}}),
              (C::UnloadSimulationCell{PlayerId{7}, cell}));
}

TEST(CommandMapping, OtherKindsActAsTheSender) {
    // The message carries just the victim's id; the attacker is filled in from the sender.
    const auto damage = mapped<C::ReportDamage>(M{M::ReportDamage{PlayerId{3}, protocol::DamageInfo{}}});
    EXPECT_EQ(damage.attacker, sender);
    EXPECT_EQ(damage.victim, PlayerId{3});

    EXPECT_EQ(mapped<C::RespondToPartyInvite>(M{M::RespondToPartyInvite{PlayerId{2}, true}}),
              (C::RespondToPartyInvite{sender, PlayerId{2}, true}));
    EXPECT_EQ(mapped<C::LeaveParty>(M{M::LeaveParty{}}).player_id, sender);
    EXPECT_EQ(mapped<C::ClearPing>(M{M::ClearPing{}}).player_id, sender);
    // Here the sender is the one detected, not the one detecting.
    EXPECT_EQ(mapped<C::ReportActorDetectedPlayer>(M{M::ReportActorDetectedPlayer{}}).detected, sender);

    const M chat{M::SendChatMessage{protocol::ChatChannel::Global, ""}};
    EXPECT_EQ(mapped<C::SendChatMessage>(chat), (C::SendChatMessage{sender, protocol::ChatChannel::Global, ""}));
}

TEST(CommandMapping, MessagesAnsweredOnTheStreamNeverMap) {
    const std::pair<M, std::string_view> cases[] = {
        {M{M::ConnectLocal{}}, "an identity proof is handled before command dispatch"},
        {M{M::ConnectKernel{}}, "a kernel identity proof is handled before command dispatch"},
        {M{M::Request{}}, "requests are handled before command dispatch"},
        {M{M::AdminAuthenticate{"secret"}}, "admin authentication is handled before command dispatch"},
    };
    for (const auto& [message, reason] : cases) {
        const auto command = runtime_command_from_reliable(message, sender);
        // Must be an ASSERT: error() may be read only when there is no value.
        ASSERT_FALSE(command.has_value()) << message.kind_name();
        EXPECT_EQ(command.error().reason, reason);
    }
}

}  // namespace
}  // namespace vyr::server
