// The player-relay family: movement snapshots and what players report about
// themselves, kept per player and relayed to the audience each kind allows.
#pragma once

#include "session/core/command_family.hpp"
#include "session/core/session.hpp"

namespace vyr::server {

// The snapshot names its player, whom the front end proved the reporter.
SessionResult update_player_snapshot(Session& session, PlayerId reporter, const protocol::PlayerSnapshot& snapshot);

SessionResult report_vitals(Session& session, PlayerId reporter,
                            const protocol::ReliableClientMessage::ReportVitals& m);

SessionResult report_location(Session& session, PlayerId reporter,
                              const protocol::ReliableClientMessage::ReportLocation& m);

SessionResult report_attention(Session& session, PlayerId reporter,
                               const protocol::ReliableClientMessage::ReportAttention& m);

SessionResult report_follower(Session& session, PlayerId reporter,
                              const protocol::ReliableClientMessage::ReportFollower& m);

SessionResult report_equipment(Session& session, PlayerId reporter,
                               const protocol::ReliableClientMessage::ReportEquipment& m);

SessionResult report_appearance(Session& session, PlayerId reporter,
                                const protocol::ReliableClientMessage::ReportAppearance& m);

SessionResult report_player_light(Session& session, PlayerId reporter,
                                  const protocol::ReliableClientMessage::ReportPlayerLight& m);

PlayerSet vitals_audience_of(const Session& session, PlayerId reporter);

struct PlayerRelayCommands {
    using serves = handlers<&update_player_snapshot, &report_vitals, &report_location, &report_attention,
                            &report_player_light, &report_follower, &report_equipment, &report_appearance>;
};

}  // namespace vyr::server
